// Settings of the workflow library: the databases of the database back ends.
//
// DB_URL is the database an operation uses when it is called without one;
// TEST_DB_URL the database of test suites. Both are PostgreSQL URLs. Their
// built-in values name a server on the local host at port 5432:
//
//   DB_URL       postgresql://postgres@localhost:5432/velto
//   TEST_DB_URL  postgresql://postgres@localhost:5432/velto_test
//
// The deployment-specific local settings override that sets the foundation
// settings (bedrune::LOCAL_SETTINGS_PATH, a JSON object) replaces them with
// its members "DB_URL" and "TEST_DB_URL", each a URL text or null (null
// keeps the built-in value):
//
//   {"FILE_USER": "velto", "DB_URL": "postgresql://velto:secret@db:5432/velto"}
//
// The file is read once, on the first call of get_db_url() or
// get_test_db_url(); later changes take effect at the next start.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>

namespace tessik {

inline constexpr const char* DEFAULT_DB_URL = "postgresql://postgres@localhost:5432/velto";
inline constexpr const char* DEFAULT_TEST_DB_URL =
    "postgresql://postgres@localhost:5432/velto_test";

struct DatabaseSettings {
  std::string DB_URL = DEFAULT_DB_URL;
  std::string TEST_DB_URL = DEFAULT_TEST_DB_URL;
};

// The settings with the override file at `path` applied; the built-in values
// when there is no file. ValueError naming the path when the file is not a
// JSON object, holds a member other than the two above and the foundation's
// "FILE_USER" and "FILE_GROUP", or a value that is neither null nor a URL
// (the message leaves the URL's password out); IOError when it exists but
// cannot be read.
DatabaseSettings load_database_settings(const std::string& path);

// DB_URL and TEST_DB_URL of this process. A broken override file fails
// every call with the error of load_database_settings().
std::string get_db_url();
std::string get_test_db_url();

}  // namespace tessik
