// The builders of the worker's back ends: the store, the work queue and the
// delay queue named by the settings, and the PostgreSQL connection URLs of
// the database back ends.
//
// Settings read (defaults: CONFIG_DEFAULTS): queue.type, queue.name,
// queue.path, queue.visibility_timeout, store.type, store.name, store.path,
// service_user, service_group; for PostgreSQL <queue|store>.server, .port,
// .database, .schema, .username, .password and .lock_timeout, each null when
// missing.
//
// A type with no back end is logged at ERROR on "velto.util.builders" and
// answered with null. The back ends' constructor failures (a missing
// directory, a database back end in a build without database support) pass
// through unchanged.
//
// Thread safety: the builders keep no state; call them from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/util/dqueue/delay_queue.h"
#include "foundation/config/config.h"
#include "foundation/jsonutils.h"
#include "workflow/datasource/aqueue/queue.h"
#include "workflow/datasource/store/store.h"

namespace velto::builders {

using bedrune::Json;

// By queue.type: "PostgresQueue" (PostgresQueue on the URL of the queue.
// connection settings), "LinuxExt4Queue" (LinuxExt4Queue on queue.path,
// reconnecting to an existing directory, owner service_user and group
// service_group), "WindowsQueue" (WindowsQueue on queue.path, access for
// service_user); the visibility timeout is queue.visibility_timeout seconds.
// Any other type: ERROR "Unknown queue type \"%s\"" and null.
std::unique_ptr<tessik::Queue> queue(const bedrune::Config& config);

// Without `store_url` (null or empty), by store.type: "PostgresStore",
// "LinuxExt4Store", "WindowsStore", as for queue() with the store. settings;
// any other type: ERROR "Unknown store type \"%s\"" and null. With a URL
// whose scheme is "postgres" in any letter case: PostgresStore(store.name,
// store_url). Any other scheme (also "postgresql"): NotImplementedError
// "Only postgres URLs are currently supported.". An unset store.name is the
// empty name.
std::unique_ptr<tessik::Store> store(const bedrune::Config& config,
                                     const std::optional<std::string>& store_url = std::nullopt);

// The delay queue of `worker_id`, by queue.type through DELAYQUEUE_TYPES.
// Any other type: ERROR "Unknown delayqueue type \"%s\"" and null.
std::unique_ptr<DelayQueue> delayqueue(const bedrune::Config& config, const std::string& worker_id);

using DelayQueueBuilder = std::unique_ptr<DelayQueue> (*)(const bedrune::Config& config,
                                                          const std::string& worker_id);
// "PostgresQueue": PostgresDelayQueue(queue.name, URL of the queue. settings);
// "LinuxExt4Queue" and "WindowsQueue": FileDelayQueue(worker_id).
const std::map<std::string, DelayQueueBuilder>& DELAYQUEUE_TYPES();

// A PostgreSQL connection URL:
//   "postgresql://" [user [":" password] "@"] host [":" port] "/" database
//   ["?options=" <form-encoded "-c name=value" list>]
// A null `hostname` is "localhost", a null `database` "postgres"; port, user
// and password are left out when they are not truthy. A truthy `schema` adds
// the option search_path = schema after `options`. When the options are not
// empty (even if every value is null) the query "options" holds "-c %s=%s"
// for every option with a non-null value, in order, joined by spaces and
// form-encoded (space as "+", "=" as %3D). User name and password are
// percent-encoded, so no character of theirs changes the URL's structure.
// ValueError "Cannot specify both schema and search_path keyword arguments"
// when `schema` is truthy and `options` holds "search_path".
//   postgres_url() == "postgresql://localhost/postgres"
std::string postgres_url(const Json& hostname = "localhost", const Json& port = nullptr,
                         const Json& database = "postgres", const Json& schema = nullptr,
                         const Json& username = nullptr, const Json& password = nullptr,
                         const Json& options = Json::object());

// The first element of `sequence` for which `predicate` holds, else `dflt`.
template <typename Sequence, typename Predicate,
          typename T = std::decay_t<decltype(*std::begin(std::declval<Sequence&>()))>>
std::optional<T> first(Predicate&& predicate, const Sequence& sequence,
                       std::optional<T> dflt = std::nullopt) {
  for (const auto& element : sequence) {
    if (std::invoke(predicate, element)) return element;
  }
  return dflt;
}

}  // namespace velto::builders
