/*
 * Checks how context values set for a block of code end up in the log records written inside it.
 * Opening a context pushes a map on a stack that belongs to the thread, and leaving the block pops
 * it; the filter merges the stack into a record's data. Wrappers open such a context from the job
 * specs or request headers passed to a function. The last test follows the values through the
 * installed logging settings to a local socket and to standard error.
 */
#include "agent/log/log_context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "agent/log/init_logging.h"
#include "agent/log/log_wrappers.h"
#include "agent/settings/startup_env.h"
#include "foundation/log/dict_config.h"
#include "foundation/log/logger.h"
#include "support/test_support.h"

namespace velto {
namespace {

using bedrune::Json;
using bedrune::log::LogRecord;

LogRecord record_with(Json extra) {
  LogRecord record =
      LogRecord::make("ctx", bedrune::log::INFO, "m", "m", std::source_location::current());
  record.extra = std::move(extra);
  return record;
}

// The extra map the filter leaves on a record that had `extra`.
Json filtered(Json extra = Json::object()) {
  // The filter is called directly, with no logger involved. It must also return true, since it
  // adds to records and never holds one back.
  LogRecord record = record_with(std::move(extra));
  EXPECT_TRUE(LogContextFilter().filter(record));
  return record.extra;
}

TEST(LogContext, FilterCopiesTheStackInnermostWinning) {
  // With no context open the record stays as it was, and null extras do not turn into an empty
  // map.
  EXPECT_EQ(filtered(), Json::object());
  EXPECT_EQ(filtered(nullptr), nullptr);
  {
    log_context job({{"executor_job_id", "job-1"}, {"workflow_id", "outer"}});
    EXPECT_EQ(filtered(),
              (Json{{"data", {{"executor_job_id", "job-1"}, {"workflow_id", "outer"}}}}));
    {
      // A null is a value like any other and hides the outer workflow_id; it does not let it show
      // through.
      log_context jobspec({{"workflow_id", nullptr}, {"jobspec_id", "js-1"}});
      // Merging keeps what the call supplied, except where the context has the same key:
      // jobspec_id becomes js-1, while kept and role survive.
      EXPECT_EQ(filtered({{"data", {{"jobspec_id", "from the call"}, {"kept", 1}}},
                          {"role", "PERFORMANCE"}}),
                (Json{{"data",
                       {{"jobspec_id", "js-1"},
                        {"kept", 1},
                        {"executor_job_id", "job-1"},
                        {"workflow_id", nullptr}}},
                      {"role", "PERFORMANCE"}}));
      EXPECT_EQ(
          filtered(nullptr),
          (Json{
              {"data",
               {{"executor_job_id", "job-1"}, {"workflow_id", nullptr}, {"jobspec_id", "js-1"}}}}));
    }
    // Closing the inner block brings the outer value back and takes jobspec_id away.
    EXPECT_EQ(filtered()["data"]["workflow_id"], "outer");
    EXPECT_FALSE(filtered()["data"].contains("jobspec_id"));
    // Data that is not a map cannot be merged into, so it passes unchanged.
    EXPECT_EQ(filtered({{"data", "text"}}), (Json{{"data", "text"}}));
  }
  EXPECT_TRUE(current_log_context().empty());
  EXPECT_THROW(log_context(Json::array()), bedrune::ValueError);
}

TEST(LogContext, PoppedOnErrorAndInvisibleToOtherThreads) {
  // Stack unwinding destroys the context, so an error cannot leave its values on later records of
  // this thread.
  try {
    log_context job({{"executor_job_id", "job-2"}});
    throw bedrune::RuntimeError("leaving the block");
  } catch (const bedrune::RuntimeError&) {
  }
  EXPECT_TRUE(current_log_context().empty());

  log_context mine({{"executor_job_id", "main-thread"}});
  Json seen_by_other;
  // The new thread starts with an empty stack although a context is open in the one that created
  // it.
  std::thread other([&] { seen_by_other = filtered(); });
  other.join();
  EXPECT_EQ(seen_by_other, Json::object());
  EXPECT_EQ(filtered()["data"]["executor_job_id"], "main-thread");
}

TEST(LogContext, WrappersOpenTheContextOfTheirArguments) {
  tessik::JobSpecOptions with_workflow;
  with_workflow.workflow_guid = "wf-9";
  with_workflow.guid = "js-9";
  const tessik::JobSpec jobspec(nullptr, Json::array(), Json::array(), "echo", with_workflow);
  tessik::JobSpecOptions alone;
  alone.guid = "js-10";
  const tessik::JobSpec lonely(nullptr, Json::array(), Json::array(), "echo", alone);

  // The wrapper finds job specs among the arguments whether passed by reference or by pointer.
  // With two of them the first decides, so the result shows js-9 and not js-10.
  auto run = log_jobspec_arg([](int n, const tessik::JobSpec&, const tessik::JobSpec*) {
    return std::make_pair(n, filtered()["data"]);
  });
  auto [n, data] = run(7, jobspec, &lonely);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(data, (Json{{"workflow_id", "wf-9"}, {"jobspec_id", "js-9"}}));
  // A job spec without a workflow still sets the key, to null, and would thus hide an outer
  // workflow.
  EXPECT_EQ(log_jobspec_arg([](const tessik::JobSpec*) { return filtered()["data"]; })(&lonely),
            (Json{{"workflow_id", nullptr}, {"jobspec_id", "js-10"}}));
  EXPECT_TRUE(current_log_context().empty());

  struct Api {
    int calls = 0;
  } api;
  auto handle = log_velto_headers([](Api& self, bedrune::log::HttpRequest& request, int extra) {
    ++self.calls;
    return Json{{"seen", filtered()["data"]},
                {"context", request.attributes["velto_context"]},
                {"extra", extra}};
  });
  struct Case {
    std::map<std::string, std::string> headers;
    Json context;
  };
  const std::vector<Case> table = {
      {{{"Velto-Workflow-Id", "wf-1"}, {"velto-jobspec-id", "js-1"}},
       {{"workflow_id", "wf-1"}, {"jobspec_id", "js-1"}}},
      {{{"velto-jobspec-id", "js-2"}}, {{"jobspec_id", "js-2"}}},
      {{{"other", "x"}}, Json::object()},
  };
  // Header names match regardless of case. A header that is absent adds no key, unlike the null a
  // job spec gives, and unrelated headers are ignored.
  for (const auto& c : table) {
    bedrune::log::HttpRequest request{c.headers};
    const Json out = handle(api, request, 5);
    EXPECT_EQ(out["context"], c.context);
    EXPECT_EQ(request.attributes["velto_context"], c.context);
    EXPECT_EQ(out["seen"], c.context);
    EXPECT_EQ(out["extra"], 5);
  }
  // The object is passed on by reference; a copy would have left this count at 0.
  EXPECT_EQ(api.calls, 3);
}

// Settings for init_logging.
class FixedConfig : public bedrune::Config {
 public:
  explicit FixedConfig(Json values) : values_(std::move(values)) {}
  Json get(const std::string& key, const Json& dflt) const override {
    return values_.contains(key) ? values_.at(key) : dflt;
  }

 private:
  Json values_;
};

// The shipped Linux document, pointed at a listener of the test: records
// arrive as syslog messages whose envelopes carry the settings and the
// log context.
TEST(WorkerLogging, ShippedDocumentsCarryTheContext) {
  const std::string shipped = settings_component_dir() + "/logging/agent-worker.yaml";
  // A datagram socket bound to port 0 gets a free port from the system, which getsockname() then
  // reports, so parallel runs do not collide.
  const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  testing_support::TempDir dir;
  std::string text = testing_support::read_file(shipped);
  const std::string address = "[localhost, 514]";
  const std::size_t at = text.find(address);
  // Without this check a changed address in the settings would send the records elsewhere, and the
  // test would fail only by running into its timeout.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, address.size(), "[127.0.0.1, " + std::to_string(ntohs(addr.sin_port)) + "]");
  testing_support::write_file(dir.sub("worker.yaml"), text);

  const FixedConfig config({{"orv_datacenter", "dc-east"}, {"orv_environment", "prod"}});
  init_logging(dir.sub("worker.yaml"), config, "velto-ex");
  {
    log_context job({{"executor_job_id", "job-77"}});
    bedrune::log::getLogger("velto.executor.worker.worker").info("Loaded job %s", "job-77");
  }
  pollfd p{server, POLLIN, 0};
  // Waits up to five seconds, so a record that never arrives fails the test instead of blocking it
  // in recv().
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buffer[65536];
  const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
  ::close(server);
  const std::string message(buffer, n > 0 ? n : 0);
  const std::size_t cee = message.find(" - - @cee:");
  ASSERT_NE(cee, std::string::npos) << message;
  // The priority is facility 1 times 8 plus severity 6, informational. Searching backwards from
  // position 0 tests for a prefix.
  EXPECT_EQ(message.rfind("<14>1 ", 0), 0u) << message;
  // The marker is 10 characters long, and the JSON starts right after it.
  const Json envelope = Json::parse(message.substr(cee + 10));
  EXPECT_EQ(envelope["type"], "orv");
  EXPECT_EQ(envelope["sub_type"], "velto-ex");
  EXPECT_EQ(envelope["datacenter"], "dc-east");
  // The setting was given as prod and is written in capitals.
  EXPECT_EQ(envelope["environment"], "PROD");
  EXPECT_EQ(envelope["data"]["msg"], "Loaded job job-77");
  EXPECT_EQ(envelope["data"]["executor_job_id"], "job-77");

  // Relative names resolve against the installed settings; the Windows
  // document writes the same envelopes to standard error.
  init_logging("logging/agent-worker.yaml", config, "velto-ex");
  // With no settings at all the datacenter and environment fall back to local, as the checks below
  // expect.
  init_logging("logging/agent-worker-win.yaml", FixedConfig(Json::object()), "velto-ex");
  testing::internal::CaptureStderr();
  {
    log_context job({{"executor_job_id", "job-78"}});
    bedrune::log::getLogger("velto.executor.worker.worker").warning("on the console");
  }
  const std::string line = testing::internal::GetCapturedStderr();
  ASSERT_EQ(line.rfind("@cee:", 0), 0u) << line;
  const Json win = Json::parse(line.substr(5));
  EXPECT_EQ(win["data"]["executor_job_id"], "job-78");
  EXPECT_EQ(win["datacenter"], "local");
  EXPECT_EQ(win["environment"], "LOCAL");
  // init_logging() changes logging for the whole process, so a bare configuration is put in place
  // for whatever runs next.
  bedrune::log::dictConfig(Json{{"version", 1}, {"disable_existing_loggers", false}});
}

}  // namespace
}  // namespace velto
