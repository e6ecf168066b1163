// The formatters of the service's log output.
//
// VerticalServiceStructuredFormatter writes "@cee:" followed by the record's
// log envelope as one line of JSON; VerticalServiceSystemdFormatter puts the
// journal priority prefix of the record's level before the %-style text.
//
// Thread safety: both are immutable after construction and may be shared by
// handlers and threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "foundation/log/log_data.h"
#include "foundation/log/percent_formatter.h"

namespace bedrune::log {

inline constexpr std::string_view COOKIE = "@cee:";

// Journal priority prefix by level number: DEBUG "<7>", INFO and NOTSET
// "<6>", WARNING "<4>", ERROR "<3>", CRITICAL "<2>"; no prefix for other levels.
const std::map<int, std::string>& PREFIX_MAP();

class VerticalServiceStructuredFormatter : public Formatter {
 public:
  // The four options make the formatter's ConfigLogData, unchanged.
  VerticalServiceStructuredFormatter(
      std::string_view log_type = ConfigLogData::DEFAULT_TYPE,
      std::string_view log_sub_type = ConfigLogData::DEFAULT_SUB_TYPE,
      std::string_view datacenter = ConfigLogData::DEFAULT_DATACENTER,
      std::string_view environment = ConfigLogData::DEFAULT_ENVIRONMENT);

  // COOKIE + the envelope's JSON, without a line end. ValueError for an
  // extra "envelope_version" that is not a version, TypeError for a text
  // that is not UTF-8.
  std::string format(const LogRecord& record) override;

  const ConfigLogData& config() const { return config_; }

 private:
  ConfigLogData config_;
};

class VerticalServiceSystemdFormatter : public PercentFormatter {
 public:
  using PercentFormatter::PercentFormatter;
  // PREFIX_MAP()'s prefix (or nothing) + PercentFormatter::format(record).
  std::string format(const LogRecord& record) override;
};

}  // namespace bedrune::log
