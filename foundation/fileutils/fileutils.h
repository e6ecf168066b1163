// The file utilities shared by the file queue and the file store.
#pragma once

#include "foundation/fileutils/access_grant.h"
#include "foundation/fileutils/atomic_write.h"
#include "foundation/fileutils/ownership.h"
#include "foundation/fileutils/remove.h"
#include "foundation/fileutils/touch.h"
