/*
 * Takes one op from input to exit status: the spec is read whole, the package is checked without
 * Python, and an op that is not refused goes to the interpreter. A refusal returns before this
 * function touches the interpreter; every later exit passes through the finish function that suits
 * the process.
 */
#include "op_job.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "embedded_python.h"
#include "package_check.h"

namespace velto_ops_runner {

namespace {

std::string read_input() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of input and any read error except EINTR both end the loop with the text gathered so
      // far.
      return text;
    }
  }
}

}  // namespace

int run_op_job(int argc, char** argv, bool interpreter_running) {
  std::string op_spec_text = read_input();
  const char* folder = std::getenv("OPS_INSTALL_PATH");
  std::string install_path = folder != nullptr ? folder : "";

  bool checked = false;
  if (!install_path.empty()) {
    int refused = 0;
    try {
      if (auto verdict = check_op_package(op_spec_text, install_path)) {
        if (verdict->code != 0) std::printf("%s\n", verdict->message.c_str());
        refused = verdict->code;
        // Stays false when the check gave no verdict, and run_protocol passes that on to the
        // script.
        checked = true;
      }
    } catch (const std::exception& e) {
      std::printf("velto-ops-runner failed: %s\n", e.what());
      refused = 1;
    }
    if (refused != 0) {
      std::fflush(stdout);
      return refused;
    }
  }

  auto finish = interpreter_running ? finish_forked_child : finish_interpreter;
  if (!interpreter_running) {
    start_interpreter(argc, argv);
    if (!load_protocol()) return finish(1);
  }
  if (!install_path.empty() && !add_module_path(install_path)) return finish(1);
  return finish(run_protocol(op_spec_text, install_path, checked));
}

}  // namespace velto_ops_runner
