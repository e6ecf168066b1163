// Configuring the logging core from a declarative document in the standard
// schema, version 1:
//
//   version: 1
//   disable_existing_loggers: false
//   formatters: {plain: {format: "%(levelname)s %(message)s"}}
//   filters:    {ctx: {(): velto.log.LogContextFilter}}
//   handlers:   {out: {class: logging.StreamHandler, stream: ext://sys.stdout,
//                      formatter: plain, level: INFO, filters: [ctx]}}
//   loggers:    {velto: {level: DEBUG, handlers: [out], propagate: false}}
//   root:       {level: WARNING, handlers: [out]}
//
// Formatters, filters and handlers are built by the named factories of
// factories.h: a "()" entry names the factory and the entry's other keys are
// its arguments; otherwise a handler's "class" names it (its keys besides
// class, level, formatter and filters are the arguments), a formatter is
// "class" (default logging.Formatter) with format, datefmt, style and
// validate, and a filter is logging.Filter with `name`. A text value
// "ext://<dotted name>" stands for the registered value of that name. Keys
// that are not identifiers are ignored; the properties entry "." is refused.
//
// A full (non-incremental) configuration replaces the previous one: the
// handlers that the previous configuration made are detached and closed;
// each configured logger gets exactly its level, handlers, filters and
// propagate, and is enabled; existing loggers below a configured one are
// reset (NOTSET, no handlers, propagating); every other existing logger is
// disabled unless disable_existing_loggers is false; the root is configured
// when the document has a non-empty "root". With incremental: true only the
// levels of handlers made by the previous configuration and the levels and
// propagate flags of loggers are changed.
//
// Every object is built and every reference checked before anything is
// changed: a failing document leaves the previous configuration in place.
//
// Thread safety: calls are serialised; logging from other threads goes on
// meanwhile.
#pragma once

#include "foundation/jsonutils.h"

namespace bedrune::log {

// Applies `document` as described above. ValueError for "dictionary doesn't
// specify a version", "Unsupported version: <v>", and for an entry that
// cannot be applied: "Unable to configure formatter|filter|handler|logger
// '<name>': <reason>" or "Unable to configure root logger: <reason>", with
// the underlying error as the cause (unknown factory: ImportError or
// AttributeError; unexpected argument: TypeError; a missing formatter,
// filter or handler: ValueError "Unable to set formatter '<name>'",
// "Unable to add filter '<name>'", "Unable to add handler '<name>'").
void dictConfig(const Json& document);

}  // namespace bedrune::log
