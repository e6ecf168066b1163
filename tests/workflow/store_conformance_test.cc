// The Store contract over the in-memory and file back ends.
#include "store_conformance.h"

#include "workflow/datasource/store/filesystem_store.h"
#include "workflow/datasource/store/in_memory_store.h"

namespace store_conformance {
namespace {

template <typename FileStore>
std::unique_ptr<Store> make_file_store(const StoreContext& context) {
  return std::make_unique<FileStore>(context.name, context.dir, true);
}

// File modification times advance in steps of the kernel's clock tick.
constexpr std::chrono::milliseconds kFileTimeStep{30};

INSTANTIATE_STORE_CONFORMANCE(
    Local,
    (StoreBackend{"in_memory",
                  [](const StoreContext& context) -> std::unique_ptr<Store> {
                    return std::make_unique<tessik::InMemoryStore>(context.name);
                  }},
     StoreBackend{"posix", make_file_store<tessik::PosixFilesystemStore>, true, kFileTimeStep},
     StoreBackend{"linux_ext4", make_file_store<tessik::LinuxExt4Store>, true, kFileTimeStep},
     StoreBackend{"windows", make_file_store<tessik::WindowsStore>, true, kFileTimeStep}));

}  // namespace
}  // namespace store_conformance
