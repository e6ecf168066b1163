/*
 * Gives the test programs temporary directories, paths taken from the environment, child processes
 * fed through pipes, and polling for processes and pid files. run_command is the one place that
 * starts a child: run_python passes it the interpreter and a JSON text, then parses what comes
 * back. The two waiting functions share a pattern: look, compare with a steady-clock deadline,
 * sleep 10 ms, look again. A missing environment variable aborts the whole program, while other
 * failures throw or are recorded by gtest.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so it needs this
  // writable string, which afterwards holds the real path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velto-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor; the result is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& name) const { return path_ + "/" + name; }

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    fprintf(stderr, "test environment variable %s is not set (run the tests through ctest)\n",
            name);
    std::abort();
  }
  return v;
}

std::string bin_dir() { return required_env("VELTO_BIN_DIR"); }
std::string fixtures_dir() { return required_env("VELTO_FIXTURES_DIR"); }
std::string test_python() { return required_env("VELTO_TEST_PYTHON"); }

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input) {
  int in_pipe[2], out_pipe[2];
  // With O_CLOEXEC the child keeps only the copies that adddup2 makes as descriptors 0 and 1. If
  // it inherited in_pipe[1], it would hold its own input open and never read end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // The read loop below sees end of file only when no write end is left, so the parent has to give
  // up its copy.
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Writing from a second thread lets input and output flow at once. In one thread, a child
  // blocked on a full output pipe and a parent blocked on a full input pipe would wait for each
  // other forever.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(in_pipe[1]);
  });
  CommandResult result;
  char buf[65536];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) result.output.append(buf, n);
  close(out_pipe[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 128 + 9 = 137, as in a shell.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

nlohmann::json run_python(const std::string& script, const nlohmann::json& input) {
  const auto result = run_command({test_python(), "-c", script}, input.dump());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return nlohmann::json::parse(result.output);
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out << contents;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool process_ends_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state) || state == "Z") return true;
    // The deadline comes after the look, so even a bound of zero examines the process once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t pid_from_file(const std::string& path, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::ifstream in(path);
    long pid = 0;
    // A file that is absent or still empty fails the extraction and is tried again.
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testing_support
