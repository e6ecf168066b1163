// velto-ex: the worker process of the agent.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "agent/executor/worker/start_worker.h"
#include "foundation/errors.h"

int main(int argc, char** argv) {
  try {
    return velto::start_worker(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", bedrune::describe(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "unknown exception\n");
  }
  return 1;
}
