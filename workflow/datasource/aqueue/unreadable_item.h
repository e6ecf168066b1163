// UnreadableItem: a work-queue item that was taken but whose content cannot
// be read or is not JSON. The item stays held under guid(), so its holder
// can still delete it, or set it aside, by that guid.
#pragma once

#include <string>

#include "foundation/errors.h"

namespace tessik {

class UnreadableItem : public bedrune::ValueError {
 public:
  UnreadableItem(const std::string& message, std::string guid, std::exception_ptr cause = nullptr,
                 std::source_location where = std::source_location::current())
      : ValueError(message, std::move(cause), where), guid_(std::move(guid)) {}

  const char* kind() const noexcept override { return "UnreadableItem"; }
  const std::string& guid() const noexcept { return guid_; }

 private:
  std::string guid_;
};

}  // namespace tessik
