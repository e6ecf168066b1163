// Shared helpers for the test programs: hermetic temporary directories,
// paths handed in by the build, and running a child command with input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string sub(const std::string& name) const;

 private:
  std::string path_;
};

// The value of an environment variable set by the test harness; aborts the
// test program with a message when it is missing.
std::string required_env(const char* name);

// Build tree's bin directory, source tree's tests/fixtures, and the Python
// interpreter that serves as the oracle in differential tests.
std::string bin_dir();
std::string fixtures_dir();
std::string test_python();

struct CommandResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string output;  // standard output
};

// Runs argv[0] (searched in PATH) with `input` on standard input and returns
// its exit code and standard output. Standard error is inherited.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "");

// Runs `script` with the oracle interpreter, `input` as JSON on its standard
// input, and returns its standard output parsed by nlohmann (not by the code
// under test); fails the test when the script fails.
nlohmann::json run_python(const std::string& script, const nlohmann::json& input);

// Writes `contents` to `path`, replacing any file there; fails the test on error.
void write_file(const std::string& path, const std::string& contents);
// Reads the whole file; fails the test on error.
std::string read_file(const std::string& path);

// True once process `pid` has ended (gone, or a zombie nobody has reaped
// yet), waiting for at most `bound`.
bool process_ends_within(pid_t pid, std::chrono::milliseconds bound);

// The number in the file `path` (a pid a test program wrote), waiting for at
// most `bound` for the file to hold one; -1 when it does not.
pid_t pid_from_file(const std::string& path, std::chrono::milliseconds bound);

}  // namespace testing_support
