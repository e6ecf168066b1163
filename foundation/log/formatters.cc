/*
 * Produces the text of a log line, either as a cookie and the JSON of an envelope built afresh for
 * each record, or as a level prefix in front of the %-style text.
 */
#include "foundation/log/formatters.h"

#include "foundation/log/envelope.h"
#include "foundation/log/level.h"

namespace bedrune::log {

const std::map<int, std::string>& PREFIX_MAP() {
  static const std::map<int, std::string> prefixes = {{DEBUG, "<7>"},  {INFO, "<6>"},
                                                      {NOTSET, "<6>"}, {WARNING, "<4>"},
                                                      {ERROR, "<3>"},  {CRITICAL, "<2>"}};
  return prefixes;
}

VerticalServiceStructuredFormatter::VerticalServiceStructuredFormatter(
    std::string_view log_type, std::string_view log_sub_type, std::string_view datacenter,
    std::string_view environment)
    : config_(log_type, log_sub_type, datacenter, environment) {}

std::string VerticalServiceStructuredFormatter::format(const LogRecord& record) {
  return std::string(COOKIE) + Envelope::getEnvelope(record, config_)->getJSON();
}

std::string VerticalServiceSystemdFormatter::format(const LogRecord& record) {
  const auto& prefixes = PREFIX_MAP();
  const auto it = prefixes.find(record.levelno);
  // The level number must match exactly: a custom level between INFO and WARNING gets no prefix,
  // not that of a neighbour.
  return (it != prefixes.end() ? it->second : std::string()) + PercentFormatter::format(record);
}

}  // namespace bedrune::log
