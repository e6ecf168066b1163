// Result: the outcome of one op run, as the worker records it.
#pragma once

#include <string>

#include "foundation/jsonutils.h"

namespace velto {

using bedrune::Json;

struct Result {
  // Whether the op reports success; tested for truth (is_truthy).
  Json successful = true;
  // What is stored as the job record's "result".
  Json content = nullptr;
  // Seconds (a number) or null. Not null on an unsuccessful result: run the
  // job again after this delay.
  Json retry_delay = nullptr;

  // The result of a result list (successful, content, retry delay): its
  // elements fill the fields in that order, missing trailing ones keep the
  // defaults above. ValueError "Invalid result list: %s" when `list` is not
  // a list, has more than three elements, or its retry delay is neither a
  // finite number nor null.
  static Result from_list(const Json& list);
};

// The plain text form of any value, always valid UTF-8: a text as it is, any
// other value as its compact JSON text; bytes that are not valid UTF-8 become
// U+FFFD. Never fails (except bad_alloc).
std::string text_form(const Json& value);

}  // namespace velto
