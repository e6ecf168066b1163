/*
 * Pins down which exceptions count as a lost database connection: a queue, storage or I/O failure
 * with a broken pqxx connection somewhere in its chain of causes. Without VELTO_WITH_DATABASE only
 * the first two checks are compiled.
 */
#include "agent/executor/worker/db_connection_error.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "workflow/errors.h"

#ifdef VELTO_WITH_DATABASE
#include <pqxx/except>
#endif

namespace velto {
namespace {

TEST(DbConnectionError, OnlyBackEndFailuresCausedByALostConnection) {
  const auto io_cause = std::make_exception_ptr(bedrune::os_error("/q", ENOENT));
  EXPECT_FALSE(is_db_connection_error(tessik::QueueFailure("no cause")));
  EXPECT_FALSE(is_db_connection_error(tessik::StorageFailure("io", io_cause)));
#ifdef VELTO_WITH_DATABASE
  const auto lost = std::make_exception_ptr(pqxx::broken_connection("connection lost"));
  EXPECT_TRUE(is_db_connection_error(tessik::QueueFailure("q", lost)));
  EXPECT_TRUE(is_db_connection_error(bedrune::IOError("dq", lost)));
  // Deeper in the chain.
  EXPECT_TRUE(is_db_connection_error(
      tessik::StorageFailure("s", std::make_exception_ptr(bedrune::Error("pool", lost)))));
  // Other kinds, and other database errors, are not ridden out.
  EXPECT_FALSE(is_db_connection_error(bedrune::ValueError("v", lost)));
  // The connection error itself, not wrapped in a back end's failure, does not count, although it
  // is what makes the wrapped ones count.
  EXPECT_FALSE(is_db_connection_error(pqxx::broken_connection("bare")));
  EXPECT_FALSE(is_db_connection_error(
      tessik::QueueFailure("q", std::make_exception_ptr(pqxx::sql_error("syntax error")))));
#endif
}

}  // namespace
}  // namespace velto
