// The floor of the packaged op runner: the embedded interpreter started as
// velto-ops-runner starts it (its command line passed on, signal handlers
// left alone) and stopped again, with the OpSpec on standard input read and
// nothing run.
#include <pybind11/embed.h>

#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  std::string op_spec{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  pybind11::scoped_interpreter interpreter(true, argc, argv, false);
  return op_spec.empty() ? 1 : 0;
}
