// Deployment-local settings of the foundation library.
//
// FILE_USER and FILE_GROUP are the owner and group that atomically written
// files get when the caller names none. Both are unset (nullopt) unless the
// local settings override file LOCAL_SETTINGS_PATH exists; none is shipped.
// It is a JSON object with at most the members of LOCAL_SETTINGS_MEMBERS;
// this library reads "FILE_USER" and "FILE_GROUP", each a text or null:
//
//   {"FILE_USER": "velto", "FILE_GROUP": "velto"}
//
// The other members belong to the libraries built on this one.
//
// The file is read once, on the first call of get_file_user() or
// get_file_group(); later changes take effect at the next start. No
// environment variable sets these values.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "foundation/jsonutils.h"

namespace bedrune {

inline constexpr const char* LOCAL_SETTINGS_PATH = "/etc/bedrune/local_settings.json";

// Every member the override file may hold: the owner settings of this
// library and the database URLs of the workflow library's database back ends.
inline constexpr std::array<const char*, 4> LOCAL_SETTINGS_MEMBERS = {"FILE_USER", "FILE_GROUP",
                                                                      "DB_URL", "TEST_DB_URL"};

// The override file at `path`, the one reader of it for every library: its
// JSON object, or nullopt when no file is there. ValueError naming the path
// when it is not a JSON object or has a member outside LOCAL_SETTINGS_MEMBERS;
// IOError when it exists but cannot be read.
std::optional<Json> read_local_settings(const std::string& path);

struct LocalSettings {
  std::optional<std::string> FILE_USER;
  std::optional<std::string> FILE_GROUP;
};

// The settings in the override file at `path`; all unset when no file is
// there. ValueError naming the path when the file is not such a JSON object
// (unknown members included); IOError when it exists but cannot be read.
LocalSettings load_local_settings(const std::string& path);

// FILE_USER / FILE_GROUP from LOCAL_SETTINGS_PATH. A broken override file
// fails every call with the error of load_local_settings(), so that files
// never get a silently wrong owner.
std::optional<std::string> get_file_user();
std::optional<std::string> get_file_group();

}  // namespace bedrune
