// A queue table made afresh for the PostgreSQL benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Drops and creates the queue table `table` (as create_queue_tables makes
// it) on the database `url`, fills it with `waiting` READY rows in one
// statement, their `modified` a microsecond apart, and analyses it.
void fresh_queue_table(const std::string& table, const std::string& url, std::int64_t waiting);

}  // namespace bench
