// Unique ids. Both calls are safe from any thread.
#pragma once

#include <string>

namespace bedrune {

// A new time-based (version 1) UUID as 32 lower-case hexadecimal digits
// without hyphens: the guid of queue items, store records, jobspecs, leases.
std::string uuid1_hex();

// A new random (version 4) UUID in its 36-character lower-case hyphenated
// form: the job id.
std::string uuid4_str();

}  // namespace bedrune
