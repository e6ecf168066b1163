// The shared queue cases over the PostgreSQL queue: each test's queue on a
// table of its own in a schema of its own on the test database.
#include "support/test_database.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/db/tables.h"
#include "workflow/queue_conformance.h"

namespace queue_conformance {
namespace {

class PostgresMedium : public Medium {
 public:
  PostgresMedium() {
    [] { REQUIRE_DATABASE(); }();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    schema_ = std::make_unique<testing_support::TestSchema>("queue");
    tessik::db::queue_class(std::string(kBaseName) + tessik::db::QUEUE_TABLE_SUFFIX)
        .create(schema_->url());
  }
  std::unique_ptr<Queue> open(Duration visibility_timeout) override {
    return std::make_unique<tessik::PostgresQueue>(kBaseName, visibility_timeout, schema_->url());
  }

 private:
  static constexpr const char* kBaseName = "jobs";
  std::unique_ptr<testing_support::TestSchema> schema_;
};

Backend postgres_backend() {
  Backend backend{"Postgres", "postgres", [] { return std::make_unique<PostgresMedium>(); }};
  backend.lists_every_row = true;
  backend.reset_of_waiting_item_succeeds = true;
  return backend;
}

}  // namespace
}  // namespace queue_conformance

QUEUE_CONFORMANCE(Postgres, (queue_conformance::postgres_backend()));
