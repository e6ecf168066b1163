// The runner protocol as the worker reads it, with small shell scripts as
// runners that print chosen outputs and exit with chosen codes.
#include <chrono>
#include <csignal>
#include <filesystem>

#include "agent/executor/worker/invoke.h"
#include "agent/executor/worker/op_errors.h"
#include "agent/scripts/ipc.h"
#include "foundation/log/logger.h"
#include "foundation/process/subprocess.h"
#include "op_test_support.h"

namespace {

using bedrune::Json;
using op_testing::LogCapture;
using op_testing::ScopedConfig;
using op_testing::write_script;
using velto::OpExecutionError;
using velto::OpInvocationError;
using velto::OpResult;
using velto::OpSpec;

// The braces make args the array [1] and kwargs the object {"k":"v"}.
const OpSpec OP_SPEC("pkg>=1", "mod.sub", "Cls", "run", {1}, {{"k", "v"}});

// Each test writes a script, lets the worker code run it as the runner, and compares the result or
// the error and, where it matters, the captured log.
class OpProtocolTest : public ::testing::Test {
 protected:
  // A runner that writes `output` (printf format) and exits with `code`, or
  // for a negative `code` ends by signal -code.
  std::string runner(const std::string& output, int code = 0) {
    // For -11 the script ends in "kill -11 $$", so the shell signals itself and the worker sees a
    // real death by signal. "ulimit -c 0" keeps it from leaving a core file.
    const std::string end = code >= 0 ? "exit " + std::to_string(code)
                                      : "ulimit -c 0; kill -" + std::to_string(-code) + " $$";
    // The script reads all of its input first, so that the worker can finish writing the spec. The
    // output stands in single quotes as a printf format: "\\n" becomes a newline and "\\377" the
    // byte 0xFF, while a quote or a percent sign would need escaping. The counter gives every
    // script its own file.
    return write_script(dir_.sub("runner" + std::to_string(++count_)),
                        "cat >/dev/null\nprintf '" + output + "'\n" + end + "\n");
  }
  OpResult run(const std::string& script) { return velto::run_op_process(OP_SPEC, {script}, {}); }

  testing_support::TempDir dir_;
  int count_ = 0;
  // Empty settings for tests that set none; a ScopedConfig inside a test takes over from this one.
  ScopedConfig config_{Json::object()};
};

TEST_F(OpProtocolTest, Results) {
  // The last result block gives the value and the text before the first block is what gets logged:
  // with blocks 1 and 2 and the words first, between and after around them, the value is 2 and
  // only "first" is logged.
  struct Case {
    const char* output;
    Json value;
    // An object {"tuple":[...]} is unwrapped: the value is the plain array, and this flag alone
    // tells it from a list.
    bool is_tuple;
    // The text is trimmed and logged as one record, and blank text gives none. "\r\n" and a lone
    // "\r" both become "\n", and a byte that is not UTF-8 becomes U+FFFD, the bytes EF BF BD.
    std::vector<std::string> info;  // what is logged at INFO
  } cases[] = {
      {"starting\\n*|*BEGIN*|*{\"a\":1}*|*END*|*\\n", {{"a", 1}}, false, {"starting"}},
      {"first\\n*|*BEGIN*|*1*|*END*|*\\nbetween\\n*|*BEGIN*|*2*|*END*|*\\nafter",
       2,
       false,
       {"first"}},
      {"*|*BEGIN*|*{\"tuple\":[false,{\"m\":1},10]}*|*END*|*", {false, {{"m", 1}}, 10}, true, {}},
      {"  \\n*|*BEGIN*|*\"text\"*|*END*|*", "text", false, {}},
      {"a\\r\\nb\\rc\\r\\n*|*BEGIN*|*[1]*|*END*|*", {1}, false, {"a\nb\nc"}},
      {"bad \\377 byte\\n*|*BEGIN*|*null*|*END*|*", nullptr, false, {"bad \xEF\xBF\xBD byte"}},
      {"*|*BEGIN*|*{\"when\":\"2024-03-05T07:08:09.000123Z\"}*|*END*|*",
       {{"when", "2024-03-05T07:08:09.000123Z"}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, made before the run, so that no case sees the records of
    // another.
    LogCapture log;
    OpResult r = run(runner(c.output));
    EXPECT_EQ(r.value, c.value) << c.output;
    EXPECT_EQ(r.is_tuple, c.is_tuple) << c.output;
    EXPECT_EQ(log.at(bedrune::log::INFO), c.info) << c.output;
  }
}

TEST_F(OpProtocolTest, Failures) {
  // The exception type expected: an op error, a package problem, or a plain ValueError for a block
  // whose content is not JSON.
  enum Kind { EXECUTION, INVOCATION, VALUE };
  // The markers may not share characters: in "*|*BEGIN*|*END*|*" only "END*|*" is left after the
  // begin marker, so there is no block and the output is invalid. In "*|*BEGIN*|**|*END*|*" both
  // are complete around an empty text, which fails as JSON instead.
  struct Case {
    const char* output;
    int code;
    Kind kind;
    // Usually the whole output, with a prefix for other exit codes and signals. For a block with
    // an "error" key it is that key's value, which may be a string or an object. VALUE cases leave
    // it null, as it is not compared.
    Json stdout_value;  // the error's output (for the op errors)
    bool logs_invalid;  // ERROR "Process completed successfully, but had invalid output..."
    // Text before a block is logged only when the runner exits with 0; with code 42 the word "log"
    // stays in the error's output.
    std::vector<std::string> info = {};  // what is logged at INFO
  } cases[] = {
      {"no markers at all\\n", 0, EXECUTION, "no markers at all\n", true},
      {"*|*BEGIN*|*{\"a\":1}\\n", 0, EXECUTION, "*|*BEGIN*|*{\"a\":1}\n", true},
      {"*|*END*|*{\"a\":1}*|*BEGIN*|*", 0, EXECUTION, "*|*END*|*{\"a\":1}*|*BEGIN*|*", true},
      {"*|*BEGIN*|*END*|*", 0, EXECUTION, "*|*BEGIN*|*END*|*", true},
      {"log\\n*|*BEGIN*|*{\"a\":1}*|*END*|*", 42, INVOCATION, "log\n*|*BEGIN*|*{\"a\":1}*|*END*|*",
       false},
      {"missing\\n", 13, INVOCATION, "missing\n", false},
      {"import\\n", 21, INVOCATION, "import\n", false},
      {"conflict\\n", 55, INVOCATION, "conflict\n", false},
      // Only those four codes mean a package problem; any other end names
      // itself and keeps the output, result block and all.
      {"cannot\\n", 1, EXECUTION, "Op runner exited with code 1. cannot\n", false},
      {"*|*BEGIN*|*{\"a\":1}*|*END*|*", 3, EXECUTION,
       "Op runner exited with code 3. *|*BEGIN*|*{\"a\":1}*|*END*|*", false},
      {"crash\\n", -SIGSEGV, EXECUTION, "Op runner was killed by signal 11 (SIGSEGV). crash\n",
       false},
      {"", -SIGABRT, EXECUTION, "Op runner was killed by signal 6 (SIGABRT). ", false},
      {"op says\\n*|*BEGIN*|*{\"error\":\"ValueError: boom\"}*|*END*|*",
       0,
       EXECUTION,
       "ValueError: boom",
       false,
       {"op says"}},
      {"*|*BEGIN*|*{\"error\":{\"code\":7}}*|*END*|*", 0, EXECUTION, {{"code", 7}}, false},
      {"*|*BEGIN*|**|*END*|*", 0, VALUE, nullptr, false},
      {"*|*BEGIN*|*{not json*|*END*|*", 0, VALUE, nullptr, false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::string script = runner(c.output, c.code);
    try {
      run(script);
      ADD_FAILURE() << "no error for " << c.output;
    } catch (const OpInvocationError& e) {
      EXPECT_EQ(c.kind, INVOCATION) << c.output;
      EXPECT_EQ(e.output(), c.stdout_value) << c.output;
      EXPECT_EQ(e.returncode(), c.code);
    } catch (const OpExecutionError& e) {
      EXPECT_EQ(c.kind, EXECUTION) << c.output;
      EXPECT_EQ(e.output(), c.stdout_value) << c.output;
      // With exit code 0 the error comes from the content of the output, and its return code is
      // not compared.
      if (c.code != 0) {
        EXPECT_EQ(e.returncode(), c.code) << c.output;
      }
    } catch (const bedrune::ValueError&) {
      EXPECT_EQ(c.kind, VALUE) << c.output;
    }
    EXPECT_EQ(log.at(bedrune::log::INFO), c.info) << c.output;
    std::vector<std::string> errors = log.at(bedrune::log::ERROR);
    if (c.logs_invalid) {
      // Has to stop the test on a wrong count, since the next check reads errors[0].
      ASSERT_EQ(errors.size(), 1u) << c.output;
      EXPECT_EQ(errors[0], "Process completed successfully, but had invalid output. stdout: " +
                               c.stdout_value.get<std::string>());
    } else {
      EXPECT_TRUE(errors.empty()) << c.output;
    }
  }
}

TEST_F(OpProtocolTest, TimeLimit) {
  auto seen = std::make_shared<std::map<std::string, Json>>();
  // The map collects the default with which each setting is asked for. The run therefore uses the
  // value 1, while the last check of this test still sees the default of 1200.
  ScopedConfig config(Json{{"queue.visibility_timeout", "1"}}, seen);
  // exec puts sleep in the shell's place, so one process holds the output open and has to be
  // killed.
  std::string script = write_script(dir_.sub("sleeper"), "echo started\nexec sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  try {
    run(script);
    FAIL() << "no time-out";
  } catch (const OpInvocationError&) {
    FAIL() << "a time-out is not an invocation error";
  } catch (const OpExecutionError& e) {
    // The whole message is compared: the prefix plus what was printed before the kill.
    EXPECT_STREQ(e.what(), "Operation timed out. started\n");
    EXPECT_NE(bedrune::find_cause<bedrune::process::TimeoutExpired>(e), nullptr);
  }
  // Less than the 30 s of sleep, so the script cannot have ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The limit is read with its own default, not the agent's default of 2.
  EXPECT_EQ((*seen)["queue.visibility_timeout"], 1200);
}

TEST_F(OpProtocolTest, BadSettingAndMissingRunner) {
  std::string marker = dir_.sub("started");
  std::string script = write_script(dir_.sub("touching"), "touch '" + marker + "'\n");
  {
    // "ten" is not a number. The missing marker shows that the setting is read before the runner
    // is started. The block ends the bad setting's life before the second half.
    ScopedConfig config(Json{{"queue.visibility_timeout", "ten"}});
    EXPECT_THROW(run(script), bedrune::ValueError);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  try {
    // A runner that cannot be started gives the system's error with its errno, not one of the op
    // errors.
    run(dir_.sub("no-such-runner"));
    FAIL();
  } catch (const bedrune::IOError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
  }
}

// The packaged runner gets only its path as arguments, exactly the packaged
// environment, and the OpSpec's wire form on its standard input.
TEST_F(OpProtocolTest, PackagedInvocation) {
  // The script reports its argument count and environment before the begin marker, so they arrive
  // as an INFO record. It then copies its input between the markers, so the result value is the
  // very spec that was sent.
  std::string script = write_script(
      dir_.sub("ops-runner"),
      "printf '%s\\n' \"argc=$#\"\nenv | sort\nprintf '*|*BEGIN*|*'\ncat\nprintf '*|*END*|*'\n");
  ScopedConfig config(Json{{"frozen_ops_runner_exe", script}, {"frozen_tmp_dir", dir_.sub("tmp")}});
  // Set in the worker only: its name has to show up in the worker's log line, and it must not
  // reach the runner.
  setenv("VELTO_PROTOCOL_TEST_MARK", "1", 1);
  LogCapture log;
  OpResult r = velto::invoke_frozen_subprocess(OP_SPEC, "/ext/folder");
  unsetenv("VELTO_PROTOCOL_TEST_MARK");
  EXPECT_EQ(r.value, OP_SPEC.as_dict());

  // With a null pointer setlocale only reports the current locale; the same name is expected in
  // the runner's three locale variables.
  std::string locale = std::setlocale(LC_ALL, nullptr);
  EXPECT_TRUE(locale == "en_US.utf8" || locale == "C.utf8") << locale;
  auto infos = log.at(bedrune::log::INFO);
  // The first record lists the names of the worker's variables, the second is what the runner
  // printed.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_TRUE(infos[0].starts_with("Velto-ex env variables: ")) << infos[0];
  EXPECT_NE(infos[0].find("VELTO_PROTOCOL_TEST_MARK"), std::string::npos);
  EXPECT_EQ(infos[0].find("VELTO_PROTOCOL_TEST_MARK=1"), std::string::npos)
      << "values are not logged";
  // sh adds a PWD of its own; nothing of the worker's environment arrives.
  EXPECT_EQ(infos[1],
            "argc=0\nLANG=" + locale + "\nLC_ALL=" + locale + "\nLC_CTYPE=" + locale +
                "\nOPS_INSTALL_PATH=/ext/folder\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\nPWD=" +
                std::filesystem::current_path().string() +
                "\nPYTHONUTF8=1\nTMP=" + dir_.sub("tmp"));
}

// Environment mode: the interpreter and the op script, the worker's own environment.
TEST_F(OpProtocolTest, EnvironmentInvocation) {
  // Prints the argument count, the first argument and the mark. The expected line "1|<script
  // path>|inherited" thus proves that the script is the only argument and that the environment was
  // passed on.
  std::string python = write_script(
      dir_.sub("python"),
      "printf '%s|%s|%s\\n' \"$#\" \"$1\" \"$VELTO_PROTOCOL_TEST_MARK\"\ncat >/dev/null\n"
      "printf '*|*BEGIN*|*true*|*END*|*'\n");
  setenv("VELTO_PROTOCOL_TEST_MARK", "inherited", 1);
  LogCapture log;
  OpResult r = velto::invoke_subprocess(python, OP_SPEC);
  unsetenv("VELTO_PROTOCOL_TEST_MARK");
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(log.at(bedrune::log::INFO),
            std::vector<std::string>{"1|" + velto::op_script_path() + "|inherited"});
  EXPECT_TRUE(velto::op_script_path().ends_with("/share/velto/scripts/op_subprocess.py"));
}

}  // namespace
