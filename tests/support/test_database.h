// The PostgreSQL server of the database tests.
//
// The server is the one named by $VELTO_TEST_DB_URL (scripts/test.sh starts a
// throwaway cluster and exports it), else the workflow library's
// TEST_DB_URL. A test that needs it starts with REQUIRE_DATABASE(): when the
// server does not answer, the test fails if $VELTO_REQUIRE_DB is "1" and is
// skipped otherwise.
//
// Each test works in a schema of its own (TestSchema): the tables of the
// back ends are made inside it, and it is dropped with everything in it at
// the end of the test, so tests may run at the same time on one server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "foundation/uuid.h"
#include "workflow/datasource/db/errors.h"
#include "workflow/datasource/db/session.h"
#include "workflow/datasource/db/settings.h"

namespace testing_support {

inline std::string test_db_url() {
  const char* url = std::getenv("VELTO_TEST_DB_URL");
  return url != nullptr && *url != '\0' ? url : tessik::get_test_db_url();
}

inline bool database_required() {
  const char* required = std::getenv("VELTO_REQUIRE_DB");
  return required != nullptr && std::string(required) == "1";
}

// Empty when the test server answers; otherwise why it does not.
inline std::string database_problem() {
  try {
    tessik::db::Session session = tessik::db::get_session_for_settings(test_db_url());
    session.exec("SELECT 1");
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Fails (VELTO_REQUIRE_DB=1) or skips the test when the server does not
// answer. Use in a function returning void.
#define REQUIRE_DATABASE()                                                 \
  do {                                                                     \
    const std::string problem_ = ::testing_support::database_problem();    \
    if (!problem_.empty()) {                                               \
      if (::testing_support::database_required()) {                        \
        FAIL() << "the test database " << ::testing_support::test_db_url() \
               << " does not answer: " << problem_;                        \
      }                                                                    \
      GTEST_SKIP() << "no test database (" << problem_ << ")";             \
    }                                                                      \
  } while (false)

// The error of kind E that `op` throws, copied with its cause; fails the
// test when `op` throws none or another kind.
template <typename E, typename Op>
std::optional<E> caught(Op&& op) {
  try {
    op();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected " << bedrune::describe(e);
    return std::nullopt;
  }
  ADD_FAILURE() << "no error";
  return std::nullopt;
}

// A lower-case name no other test uses: `prefix`, the process id, a count
// and random digits.
inline std::string unique_name(const std::string& prefix) {
  static std::atomic<int> count{0};
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++count) + "_" +
         bedrune::uuid4_str().substr(0, 8);
}

// `url` with one more query entry `key=value` (value form-encoded by the
// caller).
inline std::string with_query(const std::string& url, const std::string& entry) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + entry;
}

// The parts of a URL of the form scheme://user@host:port/database, as the
// connection settings of the agent name them; nullopt for another form.
struct UrlParts {
  std::string user, host, port, database;
};
inline std::optional<UrlParts> url_parts(const std::string& url) {
  static const std::regex form(R"(postgres(?:ql)?://([^:@/]+)@([^:/]+):(\d+)/([^?]+))");
  std::smatch match;
  if (!std::regex_match(url, match, form)) return std::nullopt;
  return UrlParts{match[1], match[2], match[3], match[4]};
}

// A schema of its own on the test server, made by the constructor and
// dropped with its contents by the destructor; url() reaches it.
class TestSchema {
 public:
  explicit TestSchema(const std::string& prefix = "t")
      : name_(unique_name(prefix)),
        url_(with_query(test_db_url(), "options=-c+search_path%3D" + name_)) {
    tessik::db::Session session = tessik::db::get_session_for_settings(test_db_url());
    session.exec("CREATE SCHEMA " + session.quote_name(name_));
    session.commit();
  }
  ~TestSchema() {
    try {
      tessik::db::get_engine_for_settings(url_).dispose();
      tessik::db::Session session = tessik::db::get_session_for_settings(test_db_url());
      session.exec("DROP SCHEMA IF EXISTS " + session.quote_name(name_) + " CASCADE");
      session.commit();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cannot drop schema " << name_ << ": " << e.what();
    }
  }
  TestSchema(const TestSchema&) = delete;
  TestSchema& operator=(const TestSchema&) = delete;

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }
  // url() with a further query entry, e.g. "application_name=x".
  std::string url_with(const std::string& entry) const { return with_query(url_, entry); }
  // url() with a further server option, e.g. "lock_timeout=50ms".
  std::string url_with_option(const std::string& option) const {
    return with_query(test_db_url(), "options=-c+search_path%3D" + name_ + "+-c+" + option);
  }

  // Runs one statement in the schema and commits; its rows.
  pqxx::result exec(const std::string& sql, const tessik::db::Params& params = {}) const {
    tessik::db::Session session = tessik::db::get_session_for_settings(url_);
    pqxx::result rows = session.exec(sql, params);
    session.commit();
    return rows;
  }

 private:
  std::string name_;
  std::string url_;
};

// Terminates the server processes of the connections whose application_name
// is `application` and waits (up to 30 s) until they are gone; the number
// terminated.
inline int terminate_backends(const std::string& application) {
  tessik::db::Session session = tessik::db::get_session_for_settings(test_db_url());
  const pqxx::result rows = session.exec(
      "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE application_name = $1",
      {application});
  session.commit();
  for (int i = 0; i < 3000; ++i) {
    const pqxx::result left = session.exec(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {application});
    session.commit();
    if (left[0][0].as<int>() == 0) break;
    usleep(10000);
  }
  return rows[0][0].as<int>();
}

// Waits (up to 30 s) until a connection whose application_name is
// `application` waits for a lock; false when none does.
inline bool wait_for_lock_wait(const std::string& application) {
  tessik::db::Session session = tessik::db::get_session_for_settings(test_db_url());
  for (int i = 0; i < 3000; ++i) {
    const pqxx::result waiting = session.exec(
        "SELECT 1 FROM pg_stat_activity WHERE application_name = $1 AND wait_event_type = 'Lock'",
        {application});
    session.commit();
    if (!waiting.empty()) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace testing_support
