// Fuzzes the .env reader: any text is either read or refused with
// ValueError, and every name it reads is a valid variable name.
#include "agent/settings/dotenv.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& [name, value] : velto::parse_dotenv(text, "fuzz.env")) {
      if (name.empty() || (name.front() >= '0' && name.front() <= '9')) std::abort();
      for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') std::abort();
      }
    }
  } catch (const bedrune::ValueError&) {
  }
  return 0;
}
