// Session: one unit of database work on a connection of an engine.
//
// A session takes a connection from its engine when it is made, runs
// statements in a transaction that begins with the first statement after
// construction or after commit() and rollback(), and hands the connection
// back when it is closed (at the latest by its destructor), rolling back
// whatever was not committed. A connection whose session saw an operational
// failure, or that the caller invalidated, is discarded instead of being
// pooled again.
//
// Statements take every value as a parameter ($1, $2, ...): a Param is a
// text or null (SQL NULL); the statement casts it ($1::jsonb). Identifiers
// that are not constants of the code are quoted with quote_name().
//
// Every failure of the client library leaves a session method as the kind
// of workflow/datasource/db/errors.h that it belongs to, with the client
// library's error as cause.
//
// A session belongs to one thread.
#pragma once

#include <optional>
#include <pqxx/result>
#include <pqxx/transaction>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/jsonutils.h"
#include "foundation/timeutils.h"
#include "workflow/datasource/db/engine.h"

namespace tessik::db {

using Param = std::optional<std::string>;
using Params = std::vector<Param>;

// A JSON value as the text of a jsonb parameter.
Param json_param(const bedrune::Json& value);
// A point in time as the text of a timestamp parameter (UTC, microseconds).
Param time_param(bedrune::Timestamp time);

// The value of a jsonb field: the database's own JSON text read as JSON
// (its numbers keep their value; an integer beyond 64 bits, which jsonb
// writes out in full, becomes a floating-point number).
bedrune::Json json_of(const pqxx::field& field);

// The SQL expression that reads the timestamp column `column` as canonical
// timestamp text ("%Y-%m-%dT%H:%M:%S.%fZ"), e.g. for a select list.
std::string canonical_text_of(std::string_view column);

class Session {
 public:
  // OperationalError when the engine can open no connection.
  explicit Session(Engine& engine);
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  // Runs one statement in the session's transaction and answers its rows.
  // DataError, without touching the database, when a text parameter holds a
  // NUL character (the client library would cut it off there).
  pqxx::result exec(const std::string& sql, const Params& params = {});
  // Runs one statement as a transaction of its own, committed when the
  // statement succeeds, in a single round trip. Only outside a transaction
  // (before any exec() or after commit()/rollback()); errors as for exec().
  pqxx::result exec_autocommit(const std::string& sql, const Params& params = {});

  // Ends the transaction, keeping its changes; nothing to do when no
  // statement ran since the last end.
  void commit();
  // Ends the transaction, dropping its changes. Never fails: a connection
  // that cannot roll back is discarded at close().
  void rollback() noexcept;
  // Marks the connection as no longer trusted: close() discards it.
  void invalidate() noexcept { invalid_ = true; }
  // Rolls back and gives the connection back to the engine (or discards
  // it); the session can run nothing after this.
  void close() noexcept;

  // `name` as a quoted SQL identifier.
  std::string quote_name(std::string_view name) const;
  // The process id of the connection's server process.
  int backend_pid() const;

 private:
  // Translates the failure in flight, marking the connection untrusted
  // when it is an operational one.
  [[noreturn]] void fail();
  // Runs `sql` in `transaction`, proving the connection alive when it succeeds.
  pqxx::result run(pqxx::transaction_base& transaction, const std::string& sql,
                   const Params& params);

  Engine* engine_;
  PooledConnection pooled_;
  std::unique_ptr<pqxx::work> transaction_;
  bool invalid_ = false;
};

// A new session on `engine` / on the engine of `url`; the caller closes it
// (or lets it go out of scope). Errors as for Session and
// get_engine_for_settings.
Session get_session_for_engine(Engine& engine);
Session get_session_for_settings(const std::string& url);

}  // namespace tessik::db
