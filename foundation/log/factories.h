// The named factories that logging configuration documents refer to by
// their "class" and "()" entries ("logging.FileHandler",
// "bedrune.log.VerticalServiceStructuredFormatter"), kept in the symbol
// registry (func_registry.h). A factory receives the entry's keyword
// arguments and builds the object:
//
//   register_handler_factory("my.pkg", "Handler", [](FactoryArgs& args) {
//     return std::make_shared<MyHandler>(args.take_text("path", "/tmp/x"));
//   });
//
// Thread safety: registration and lookup may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "foundation/jsonutils.h"
#include "foundation/log/handler.h"
#include "foundation/log/record.h"

namespace bedrune::log {

// The keyword arguments of one factory call. Each getter takes an argument
// (so it counts as used); finish() fails for the arguments nobody took.
class FactoryArgs {
 public:
  FactoryArgs(std::string factory, Json args);

  const std::string& factory() const { return factory_; }
  // The argument's value, or nullopt when absent.
  std::optional<Json> take(const std::string& key);
  // A text argument; `dflt` when absent or null. TypeError for another kind.
  std::string take_text(const std::string& key, const std::string& dflt);
  // A text argument, nullopt when absent or null. TypeError for another kind.
  std::optional<std::string> take_optional_text(const std::string& key);
  // TypeError "<factory>() got an unexpected keyword argument '<key>'" for
  // the first argument not taken.
  void finish() const;

 private:
  std::string factory_;
  Json args_;
  std::set<std::string> taken_;
};

using FormatterFactory = std::function<std::shared_ptr<Formatter>(FactoryArgs&)>;
using FilterFactory = std::function<std::shared_ptr<Filter>(FactoryArgs&)>;
using HandlerFactory = std::function<std::shared_ptr<Handler>(FactoryArgs&)>;

// Register a factory under module + "." + name (ValueError as register_func).
void register_formatter_factory(std::string module, std::string name, FormatterFactory factory);
void register_filter_factory(std::string module, std::string name, FilterFactory factory);
void register_handler_factory(std::string module, std::string name, HandlerFactory factory);

// Registers, once per process, the factories of the standard documents:
// formatters "logging.Formatter" (fmt, datefmt, style "%", validate),
// "bedrune.log.VerticalServiceStructuredFormatter" (log_type, log_sub_type,
// datacenter, environment; fmt, datefmt, style and validate accepted without
// effect), "bedrune.log.VerticalServiceSystemdFormatter" (as
// logging.Formatter); filters "logging.Filter" (name),
// "bedrune.log.VerticalServiceRequestLoggingFilter"; handlers
// "logging.StreamHandler" (stream: ext://sys.stdout or ext://sys.stderr),
// "logging.FileHandler" (filename, mode, encoding UTF-8, delay and errors
// accepted), "logging.NullHandler", "bedrune.log.ORVSyslogHandler" (ident,
// address [host, port], facility name or number, socktype
// ext://socket.SOCK_DGRAM or ext://socket.SOCK_STREAM); and the "ext://"
// values sys.stdout, sys.stderr, socket.SOCK_DGRAM, socket.SOCK_STREAM.
void register_standard_factories();

}  // namespace bedrune::log
