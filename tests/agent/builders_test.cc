/*
 * Checks how settings become queue, store and delay queue objects. Each builder test writes INI
 * text to a temporary directory, reads it over the built-in defaults, hands the result to the
 * builder functions, and downcasts what comes back to compare its concrete type and getters. The
 * queue and store take their paths from those settings, but the delay queue takes its path from
 * the WORK_PATH environment variable, so that must be set before the first one is built. With
 * VELTO_WITH_DATABASE the PostgreSQL types are built and their URLs compared; without it the same
 * calls must throw.
 */
#include "agent/util/builders.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "agent/executor/config.h"
#include "agent/util/dqueue/file_delay_queue.h"
#include "foundation/config/file_config.h"
#include "support/test_support.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/datasource/store/database_store.h"
#include "workflow/datasource/store/filesystem_store.h"
#include "workflow/queue_log_capture.h"

namespace velto::builders {
namespace {

using bedrune::Json;
using testing_support::TempDir;

// Settings of an INI file over the Linux defaults for `work_path`.
class Settings {
 public:
  // The lines land in the section [config-default], so a test passes bare keys. The lookup handed
  // to the defaults finds no variable at all, which keeps the environment of the machine running
  // the tests out of the expected values.
  Settings(const std::string& work_path, const std::string& ini_lines) : dir_() {
    const std::string file = dir_.sub("config.ini");
    testing_support::write_file(file, "[config-default]\n" + ini_lines);
    const auto no_env = [](const std::string&) -> std::optional<std::string> {
      return std::nullopt;
    };
    config_ = std::make_unique<bedrune::FileConfig>(
        CONFIG_PREFIX, file,
        std::make_shared<const Json>(build_config_defaults(false, work_path, no_env)));
  }
  const bedrune::Config& operator*() const { return *config_; }

 private:
  // Declared before config_, so the directory exists when the constructor body writes the file and
  // outlives the config read from it.
  TempDir dir_;
  std::unique_ptr<bedrune::Config> config_;
};

// The delay queues live under WORK_PATH, fixed on first use: a test that
// builds one first points it at a directory of this test program. (Other
// tests of the program, and the children they start, keep their own.)
const TempDir& work_path() {
  // Both statics are initialised once, in this order, on the first call: the directory exists
  // before its path goes into the environment, and later calls return the same directory without
  // setting the variable again.
  static const TempDir dir;
  [[maybe_unused]] static const int pointed = setenv("WORK_PATH", dir.path().c_str(), 1);
  return dir;
}

std::string current_user() { return getpwuid(getuid())->pw_name; }
std::string current_group() { return getgrgid(getgid())->gr_name; }

// The file back ends over the default settings (work path moved to a
// temporary directory, owner and group the current user's).
TEST(Builders, FileBackEndsFromDefaultSettings) {
  // Kept apart from `work` on purpose: the queue and store must end up under the path in the
  // settings, the delay queue under WORK_PATH, and two directories tell the two sources apart.
  const TempDir& delay_home = work_path();
  TempDir work;
  std::filesystem::create_directories(work.sub("executor"));
  // One key carries the torv.velto. prefix and the other does not; the owner and group checks
  // below expect both spellings to be honoured.
  Settings settings(work.path(), "torv.velto.service_user = " + current_user() +
                                     "\nservice_group = " + current_group() + "\n");

  auto q = queue(*settings);
  auto* fs_queue = dynamic_cast<tessik::LinuxExt4Queue*>(q.get());
  // An ASSERT, not an EXPECT, because the lines after it dereference the pointer, which is null
  // when the builder chose another type.
  ASSERT_NE(fs_queue, nullptr);
  EXPECT_EQ(fs_queue->base_name(), "executor");
  // No timeout is set above, so the two seconds come from the defaults; the next test overrides
  // them with 7.
  EXPECT_EQ(fs_queue->visibility_timeout(), std::chrono::seconds(2));
  EXPECT_EQ(fs_queue->queue_path(), work.sub("executor/queue"));

  auto s = store(*settings);
  auto* fs_store = dynamic_cast<tessik::LinuxExt4Store*>(s.get());
  ASSERT_NE(fs_store, nullptr);
  EXPECT_EQ(fs_store->internal_path(), work.sub("executor/store"));
  EXPECT_EQ(fs_store->base_name(), "");
  EXPECT_EQ(fs_store->file_owner(), current_user());
  EXPECT_EQ(fs_store->file_group(), current_group());

  auto d = delayqueue(*settings, "w7");
  auto* file_delay = dynamic_cast<FileDelayQueue*>(d.get());
  ASSERT_NE(file_delay, nullptr);
  EXPECT_EQ(file_delay->worker_id(), "w7");
  // The worker id is the last directory of the path, so workers with different ids keep separate
  // entries.
  EXPECT_EQ(file_delay->persistence_path(), delay_home.sub("delayqueue/w7"));
}

TEST(Builders, WindowsBackEndsGrantTheServiceUser) {
  work_path();
  TempDir work;
  Settings settings(work.path(),
                    "queue.type = WindowsQueue\nstore.type = WindowsStore\nstore.name = jobs\n"
                    "queue.visibility_timeout = 7\nqueue.path = " +
                        work.path() + "\nstore.path = " + work.path() +
                        "\nservice_user = " + current_user() + "\n");
  auto q = queue(*settings);
  auto* win_queue = dynamic_cast<tessik::WindowsQueue*>(q.get());
  ASSERT_NE(win_queue, nullptr);
  EXPECT_EQ(win_queue->visibility_timeout(), std::chrono::seconds(7));
  EXPECT_EQ(win_queue->all_access_user(), current_user());

  auto s = store(*settings);
  auto* win_store = dynamic_cast<tessik::WindowsStore*>(s.get());
  ASSERT_NE(win_store, nullptr);
  EXPECT_EQ(win_store->base_name(), "jobs");
  EXPECT_EQ(win_store->all_access_user(), current_user());

  // The delay queue follows queue.type: WindowsQueue gives the same file-based class as the Linux
  // queue does. The temporary owner lives to the end of the full expression, so the cast pointer
  // is still valid when compared.
  EXPECT_NE(dynamic_cast<FileDelayQueue*>(delayqueue(*settings, "w1").get()), nullptr);
}

TEST(Builders, UnknownTypesAreLoggedAndAnswerNull) {
  work_path();
  TempDir work;
  Settings settings(work.path(), "queue.type = LinuxExt3Queue\nstore.type = Nope\n");
  testing_support::LogCapture log("velto.util.builders");
  EXPECT_EQ(queue(*settings), nullptr);
  EXPECT_EQ(store(*settings), nullptr);
  // There is no separate type setting for the delay queue, so it rejects the value of queue.type
  // and its message repeats LinuxExt3Queue.
  EXPECT_EQ(delayqueue(*settings, "w1"), nullptr);
  EXPECT_EQ(log.messages(bedrune::log::ERROR),
            (std::vector<std::string>{"Unknown queue type \"LinuxExt3Queue\"",
                                      "Unknown store type \"Nope\"",
                                      "Unknown delayqueue type \"LinuxExt3Queue\""}));
}

TEST(Builders, StoreUrlsMustBePostgres) {
  TempDir work;
  Settings settings(work.path(), "");
  for (const char* url : {"postgresql://h/db", "file:///tmp/x", "h/db"}) {
    EXPECT_THROW(store(*settings, std::string(url)), bedrune::NotImplementedError) << url;
  }
  // An empty URL means "from the settings".
  std::filesystem::create_directories(work.sub("executor/store"));
  Settings owned(work.path(), "service_user = " + current_user() +
                                  "\nservice_group = " + current_group() + "\n");
  EXPECT_NE(dynamic_cast<tessik::LinuxExt4Store*>(store(*owned, std::string()).get()), nullptr);
}

// The database back ends get the URL of their connection settings.
TEST(Builders, PostgresTypesUseTheConnectionSettings) {
  work_path();
  TempDir work;
  Settings settings(work.path(),
                    "queue.type = PostgresQueue\nstore.type = PostgresStore\n"
                    "queue.server = qhost\nqueue.port = 5433\nqueue.database = qdb\n"
                    "queue.username = worker\nqueue.lock_timeout = 5s\nstore.server = shost\n"
                    "store.name = jobs\n");
#ifdef VELTO_WITH_DATABASE
  auto q = queue(*settings);
  auto* pg_queue = dynamic_cast<tessik::PostgresQueue*>(q.get());
  ASSERT_NE(pg_queue, nullptr);
  // A user without a password gives "worker@", and the lock timeout becomes the server option "-c
  // lock_timeout=5s", with the space written as + and the equals sign as %3D.
  EXPECT_EQ(pg_queue->db_url(), "postgresql://worker@qhost:5433/qdb?options=-c+lock_timeout%3D5s");
  auto s = store(*settings);
  auto* pg_store = dynamic_cast<tessik::PostgresStore*>(s.get());
  ASSERT_NE(pg_store, nullptr);
  // Only the server is set for the store, so the port is left out and the database falls back to
  // postgres. The name "jobs" does not enter the URL.
  EXPECT_EQ(pg_store->db_url(), "postgresql://shost/postgres?options=");
  auto by_url = store(*settings, std::string("POSTGRES://u@h/db"));
  ASSERT_NE(dynamic_cast<tessik::PostgresStore*>(by_url.get()), nullptr);
  // An explicit URL wins over the configured server and is kept as given, upper-case scheme
  // included.
  EXPECT_EQ(dynamic_cast<tessik::PostgresStore*>(by_url.get())->db_url(), "POSTGRES://u@h/db");
#else
  // Gives the message of the RuntimeError, or a marker text when nothing is thrown, so a call that
  // wrongly succeeds shows up as a readable mismatch. Other exception types pass through and fail
  // the test.
  const auto message_of = [](const auto& build) {
    try {
      build();
    } catch (const bedrune::RuntimeError& e) {
      return std::string(e.what());
    }
    return std::string("no RuntimeError");
  };
  const std::string storage =
      "Database storage engine was unable to load. Ensure that libpqxx is installed.";
  EXPECT_EQ(message_of([&] { queue(*settings); }), storage);
  EXPECT_EQ(message_of([&] { store(*settings); }), storage);
  EXPECT_EQ(message_of([&] { store(*settings, std::string("POSTGRES://u@h/db")); }), storage);
  EXPECT_EQ(message_of([&] { delayqueue(*settings, "w1"); }),
            "Database queue engine was unable to load. Ensure that libpqxx is installed.");
#endif
}

TEST(Builders, PostgresUrl) {
  // The fields after `expected` stand in the parameter order of postgres_url. They are Json so
  // that a row can pass null, and a port either as a number or as text.
  struct Case {
    std::string expected;
    Json hostname, port, database, schema, username, password, options;
  };
  const Json null = nullptr;
  const Json lock5 = {{"lock_timeout", "5s"}};
  const Json lock_null = {{"lock_timeout", nullptr}};
  // Null or empty parts fall away or take defaults: in the fifth row host and database become
  // localhost and postgres, and the password is dropped because the user name is empty. A schema
  // is appended as a search_path option after the given ones, as in the second row. Options with
  // null values are skipped, yet an options object holding only nulls still leaves a bare
  // "?options=", while an empty object leaves nothing.
  const std::vector<Case> cases = {
      {"postgresql://localhost/postgres", "localhost", null, "postgres", null, null, null,
       Json::object()},
      {"postgresql://USER@HOST:5432/DB?options=-c+lock_timeout%3D5s+-c+search_path%3DSCHEMA",
       "HOST", 5432, "DB", "SCHEMA", "USER", null, lock5},
      {"postgresql://HOST/DB?options=", "HOST", null, "DB", null, null, null, lock_null},
      {"postgresql://u:pw@localhost:5432/postgres", null, "5432", null, "", "u", "pw",
       Json::object()},
      {"postgresql://localhost/postgres?options=-c+search_path%3Ds", null, "", null, "s", "", "pw",
       Json::object()},
      // Reserved characters of user name and password are escaped.
      {"postgresql://a%40b:p%3Aw%2Fx%40y@h/d", "h", null, "d", null, "a@b", "p:w/x@y",
       Json::object()},
      {"postgresql://h/d?options=-c+a%3D1%2C2+-c+b%3Dx%26y", "h", null, "d", null, null, null,
       Json{{"a", "1,2"}, {"c", nullptr}, {"b", "x&y"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        postgres_url(c.hostname, c.port, c.database, c.schema, c.username, c.password, c.options),
        c.expected);
  }
  EXPECT_EQ(postgres_url(), "postgresql://localhost/postgres");
  // The schema is itself written as search_path, so giving both would set that option twice; this
  // is refused instead.
  EXPECT_THROW(postgres_url("h", nullptr, "d", "s", nullptr, nullptr, {{"search_path", "x"}}),
               bedrune::ValueError);
}

TEST(Builders, First) {
  const std::vector<int> numbers{1, 4, 6};
  const auto even = [](int n) { return n % 2 == 0; };
  // Both 4 and 6 are even, so this also shows that the search stops at the earliest match. Without
  // a match the answer is nullopt, or the fallback when one is passed.
  EXPECT_EQ(first(even, numbers), 4);
  EXPECT_EQ(first([](int n) { return n > 9; }, numbers), std::nullopt);
  EXPECT_EQ(first(even, std::vector<int>{}, std::optional<int>(-1)), -1);
}

}  // namespace
}  // namespace velto::builders
