/*
 * Generates ids with libuuid and turns them into text through one shared helper.
 */
#include "foundation/uuid.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace bedrune {

namespace {

std::string unparse(const uuid_t id) {
  // Room for 36 characters and the terminating NUL that uuid_unparse_lower() writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace

std::string uuid1_hex() {
  uuid_t id;
  uuid_generate_time(id);
  std::string text = unparse(id);
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

std::string uuid4_str() {
  uuid_t id;
  uuid_generate_random(id);
  return unparse(id);
}

}  // namespace bedrune
