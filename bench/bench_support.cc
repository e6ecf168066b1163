/*
 * Gives benchmark programs their temporary directories, whole-file input and output, a child
 * process run to its end, and a sample job record. Failures to create, open, write or spawn go
 * through die, so callers have no error value to check. A child that starts but exits badly is
 * different: its wait status is returned for the caller to judge.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/uuid.h"

namespace bench {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& label) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + label + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so after it succeeds pattern holds the real directory
  // name.
  if (mkdtemp(pattern.data()) == nullptr) die("cannot make a scratch directory " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  fs::remove_all(path_, ignored);
}

std::string ScratchDir::sub(const std::string& name) const { return path_ + "/" + name; }

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  // Closing flushes the buffered bytes, so the check after it also catches a write that fails only
  // at that point.
  out.close();
  if (!out) die("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int spawn_and_wait(const std::string& program, const std::string& input, char* const* env) {
  int in[2], out[2];
  // Close-on-exec leaves the child only the copies made on 0, 1 and 2. If it inherited in[1], it
  // would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  char* args[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args, env);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The parent's copy must go, or the read loop below would never reach end of file.
  close(out[1]);
  if (rc != 0) die("cannot start " + program + ": " + std::strerror(rc));
  // An OpSpec is far smaller than a pipe's buffer: written whole before reading.
  if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    die("cannot write the input of " + program);
  }
  // Signals end of input to a child that reads until then.
  close(in[1]);
  char buffer[65536];
  // The output is discarded, but draining it keeps the child from blocking on a full pipe.
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // This is the raw wait status, not the exit code: exit code 1 comes back as 256.
  return status;
}

void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

Json typical_job_record() {
  Json job = Json::object();
  job["id"] = bedrune::uuid4_str();
  job["request"] = {
      {"package", "sample-ops>=1.0,<2"},
      {"class", "sample_ops.ops.SampleOps"},
      {"method", "when"},
      {"args", {"host-17.example.com", 443, true}},
      {"kwargs",
       {{"moment", "2024-03-05T07:08:09.000123Z"},
        {"labels", {{"owner", "Zoë"}, {"tier", "gold"}}},
        {"intermediate_result", {{"step", 2}, {"seen", {"a", "b", "c"}}}}}},
  };
  job["workflow_id"] = bedrune::uuid1_hex();
  job["jobspec_id"] = bedrune::uuid1_hex();
  job["result"] = {{"step", 2}, {"seen", {"a", "b", "c"}}, {"elapsed", 0.125}};
  job["status"] = "QUEUED";
  return job;
}

}  // namespace bench
