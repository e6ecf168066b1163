#include "agent/executor/installer/resource_dir.h"

#include <filesystem>

#include "agent/settings/startup_env.h"

namespace velto {

std::string resource_dir() {
  return (std::filesystem::path(executable_dir()) / ".." / "share" / "velto")
      .lexically_normal()
      .string();
}

}  // namespace velto
