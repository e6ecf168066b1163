// Fuzzes the reading of a queue file's guid from its name: any name gives a
// guid without "-", and the name of a guid gives that guid back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workflow/datasource/aqueue/filesystem_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessik::PosixFilesystemQueue;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string guid = PosixFilesystemQueue::guid_of(name);
  if (name.find('-') != std::string_view::npos && guid.find('-') != std::string::npos) std::abort();
  if (guid.size() > name.size()) std::abort();

  std::string made(name);
  std::erase(made, '-');
  for (const char* state : {"queued", "processing"}) {
    if (PosixFilesystemQueue::guid_of(std::string(state) + "-" + made + "-ext") != made) {
      std::abort();
    }
  }
  return 0;
}
