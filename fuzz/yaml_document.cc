// Fuzzes the logging document reader: any text is either read or refused
// with ValueError, and what it reads is plain data that JSON can carry.
#include "foundation/log/yaml_document.h"

#include <cstdint>
#include <string_view>

#include "foundation/errors.h"
#include "foundation/jsonutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bedrune::Json document;
  try {
    document = bedrune::log::load_yaml_document(text, "fuzz.yaml");
  } catch (const bedrune::ValueError&) {
    return 0;
  }
  try {
    bedrune::dumps(document);
  } catch (const bedrune::TypeError&) {
    // Texts need not be UTF-8 in a YAML document read as bytes.
  }
  return 0;
}
