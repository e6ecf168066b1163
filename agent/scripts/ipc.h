// The constants and the JSON codec that the worker shares with the op
// runners (velto-ops-runner and the op script op_subprocess.py, which
// defines the same constants for the op side).
//
// The runner prints the result's JSON between the two markers and exits 0;
// a runner that cannot load or call the op exits with one of the EXIT_ codes.
// All functions are stateless and safe to call from any thread.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "foundation/jsonutils.h"
#include "foundation/timeutils.h"

namespace velto::ipc {

inline constexpr std::string_view MARKER_BEGIN_OP_RESULT = "*|*BEGIN*|*";
inline constexpr std::string_view MARKER_END_OP_RESULT = "*|*END*|*";

inline constexpr int EXIT_METHOD_NOT_FOUND = 13;       // no such class or method
inline constexpr int EXIT_PACKAGE_IMPORT_FAILED = 21;  // the module fails to load
inline constexpr int EXIT_PACKAGE_NOT_FOUND = 42;      // the package is not installed
inline constexpr int EXIT_VERSION_CONFLICT = 55;       // the installed version does not fit

inline constexpr std::string_view CANONICAL_TIMESTRING_FORMAT =
    bedrune::CANONICAL_TIMESTRING_FORMAT;
// The texts that are read back as timestamps (when they also denote a valid
// date and time): the whole text, exactly.
inline constexpr std::string_view CANONICAL_TIMESTRING_FORMAT_REGEX =
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z$";

// The datetime-aware codec of the system (foundation/jsonutils.h): compact,
// ASCII-only JSON; a date-time is its canonical text, so reading one back
// and writing it again is the identity. dumps fails with TypeError for a
// value that has no JSON text; loads and load fail with ValueError for text
// that is not JSON (load also with IOError when the stream fails).
std::string dumps(const bedrune::Json& value);
bedrune::Json loads(std::string_view text);
bedrune::Json load(std::istream& in);

}  // namespace velto::ipc
