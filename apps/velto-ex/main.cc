// velto-ex: the worker process of the agent. An error that ends it is
// written to standard error as one line per error of its cause chain.
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "agent/executor/worker/start_worker.h"
#include "foundation/errors.h"

int main(int argc, char** argv) {
  try {
    return velto::start_worker(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::istringstream lines(bedrune::describe_for_user(e));
    for (std::string line; std::getline(lines, line);) {
      std::fprintf(stderr, "velto-ex: %s\n", line.c_str());
    }
  } catch (...) {
    std::fprintf(stderr, "velto-ex: unknown exception\n");
  }
  return 1;
}
