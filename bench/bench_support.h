// Shared pieces of the benchmark programs: scratch directories, whole-file
// writes, and the job record the benchmarks use as their typical record.
//
// Failures here end the benchmark program with a message on standard error:
// a benchmark that cannot set up has nothing to measure.
#pragma once

#include <string>

#include "foundation/jsonutils.h"

namespace bench {

using bedrune::Json;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& label = "velto-bench");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string sub(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `contents` to `path`, replacing any file there.
void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);

// Starts `program` (a path) with `input` on a pipe to its standard input,
// its standard output and error joined on another, and `env` (a null-ended
// array) as its whole environment; reads the output to its end and waits
// for the exit with a blocking waitpid. The least any caller of an op runner
// does per job. Returns the wait status (0: exit status 0); ends the program
// when the child cannot be started.
int spawn_and_wait(const std::string& program, const std::string& input, char* const* env);

// Prints `message` to standard error and ends the program with status 1.
[[noreturn]] void die(const std::string& message);

// A job record as the API process writes it for an op with a few arguments,
// an intermediate result from an earlier run and a status (about 600 bytes
// of JSON, one non-ASCII character, one canonical timestamp).
Json typical_job_record();

}  // namespace bench
