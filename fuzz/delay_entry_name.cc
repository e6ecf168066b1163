// Fuzzes the reading of delay-queue entry names: a queue that finds an
// entry file of any name either ignores it, loads it and hands out its job
// id once it is due, or refuses it with ValueError.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "agent/util/dqueue/file_delay_queue.h"
#include "foundation/errors.h"

namespace {

const std::filesystem::path& work_path() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-dqueue-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return path;
}

// "requeue_" + the input + "_ext", made a valid file name.
std::string entry_file_name(const uint8_t* data, size_t size) {
  std::string middle(reinterpret_cast<const char*>(data), std::min<size_t>(size, 200));
  std::erase(middle, '/');
  std::erase(middle, '\0');
  return "requeue_" + middle + "_ext";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path dir = work_path() / "delayqueue" / "w";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / entry_file_name(data, size)) << "1";
  double now = 0;
  try {
    velto::FileDelayQueue queue("w", work_path().string(), [&now] { return now; });
    const bool loaded = !queue.is_empty();     // a name not of the entry pattern is ignored
    now = std::numeric_limits<double>::max();  // every entry is due
    auto pass = queue.ready();
    const std::optional<std::string> job_id = pass->next();
    if (job_id.has_value() != loaded || pass->next() || !queue.is_empty()) std::abort();
  } catch (const bedrune::ValueError&) {
  }
  std::filesystem::remove_all(dir);
  return 0;
}
