/*
 * Supplies the two database URLs, starting from built-in values and replacing them with members of
 * the local settings file. load_database_settings() reads its file on each call, while the two
 * getters share one outcome kept by process_settings(). Overrides pass through url_member(), which
 * turns a bad value into an error naming the file and the key.
 */
#include "workflow/datasource/db/settings.h"

#include <optional>
#include <variant>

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
    // Thrown inside the try so that a non-text value gets the same wrapped message as a malformed
    // URL.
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
  // A static initializer that throws would run again on the next call. Storing the exception as a
  // value makes the first outcome, good or bad, final for the process.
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
  const std::optional<Json> document = bedrune::read_local_settings(path);
  if (!document) return settings;
  if (document->contains("DB_URL")) {
    // A null member yields nullopt, so {"DB_URL": null} leaves the built-in URL in place.
    if (auto url = url_member(document->at("DB_URL"), path, "DB_URL")) settings.DB_URL = *url;
  }
  if (document->contains("TEST_DB_URL")) {
    if (auto url = url_member(document->at("TEST_DB_URL"), path, "TEST_DB_URL")) {
      settings.TEST_DB_URL = *url;
    }
  }
  return settings;
}

std::string get_db_url() { return process_settings().DB_URL; }

std::string get_test_db_url() { return process_settings().TEST_DB_URL; }

}  // namespace tessik
