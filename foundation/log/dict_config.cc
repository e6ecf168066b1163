/*
 * Applies a logging configuration document to the live loggers. dictConfig checks the version,
 * takes config_mutex and hands over to configure_incremental or configure_full. The full path has
 * two stages: it first builds formatters, filters and handlers and turns logger entries into
 * plans, in that order because later entries name earlier ones, and then it detaches the old
 * handlers and applies the plans. configured_handlers carries the handlers over to the next call,
 * which adjusts their levels or closes them.
 */
#include "foundation/log/dict_config.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "foundation/errors.h"
#include "foundation/func_registry.h"
#include "foundation/log/factories.h"
#include "foundation/log/logger.h"

namespace bedrune::log {
namespace {

constexpr std::string_view kExternal = "ext://";

// Handlers made by the configuration in force, by name.
std::mutex config_mutex;
// Guarded by config_mutex, which dictConfig holds for the whole change. Handlers attached to
// loggers by other code are not in here, so an incremental document cannot name them.
std::map<std::string, std::shared_ptr<Handler>> configured_handlers;

// Decides which keys of an entry become factory arguments: "max_bytes" passes, while "()", "." and
// "2x" do not. Bytes from 0x80 up are accepted, so UTF-8 letters outside ASCII count. The casts
// matter because the character functions are undefined for negative char values.
bool is_identifier(const std::string& key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// `value` with every "ext://name" text replaced by the value registered as `name`.
Json resolve_external(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.rfind(kExternal, 0) != 0) return value;
    try {
      return str_to_func<Json>(std::string_view(text).substr(kExternal.size()));
    } catch (const Error& e) {
      throw ValueError("Cannot resolve '" + text + "': " + e.what(), std::current_exception());
    }
  }
  if (value.is_object() || value.is_array()) {
    // The document is const, so containers are resolved in a copy, at any depth. Member names are
    // left alone.
    Json resolved = value;
    for (auto& member : resolved) member = resolve_external(member);
    return resolved;
  }
  return value;
}

// An absent or null section reads as an empty map, so callers can loop without a test. The result
// refers to the static empty map or into `document`, which must therefore outlive it.
const Json& section(const Json& document, const char* key) {
  static const Json empty = Json::object();
  if (!document.contains(key) || document.at(key).is_null()) return empty;
  const Json& value = document.at(key);
  if (!value.is_object()) {
    throw ValueError(std::string("Unable to configure ") + key + ": expected a map, not " +
                     dumps(value));
  }
  return value;
}

// The text under `key` of an entry (a factory or class name).
std::string text_entry(const Json& config, const char* key) {
  // at() throws when the key is missing, so callers establish its presence first.
  const Json& value = config.at(key);
  if (!value.is_string()) {
    throw TypeError(std::string("'") + key + "' must be a text, not " + dumps(value));
  }
  return value.get<std::string>();
}

const Json& entry_map(const Json& value) {
  if (!value.is_object()) throw ValueError("expected a map, not " + dumps(value));
  return value;
}

// Runs `build`, turning its failure into "Unable to configure <what>: <reason>".
template <typename F>
auto configuring(const std::string& what, F&& build) {
  try {
    return build();
  } catch (const std::exception& e) {
    throw ValueError("Unable to configure " + what + ": " + e.what(), std::current_exception());
  }
}

int parse_level(const Json& level) {
  // Signed and unsigned integers both pass this test. Booleans and floats do not, so true or 10.0
  // ends in "Unknown level".
  if (level.is_number_integer()) return level.get<int>();
  if (level.is_string()) return level_from_name(level.get<std::string>());
  throw ValueError("Unknown level: " + dumps(level));
}

// Absent and null both mean no names. Order and repeats are kept, and a bare text such as "out" is
// refused rather than taken as a list of one.
std::vector<std::string> name_list(const Json& config, const char* key) {
  std::vector<std::string> names;
  if (!config.contains(key) || config.at(key).is_null()) return names;
  const Json& list = config.at(key);
  if (!list.is_array()) throw ValueError(std::string(key) + " must be a list of names");
  for (const auto& name : list) {
    if (!name.is_string()) throw ValueError(std::string(key) + " must be a list of names");
    names.push_back(name.get<std::string>());
  }
  return names;
}

// The keyword arguments of an entry: its identifier keys minus `reserved`,
// with ext:// values resolved.
FactoryArgs factory_args(const std::string& factory, const Json& config,
                         std::initializer_list<std::string_view> reserved) {
  if (config.contains(".")) throw ValueError("properties ('.') are not supported");
  Json args = Json::object();
  for (const auto& [key, value] : config.items()) {
    if (!is_identifier(key)) continue;
    if (std::find(reserved.begin(), reserved.end(), key) != reserved.end()) continue;
    args[key] = resolve_external(value);
  }
  return FactoryArgs(factory, std::move(args));
}

template <typename Made, typename Factory>
std::shared_ptr<Made> call_factory(const std::string& name, FactoryArgs args) {
  // finish() runs after the factory has had its chance to take the arguments. The object is
  // returned only if finish() does not throw.
  auto made = str_to_func<Factory>(name)(args);
  args.finish();
  return made;
}

// Two routes: with "()" the entry's identifier keys go to the named factory; without it just
// format, datefmt, style and validate are passed on and other keys are not read.
std::shared_ptr<Formatter> build_formatter(const Json& config) {
  entry_map(config);
  if (config.contains("()")) {
    const std::string factory = text_entry(config, "()");
    Json renamed = config;
    if (renamed.contains("format")) {
      renamed["fmt"] = renamed["format"];
      renamed.erase("format");
    }
    return call_factory<Formatter, FormatterFactory>(factory, factory_args(factory, renamed, {}));
  }
  // A missing, null or empty "class" selects the default, since all three are falsy.
  const std::string factory =
      is_truthy(config.value("class", Json())) ? text_entry(config, "class") : "logging.Formatter";
  Json args = Json::object();
  // The factory gets the format under the argument name fmt. Null is dropped here and for datefmt,
  // so the factory sees no such argument.
  if (config.contains("format") && !config.at("format").is_null()) args["fmt"] = config["format"];
  if (config.contains("datefmt") && !config.at("datefmt").is_null()) {
    args["datefmt"] = config["datefmt"];
  }
  if (config.contains("style")) args["style"] = config["style"];
  if (config.contains("validate")) args["validate"] = config["validate"];
  return call_factory<Formatter, FormatterFactory>(factory, FactoryArgs(factory, args));
}

std::shared_ptr<Filter> build_filter(const Json& config) {
  entry_map(config);
  if (config.contains("()")) {
    const std::string factory = text_entry(config, "()");
    return call_factory<Filter, FilterFactory>(factory, factory_args(factory, config, {}));
  }
  // Without "()" the name is the one key read; others have no effect.
  Json args = Json::object();
  if (config.contains("name")) args["name"] = config["name"];
  return call_factory<Filter, FilterFactory>("logging.Filter", FactoryArgs("logging.Filter", args));
}

// Looks up an object built earlier in the same document. `what` completes the message: "set
// formatter" gives "Unable to set formatter 'plain'".
template <typename T>
std::shared_ptr<T> named(const std::map<std::string, std::shared_ptr<T>>& made,
                         const std::string& name, const char* what) {
  const auto it = made.find(name);
  if (it == made.end()) throw ValueError(std::string("Unable to ") + what + " '" + name + "'");
  return it->second;
}

// The objects of one document, by name. They stay apart from the live loggers until configure_full
// has finished its first stage, and are shared: one handler may serve several loggers.
struct Built {
  std::map<std::string, std::shared_ptr<Formatter>> formatters;
  std::map<std::string, std::shared_ptr<Filter>> filters;
  std::map<std::string, std::shared_ptr<Handler>> handlers;
};

// References and level are settled before the factory runs, so a bad name or level fails while
// there is no handler yet. That matters because a handler under construction is not in
// built.handlers, where close_all would find it.
std::shared_ptr<Handler> build_handler(const Json& config, const Built& built) {
  entry_map(config);
  std::shared_ptr<Formatter> formatter;
  if (config.contains("formatter") && is_truthy(config.at("formatter"))) {
    formatter = named(built.formatters, text_entry(config, "formatter"), "set formatter");
  }
  std::vector<std::shared_ptr<Filter>> filters;
  for (const auto& name : name_list(config, "filters")) {
    filters.push_back(named(built.filters, name, "add filter"));
  }
  // Optional rather than a special number, since a document may give 0 as a level.
  std::optional<int> level;
  if (config.contains("level") && !config.at("level").is_null()) {
    level = parse_level(config.at("level"));
  }
  // "()" wins when both keys are present; "class" is reserved below, so it does not reach the
  // factory as an argument.
  const char* key = config.contains("()") ? "()" : "class";
  if (!config.contains(key)) throw ValueError("no 'class' given");
  const std::string factory = text_entry(config, key);
  auto handler = call_factory<Handler, HandlerFactory>(
      factory, factory_args(factory, config, {"()", "class", "formatter", "level", "filters"}));
  if (formatter) handler->setFormatter(formatter);
  if (level) handler->setLevel(*level);
  for (auto& filter : filters) handler->addFilter(filter);
  return handler;
}

// What one logger entry asks for, checked against the built objects.
struct LoggerPlan {
  // Empty means the entry gave no level, or null, and the logger keeps the one it has. propagate
  // works the same way.
  std::optional<int> level;
  std::vector<std::shared_ptr<Handler>> handlers;
  std::vector<std::shared_ptr<Filter>> filters;
  std::optional<bool> propagate;
};

// Only reads: no logger is touched here, so a wrong name or level can still abandon the whole
// document.
LoggerPlan plan_logger(const Json& config, const Built& built) {
  entry_map(config);
  LoggerPlan plan;
  if (config.contains("level") && !config.at("level").is_null()) {
    plan.level = parse_level(config.at("level"));
  }
  for (const auto& name : name_list(config, "handlers")) {
    plan.handlers.push_back(named(built.handlers, name, "add handler"));
  }
  for (const auto& name : name_list(config, "filters")) {
    plan.filters.push_back(named(built.filters, name, "add filter"));
  }
  if (config.contains("propagate") && !config.at("propagate").is_null()) {
    plan.propagate = is_truthy(config.at("propagate"));
  }
  return plan;
}

// Handlers and filters are replaced, so an entry without them leaves the logger with none.
// propagate is not applied here: configure_full does that for named loggers, and the root has no
// use for it.
void apply_plan(Logger& logger, const LoggerPlan& plan) {
  if (plan.level) logger.setLevel(*plan.level);
  logger.clearHandlers();
  logger.clearFilters();
  for (const auto& handler : plan.handlers) logger.addHandler(handler);
  for (const auto& filter : plan.filters) logger.addFilter(filter);
}

void close_all(const std::map<std::string, std::shared_ptr<Handler>>& handlers) {
  for (const auto& [name, handler] : handlers) handler->close();
}

void configure_incremental(const Json& document) {
  for (const auto& member : section(document, "handlers").items()) {
    const std::string& name = member.key();  // a plain reference: lambdas capture it
    const Json& config = member.value();
    configuring("handler '" + name + "'", [&] {
      const auto it = configured_handlers.find(name);
      if (it == configured_handlers.end()) {
        throw ValueError("No handler found with name '" + name + "'");
      }
      // This tests for truth, so a level of 0 leaves the handler as it is, whereas apply_levels
      // tests for null and sets 0 on a logger.
      if (is_truthy(entry_map(config).value("level", Json()))) {
        it->second->setLevel(parse_level(config.at("level")));
      }
      return 0;
    });
  }
  auto apply_levels = [](Logger& logger, const Json& config) {
    if (config.contains("level") && !config.at("level").is_null()) {
      logger.setLevel(parse_level(config.at("level")));
    }
  };
  for (const auto& member : section(document, "loggers").items()) {
    const std::string& name = member.key();  // a plain reference: lambdas capture it
    const Json& config = member.value();
    configuring("logger '" + name + "'", [&] {
      Logger& logger = getLogger(name);
      apply_levels(logger, entry_map(config));
      logger.setDisabled(false);
      if (config.contains("propagate") && !config.at("propagate").is_null()) {
        logger.setPropagate(is_truthy(config.at("propagate")));
      }
      return 0;
    });
  }
  if (document.contains("root") && is_truthy(document.at("root"))) {
    configuring("root logger", [&] {
      apply_levels(rootLogger(), entry_map(document.at("root")));
      return 0;
    });
  }
}

void configure_full(const Json& document) {
  // An absent key counts as true, so a document must say false to keep other loggers enabled.
  const bool disable_existing = is_truthy(document.value("disable_existing_loggers", Json(true)));
  Built built;
  std::map<std::string, LoggerPlan> logger_plans;
  std::optional<LoggerPlan> root_plan;
  try {
    for (const auto& member : section(document, "formatters").items()) {
      const std::string& name = member.key();  // a plain reference: lambdas capture it
      const Json& config = member.value();
      built.formatters[name] =
          configuring("formatter '" + name + "'", [&] { return build_formatter(config); });
    }
    for (const auto& member : section(document, "filters").items()) {
      const std::string& name = member.key();  // a plain reference: lambdas capture it
      const Json& config = member.value();
      built.filters[name] =
          configuring("filter '" + name + "'", [&] { return build_filter(config); });
    }
    const Json& handlers = section(document, "handlers");
    std::vector<std::string> handler_names;
    // Handlers are built in ascending name order, whatever their order in the document, so with
    // several bad entries the first by name is reported.
    for (const auto& [name, config] : handlers.items()) handler_names.push_back(name);
    std::sort(handler_names.begin(), handler_names.end());
    for (const auto& name : handler_names) {
      // The right side of an assignment is evaluated first, so a failing build leaves no null
      // entry in the map for close_all to dereference.
      built.handlers[name] = configuring("handler '" + name + "'",
                                         [&] { return build_handler(handlers.at(name), built); });
    }
    for (const auto& member : section(document, "loggers").items()) {
      const std::string& name = member.key();  // a plain reference: lambdas capture it
      const Json& config = member.value();
      logger_plans[name] =
          configuring("logger '" + name + "'", [&] { return plan_logger(config, built); });
    }
    if (document.contains("root") && is_truthy(document.at("root"))) {
      root_plan =
          configuring("root logger", [&] { return plan_logger(document.at("root"), built); });
    }
  } catch (...) {
    // No logger has been changed yet, so closing the new handlers is enough; the previous ones
    // stay attached and open.
    close_all(built.handlers);
    throw;
  }

  std::vector<Logger*> all = {&rootLogger()};
  // Taken before getLogger is called for the configured names below, so a logger first made there
  // does not count as existing.
  const std::vector<std::string> existing = loggerNames();
  for (const auto& name : existing) all.push_back(&getLogger(name));
  for (Logger* logger : all) {
    for (const auto& handler : logger->handlers()) {
      // Compares by identity, so handlers that other code attached survive this step; apply_plan
      // still clears them from loggers the document configures.
      const bool ours = std::any_of(configured_handlers.begin(), configured_handlers.end(),
                                    [&](const auto& entry) { return entry.second == handler; });
      if (ours) logger->removeHandler(handler);
    }
  }
  // Comes after the detaching loop, so that no logger still holds a handler of the previous
  // configuration when it is closed.
  close_all(configured_handlers);
  configured_handlers = built.handlers;

  std::set<std::string> configured, below_configured;
  for (const auto& [name, plan] : logger_plans) {
    configured.insert(name);
    // The dot keeps siblings out: for "velto", the logger "velto.db" is below it and "velto2" is
    // not.
    const std::string prefix = name + ".";
    for (const auto& other : existing) {
      if (other.compare(0, prefix.size(), prefix) == 0) below_configured.insert(other);
    }
    Logger& logger = getLogger(name);
    apply_plan(logger, plan);
    logger.setDisabled(false);
    if (plan.propagate) logger.setPropagate(*plan.propagate);
  }
  for (const auto& name : existing) {
    // A logger can be both configured and below another, as when "velto" and "velto.db" both have
    // entries; its own plan wins over the reset.
    if (configured.contains(name)) continue;
    Logger& logger = getLogger(name);
    if (below_configured.contains(name)) {
      // Level and handlers now come from the ancestors through propagation. Filters and the
      // disabled flag are not touched here.
      logger.setLevel(NOTSET);
      logger.clearHandlers();
      logger.setPropagate(true);
    } else {
      // Sets the flag both ways: with disable_existing_loggers false, a logger disabled by an
      // earlier configuration is enabled again.
      logger.setDisabled(disable_existing);
    }
  }
  // Without a plan the root keeps its level, filters and foreign handlers, having lost just those
  // of the previous configuration.
  if (root_plan) apply_plan(rootLogger(), *root_plan);
}

}  // namespace

void dictConfig(const Json& document) {
  // Comes first because entries may name standard factories, and logging.Formatter and
  // logging.Filter are used by default.
  register_standard_factories();
  if (!document.is_object()) {
    throw ValueError("A logging configuration must be a map, not " + dumps(document));
  }
  if (!document.contains("version")) throw ValueError("dictionary doesn't specify a version");
  // Json compares numbers by value, so 1.0 passes while the text "1" is refused.
  if (document.at("version") != 1) {
    throw ValueError("Unsupported version: " + dumps(document.at("version")));
  }
  // Held while factories run. std::mutex is not recursive, so a factory must not call dictConfig
  // itself.
  std::lock_guard lock(config_mutex);
  if (is_truthy(document.value("incremental", Json(false)))) {
    configure_incremental(document);
  } else {
    configure_full(document);
  }
}

}  // namespace bedrune::log
