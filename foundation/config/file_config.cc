/*
 * Answers settings from one INI file, read at construction, under a list of ever shorter service
 * prefixes. Each getter goes through typed, which asks lookup for the first stored text and
 * converts it, or returns the fallback untouched when there is none. A stored text that fails to
 * convert is reported with the full key and the file, never replaced by the fallback.
 */
#include "foundation/config/file_config.h"

#include <fmt/format.h>

namespace bedrune {

namespace {

// "a.b.c" -> "a.b.c.", "a.b.", "a.", "".
std::vector<std::string> build_prefixes(const std::string& service_prefix) {
  std::vector<std::string> prefixes;
  if (!service_prefix.empty()) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      const size_t dot = service_prefix.find('.', start);
      // For the last part `dot` is npos, so the count runs past the end and substr cuts it to what
      // remains.
      parts.push_back(service_prefix.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    for (size_t n = parts.size(); n > 0; --n) {
      std::string prefix;
      for (size_t i = 0; i < n; ++i) prefix += parts[i] + ".";
      prefixes.push_back(std::move(prefix));
    }
  }
  // The empty prefix goes last, so a bare key is tried only after all the service's own keys.
  prefixes.emplace_back();
  return prefixes;
}

// Runs in the initialiser list ahead of parser_, so unsuitable defaults are refused before the
// file is opened.
std::shared_ptr<const Json> checked_defaults(std::shared_ptr<const Json> defaults) {
  if (defaults && !defaults->is_object() && !defaults->is_null()) {
    throw ValueError("FileConfig defaults must be a map or null, not " + dumps(*defaults));
  }
  return defaults;
}

}  // namespace

FileConfig::FileConfig(const std::string& service_prefix,
                       const std::optional<std::string>& filename,
                       std::shared_ptr<const Json> defaults)
    : filename_(filename.value_or(DEFAULT_FILENAME)),
      prefixes_(build_prefixes(service_prefix)),
      defaults_(checked_defaults(std::move(defaults))),
      parser_(IniFile::read(filename_, default_section)) {}

std::optional<std::pair<std::string, std::string>> FileConfig::lookup(
    const std::string& key) const {
  // With the prefix "a.b", the key "n" is tried as "a.b.n", "a.n" and "n". An empty stored text is
  // still a hit, since find returns null only when the key is missing.
  for (const std::string& prefix : prefixes_) {
    std::string full = prefix + key;
    if (const std::string* text = parser_.find(default_section, full)) {
      return std::make_pair(std::move(full), *text);
    }
  }
  return std::nullopt;
}

Json FileConfig::fallback(const std::string& key, const Json& dflt) const {
  // The defaults map is searched with the key exactly as given: no prefix is added and letter case
  // counts, whereas the file's keys are matched without regard to ASCII case.
  if (dflt.is_null() && defaults_ && defaults_->is_object() && !defaults_->empty()) {
    const auto it = defaults_->find(key);
    return it == defaults_->end() ? Json() : *it;
  }
  return dflt;
}

template <typename Convert>
Json FileConfig::typed(const std::string& key, const Json& dflt, Convert convert) const {
  const auto hit = lookup(key);
  if (!hit) return fallback(key, dflt);
  try {
    // The text is wrapped as a JSON string so that the converters take their string branch.
    return convert(Json(hit->second));
  } catch (const ValueError& e) {
    // The original exception is passed along as the cause, and the message gains the prefixed key
    // that actually matched.
    throw ValueError(fmt::format("Setting '{}' in '{}': {}", hit->first, filename_, e.what()),
                     std::current_exception());
  }
}

Json FileConfig::get(const std::string& key, const Json& dflt) const {
  return typed(key, dflt, [](Json text) { return text; });
}

Json FileConfig::get_bool(const std::string& key, const Json& dflt) const {
  return typed(key, dflt, [](const Json& text) { return Json(to_bool(text)); });
}

Json FileConfig::get_int(const std::string& key, const Json& dflt) const {
  return typed(key, dflt, [](const Json& text) { return Json(to_int(text)); });
}

Json FileConfig::get_float(const std::string& key, const Json& dflt) const {
  return typed(key, dflt, [](const Json& text) { return Json(to_float(text)); });
}

}  // namespace bedrune
