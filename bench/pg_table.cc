/*
 * Rebuilds a benchmark's queue table through the library's own table binding, then loads and
 * analyses the rows over a separate connection in one transaction, so a failed step leaves none of
 * them behind.
 */
#include "pg_table.h"

#include <pqxx/pqxx>

#include "workflow/datasource/db/tables.h"

namespace bench {

void fresh_queue_table(const std::string& table, const std::string& url, std::int64_t waiting) {
  const tessik::db::TableBinding& binding = tessik::db::queue_class(table);
  binding.drop(url);
  binding.create(url);
  pqxx::connection connection(url);
  pqxx::work work(connection);
  // now() stands still within a transaction, so row 3 is exactly one microsecond later than row 2.
  work.exec("INSERT INTO " + table +
            " (guid, item, status, created, modified) SELECT md5(i::text), "
            "jsonb_build_object('job_id', md5(i::text)), 'READY', "
            "(now() AT TIME ZONE 'utc') + i * interval '1 microsecond', "
            "(now() AT TIME ZONE 'utc') + i * interval '1 microsecond' "
            "FROM generate_series(1, " +
            std::to_string(waiting) + ") AS i");
  work.exec("ANALYZE " + table);
  work.commit();
}

}  // namespace bench
