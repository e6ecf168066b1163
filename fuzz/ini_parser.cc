// Fuzzes the INI reader: any text is either read or refused with
// IniParseError naming the offending lines, and every key it reads is
// found under its section.
#include "foundation/config/ini_parser.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const bedrune::IniFile file = bedrune::IniFile::parse(text, "fuzz.ini", "DEFAULT");
    for (const bedrune::IniSection& section : file.sections()) {
      for (const std::string& key : section.keys) {
        const std::string* value = file.find(section.name, key);
        if (value == nullptr || *value != section.values.at(key)) std::abort();
      }
    }
  } catch (const bedrune::IniParseError& e) {
    if (e.lines().empty()) std::abort();
  }
  return 0;
}
