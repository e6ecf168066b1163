// Engine: the pool of connections to one PostgreSQL database, and the
// process-wide registry that makes one engine per database URL.
//
// A connection handed out by checkout() is alive: a pooled connection is
// tested with a round trip when it is taken, unless a statement succeeded on
// it less than POOL_PROVEN_FOR ago and its socket has nothing to read (a
// server that ends a connection, by a restart or by terminating its backend,
// sends its farewell and closes the socket, which makes it readable). One
// older than the pool's recycle age (POOL_RECYCLE for the engines of the
// registry) is replaced before use. So a connection broken by a database
// restart or a terminated backend never fails the operation that takes it. Connections go back to
// the pool with checkin(); at most POOL_SIZE idle connections are kept,
// surplus ones are closed. There is no limit on connections in use.
//
// Thread safety: engines and the registry may be used from any number of
// threads; each connection belongs to one thread between checkout and
// checkin.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <pqxx/connection>
#include <string>
#include <vector>

namespace tessik::db {

inline constexpr std::chrono::seconds POOL_RECYCLE{3600};
inline constexpr std::size_t POOL_SIZE = 5;
inline constexpr std::chrono::seconds POOL_PROVEN_FOR{5};

// A connection of a pool, the moment it was opened and the moment a
// statement last succeeded on it (never, when it has not run one).
struct PooledConnection {
  std::unique_ptr<pqxx::connection> connection;
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point proven{};
};

class Engine {
 public:
  // ValueError (argument-check wording, without the URL's password) when
  // `url` is not a URL, or "Not a PostgreSQL URL: %s" when it is not a
  // PostgreSQL one. Connects to nothing yet.
  explicit Engine(const std::string& url, std::chrono::seconds recycle = POOL_RECYCLE);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& url() const { return url_; }

  // A live connection: a tested pooled one, or a new one. OperationalError
  // (cause: the client library's error) when no connection can be opened.
  PooledConnection checkout();

  // Returns a connection taken with checkout(). A connection that is closed,
  // or one the caller no longer trusts (pass `discard`), is closed instead.
  void checkin(PooledConnection connection, bool discard = false) noexcept;

  // Closes every idle connection. The engine stays usable; connections in
  // use come back to the pool as usual.
  void dispose() noexcept;

 private:
  PooledConnection connect() const;

  std::string url_;
  std::string conninfo_;
  std::chrono::seconds recycle_;
  std::mutex mutex_;
  std::vector<PooledConnection> idle_;
};

// The engine of `url`, made on first use and kept for the life of the
// process. Two threads asking for a new URL at once get the same engine.
// ValueError as for Engine.
Engine& get_engine_for_settings(const std::string& url);

}  // namespace tessik::db
