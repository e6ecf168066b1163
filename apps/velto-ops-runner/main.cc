// velto-ops-runner: runs one op for the worker in the embedded interpreter.
//
// Reads one OpSpec in its wire form from standard input. With the extension
// folder named by OPS_INSTALL_PATH it first checks, before the interpreter
// starts, that the op's package is installed there in a version its
// requirement allows; then it starts the interpreter with the folder at the
// front of the module search path and runs the op side of the runner
// protocol (the compiled-in op_subprocess module). The exit status is the
// protocol's: 0 with a result printed between the markers, 42, 55, 21 or 13
// when the op cannot be loaded or called, 2 for a malformed OpSpec, 1 when
// the runner itself fails.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "embedded_python.h"
#include "package_check.h"

#if defined(__SANITIZE_ADDRESS__)
// The interpreter holds memory until the process ends, by design: in a
// sanitizer build that is no leak of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

std::string read_input() {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string op_spec_text = read_input();
  const char* folder = std::getenv("OPS_INSTALL_PATH");
  std::string install_path = folder != nullptr ? folder : "";

  bool checked = false;
  if (!install_path.empty()) {
    try {
      if (auto verdict = velto_ops_runner::check_op_package(op_spec_text, install_path)) {
        if (verdict->code != 0) {
          std::printf("%s\n", verdict->message.c_str());
          return verdict->code;
        }
        checked = true;
      }
    } catch (const std::exception& e) {
      std::printf("velto-ops-runner failed: %s\n", e.what());
      return 1;
    }
  }

  velto_ops_runner::start_interpreter(argc, argv);
  int status = velto_ops_runner::load_protocol(install_path)
                   ? velto_ops_runner::run_protocol(op_spec_text, install_path, checked)
                   : 1;
  return velto_ops_runner::finish_interpreter(status);
}
