/*
 * Creates the tables behind the configured database back ends by building those back ends and
 * asking each for its table names and URL. db_init() first builds only what the settings and the
 * environment select, then creates tables for the objects that prove to be database-backed and
 * collects one report line for each. add_db_init() only registers the command; the caller has to
 * run db_init() itself.
 */
#include "apps/velto-jobs/db_init.h"

#include <cstdlib>
#include <memory>

#include "agent/util/builders.h"
#include "agent/util/deadletter/database_dead_letters.h"
#include "agent/util/dqueue/database_delay_queue.h"
#include "foundation/validator/url.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/store/database_store.h"

#ifdef VELTO_WITH_DATABASE
#include "workflow/datasource/db/tables.h"
#endif

namespace velto_jobs {
namespace {

// The worker id does not name database tables.
constexpr const char* kAnyWorker = "worker-1";

// A missing or non-string value counts as not configured, so the typed get is reached only for
// strings.
bool configured(const bedrune::Config& config, const std::string& key, const char* type) {
  const bedrune::Json value = config.get(key);
  return value.is_string() && value.get<std::string>() == type;
}

#ifdef VELTO_WITH_DATABASE
std::string made(const std::string& tables, const std::string& url) {
  return tables + ": " + bedrune::redact_url_password(url);
}
#endif

}  // namespace

CLI::App* add_db_init(CLI::App& app) {
  CLI::App* db = app.add_subcommand("db", "Manage the tables of the database back ends");
  // Makes "db" without a subcommand a usage error.
  db->require_subcommand(1);
  return db->add_subcommand("init",
                            "Create the tables the configured database back ends need, where "
                            "missing");
}

std::vector<std::string> db_init(const bedrune::Config& config) {
  // Only database back ends are built: building a file back end would make
  // its directories.
  std::unique_ptr<tessik::Queue> queue;
  std::unique_ptr<velto::DelayQueue> delay;
  // Work queue and delay queue hang on the same setting, so either both are built or neither is.
  if (configured(config, "queue.type", "PostgresQueue")) {
    queue = velto::builders::queue(config);
    delay = velto::builders::delayqueue(config, kAnyWorker);
  }
  std::vector<std::unique_ptr<tessik::Store>> stores;
  if (configured(config, "store.type", "PostgresStore")) {
    stores.push_back(velto::builders::store(config));
  }
  const char* wf_store = std::getenv("VELTO_WF_STORE");
  // A variable that is set but empty counts as unset.
  if (wf_store != nullptr && *wf_store != '\0') {
    stores.push_back(velto::builders::store(config, std::string(wf_store)));
  }

  std::vector<std::string> lines;
#ifdef VELTO_WITH_DATABASE
  namespace db = tessik::db;
  // The cast of a null pointer gives null, so this block is skipped when no database queue was
  // built.
  if (auto* database_queue = dynamic_cast<tessik::DatabaseQueue*>(queue.get())) {
    db::queue_class(database_queue->table_name()).create(database_queue->db_url());
    std::string tables = database_queue->table_name();
    if (auto* database_delay = dynamic_cast<velto::DatabaseDelayQueue*>(delay.get())) {
      db::delayqueue_class(database_delay->table_name()).create(database_delay->db_url());
      tables += ", " + database_delay->table_name();
    }
    velto::DatabaseDeadLetters letters(*database_queue);
    letters.create_tables();
    tables += ", " + letters.letters_table() + ", " + letters.counts_table();
    lines.push_back(made(tables, database_queue->db_url()));
  }
  // The configured store and the one from the environment are handled separately, even if both use
  // the same database; that database then gets two report lines.
  for (const auto& store : stores) {
    if (auto* database_store = dynamic_cast<tessik::DatabaseStore*>(store.get())) {
      db::create_store_tables(database_store->db_url());
      lines.push_back(made("workflow, jobspec, raw", database_store->db_url()));
    }
  }
#endif
  // Lines are added only for back ends whose tables were handled, so an empty list means there was
  // nothing to create.
  if (lines.empty()) lines.push_back("No database back end is configured; no tables to create.");
  return lines;
}

}  // namespace velto_jobs
