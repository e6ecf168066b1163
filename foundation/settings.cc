/*
 * Loads the override file in layers: raw bytes, then a checked JSON object, then the two typed
 * owner settings. The getters share one stored outcome, either the settings or the exception that
 * loading raised, while read_local_settings() and load_local_settings() read the file anew on each
 * call. A missing file is no error at any layer and ends as unset settings.
 */
#include "foundation/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <variant>

#include "foundation/errors.h"
#include "foundation/jsonutils.h"

namespace bedrune {

namespace {

// The file's contents, or nullopt when there is no file at `path`.
std::optional<std::string> read_if_present(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    // Only ENOENT counts as absent. A file that exists but may not be opened (EACCES) has to fail,
    // or it would pass for unset settings.
    if (errno == ENOENT) return std::nullopt;
    throw os_error("Cannot open local settings file " + path, errno);
  }
  std::string contents;
  char buffer[4096];
  size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    contents.append(buffer, count);
  }
  // fread() returns 0 both at the end of the file and on an error, so this test keeps a partial
  // read from being parsed as the whole.
  if (std::ferror(file.get())) throw os_error("Cannot read local settings file " + path, errno);
  return contents;
}

std::optional<std::string> optional_text(const Json& value, const std::string& path,
                                         const std::string& key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw ValueError("Local settings file " + path + ": " + key + " must be a text or null");
  }
  return value.get<std::string>();
}

// The process's settings, or the error that loading them raised.
const std::variant<LocalSettings, std::exception_ptr>& process_settings() {
  // Initialised once, even when several threads make the first call together. The exception is
  // caught and stored because a static whose initialiser throws stays uninitialised, and the next
  // call would read the file again.
  static const std::variant<LocalSettings, std::exception_ptr> settings =
      []() -> std::variant<LocalSettings, std::exception_ptr> {
    try {
      return load_local_settings(LOCAL_SETTINGS_PATH);
    } catch (...) {
      return std::current_exception();
    }
  }();
  return settings;
}

const LocalSettings& settings_or_throw() {
  const auto& settings = process_settings();
  if (const auto* error = std::get_if<std::exception_ptr>(&settings)) {
    std::rethrow_exception(*error);
  }
  return std::get<LocalSettings>(settings);
}

}  // namespace

std::optional<Json> read_local_settings(const std::string& path) {
  const std::optional<std::string> contents = read_if_present(path);
  if (!contents) return std::nullopt;
  Json document;
  try {
    document = loads(*contents);
  } catch (const ValueError& e) {
    throw ValueError("Local settings file " + path + " is not valid JSON: " + e.what(),
                     std::current_exception());
  }
  if (!document.is_object()) {
    throw ValueError("Local settings file " + path + " must hold a JSON object");
  }
  for (const auto& [key, value] : document.items()) {
    // A misspelt member such as "FILE_USR" is refused here; ignoring it would leave the owner
    // unset without notice.
    if (std::find(LOCAL_SETTINGS_MEMBERS.begin(), LOCAL_SETTINGS_MEMBERS.end(), key) ==
        LOCAL_SETTINGS_MEMBERS.end()) {
      throw ValueError("Local settings file " + path + ": unknown setting " + key);
    }
  }
  return document;
}

LocalSettings load_local_settings(const std::string& path) {
  LocalSettings settings;
  const std::optional<Json> document = read_local_settings(path);
  if (!document) return settings;
  // An absent member and an explicit null both end as nullopt.
  if (document->contains("FILE_USER")) {
    settings.FILE_USER = optional_text(document->at("FILE_USER"), path, "FILE_USER");
  }
  if (document->contains("FILE_GROUP")) {
    settings.FILE_GROUP = optional_text(document->at("FILE_GROUP"), path, "FILE_GROUP");
  }
  return settings;
}

std::optional<std::string> get_file_user() { return settings_or_throw().FILE_USER; }

std::optional<std::string> get_file_group() { return settings_or_throw().FILE_GROUP; }

}  // namespace bedrune
