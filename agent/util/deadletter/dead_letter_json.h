// The JSON form of a DeadLetter: {"deliveries", "guid", "job_id" (null when
// none), "reason", "set_aside" (canonical timestamp text)}.
#pragma once

#include "agent/util/deadletter/dead_letters.h"

namespace velto {

bedrune::Json to_json(const DeadLetter& letter);

// ValueError when `value` is not such a map.
DeadLetter dead_letter_of(const bedrune::Json& value);

}  // namespace velto
