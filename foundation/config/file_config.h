// FileConfig: the Config over one local INI file, with service prefixes and
// a defaults map.
//
// Lookup of `key` by every getter:
//  1. The fallback: the caller's `dflt` when it is not null, else the defaults
//     map's value for `key` (null when the map lacks it or is absent/empty).
//  2. prefix + key is looked up in the section "config-default" for each
//     prefix, most specific first; the first hit is the result, converted by
//     the getter (get: the text itself), whatever the text is ("", "0" ...).
//  3. No hit: the fallback, unchanged and never converted (get_int returns a
//     fallback of "5" as the text "5").
//
// The service prefix "torv.velto.executor" gives the prefixes
// "torv.velto.executor.", "torv.velto.", "torv." and "".
//
// Keys are read only through the getters; there is no attribute-style access
// in C++, so a setting such as `name` is get("name").
//
// Thread safety: read-only after construction; any number of threads may
// read at once. The file is read once, in the constructor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/config/ini_parser.h"

namespace bedrune {

class FileConfig : public Config {
 public:
  static constexpr const char* DEFAULT_FILENAME = "/var/cache/orv/config.ini";
  static constexpr const char* default_section = "config-default";

  // Builds the prefixes from `service_prefix` (empty: only ""), reads
  // `filename` (DEFAULT_FILENAME when nullopt) and keeps `defaults`.
  //
  // `defaults` is a JSON object or null. It is referenced, not copied: the
  // FileConfig shares ownership, and changes its owner makes to the map are
  // seen by later lookups (the owner must not change it while lookups run).
  //
  // A file that does not exist or cannot be opened counts as empty. Fails
  // with IniParseError (names file and line) when the file is not valid INI,
  // IOError when reading an opened file fails, ValueError when `defaults` is
  // neither an object nor null.
  explicit FileConfig(const std::string& service_prefix = "",
                      const std::optional<std::string>& filename = std::nullopt,
                      std::shared_ptr<const Json> defaults = nullptr);

  // The stored text, or the fallback.
  Json get(const std::string& key, const Json& dflt = nullptr) const override;
  // The stored text read by to_bool's words / to_int / to_float, or the
  // fallback unchanged. A stored text that does not convert is a ValueError
  // naming the key, the file and the text; no fallback is used then.
  Json get_bool(const std::string& key, const Json& dflt = nullptr) const override;
  Json get_int(const std::string& key, const Json& dflt = nullptr) const override;
  Json get_float(const std::string& key, const Json& dflt = nullptr) const override;

  const std::string& filename() const { return filename_; }
  const std::vector<std::string>& prefixes() const { return prefixes_; }
  const std::shared_ptr<const Json>& defaults() const { return defaults_; }
  const IniFile& parser() const { return parser_; }

 private:
  // The first stored (full key, text) for `key` over the prefixes, or nullopt.
  std::optional<std::pair<std::string, std::string>> lookup(const std::string& key) const;
  Json fallback(const std::string& key, const Json& dflt) const;
  template <typename Convert>
  Json typed(const std::string& key, const Json& dflt, Convert convert) const;

  std::string filename_;
  std::vector<std::string> prefixes_;
  std::shared_ptr<const Json> defaults_;
  IniFile parser_;
};

}  // namespace bedrune
