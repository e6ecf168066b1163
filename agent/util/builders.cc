/*
 * Turns configuration settings into back-end objects owned by the caller. The type setting picks a
 * private builder, which reads the remaining settings and passes them to the constructor; the work
 * queue and store are picked by comparisons, the delay queue by a map lookup. Database back ends
 * take a connection URL, assembled from the settings under "queue." or "store." unless the caller
 * of store() supplies one. The work queue and the delay queue both follow queue.type, so a new
 * queue type needs an entry in both selections.
 */
#include "agent/util/builders.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "agent/util/dqueue/database_delay_queue.h"
#include "agent/util/dqueue/file_delay_queue.h"
#include "foundation/errors.h"
#include "foundation/log/logger.h"
#include "workflow/datasource/aqueue/database_queue.h"
#include "workflow/datasource/aqueue/filesystem_queue.h"
#include "workflow/datasource/store/database_store.h"
#include "workflow/datasource/store/filesystem_store.h"

namespace velto::builders {
namespace {

using bedrune::Config;

bedrune::log::Logger& logger() { return bedrune::log::getLogger("velto.util.builders"); }

// The text of a setting; nullopt when it is null.
std::optional<std::string> text_setting(const Config& config, const std::string& key) {
  const Json value = config.get(key);
  if (value.is_null()) return std::nullopt;
  return bedrune::to_text(value);
}

// The back-end type named by a setting, as it appears in messages.
std::string type_setting(const Config& config, const std::string& key) {
  // A null type becomes the text "None", which matches no known type, so the callers log it and
  // answer null like any other unknown name.
  return text_setting(config, key).value_or("None");
}

std::string name_setting(const Config& config, const std::string& key) {
  return text_setting(config, key).value_or("");
}

tessik::Duration visibility_timeout(const Config& config) {
  return std::chrono::seconds(bedrune::to_int(config.get_int("queue.visibility_timeout")));
}

// The URL of the database named by the connection settings under `prefix`.
std::string settings_url(const Config& config, const std::string& prefix) {
  // The null default lets a missing setting through, and postgres_url() then leaves that part out
  // or uses its own default.
  const auto setting = [&](const char* name) { return config.get(prefix + name, nullptr); };
  Json options = Json::object();
  // The key is stored even when its value is null, so the options are never empty and the URL
  // built here always carries "?options=", with nothing after it when the schema is unset too.
  options["lock_timeout"] = setting("lock_timeout");
  return postgres_url(setting("server"), setting("port"), setting("database"), setting("schema"),
                      setting("username"), setting("password"), options);
}

std::unique_ptr<tessik::Queue> _postgres_queue(const Config& config) {
  return std::make_unique<tessik::PostgresQueue>(name_setting(config, "queue.name"),
                                                 visibility_timeout(config),
                                                 settings_url(config, "queue."));
}

std::unique_ptr<tessik::Queue> _ext4_queue(const Config& config) {
  return std::make_unique<tessik::LinuxExt4Queue>(
      name_setting(config, "queue.name"), visibility_timeout(config),
      name_setting(config, "queue.path"), true, text_setting(config, "service_user"),
      text_setting(config, "service_group"));
}

std::unique_ptr<tessik::Queue> _win_queue(const Config& config) {
  return std::make_unique<tessik::WindowsQueue>(
      name_setting(config, "queue.name"), visibility_timeout(config),
      name_setting(config, "queue.path"), true, text_setting(config, "service_user"));
}

std::unique_ptr<tessik::Store> _postgres_store(const Config& config, const std::string& url) {
#ifdef VELTO_WITH_DATABASE
  return std::make_unique<tessik::PostgresStore>(name_setting(config, "store.name"), url);
#else
  // The stand-by's constructor fails with its RuntimeError.
  tessik::PostgresStore(name_setting(config, "store.name"), url);
  return nullptr;
#endif
}

std::unique_ptr<tessik::Store> _ext4_store(const Config& config) {
  return std::make_unique<tessik::LinuxExt4Store>(
      name_setting(config, "store.name"), name_setting(config, "store.path"), true,
      text_setting(config, "service_user"), text_setting(config, "service_group"));
}

std::unique_ptr<tessik::Store> _win_store(const Config& config) {
  return std::make_unique<tessik::WindowsStore>(name_setting(config, "store.name"),
                                                name_setting(config, "store.path"), true,
                                                text_setting(config, "service_user"));
}

// The worker id is unused here but stays in the signature, because the function must match
// DelayQueueBuilder to go into the map.
std::unique_ptr<DelayQueue> _postgres_delayqueue(const Config& config, const std::string&) {
  return std::make_unique<PostgresDelayQueue>(name_setting(config, "queue.name"),
                                              settings_url(config, "queue."));
}

std::unique_ptr<DelayQueue> _ext4_delayqueue(const Config&, const std::string& worker_id) {
  return std::make_unique<FileDelayQueue>(worker_id);
}

std::unique_ptr<DelayQueue> _win_delayqueue(const Config&, const std::string& worker_id) {
  return std::make_unique<FileDelayQueue>(worker_id);
}

// The scheme of a URL ("" when it has none), in lower case.
std::string lower_scheme(const std::string& url) {
  const size_t colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a non-ASCII byte can have.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// `text` with every byte outside A-Z a-z 0-9 "_.-~" as %XX; `space_as_plus`
// writes a space as "+" (form encoding).
std::string percent_encode(const std::string& text, bool space_as_plus) {
  std::string out;
  // Going byte by byte as unsigned char keeps std::isalnum defined and the hex at two digits:
  // "p@s" becomes "p%40s", and a two-byte UTF-8 character becomes two %XX groups.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += fmt::sprintf("%%%02X", c);
    }
  }
  return out;
}

std::string option_text(const Json& value) {
  // Strings are used bare because dumps() would put JSON quotes around them; other values use
  // their JSON text, so the number 5432 and the string "5432" both give 5432.
  return value.is_string() ? value.get<std::string>() : bedrune::dumps(value);
}

}  // namespace

std::unique_ptr<tessik::Queue> queue(const Config& config) {
  // Type names are compared exactly, so a different letter case counts as unknown.
  const std::string type = type_setting(config, "queue.type");
  if (type == "PostgresQueue") return _postgres_queue(config);
  if (type == "LinuxExt4Queue") return _ext4_queue(config);
  if (type == "WindowsQueue") return _win_queue(config);
  logger().error("Unknown queue type \"%s\"", type);
  return nullptr;
}

std::unique_ptr<tessik::Store> store(const Config& config,
                                     const std::optional<std::string>& store_url) {
  if (store_url && !store_url->empty()) {
    if (lower_scheme(*store_url) != "postgres") {
      throw bedrune::NotImplementedError("Only postgres URLs are currently supported.");
    }
    return _postgres_store(config, *store_url);
  }
  const std::string type = type_setting(config, "store.type");
  if (type == "PostgresStore") return _postgres_store(config, settings_url(config, "store."));
  if (type == "LinuxExt4Store") return _ext4_store(config);
  if (type == "WindowsStore") return _win_store(config);
  logger().error("Unknown store type \"%s\"", type);
  return nullptr;
}

const std::map<std::string, DelayQueueBuilder>& DELAYQUEUE_TYPES() {
  // Built once on first use and then only read; the returned reference stays valid for the rest of
  // the program, which lets delayqueue() compare iterators from separate calls.
  static const std::map<std::string, DelayQueueBuilder> types{
      {"PostgresQueue", _postgres_delayqueue},
      {"LinuxExt4Queue", _ext4_delayqueue},
      {"WindowsQueue", _win_delayqueue},
  };
  return types;
}

std::unique_ptr<DelayQueue> delayqueue(const Config& config, const std::string& worker_id) {
  const std::string type = type_setting(config, "queue.type");
  const auto builder = DELAYQUEUE_TYPES().find(type);
  if (builder == DELAYQUEUE_TYPES().end()) {
    logger().error("Unknown delayqueue type \"%s\"", type);
    return nullptr;
  }
  return builder->second(config, worker_id);
}

std::string postgres_url(const Json& hostname, const Json& port, const Json& database,
                         const Json& schema, const Json& username, const Json& password,
                         const Json& options) {
  if (!options.is_object()) throw bedrune::ValueError("postgres_url options must be a map");
  std::string url = "postgresql://";
  if (bedrune::is_truthy(username)) {
    url += percent_encode(option_text(username), false);
    // Nested under the user name, so a password without a user name is dropped instead of
    // producing a URL with an empty user.
    if (bedrune::is_truthy(password)) url += ":" + percent_encode(option_text(password), false);
    url += "@";
  }
  url += hostname.is_null() ? "localhost" : option_text(hostname);
  if (bedrune::is_truthy(port)) url += ":" + option_text(port);
  url += "/" + (database.is_null() ? std::string("postgres") : option_text(database));

  Json all_options = options;
  if (bedrune::is_truthy(schema)) {
    // Tests for the key, not its value, so a null search_path in the options still conflicts with
    // a schema.
    if (all_options.contains("search_path")) {
      throw bedrune::ValueError("Cannot specify both schema and search_path keyword arguments");
    }
    all_options["search_path"] = schema;
  }
  // Emptiness is tested before null values are skipped, so options holding only nulls still add a
  // bare "?options=".
  if (!all_options.empty()) {
    std::string text;
    for (const auto& [name, value] : all_options.items()) {
      if (value.is_null()) continue;
      if (!text.empty()) text += ' ';
      text += fmt::sprintf("-c %s=%s", name, option_text(value));
    }
    // The whole list is encoded as one query value. With schema "app" and a null lock_timeout, the
    // text "-c search_path=app" becomes "?options=-c+search_path%3Dapp".
    url += "?options=" + percent_encode(text, true);
  }
  return url;
}

}  // namespace velto::builders
