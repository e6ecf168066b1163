// The agent's settings: the defaults table, the work path, the .env reader
// and search, and the process-wide accessor. What is read once per process
// (WORK_PATH, CONFIG_DEFAULTS, the run mode) is checked in child processes:
// the test binary re-runs itself as a probe with a clean environment.
#include "agent/settings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/executor/config.h"
#include "foundation/resources.h"
#include "agent/settings/dotenv.h"
#include "agent/settings/startup_env.h"
#include "foundation/config/file_config.h"
#include "foundation/errors.h"
#include "support/test_support.h"

namespace {

using bedrune::Json;
using testing_support::TempDir;
using testing_support::write_file;

// Builds a lookup over a fixed map, so the functions that take an EnvLookup can be tested without
// touching the real environment. The map is moved into the closure, so the lookup owns its data
// and may outlive this call. An absent name gives nullopt while a name mapped to "" gives an empty
// string, and the FROZEN_TMP_DIR check below relies on that difference.
velto::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The order of the entries is part of the expectation, because the tests compare dumped text:
// moving a line here fails them even when every value is right.
const Json kLinuxDefaults = {
    {"orv_datacenter", "local"},
    {"orv_environment", "local"},
    {"job_requeue_delay", 5},
    {"no_job_sleep_seconds", 1},
    {"queue.name", "executor"},
    {"queue.path", "/opt/velto/executor"},
    {"queue.visibility_timeout", 2},
    {"restart_trigger", "/opt/velto/restart"},
    {"server.host", "0.0.0.0"},
    {"server.port", 2224},
    {"service_user", "velto"},
    {"store.path", "/opt/velto/executor"},
    {"type", "customer"},
    {"agent.log.default_num_lines", 1000},
    {"velto_dir", "/opt/velto"},
    {"ops_install_path", "/var/opt/velto/ops"},
    {"ops_virtualenv", "/var/opt/velto/ops/pyvenv"},
    {"pip_config_file", "/etc/velto/pip.conf"},
    // The install tree the build is for: /opt/velto/bin unless configured
    // with another prefix.
    {"frozen_pip_exe", VELTO_INSTALL_BINDIR "/pip-installer"},
    {"frozen_ops_runner_exe", VELTO_INSTALL_BINDIR "/velto-ops-runner"},
    {"frozen_vers_file_name", "pkgs.VERSION"},
    {"frozen_tmp_dir", "/opt/velto/tmp"},
    {"queue.type", "LinuxExt4Queue"},
    {"runop_dir", "bin"},
    {"server.log.config", "logging/agent-server.yaml"},
    {"server.log.file", "/var/log/velto/server.log"},
    {"server.ssl_certificate", "/opt/velto/ssl/executor.crt"},
    {"server.ssl_private_key", "/opt/velto/ssl/executor.key"},
    {"server.ssl_ca_certs", "/opt/velto/ssl/client_ca.crt"},
    {"service_group", "velto"},
    {"store.type", "LinuxExt4Store"},
    {"virtualenv", "/opt/velto/pyvenv"},
    {"worker.log.config", "logging/agent-worker.yaml"},
    {"worker.log.file", "/var/log/velto/worker.log"},
};

// Holds the same keys in the same order as the Linux table. The executables are fixed under
// C:\velto\bin here, whereas the Linux ones follow VELTO_INSTALL_BINDIR.
const Json kWindowsDefaults = {
    {"orv_datacenter", "local"},
    {"orv_environment", "local"},
    {"job_requeue_delay", 5},
    {"no_job_sleep_seconds", 1},
    {"queue.name", "executor"},
    {"queue.path", "C:\\velto\\executor"},
    {"queue.visibility_timeout", 2},
    {"restart_trigger", "C:\\velto\\restart"},
    {"server.host", "0.0.0.0"},
    {"server.port", 2224},
    {"service_user", "velto"},
    {"store.path", "C:\\velto\\executor"},
    {"type", "customer"},
    {"agent.log.default_num_lines", 1000},
    {"velto_dir", "C:\\velto"},
    {"ops_install_path", "C:\\velto\\var\\ops"},
    {"ops_virtualenv", "C:\\velto\\var\\ops\\pyvenv"},
    {"pip_config_file", "C:\\velto\\.pip\\pip.conf"},
    {"frozen_pip_exe", "C:\\velto\\bin\\pip-installer"},
    {"frozen_ops_runner_exe", "C:\\velto\\bin\\velto-ops-runner"},
    {"frozen_vers_file_name", "pkgs.VERSION"},
    {"frozen_tmp_dir", "C:\\velto\\tmp"},
    {"queue.type", "WindowsQueue"},
    {"runop_dir", "Scripts"},
    {"server.log.config", "logging\\agent-server-win.yaml"},
    {"server.log.file", "C:\\velto\\log\\server.log"},
    {"server.ssl_certificate", "C:\\velto\\ssl\\executor.crt"},
    {"server.ssl_private_key", "C:\\velto\\ssl\\executor.key"},
    {"server.ssl_ca_certs", "C:\\velto\\ssl\\client_ca.crt"},
    {"service_group", "Administrators"},
    {"store.type", "WindowsStore"},
    {"virtualenv", "C:\\velto\\pyvenv"},
    {"worker.log.config", "logging\\agent-worker-win.yaml"},
    {"worker.log.file", "C:\\velto\\log\\worker.log"},
};

// The platform is an argument, not a property of the build, so both tables are checked on whatever
// host runs the test.
TEST(ConfigDefaults, EveryKeyInOrderPerPlatform) {
  const auto none = env_of({});
  for (const auto& [windows, expected] :
       {std::pair{false, kLinuxDefaults}, std::pair{true, kWindowsDefaults}}) {
    const Json built =
        velto::build_config_defaults(windows, velto::default_work_path(windows, none), none);
    // Compared as text so that the order of the keys counts too.
    EXPECT_EQ(built.dump(), expected.dump()) << (windows ? "windows" : "linux");
  }
}

// Maps each variable to the key it must replace. The values set are "/env/" plus the variable's
// own name, so a key filled from the wrong variable shows up in the dump.
TEST(ConfigDefaults, EnvironmentReplacesTheDefaultsOfItsPlatform) {
  std::map<std::string, std::string> linux_vars = {
      {"VELTO_DIR", "velto_dir"},
      {"OPS_INSTALL_PATH", "ops_install_path"},
      {"OPS_VIRTUALENV", "ops_virtualenv"},
      {"PIP_CONFIG_FILE", "pip_config_file"},
      {"FROZEN_PIP_EXE", "frozen_pip_exe"},
      {"FROZEN_OPS_RUNNER_EXE", "frozen_ops_runner_exe"},
      {"FROZEN_VERS_FILE_NAME", "frozen_vers_file_name"},
      {"FROZEN_TMP_DIR", "frozen_tmp_dir"},
  };
  using Vars = std::map<std::string, std::string>;
  // Two settings are read from differently named variables on Windows: velto_dir from
  // VELTO_INSTALL_DIR and ops_virtualenv from VELTO_OPS_VIRTUALENV. The Linux names are erased
  // first so that each key has a single source in the map.
  Vars windows_vars = linux_vars;
  windows_vars.erase("VELTO_DIR");
  windows_vars.erase("OPS_VIRTUALENV");
  windows_vars["VELTO_INSTALL_DIR"] = "velto_dir";
  windows_vars["VELTO_OPS_VIRTUALENV"] = "ops_virtualenv";

  // Both platforms' names are set at once, which also shows that a platform ignores the other's.
  // On Linux, velto_dir must be "/env/VELTO_DIR" although VELTO_INSTALL_DIR is set too.
  std::map<std::string, std::string> every;  // each variable set to "/env/<VARIABLE>"
  for (const auto* vars : {&linux_vars, &windows_vars}) {
    for (const auto& [variable, key] : *vars) every[variable] = "/env/" + variable;
  }
  for (const auto& [windows, vars] :
       {std::pair<bool, const Vars*>{false, &linux_vars}, {true, &windows_vars}}) {
    // Starting from the full table and overwriting existing keys keeps their order and demands
    // that all other keys stay as they were. For example, queue.path remains "/opt/velto/executor"
    // although velto_dir changes, since it follows the work path.
    Json expected = windows ? kWindowsDefaults : kLinuxDefaults;
    for (const auto& [variable, key] : *vars) expected[key] = "/env/" + variable;
    const Json built =
        velto::build_config_defaults(windows, windows ? "C:\\velto" : "/opt/velto/", env_of(every));
    EXPECT_EQ(built.dump(), expected.dump()) << (windows ? "windows" : "linux");
  }
  // An empty value counts as set.
  EXPECT_EQ(velto::build_config_defaults(false, "/w", env_of({{"FROZEN_TMP_DIR", ""}}))
                .at("frozen_tmp_dir"),
            "");
}

TEST(WorkPath, FromEnvironmentAndJoinedByPlatformRules) {
  EXPECT_EQ(velto::default_work_path(false, env_of({})), "/opt/velto/");
  EXPECT_EQ(velto::default_work_path(true, env_of({})), "C:\\velto");
  EXPECT_EQ(velto::default_work_path(false, env_of({{"WORK_PATH", "/srv/w"}})), "/srv/w");
  // This work path has no trailing slash, unlike the Linux default, so the join has to supply the
  // separator.
  const Json built = velto::build_config_defaults(false, "/srv/w", env_of({}));
  EXPECT_EQ(built.at("queue.path"), "/srv/w/executor");
  EXPECT_EQ(built.at("store.path"), "/srv/w/executor");
  EXPECT_EQ(built.at("restart_trigger"), "/srv/w/restart");

  // A separator is added only when the base is not empty and does not already end in one; on
  // Windows "/" counts as one as well. An absolute name such as "/abs" or "D:\x" replaces the
  // base. "C:" gets no separator, because "C:executor" is relative to the drive's current
  // directory and "C:\executor" is not. Under Linux rules a backslash is an ordinary character, so
  // "a\b" is a single name.
  const struct {
    const char* base;
    const char* name;
    bool windows;
    const char* joined;
  } table[] = {
      {"/opt/velto/", "executor", false, "/opt/velto/executor"},
      {"/srv/w", "delayqueue", false, "/srv/w/delayqueue"},
      {"/srv/w", "/abs", false, "/abs"},
      {"", "rel", false, "rel"},
      {"/srv/w", "a\\b", false, "/srv/w/a\\b"},
      {"C:\\velto", "executor", true, "C:\\velto\\executor"},
      {"C:\\velto\\", "executor", true, "C:\\velto\\executor"},
      {"C:/velto/", "executor", true, "C:/velto/executor"},
      {"C:", "executor", true, "C:executor"},
      {"C:\\velto", "D:\\x", true, "D:\\x"},
      {"C:\\velto", "\\x", true, "\\x"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(velto::join_path(row.base, row.name, row.windows), row.joined)
        << row.base << " + " << row.name;
  }
}

TEST(Dotenv, ParsesSettings) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  // Blanks around a name and an unquoted value are dropped, so "B = two words " gives "two words".
  // A "#" starts a comment only after a blank: "x # note" gives "x", but "x#y" stays whole. Single
  // quotes keep everything literally; double quotes decode escapes such as \n and \$ and leave an
  // unknown one like \z untouched. A quoted value may span lines, and $HOME is not expanded.
  const struct {
    std::string text;
    Settings expected;
  } table[] = {
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n\n  \nexport C=3\r\nD=x # note\nE=x#y\n",
       {{"C", "3"}, {"D", "x"}, {"E", "x#y"}}},
      {"F='lit $X \\n # kept'\nG=\"a\\nb\\t\\\"q\\\" \\\\ \\$ \\z\" # c\n",
       {{"F", "lit $X \\n # kept"}, {"G", "a\nb\t\"q\" \\ $ \\z"}}},
      {"H=\"line1\nline2\"\nI=\n", {{"H", "line1\nline2"}, {"I", ""}}},
      {"J.k-l = $HOME ${Y}", {{"J.k-l", "$HOME ${Y}"}}},
      {"", {}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(velto::parse_dotenv(row.text, "x.env"), row.expected) << row.text;
  }
}

TEST(Dotenv, InvalidLinesNameFileAndLine) {
  const struct {
    std::string text;
    const char* where;
  } table[] = {
      {"A=1\nnot a setting\n", "x.env, line 2: expected '=' after not"},
      {"A=1\n\n=v\n", "x.env, line 3: expected a variable name"},
      {"1A=v\n", "x.env, line 1: expected a variable name"},
      {"A='open\nB=2\n", "x.env, line 1: no closing ' quote"},
      {"A=1\nB=\"x\" y\n", "x.env, line 2: unexpected text after the closing quote"},
      {std::string("A=x\0y\n", 6), "x.env, line 1: a value holds a NUL character"},
  };
  for (const auto& row : table) {
    try {
      velto::parse_dotenv(row.text, "x.env");
      // ADD_FAILURE records the miss without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no error for " << row.text;
    } catch (const bedrune::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(row.where), std::string::npos) << e.what();
    }
  }
}

TEST(Dotenv, SearchGoesUpAndKeepsExistingVariables) {
  TempDir dir;
  const std::string deep = dir.sub("a/b/c");
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(dir.sub("a/b/.env"));  // a directory does not count
  // The process id makes it unlikely that these names already exist in the environment, where
  // load_dotenv would leave them alone.
  const std::string prefix = "VELTO_DOTENV_TEST_" + std::to_string(getpid());
  write_file(dir.sub("a/.env"), prefix + "_NEW=from-file\n" + prefix + "_SET=from-file\n" + prefix +
                                    "_TWICE=first\n" + prefix + "_TWICE=last\n");
  // The search passes a/b/c, which has no .env, then a/b, where .env is a directory, and stops at
  // a/.env.
  EXPECT_EQ(velto::find_dotenv(deep), dir.sub("a/.env"));
  // The start resolves to a, and the returned path must come back without the ".." parts.
  EXPECT_EQ(velto::find_dotenv(deep + "/../.."), dir.sub("a/.env"));

  setenv((prefix + "_SET").c_str(), "preset", 1);
  // "Existing" means set before the load began. _SET keeps "preset", while _TWICE ends as "last":
  // the file's own first value does not block its second.
  EXPECT_EQ(velto::load_dotenv(deep), dir.sub("a/.env"));
  EXPECT_STREQ(std::getenv((prefix + "_NEW").c_str()), "from-file");
  EXPECT_STREQ(std::getenv((prefix + "_SET").c_str()), "preset");
  EXPECT_STREQ(std::getenv((prefix + "_TWICE").c_str()), "last");
  // load_dotenv changes this process's environment, so the names are removed again to keep them
  // from later tests.
  for (const char* suffix : {"_NEW", "_SET", "_TWICE"}) unsetenv((prefix + suffix).c_str());

  write_file(dir.sub("file"), "");
  // The start itself must be an existing directory. A missing one and a plain file are told apart
  // by errnum, and the message must name the path that was given.
  for (const auto& [start, errnum] :
       {std::pair{dir.sub("missing"), ENOENT}, std::pair{dir.sub("file"), ENOTDIR}}) {
    try {
      velto::find_dotenv(start);
      ADD_FAILURE() << "no error for " << start;
    } catch (const bedrune::IOError& e) {
      EXPECT_EQ(e.errnum(), errnum);
      EXPECT_NE(std::string(e.what()).find(start), std::string::npos) << e.what();
    }
  }
}

// A Config that answers `type` with a fixed value.
class TypeConfig : public bedrune::Config {
 public:
  explicit TypeConfig(Json type) : type_(std::move(type)) {}
  // Every key other than "type" falls through to the caller's default, so is_customer() can be
  // driven both ways without a file.
  Json get(const std::string& key, const Json& dflt) const override {
    return key == "type" ? type_ : dflt;
  }

 private:
  Json type_;
};

TEST(Config, SetConfigReplacesTheAccessor) {
  TempDir dir;
  const std::string path = dir.sub("config.ini");
  write_file(path, "[config-default]\ntorv.velto.executor.queue.name = q1\n");
  // The variable must be set before the reset below, since the accessor built next takes its file
  // from it.
  setenv(velto::CONFIG_FILE_ENV, path.c_str(), 1);
  // Passing nullptr drops the current accessor, and the next CONFIG() call builds a new one from
  // the file.
  velto::set_config(nullptr);
  bedrune::Config& first = velto::CONFIG();
  // The short key finds "torv.velto.executor.queue.name" because the accessor tries its prefixes.
  // The second file below uses the bare key, which must be found as well.
  EXPECT_EQ(first.get("queue.name"), "q1");
  // The cast to a reference throws if CONFIG() did not build a FileConfig, which fails the test.
  // The stored prefix ends in a dot, whereas CONFIG_PREFIX has none.
  EXPECT_EQ(dynamic_cast<bedrune::FileConfig&>(first).prefixes().front(), "torv.velto.executor.");

  write_file(path, "[config-default]\nqueue.name = q2\n");
  EXPECT_EQ(velto::CONFIG().get("queue.name"), "q1");  // read once
  velto::set_config(nullptr);
  EXPECT_EQ(velto::CONFIG().get("queue.name"), "q2");
  // This reads through a reference taken before the reset, so set_config must not destroy the
  // accessor it replaces.
  EXPECT_EQ(first.get("queue.name"), "q1");  // earlier accessors stay valid

  velto::set_config(std::make_unique<TypeConfig>("internal"));
  EXPECT_FALSE(velto::is_customer());
  velto::set_config(std::make_unique<TypeConfig>("customer"));
  EXPECT_TRUE(velto::is_customer());
  // Without this reset, later tests in the same process would still get the TypeConfig.
  velto::set_config(nullptr);
  unsetenv(velto::CONFIG_FILE_ENV);
  EXPECT_EQ(velto::SERVICE_CONFIG_PATHS(), std::vector<std::string>{"torv/velto"});
  EXPECT_STREQ(velto::CONFIG_PREFIX, "torv.velto.executor");
}

// Collects the messages of the records it handles.
class CaptureHandler : public bedrune::log::Handler {
 public:
  std::vector<std::string> messages;

 protected:
  // Keeps the bare message, so the parent can compare it exactly, free of level, time or
  // formatting.
  void emit(const bedrune::log::LogRecord& record) override { messages.push_back(record.message); }
};

// The child side: runs the action named by VELTO_SETTINGS_PROBE and prints
// what it saw as one line "PROBE <json>".
TEST(SettingsProbeChild, Run) {
  // In a normal run the variable is unset and the test skips itself; probe() sets it for the
  // child.
  const char* action_env = std::getenv("VELTO_SETTINGS_PROBE");
  if (action_env == nullptr) GTEST_SKIP() << "runs only as a child of the other settings tests";
  const std::string action = action_env;
  Json out = Json::object();
  if (std::getenv("VELTO_SETTINGS_PROBE_REMOVE_CWD") != nullptr) {
    // Must come before any settings call, so that the search meets a directory that is already
    // gone. rmdir succeeds only on an empty one. If it fails, the test ends without a PROBE line
    // and the parent reports that.
    ASSERT_EQ(rmdir(std::filesystem::current_path().c_str()), 0);
  }
  try {
    // Has to precede the reads below: the defaults are taken from the environment once, so a .env
    // loaded later would not reach them.
    if (action == "startup") velto::load_startup_env();
    // This action reports only what reload_env logged and returns before the path and config
    // fields are gathered.
    if (action == "reload") {
      auto& log = bedrune::log::getLogger("velto.test.reload");
      auto capture = std::make_shared<CaptureHandler>();
      log.setLevel(bedrune::log::INFO);
      log.addHandler(capture);
      velto::reload_env(log);
      out["logged"] = capture->messages;
      std::cout << "PROBE " << out.dump() << std::endl;
      return;
    }
    out["config_file"] = velto::config_file_path();
    out["work_path"] = velto::WORK_PATH();
    out["frozen"] = velto::is_frozen_env();
    out["env_search_dir"] = velto::env_search_dir();
    out["executable_dir"] = bedrune::executable_dir();
    // "paths" stops before CONFIG(), so probes that select the default config file do not depend
    // on what that file holds on the host.
    if (action != "paths") {
      const bedrune::Config& config = velto::CONFIG();
      for (const char* key : {"queue.path", "queue.type", "frozen_ops_runner_exe", "frozen_pip_exe",
                              "frozen_tmp_dir"}) {
        out[key] = config.get(key);
      }
      // With no default from the caller, the built-in value 2 is returned. On the next line the
      // caller's 1200 wins over that same built-in value.
      out["visibility_int"] = config.get_int("queue.visibility_timeout");
      out["visibility_1200"] = config.get("queue.visibility_timeout", 1200);
      out["is_customer"] = velto::is_customer();
    }
  } catch (const std::exception& e) {
    // An exception is passed on as data: the child still exits with 0, and fields gathered before
    // the throw stay in the output.
    out["error"] = bedrune::kind_of(e);
    out["message"] = e.what();
  }
  std::cout << "PROBE " << out.dump() << std::endl;
}

// Runs the probe in `cwd` with only `vars` in its environment (and PATH).
// With `remove_cwd` the probe removes its (empty) working directory first.
Json probe(const std::string& action, const std::string& cwd, std::vector<std::string> vars,
           bool remove_cwd = false) {
  // "env -i" starts from an empty environment and "-C" changes directory in the child alone, so
  // the parent's own environment and working directory stay as they are.
  std::vector<std::string> argv = {
      "/usr/bin/env", "-i", "-C", cwd, "PATH=/usr/bin:/bin", "VELTO_SETTINGS_PROBE=" + action};
  if (remove_cwd) argv.push_back("VELTO_SETTINGS_PROBE_REMOVE_CWD=1");
  argv.insert(argv.end(), vars.begin(), vars.end());
  // The link is read here in the parent, where it names the test binary; the path it yields also
  // works from the child's other directory.
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  // Restricts the child to the probe. Without the filter it would run the whole suite, including
  // the tests that start children.
  argv.push_back("--gtest_filter=SettingsProbeChild.Run");
  const auto result = testing_support::run_command(argv);
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns Json.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const size_t at = result.output.find("PROBE ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no probe output: " << result.output;
    return nullptr;
  }
  // Skips the six characters of "PROBE " and takes the rest of that line, leaving out gtest's own
  // output around it. One line is enough because dump() without an indent writes no line breaks.
  return Json::parse(result.output.substr(at + 6, result.output.find('\n', at) - at - 6));
}

TEST(SettingsProcess, DefaultsWithoutFileOrEnvironment) {
  TempDir dir;
  // none.ini is never created: a config file that does not exist is no error and leaves the
  // defaults in force.
  const Json got =
      probe("config", dir.path(), {std::string("VELTO_CONFIG_FILE=") + dir.sub("none.ini")});
  // value() supplies "" because a successful run writes no "error" key.
  EXPECT_EQ(got.value("error", ""), "") << got.dump();
  EXPECT_EQ(got["work_path"], "/opt/velto/");
  EXPECT_EQ(got["queue.path"], "/opt/velto/executor");
  EXPECT_EQ(got["queue.type"], "LinuxExt4Queue");
  EXPECT_EQ(got["frozen_ops_runner_exe"], VELTO_INSTALL_BINDIR "/velto-ops-runner");
  EXPECT_EQ(got["visibility_int"], 2);
  EXPECT_EQ(got["visibility_1200"], 1200);
  EXPECT_EQ(got["is_customer"], true);
  EXPECT_EQ(got["frozen"], true);
  // The temporary directory may be reached through a symbolic link, while the child reports its
  // resolved working directory, so the expected path is resolved too.
  EXPECT_EQ(got["env_search_dir"], std::filesystem::canonical(dir.path()).string());
}

TEST(SettingsProcess, FileBeatsEnvironmentBeatsBuiltIn) {
  TempDir dir;
  write_file(dir.sub("config.ini"),
             "[config-default]\ntorv.velto.frozen_tmp_dir = /file/tmp\n"
             "torv.velto.executor.type = internal\n");
  // frozen_tmp_dir is set in both places and the file wins; the runner path is set only in the
  // environment and beats the built-in one. WORK_PATH acts indirectly, turning queue.path into
  // "/srv/w/executor". The file's two keys also show that both "torv.velto." and
  // "torv.velto.executor." work as prefixes.
  const Json got = probe("config", dir.path(),
                         {"VELTO_CONFIG_FILE=" + dir.sub("config.ini"), "WORK_PATH=/srv/w",
                          "FROZEN_TMP_DIR=/env/tmp", "FROZEN_OPS_RUNNER_EXE=/env/runner"});
  EXPECT_EQ(got["queue.path"], "/srv/w/executor") << got.dump();
  EXPECT_EQ(got["frozen_tmp_dir"], "/file/tmp");
  EXPECT_EQ(got["frozen_ops_runner_exe"], "/env/runner");
  EXPECT_EQ(got["is_customer"], false);
}

TEST(SettingsProcess, DotenvOfWorkingDirectoryInPackagedMode) {
  TempDir dir;
  write_file(dir.sub(".env"), "FROZEN_PIP_EXE=/dotenv/pip\nWORK_PATH=/dotenv/w\n");
  const std::string config = "VELTO_CONFIG_FILE=" + dir.sub("none.ini");
  const Json got = probe("startup", dir.path(), {config});
  EXPECT_EQ(got["frozen_pip_exe"], "/dotenv/pip") << got.dump();
  EXPECT_EQ(got["work_path"], "/opt/velto/");  // fixed before the working directory's file
  // The same .env file is present, but a variable set before startup keeps its value.
  const Json preset = probe("startup", dir.path(), {config, "FROZEN_PIP_EXE=/env/pip"});
  EXPECT_EQ(preset["frozen_pip_exe"], "/env/pip") << preset.dump();
}

TEST(SettingsProcess, MissingSearchDirectory) {
  TempDir dir;
  const std::string config = "VELTO_CONFIG_FILE=" + dir.sub("none.ini");
  // Each probe removes its own working directory, so two are needed.
  std::filesystem::create_directories(dir.sub("gone1"));
  std::filesystem::create_directories(dir.sub("gone2"));
  // The two entry points treat the same failure differently: load_startup_env lets the IOError
  // out, while reload_env catches it and logs exactly one message.
  const Json startup = probe("startup", dir.sub("gone1"), {config}, true);
  EXPECT_EQ(startup["error"], "IOError") << startup.dump();
  const Json reload = probe("reload", dir.sub("gone2"), {config}, true);
  EXPECT_EQ(reload.value("error", ""), "") << reload.dump();
  EXPECT_EQ(reload["logged"], Json::array({"Error while searching for a .env file"}));
}

TEST(SettingsProcess, RunModeAndConfigFileSelection) {
  TempDir dir;
  // In this mode the .env search starts beside the executable instead of in the working directory.
  const Json env_mode = probe("paths", dir.path(), {"VELTO_RUN_MODE=environment"});
  EXPECT_EQ(env_mode["frozen"], false) << env_mode.dump();
  EXPECT_EQ(env_mode["env_search_dir"], env_mode["executable_dir"]);
  EXPECT_EQ(env_mode["config_file"], "/var/cache/orv/config.ini");
  // An empty VELTO_CONFIG_FILE counts as unset and selects the default path, unlike the variables
  // of the defaults table, where an empty value is kept.
  const Json empty_file = probe("paths", dir.path(), {"VELTO_CONFIG_FILE="});
  EXPECT_EQ(empty_file["config_file"], "/var/cache/orv/config.ini") << empty_file.dump();
  // An unknown run mode is rejected with an error instead of falling back to the default mode.
  const Json bad_mode = probe("paths", dir.path(), {"VELTO_RUN_MODE=frozen"});
  EXPECT_EQ(bad_mode["error"], "ValueError") << bad_mode.dump();

  write_file(dir.sub("bad.ini"), "[config-default]\nno separator\n");
  // A file that exists but cannot be parsed is an error, in contrast to a missing one, so a typing
  // mistake does not quietly bring back the defaults.
  const Json bad_file = probe("config", dir.path(), {"VELTO_CONFIG_FILE=" + dir.sub("bad.ini")});
  EXPECT_EQ(bad_file["error"], "IniParseError") << bad_file.dump();
}

}  // namespace
