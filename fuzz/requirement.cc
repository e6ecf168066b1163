// Fuzzes the requirement parser: any text is either read or refused with
// InvalidRequirement. The normal form of what it reads names the same
// project, extras, specifiers and URL when read back, and reads back to
// itself unless it holds a backslash (marker values are decoded once, as
// Python string literals, and written as they are: the Python tools do
// the same) or is refused (a marker value with a line end or a quote).
#include "agent/executor/installer/requirement.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velto::Requirement first;
  try {
    first = velto::Requirement::parse(text);
  } catch (const velto::InvalidRequirement&) {
    return 0;
  }
  const std::string normal = first.str();
  try {
    const velto::Requirement again = velto::Requirement::parse(normal);
    if (again.name != first.name || again.extras != first.extras ||
        again.specifiers != first.specifiers || again.url != first.url) {
      std::abort();
    }
    if (normal.find('\\') == std::string::npos && again.str() != normal) std::abort();
  } catch (const velto::InvalidRequirement&) {
  }
  return 0;
}
