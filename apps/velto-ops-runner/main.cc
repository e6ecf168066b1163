// velto-ops-runner: runs one op for the worker in the embedded interpreter.
//
// Reads one OpSpec in its wire form from standard input, puts the
// extension folder named by OPS_INSTALL_PATH at the front of the module
// search path, and runs the op side of the runner protocol (the compiled-in
// op_subprocess module) with the package lookup restricted to that folder.
// The exit status is the protocol's: 0 with a result printed between the
// markers, 42, 55, 21 or 13 when the op cannot be loaded or called, 2 for a
// malformed OpSpec, 1 when the runner itself fails.
#include <pybind11/embed.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

namespace py = pybind11;

extern const char* const OP_SCRIPT_SOURCE;

#if defined(__SANITIZE_ADDRESS__)
// The interpreter holds memory until the process ends, by design: in a
// sanitizer build that is no leak of ours.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  std::string op_spec_text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const char* install_path = std::getenv("OPS_INSTALL_PATH");
  bool has_path = install_path != nullptr && *install_path != '\0';

  py::scoped_interpreter interpreter(true, argc, argv, false);
  try {
    py::module_ sys = py::module_::import("sys");
    if (has_path) sys.attr("path").attr("insert")(0, install_path);

    py::module_ protocol = py::module_::import("types").attr("ModuleType")("op_subprocess");
    py::module_ builtins = py::module_::import("builtins");
    py::object code = builtins.attr("compile")(OP_SCRIPT_SOURCE, "op_subprocess.py", "exec");
    sys.attr("modules")["op_subprocess"] = protocol;
    builtins.attr("exec")(code, protocol.attr("__dict__"));

    py::object path = has_path ? py::object(py::str(install_path)) : py::object(py::none());
    return protocol.attr("run")(py::bytes(op_spec_text), path).cast<int>();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_SystemExit)) {
      py::object code = e.value().attr("code");
      return code.is_none() ? 0 : py::isinstance<py::int_>(code) ? code.cast<int>() : 1;
    }
    std::fflush(stdout);
    py::print("velto-ops-runner failed:", e.what(), py::arg("flush") = true);
    return 1;
  }
}
