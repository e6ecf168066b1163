// Error kinds of the workflow library.
#pragma once

#include "foundation/errors.h"

namespace tessik {

// A work-queue back end cannot reach or change its medium.
BEDRUNE_DEFINE_ERROR(QueueFailure, bedrune::Error);
// A queue object's hold on an item it handed out was lost: the item's
// visibility timeout passed and another taker took it, or it is gone.
BEDRUNE_DEFINE_ERROR(HoldLost, bedrune::ValueError);
// A store back end cannot save.
BEDRUNE_DEFINE_ERROR(StorageFailure, bedrune::Error);
// Data that the store's medium cannot hold.
BEDRUNE_DEFINE_ERROR(UnsupportedData, StorageFailure);
// Failed jobspec processing.
BEDRUNE_DEFINE_ERROR(JobFailedError, bedrune::Error);

}  // namespace tessik
