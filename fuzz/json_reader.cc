// Fuzzes the JSON reader: any text is either read or refused with
// ValueError, and what it reads is written and read back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/jsonutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bedrune::Json value;
  try {
    value = bedrune::loads(text);
  } catch (const bedrune::ValueError&) {
    return 0;
  }
  const std::string written = bedrune::dumps(value);
  if (bedrune::dumps(bedrune::loads(written)) != written) std::abort();
  return 0;
}
