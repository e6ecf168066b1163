// The database layer against a real server: connection URLs, the pool and
// its registry, sessions, the mapping of database failures onto our kinds,
// the standard session semantics, the tables and the settings.
#include <netinet/in.h>
#include <sys/socket.h>

#include <barrier>
#include <pqxx/except>
#include <set>
#include <thread>

#include "support/test_database.h"
#include "support/test_support.h"
#include "workflow/datasource/db/connection_url.h"
#include "workflow/datasource/db/standard_session.h"
#include "workflow/datasource/db/tables.h"
#include "workflow/store_test_support.h"

namespace tessik::db {
namespace {

using store_conformance::error_of;
using testing_support::TestSchema;

// A URL on which nothing listens.
std::string refused_url() {
  // The port stays 0 in the bind, so the kernel picks a free one and getsockname reads it back.
  // Closing the socket leaves that port without a listener, and a connection to it is refused at
  // once instead of timing out.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return "postgresql://nobody@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/none";
}

TEST(ConnectionString, UrlPartsBecomeQuotedKeywords) {
  const struct {
    const char* url;
    const char* conninfo;
  } cases[] = {
      {"postgresql://localhost/postgres", "host='localhost' dbname='postgres'"},
      {"POSTGRES://u@h:5433/db", "user='u' host='h' port='5433' dbname='db'"},
      {"postgresql://a%40b:p%3Aw%2F'x\\@h/d%20b",
       R"(user='a@b' password='p:w/\'x\\' host='h' dbname='d b')"},
      {"postgresql://[::1]:5432/db", "host='::1' port='5432' dbname='db'"},
      {"postgresql://%2Ftmp%2Fsock/db", "host='/tmp/sock' dbname='db'"},
      {"postgresql://h/d?options=-c+lock_timeout%3D5s+-c+search_path%3Ds",
       "host='h' dbname='d' options='-c lock_timeout=5s -c search_path=s'"},
      {"postgresql://h/d?options=", "host='h' dbname='d' options=''"},
      {"postgresql://h?application_name=a+b&sslmode=disable",
       "host='h' application_name='a b' sslmode='disable'"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_string(c.url), c.conninfo) << c.url;

  // In turn: another scheme, no scheme, a port that is not a number, a query key that decodes to
  // host='x' and would smuggle in a second keyword, and an IPv6 bracket left open. The fourth also
  // carries a password, which the error message must not repeat.
  for (const char* bad : {"mysql://h/d", "h/d", "postgresql://h:port/d",
                          "postgresql://u:secret@h/d?host%3D'x'=1", "postgresql://[::1/d"}) {
    const std::string message = error_of<bedrune::ValueError>([&] { connection_string(bad); });
    EXPECT_TRUE(message.starts_with("Not a PostgreSQL URL: ")) << bad << ": " << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

TEST(Engine, OnePerUrlAlsoWhenThreadsAskAtOnce) {
  // The fresh application_name makes this URL new to the registry, so the threads race to create
  // the engine and not merely to find one.
  const std::string url = testing_support::with_query(
      testing_support::test_db_url(), "application_name=" + testing_support::unique_name("e"));
  constexpr int kThreads = 16;
  // The barrier holds each thread until all 16 have arrived, which makes the lookups overlap as
  // far as possible. Each thread writes its own element of seen, so the vector needs no lock, and
  // it is read only after the joins.
  std::barrier start(kThreads);
  std::vector<Engine*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &get_engine_for_settings(url);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<Engine*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0]->url(), url);

  // A URL without a scheme is refused by the lookup itself, before any connection is tried.
  EXPECT_TRUE(error_of<bedrune::ValueError>([] {
                get_engine_for_settings("localhost/postgres");
              }).starts_with("Failed to validate: Parameter localhost/postgres failed validation"));
}

TEST(Engine, PoolsTestedConnectionsAndReplacesOldOrBrokenOnes) {
  REQUIRE_DATABASE();
  const std::string application = testing_support::unique_name("pool");
  const std::string url = testing_support::with_query(testing_support::test_db_url(),
                                                      "application_name=" + application);
  Engine engine(url);
  // The Session is a temporary that dies when the lambda returns, so its connection is back in the
  // pool before the next call. The backend's process id tells whether two sessions shared one
  // connection.
  const auto pid_of_next_session = [](Engine& e) { return Session(e).backend_pid(); };

  const int first = pid_of_next_session(engine);
  EXPECT_EQ(pid_of_next_session(engine), first) << "the connection is pooled";

  // A backend terminated while its connection idles in the pool: the next
  // session gets a new, working connection.
  EXPECT_EQ(testing_support::terminate_backends(application), 1);
  Session after(engine);
  EXPECT_NE(after.backend_pid(), first);
  EXPECT_EQ(after.exec("SELECT 2")[0][0].as<int>(), 2);
  after.close();

  // Connections older than the recycle age are replaced before use.
  Engine recycling(url, std::chrono::seconds(0));
  // With a recycle age of zero seconds, the connection this call leaves in the pool is already too
  // old for the next call, which must therefore see another process id.
  const int old = pid_of_next_session(recycling);
  EXPECT_NE(pid_of_next_session(recycling), old);
}

TEST(Session, CommitsOnlyWhatItCommits) {
  REQUIRE_DATABASE();
  TestSchema schema;
  schema.exec("CREATE TABLE t (v text)");
  {
    // One session goes through three transactions: the first is committed, the second rolled back,
    // and the third is still open when the block ends.
    Session session = get_session_for_settings(schema.url());
    session.exec("INSERT INTO t VALUES ($1)", {"kept"});
    session.commit();
    session.exec("INSERT INTO t VALUES ($1)", {"dropped by rollback"});
    session.rollback();
    // No commit follows, so the session's destructor has to discard these two rows.
    session.exec("INSERT INTO t VALUES ($1), ($2)", {"dropped at close", std::nullopt});
  }
  // Read through a session opened afterwards, so only committed rows can show up.
  const pqxx::result rows = schema.exec("SELECT v FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0][0].c_str(), "kept");
}

// Each failure of the database reaches the caller as our kind, with the
// client library's error as cause.
TEST(Session, DatabaseFailuresBecomeOurKinds) {
  REQUIRE_DATABASE();
  TestSchema schema;
  schema.exec("CREATE TABLE t (id integer PRIMARY KEY, v varchar(3), j jsonb)");
  schema.exec("INSERT INTO t VALUES (1, 'a', '{}')");
  // This session keeps its transaction, and with it the lock on row 1, open through all the cases;
  // the two lock cases depend on it. It is declared after schema and so destroyed before it, which
  // releases the lock before the schema is dropped. In the other order, the drop would wait for
  // the lock.
  Session holder = get_session_for_settings(schema.url());
  holder.exec("SELECT * FROM t WHERE id = 1 FOR UPDATE");

  struct Case {
    const char* what;
    std::string url;
    std::string sql;
    Params params;
    const char* kind;
  };
  // The failing inserts use id 2, so that the bad value and not the primary key is what fails;
  // only the duplicate key case reuses id 1. NOWAIT fails at once on the held row, whereas the
  // lock timeout case waits 50 ms first. The NUL case gives the string's length explicitly, since
  // otherwise the text would end at the NUL.
  const std::vector<Case> cases = {
      {"missing table", schema.url(), "SELECT * FROM missing", {}, "ProgrammingError"},
      {"syntax", schema.url(), "SELEC 1", {}, "ProgrammingError"},
      {"too long", schema.url(), "INSERT INTO t (id, v) VALUES (2, $1)", {"abcd"}, "DataError"},
      {"not JSON",
       schema.url(),
       "INSERT INTO t (id, j) VALUES (2, $1::jsonb)",
       {"{x"},
       "DataError"},
      {"not an integer", schema.url(), "SELECT $1::integer", {"x"}, "DataError"},
      {"NUL in text", schema.url(), "SELECT $1", {std::string("a\0b", 3)}, "DataError"},
      {"duplicate key", schema.url(), "INSERT INTO t (id) VALUES (1)", {}, "IntegrityError"},
      {"row locked",
       schema.url(),
       "SELECT * FROM t WHERE id = 1 FOR UPDATE NOWAIT",
       {},
       "OperationalError"},
      {"lock timeout",
       schema.url_with_option("lock_timeout=50ms"),
       "UPDATE t SET v = 'b' WHERE id = 1",
       {},
       "OperationalError"},
      {"connection refused", refused_url(), "SELECT 1", {}, "OperationalError"},
      {"no such database",
       testing_support::test_db_url() + "_missing",
       "SELECT 1",
       {},
       "OperationalError"},
  };
  for (const Case& c : cases) {
    try {
      // Opened inside the try block, so that a failure to connect is caught in the same way as a
      // failing statement.
      Session session = get_session_for_settings(c.url);
      session.exec(c.sql, c.params);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const DatabaseError& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.what << ": " << e.what();
      // The NUL case is checked for its kind only; a pqxx error as its cause is not asked for.
      if (std::string(c.what) != "NUL in text") {
        EXPECT_NE(bedrune::find_cause<pqxx::failure>(e), nullptr) << c.what;
      }
    }
  }
}

TEST(StandardSessionSemantics, MapsFailuresAndRollsBack) {
  REQUIRE_DATABASE();
  TestSchema schema;
  schema.exec("CREATE TABLE t (v varchar(3))");
  // The first insert is valid and the second depends on the caller. When the second throws, commit
  // is not reached, and the 'x' row must vanish along with it.
  const auto insert_then = [&](const std::string& value) {
    standard_session_semantics(schema.url(), [&](Session& session) {
      session.exec("INSERT INTO t VALUES ('x')");
      session.exec("INSERT INTO t VALUES ($1)", {value});
      session.commit();
    });
  };
  try {
    // Eight characters do not fit varchar(3).
    insert_then("too long");
    ADD_FAILURE() << "no error";
  } catch (const UnsupportedData& e) {
    EXPECT_NE(std::string(e.what()).find("value too long"), std::string::npos) << e.what();
    EXPECT_NE(bedrune::find_cause<pqxx::data_exception>(e), nullptr);
  }
  try {
    // The body would succeed, so the failure can come only from the connection. The caller sees a
    // fixed message, and the details stay in the cause chain, where both our OperationalError and
    // the pqxx error must be found.
    standard_session_semantics(refused_url(), [](Session&) { return 0; });
    ADD_FAILURE() << "no error";
  } catch (const StorageFailure& e) {
    EXPECT_STREQ(e.what(), "Encountered DB error");
    EXPECT_NE(bedrune::find_cause<OperationalError>(e), nullptr);
    EXPECT_NE(bedrune::find_cause<pqxx::broken_connection>(e), nullptr);
  }
  // An error that the body raises itself keeps its kind instead of becoming a storage error, but
  // its insert is still undone.
  EXPECT_THROW(standard_session_semantics(schema.url(),
                                          [](Session& session) {
                                            session.exec("INSERT INTO t VALUES ('y')");
                                            throw bedrune::ValueError("mine");
                                          }),
               bedrune::ValueError);
  // Two characters fit varchar(3), so the NUL is what gets refused here, not the length.
  EXPECT_THROW(insert_then(std::string("a\0", 2)), UnsupportedData);
  // Neither the 'x' rows of the two failed inserts nor the 'y' row of the thrown ValueError may
  // remain.
  EXPECT_EQ(schema.exec("SELECT count(*) FROM t")[0][0].as<int>(), 0);
}

TEST(Tables, HaveTheColumnsOfTheirRecords) {
  REQUIRE_DATABASE();
  TestSchema schema;
  create_store_tables(schema.url());
  create_store_tables(schema.url());  // where missing: a second call changes nothing
  const TableBinding& queue = queue_class("jobs_queue");
  // Asking again for the same name returns the same binding object, not an equal copy.
  EXPECT_EQ(&queue_class("jobs_queue"), &queue);
  queue.create(schema.url());
  delayqueue_class("jobs_delayqueue").create(schema.url());

  // One line of text for the whole schema: tables in name order separated by semicolons, and
  // within each its columns in table order as name, type and, where there is one, maximum length.
  // A change to a column's name, type, length or position shows up as a difference here.
  const std::string expected =
      "jobs_delayqueue guid character varying 64,runat timestamp without time zone,"
      "created timestamp without time zone,modified timestamp without time zone;"
      "jobs_queue guid character varying 64,item jsonb,status character varying 64,"
      "created timestamp without time zone,modified timestamp without time zone;"
      "jobspec guid character varying 64,inputs jsonb,outputs jsonb,command character varying "
      "1024,queues jsonb,status jsonb,status_change_times jsonb,reason text,meta jsonb,"
      "lease_timeout integer,workflow_guid character varying 64,lease_guid character varying 64,"
      "lease_expiry_time timestamp without time zone,version character varying 32,created "
      "timestamp without time zone,modified timestamp without time zone;"
      "raw guid character varying 64,data text,created timestamp without time zone,modified "
      "timestamp without time zone;"
      "workflow guid character varying 64,meta jsonb,unmanaged_inputs jsonb,version character "
      "varying 32,created timestamp without time zone,modified timestamp without time zone,"
      "status character varying 64";
  // The coalesce matters for types without a length: joining text with NULL gives NULL, and
  // string_agg would then silently leave that column out.
  const pqxx::result tables = schema.exec(
      "SELECT string_agg(table_name || ' ' || columns, ';' ORDER BY table_name) FROM ("
      " SELECT table_name, string_agg(column_name || ' ' || data_type ||"
      "  coalesce(' ' || character_maximum_length, ''), ',' ORDER BY ordinal_position) columns"
      " FROM information_schema.columns WHERE table_schema = $1 GROUP BY table_name) t",
      {schema.name()});
  EXPECT_EQ(tables[0][0].c_str(), expected);

  // contype is f for a foreign key and p for a primary key, which puts jobspec's f entry before
  // its p entry. The table names print without a schema because the session's search_path already
  // points at it.
  const pqxx::result keys = schema.exec(
      "SELECT string_agg(conrelid::regclass::text || ' ' || contype::text || ' ' || "
      "pg_get_constraintdef(oid), '; ' ORDER BY conrelid::regclass::text, contype) "
      "FROM pg_constraint WHERE connamespace = $1::regnamespace",
      {schema.name()});
  EXPECT_EQ(std::string(keys[0][0].c_str()),
            "jobs_delayqueue p PRIMARY KEY (guid); jobs_queue p PRIMARY KEY (guid); "
            "jobspec f FOREIGN KEY (workflow_guid) REFERENCES workflow(guid); "
            "jobspec p PRIMARY KEY (guid); raw p PRIMARY KEY (guid); "
            "workflow p PRIMARY KEY (guid)");
  EXPECT_EQ(schema
                .exec("SELECT indexdef FROM pg_indexes WHERE schemaname = $1 AND indexname = "
                      "'ix_jobspec_lease_guid'",
                      {schema.name()})
                .size(),
            1u);

  // jobspec refers to workflow, so the store tables have to go in an order, or in a way, that the
  // foreign key allows. The two queue tables are dropped through their own bindings, and the count
  // below must then be zero.
  drop_store_tables(schema.url());
  queue.drop(schema.url());
  delayqueue_class("jobs_delayqueue").drop(schema.url());
  EXPECT_EQ(schema
                .exec("SELECT count(*) FROM information_schema.tables WHERE table_schema = $1",
                      {schema.name()})[0][0]
                .as<int>(),
            0);
}

TEST(Tables, BoundTablesAreMadeAndDroppedTogether) {
  REQUIRE_DATABASE();
  TestSchema schema;
  const std::string a = testing_support::unique_name("a") + "_queue";
  const std::string d = testing_support::unique_name("d") + "_delayqueue";
  // Called only to bind the names. The create and drop calls below are given no table name, so
  // they can know these tables only from the bindings.
  queue_class(a);
  delayqueue_class(d);
  create_queue_tables(schema.url());
  create_delayqueue_tables(schema.url());
  const auto exists = [&](const std::string& table) {
    // to_regclass gives NULL for an unknown table where a cast to regclass would raise an error.
    // It looks the name up through the search_path, and so in this test's schema.
    return schema.exec("SELECT to_regclass($1) IS NOT NULL", {table})[0][0].as<bool>();
  };
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(d));
  // Queues and delay queues are separate groups: dropping the first must leave the second in
  // place.
  drop_queue_tables(schema.url());
  EXPECT_FALSE(exists(a));
  EXPECT_TRUE(exists(d));
  drop_delayqueue_tables(schema.url());
  EXPECT_FALSE(exists(d));

  // An upper-case letter, a hyphen, a leading digit, an empty name and a trailing newline. The
  // last one catches a pattern whose $ would also match just before a final newline.
  for (const char* bad : {"Jobs_queue", "jobs-queue", "1jobs", "", "jobs\n"}) {
    const std::string message = error_of<bedrune::ValueError>([&] { queue_class(bad); });
    EXPECT_NE(message.find("Not a valid Postgres name (^[a-z_][a-z0-9_]*$): "), std::string::npos)
        << message;
  }
}

TEST(DatabaseSettings, OverrideFileReplacesTheBuiltInUrls) {
  testing_support::TempDir dir;
  const std::string path = dir.sub("local_settings.json");
  // The file has not been written yet, so this load shows that a missing file is no error and
  // yields the built-in URLs.
  const DatabaseSettings built_in = load_database_settings(path);
  EXPECT_EQ(built_in.DB_URL, "postgresql://postgres@localhost:5432/velto");
  EXPECT_EQ(built_in.TEST_DB_URL, "postgresql://postgres@localhost:5432/velto_test");

  // DB_URL is replaced, while a null TEST_DB_URL counts as not given and keeps the built-in value.
  // FILE_USER is accepted without affecting either URL.
  testing_support::write_file(
      path,
      R"({"FILE_USER": "velto", "DB_URL": "postgresql://w:pw@db:6432/prod", "TEST_DB_URL": null})");
  const DatabaseSettings overridden = load_database_settings(path);
  EXPECT_EQ(overridden.DB_URL, "postgresql://w:pw@db:6432/prod");
  EXPECT_EQ(overridden.TEST_DB_URL, built_in.TEST_DB_URL);

  // A URL without a scheme, a value that is not a string, an unknown key, a document that is not
  // an object, and JSON that is cut short. Each must be refused with a message naming the file, so
  // that the reader knows what to correct.
  for (const char* bad :
       {R"({"DB_URL": "db:5432"})", R"({"DB_URL": 5})", R"({"DB_HOST": "db"})", "[]", "{"}) {
    testing_support::write_file(path, bad);
    const std::string message =
        error_of<bedrune::ValueError>([&] { load_database_settings(path); });
    EXPECT_NE(message.find(path), std::string::npos) << bad << ": " << message;
  }
}

}  // namespace
}  // namespace tessik::db
