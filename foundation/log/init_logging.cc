/*
 * Loads a YAML logging document, adjusts it in memory and applies it. The caller's service values
 * go into the structured formatters and its logger overrides into "loggers". dictConfig comes
 * last, so an error in the earlier steps leaves the running logging configuration as it was.
 */
#include "foundation/log/init_logging.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "foundation/config/text_file.h"
#include "foundation/errors.h"
#include "foundation/log/dict_config.h"
#include "foundation/log/yaml_document.h"
#include "foundation/resources.h"

namespace bedrune::log {
namespace {

constexpr std::string_view kStructuredFormatter = "bedrune.log.VerticalServiceStructuredFormatter";

std::string upper_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    // Plain byte ranges keep the result independent of the locale: "prod" gives "PROD", and bytes
    // beyond ASCII pass unchanged.
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return text;
}

}  // namespace

std::string package_data_path(const std::string& package, const std::string& filename) {
  if (std::filesystem::path(filename).is_absolute()) return filename;
  return (std::filesystem::path(share_dir(package)) / filename).string();
}

void init_logging(const std::string& name, const std::string& filename,
                  const std::optional<Json>& override_loggers, const std::string& log_type,
                  const std::string& log_sub_type, const std::optional<std::string>& datacenter,
                  const std::optional<std::string>& environment) {
  const std::string dc = datacenter.value_or("local");
  // Only an absent environment gives "LOCAL"; an empty text stays empty.
  const std::string env = environment ? upper_ascii(*environment) : "LOCAL";

  const std::string path = package_data_path(name, filename);
  int open_errno = 0;
  const auto text = read_text_file(path, &open_errno);
  if (!text) throw os_error("Cannot read logging configuration '" + path + "'", open_errno);
  Json document = load_yaml_document(*text, path);

  if (!document.is_object() || !document.contains("formatters") ||
      !document.at("formatters").is_object()) {
    throw ValueError("Logging configuration '" + path + "' has no 'formatters' map");
  }
  for (auto& [formatter_name, formatter] : document.at("formatters").items()) {
    // is_object() comes first because value() throws on other kinds; an entry without "()" yields
    // null and does not match.
    if (formatter.is_object() && formatter.value("()", Json()) == kStructuredFormatter) {
      formatter["log_type"] = log_type;
      formatter["log_sub_type"] = log_sub_type;
      formatter["environment"] = env;
      formatter["datacenter"] = dc;
    }
  }
  if (override_loggers) {
    // Required even when the override map is empty.
    if (!document.contains("loggers") || !document.at("loggers").is_object()) {
      throw ValueError("Logging configuration '" + path + "' has no 'loggers' map to override");
    }
    if (!override_loggers->is_object()) throw ValueError("override_loggers must be a map");
    for (const auto& [logger, entry] : override_loggers->items()) {
      // The whole entry is replaced, not merged: overriding an entry that has level and handlers
      // with one that has only level drops the handlers.
      document["loggers"][logger] = entry;
    }
  }
  dictConfig(document);
}

}  // namespace bedrune::log
