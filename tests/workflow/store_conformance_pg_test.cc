// The Store contract over the PostgreSQL store, each test in a schema of its
// own on the test database.
#include <map>
#include <memory>

#include "store_conformance.h"
#include "support/test_database.h"
#include "workflow/datasource/db/tables.h"
#include "workflow/datasource/store/database_store.h"

namespace store_conformance {
namespace {

// The schema of each test's context, dropped when the program's tests end.
std::map<std::string, std::unique_ptr<testing_support::TestSchema>>& schemas() {
  static std::map<std::string, std::unique_ptr<testing_support::TestSchema>> by_context;
  return by_context;
}

class DropSchemas : public ::testing::Environment {
 public:
  void TearDown() override { schemas().clear(); }
};
const auto* const kDropSchemas = ::testing::AddGlobalTestEnvironment(new DropSchemas);

// A store on the tables of the context's schema, made where missing; null
// when the test database does not answer (the test is failed or skipped).
std::unique_ptr<Store> make_postgres_store(const StoreContext& context) {
  [] { REQUIRE_DATABASE(); }();
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return nullptr;
  auto& schema = schemas()[context.name];
  if (!schema) schema = std::make_unique<testing_support::TestSchema>("store");
  tessik::db::create_store_tables(schema->url());
  return std::make_unique<tessik::PostgresStore>(context.name, schema->url());
}

StoreBackend postgres_backend() {
  StoreBackend backend{"postgres", make_postgres_store, false};
  backend.lock_refusal_is_value_error = true;
  backend.sorts_in_turn = true;
  backend.jobspec_follows_workflow_guid = true;
  backend.destroyed_store_is_unusable = true;
  return backend;
}

INSTANTIATE_STORE_CONFORMANCE(Postgres, (postgres_backend()));

}  // namespace
}  // namespace store_conformance
