/*
 * Runs statements on pooled PostgreSQL connections and turns client library failures into the
 * store's own error kinds. exec() opens a transaction when there is none, and both it and
 * exec_autocommit() send their statement through run(). Failures there and in commit() go to
 * fail(), which sets invalid_ on an operational error; close() passes that flag to the engine
 * along with the connection.
 */
#include <fmt/format.h>

#include <pqxx/nontransaction>
#include <pqxx/prepared_statement>

#include "workflow/datasource/db/errors.h"
#include "workflow/datasource/db/session.h"

namespace tessik::db {

Param json_param(const bedrune::Json& value) { return bedrune::dumps(value); }

Param time_param(bedrune::Timestamp time) { return bedrune::iso8601_utc(time); }

bedrune::Json json_of(const pqxx::field& field) {
  return bedrune::Json::parse(field.c_str(), field.c_str() + field.size());
}

std::string canonical_text_of(std::string_view column) {
  // The column text enters the SQL unchanged, so an identifier that needs quoting must arrive
  // quoted. US prints six digits (half a second reads .500000), and Z is a literal, not a
  // conversion.
  return fmt::format(R"(to_char({}, 'YYYY-MM-DD"T"HH24:MI:SS.US"Z"'))", column);
}

Session::Session(Engine& engine) : engine_(&engine), pooled_(engine.checkout()) {}

Session::Session(Session&& other) noexcept
    : engine_(other.engine_),
      pooled_(std::move(other.pooled_)),
      transaction_(std::move(other.transaction_)),
      invalid_(other.invalid_) {}

Session::~Session() { close(); }

// Must be called from a catch block, since it reads the exception in flight.
void Session::fail() {
  try {
    raise_database_error(std::current_exception());
  } catch (const OperationalError&) {
    invalid_ = true;
    throw;
  }
}

pqxx::result Session::run(pqxx::transaction_base& transaction, const std::string& sql,
                          const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& param : params) {
    if (param && param->find('\0') != std::string::npos) {
      throw DataError("A text value holds a NUL character, which the database cannot store");
    }
    // The pointers borrow from params, which must outlive the call below. An absent value becomes
    // a null pointer; an empty text does not.
    values.push_back(param ? param->c_str() : nullptr);
  }
  pqxx::result rows = transaction.exec_params(sql, pqxx::prepare::make_dynamic_params(values));
  pooled_.proven = std::chrono::steady_clock::now();
  return rows;
}

pqxx::result Session::exec(const std::string& sql, const Params& params) {
  try {
    if (!transaction_) transaction_ = std::make_unique<pqxx::work>(*pooled_.connection);
    return run(*transaction_, sql, params);
  } catch (...) {
    fail();
  }
}

pqxx::result Session::exec_autocommit(const std::string& sql, const Params& params) {
  try {
    pqxx::nontransaction alone(*pooled_.connection);
    return run(alone, sql, params);
  } catch (...) {
    fail();
  }
}

void Session::commit() {
  if (!transaction_) return;
  try {
    transaction_->commit();
    transaction_.reset();
  } catch (...) {
    transaction_.reset();
    fail();
  }
}

void Session::rollback() noexcept {
  if (!transaction_) return;
  try {
    transaction_->abort();
  } catch (...) {
    invalid_ = true;
  }
  transaction_.reset();
}

void Session::close() noexcept {
  if (!pooled_.connection) return;
  // Must precede checkin(): the transaction uses the connection, and a failed rollback sets the
  // invalid_ flag passed there.
  rollback();
  engine_->checkin(std::move(pooled_), invalid_);
  // Emptying the handle makes a repeated close(), such as the destructor's, return at once.
  pooled_ = {};
}

std::string Session::quote_name(std::string_view name) const {
  return pooled_.connection->quote_name(std::string(name));
}

int Session::backend_pid() const { return pooled_.connection->backendpid(); }

Session get_session_for_engine(Engine& engine) { return Session(engine); }

Session get_session_for_settings(const std::string& url) {
  return Session(get_engine_for_settings(url));
}

}  // namespace tessik::db
