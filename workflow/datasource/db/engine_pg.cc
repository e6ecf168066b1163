#include <poll.h>

#include <map>
#include <pqxx/nontransaction>

#include "foundation/validator/coerce_or_error.h"
#include "foundation/validator/validators.h"
#include "workflow/datasource/db/connection_url.h"
#include "workflow/datasource/db/engine.h"
#include "workflow/datasource/db/errors.h"

namespace tessik::db {
namespace {

std::string checked_url(const std::string& url) {
  static const bedrune::ArgumentCheck check = bedrune::coerce_or_error({bedrune::url});
  check.check({bedrune::ParamValue(url)});
  return url;
}

bool answers(pqxx::connection& connection) noexcept {
  try {
    pqxx::nontransaction probe(connection);
    probe.exec("SELECT 1");
    return true;
  } catch (...) {
    return false;
  }
}

// True when the connection's socket holds nothing to read and no hang-up:
// nothing happened to an idle connection since its last statement.
bool quiet(pqxx::connection& connection) noexcept {
  pollfd socket{connection.sock(), POLLIN, 0};
  return socket.fd >= 0 && ::poll(&socket, 1, 0) == 0;
}

}  // namespace

Engine::Engine(const std::string& url, std::chrono::seconds recycle)
    : url_(checked_url(url)), conninfo_(connection_string(url)), recycle_(recycle) {}

PooledConnection Engine::connect() const {
  try {
    auto connection = std::make_unique<pqxx::connection>(conninfo_);
    // A broken connection must fail the statement in flight, not reconnect
    // behind the pool's back; libpqxx 6 offers no other way to say so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    connection->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    return {std::move(connection), std::chrono::steady_clock::now()};
  } catch (...) {
    raise_database_error(std::current_exception());
  }
}

PooledConnection Engine::checkout() {
  for (;;) {
    PooledConnection pooled;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      pooled = std::move(idle_.back());
      idle_.pop_back();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - pooled.opened >= recycle_) continue;
    const bool proven = now - pooled.proven < POOL_PROVEN_FOR && quiet(*pooled.connection);
    if (proven || answers(*pooled.connection)) return pooled;
  }
  return connect();
}

void Engine::checkin(PooledConnection connection, bool discard) noexcept {
  if (discard || !connection.connection || !connection.connection->is_open()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < POOL_SIZE) idle_.push_back(std::move(connection));
}

void Engine::dispose() noexcept {
  std::vector<PooledConnection> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }
}

Engine& get_engine_for_settings(const std::string& url) {
  static std::mutex mutex;
  // Never destroyed: sessions of other threads may outlive static destruction.
  static auto* engines = new std::map<std::string, std::unique_ptr<Engine>>();
  std::lock_guard lock(mutex);
  auto found = engines->find(url);
  if (found == engines->end()) {
    found = engines->emplace(url, std::make_unique<Engine>(url)).first;
  }
  return *found->second;
}

}  // namespace tessik::db
