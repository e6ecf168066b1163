#include "foundation/log/factories.h"

#include <mutex>

#include "foundation/errors.h"
#include "foundation/func_registry.h"
#include "foundation/log/formatters.h"
#include "foundation/log/request_filter.h"
#include "foundation/log/syslog_handler.h"

namespace bedrune::log {
namespace {

// Names a value's kind for error messages; null, booleans and numbers have no kind word here and
// are shown as JSON, so 5 gives "5".
std::string kind_name(const Json& value) {
  return value.is_string()   ? "text"
         : value.is_array()  ? "list"
         : value.is_object() ? "map"
                             : dumps(value);
}

// The plain formatter options shared by the %-style formatters.
struct PlainOptions {
  std::string fmt;
  std::string datefmt;
  bool validate;
};

PlainOptions take_plain_options(FactoryArgs& args) {
  // An absent or null fmt becomes "%(message)s", and validation stays on unless the entry turns it
  // off.
  PlainOptions options{args.take_text("fmt", "%(message)s"), args.take_text("datefmt", ""), true};
  const std::string style = args.take_text("style", "%");
  if (style != "%") {
    throw ValueError("Unsupported format style '" + style + "': only '%' is supported");
  }
  if (auto validate = args.take("validate")) options.validate = is_truthy(*validate);
  return options;
}

int take_stream(FactoryArgs& args) {
  const auto stream = args.take("stream");
  // Absent or null means standard error, descriptor 2.
  if (!stream || stream->is_null()) return 2;
  if (*stream == 1 || *stream == 2) return stream->get<int>();
  throw ValueError("Unsupported stream " + dumps(*stream) +
                   " (use ext://sys.stdout or ext://sys.stderr)");
}

std::shared_ptr<Handler> make_file_handler(FactoryArgs& args) {
  const auto filename = args.take_optional_text("filename");
  if (!filename) throw TypeError(args.factory() + "() missing required argument: 'filename'");
  // Only the kind of the value is checked here; the FileHandler constructor rejects texts other
  // than "a" and "w".
  const std::string mode = args.take_text("mode", "a");
  const auto encoding = args.take_optional_text("encoding");
  if (encoding && *encoding != "utf-8" && *encoding != "utf8" && *encoding != "UTF-8") {
    throw ValueError("Unsupported log file encoding '" + *encoding + "': only UTF-8");
  }
  // Both are taken and dropped so that finish() does not reject them.
  args.take("delay");   // the file is always opened at once
  args.take("errors");  // texts are written as they are
  return std::make_shared<FileHandler>(*filename, mode);
}

std::shared_ptr<Handler> make_syslog_handler(FactoryArgs& args) {
  const auto ident = args.take_optional_text("ident");
  std::pair<std::string, int> address{"localhost", SYSLOG_DEFAULT_PORT};
  // Null counts as absent and keeps the default; the same holds for facility and socktype below.
  if (auto value = args.take("address"); value && !value->is_null()) {
    // The size is tested before the elements are indexed, so a short list such as ["loghost"] ends
    // in the TypeError and not in an out-of-range access.
    if (!value->is_array() || value->size() != 2 || !(*value)[0].is_string() ||
        !(*value)[1].is_number_integer()) {
      throw TypeError("address must be a list [host, port], not " + dumps(*value));
    }
    address = {(*value)[0].get<std::string>(), (*value)[1].get<int>()};
  }
  int facility = ORVSyslogHandler::DEFAULT_FACILITY;
  if (auto value = args.take("facility"); value && !value->is_null()) {
    if (value->is_string()) {
      facility = ORVSyslogHandler::facility_from_name(value->get<std::string>());
    } else if (value->is_number_integer()) {
      facility = value->get<int>();
    } else {
      throw TypeError("facility must be a name or a number, not " + dumps(*value));
    }
  }
  int socktype = SOCK_DGRAM;
  if (auto value = args.take("socktype"); value && !value->is_null()) {
    if (!value->is_number_integer()) {
      throw TypeError("ORVSyslogHandler only supports TCP and UDP AF_INET sockets");
    }
    socktype = value->get<int>();
  }
  return std::make_shared<ORVSyslogHandler>(ident, address, facility, socktype);
}

}  // namespace

FactoryArgs::FactoryArgs(std::string factory, Json args)
    : factory_(std::move(factory)), args_(std::move(args)) {}

std::optional<Json> FactoryArgs::take(const std::string& key) {
  if (!args_.contains(key)) return std::nullopt;
  // A key present with a null value is marked as taken too, although the text getters treat it as
  // absent.
  taken_.insert(key);
  return args_.at(key);
}

std::optional<std::string> FactoryArgs::take_optional_text(const std::string& key) {
  const auto value = take(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw TypeError(factory_ + "() argument '" + key + "' must be a text, not " +
                    kind_name(*value));
  }
  return value->get<std::string>();
}

std::string FactoryArgs::take_text(const std::string& key, const std::string& dflt) {
  return take_optional_text(key).value_or(dflt);
}

void FactoryArgs::finish() const {
  // Meaningful only after the factory has run, since a key counts as known once a getter has asked
  // for it.
  for (const auto& [key, value] : args_.items()) {
    if (!taken_.contains(key)) {
      throw TypeError(factory_ + "() got an unexpected keyword argument '" + key + "'");
    }
  }
}

// The parameter type turns each lambda into the same std::function type before it is stored,
// whichever shared_ptr type the lambda returns.
void register_formatter_factory(std::string module, std::string name, FormatterFactory factory) {
  register_func(std::move(module), std::move(name), std::move(factory));
}

void register_filter_factory(std::string module, std::string name, FilterFactory factory) {
  register_func(std::move(module), std::move(name), std::move(factory));
}

void register_handler_factory(std::string module, std::string name, HandlerFactory factory) {
  register_func(std::move(module), std::move(name), std::move(factory));
}

void register_standard_factories() {
  static std::once_flag once;
  // A concurrent caller waits here until the first has finished, so it does not return with only
  // some of the names registered.
  std::call_once(once, [] {
    register_formatter_factory("logging", "Formatter", [](FactoryArgs& args) {
      const PlainOptions o = take_plain_options(args);
      return std::make_shared<PercentFormatter>(o.fmt, o.datefmt, o.validate);
    });
    register_formatter_factory(
        "bedrune.log", "VerticalServiceStructuredFormatter", [](FactoryArgs& args) {
          const std::string log_type = args.take_text("log_type", "orv");
          const std::string log_sub_type = args.take_text("log_sub_type", "sorv");
          const std::string datacenter = args.take_text("datacenter", "local");
          const std::string environment = args.take_text("environment", "LOCAL");
          // The result is dropped, but the call marks fmt, datefmt, style and validate as taken; a
          // style other than "%" still fails.
          take_plain_options(args);
          return std::make_shared<VerticalServiceStructuredFormatter>(log_type, log_sub_type,
                                                                      datacenter, environment);
        });
    register_formatter_factory(
        "bedrune.log", "VerticalServiceSystemdFormatter", [](FactoryArgs& args) {
          const PlainOptions o = take_plain_options(args);
          return std::make_shared<VerticalServiceSystemdFormatter>(o.fmt, o.datefmt, o.validate);
        });
    register_filter_factory("logging", "Filter", [](FactoryArgs& args) {
      return std::make_shared<NameFilter>(args.take_text("name", ""));
    });
    // Takes no argument, so finish() rejects whatever the entry passes.
    register_filter_factory("bedrune.log", "VerticalServiceRequestLoggingFilter", [](FactoryArgs&) {
      return std::make_shared<VerticalServiceRequestLoggingFilter>();
    });
    register_handler_factory("logging", "StreamHandler", [](FactoryArgs& args) {
      return std::make_shared<StreamHandler>(take_stream(args));
    });
    register_handler_factory("logging", "FileHandler", make_file_handler);
    register_handler_factory("logging", "NullHandler",
                             [](FactoryArgs&) { return std::make_shared<NullHandler>(); });
    register_handler_factory("bedrune.log", "ORVSyslogHandler", make_syslog_handler);
    register_func("sys", "stdout", Json(1));
    register_func("sys", "stderr", Json(2));
    register_func("socket", "SOCK_DGRAM", Json(SOCK_DGRAM));
    register_func("socket", "SOCK_STREAM", Json(SOCK_STREAM));
  });
}

}  // namespace bedrune::log
