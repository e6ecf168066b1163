// pip-installer: runs "<python> -m pip" with the arguments given, where
// <python> is the interpreter fixed when the program was built. pip's exit
// status is the program's; 127 when the interpreter cannot be started.
// "--version" as the only argument prints "pip-installer <version>" before
// pip's own version line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pip-installer %s\n", VELTO_VERSION);
    std::fflush(stdout);
  }
  std::vector<char*> args = {const_cast<char*>(VELTO_PYTHON_EXECUTABLE), const_cast<char*>("-m"),
                             const_cast<char*>("pip")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(VELTO_PYTHON_EXECUTABLE, args.data());
  std::fprintf(stderr, "pip-installer: cannot run %s: %s\n", VELTO_PYTHON_EXECUTABLE,
               std::strerror(errno));
  return 127;
}
