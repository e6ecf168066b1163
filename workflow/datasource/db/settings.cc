#include "workflow/datasource/db/settings.h"

#include <cerrno>
#include <optional>
#include <variant>

#include "foundation/config/text_file.h"
#include "foundation/errors.h"
#include "foundation/jsonutils.h"
#include "foundation/settings.h"
#include "foundation/validator/url.h"
#include "foundation/validator/validators.h"

namespace tessik {
namespace {

using bedrune::Json;

std::optional<std::string> url_member(const Json& value, const std::string& path,
                                      const std::string& key) {
  if (value.is_null()) return std::nullopt;
  try {
    if (!value.is_string()) throw bedrune::ValueError("not a text");
    bedrune::url(bedrune::ParamValue(value));
  } catch (const bedrune::ValueError& e) {
    throw bedrune::ValueError("Local settings file " + path + ": " + key + " must be a URL (" +
                                  bedrune::redact_url_password(e.what()) + ")",
                              std::current_exception());
  }
  return value.get<std::string>();
}

const DatabaseSettings& process_settings() {
  static const std::variant<DatabaseSettings, std::exception_ptr> settings =
      []() -> std::variant<DatabaseSettings, std::exception_ptr> {
    try {
      return load_database_settings(bedrune::LOCAL_SETTINGS_PATH);
    } catch (...) {
      return std::current_exception();
    }
  }();
  if (const auto* error = std::get_if<std::exception_ptr>(&settings)) {
    std::rethrow_exception(*error);
  }
  return std::get<DatabaseSettings>(settings);
}

}  // namespace

DatabaseSettings load_database_settings(const std::string& path) {
  DatabaseSettings settings;
  int open_errno = 0;
  const std::optional<std::string> contents = bedrune::read_text_file(path, &open_errno);
  if (!contents) {
    if (open_errno == ENOENT) return settings;
    throw bedrune::os_error("Cannot open local settings file " + path, open_errno);
  }
  Json document;
  try {
    document = bedrune::loads(*contents);
  } catch (const bedrune::ValueError& e) {
    throw bedrune::ValueError("Local settings file " + path + " is not valid JSON: " + e.what(),
                              std::current_exception());
  }
  if (!document.is_object()) {
    throw bedrune::ValueError("Local settings file " + path + " must hold a JSON object");
  }
  for (const auto& [key, value] : document.items()) {
    if (key == "DB_URL") {
      if (auto url = url_member(value, path, key)) settings.DB_URL = *url;
    } else if (key == "TEST_DB_URL") {
      if (auto url = url_member(value, path, key)) settings.TEST_DB_URL = *url;
    } else if (key != "FILE_USER" && key != "FILE_GROUP") {
      throw bedrune::ValueError("Local settings file " + path + ": unknown setting " + key);
    }
  }
  return settings;
}

std::string get_db_url() { return process_settings().DB_URL; }

std::string get_test_db_url() { return process_settings().TEST_DB_URL; }

}  // namespace tessik
