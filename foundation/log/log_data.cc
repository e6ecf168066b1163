/*
 * Builds the ordered field maps of a log envelope and turns them into JSON. Values enter through
 * set, which checks the field name, converts plain values with parseVal and leaves the placing to
 * store; nested objects are kept as pointers and expanded only when read. The load methods copy a
 * record's data into such fields, while the version and schema classes keep their numbers
 * unconverted so that they can be read back as integers.
 */
#include "foundation/log/log_data.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/json_writer.h"
#include "foundation/float_text.h"

namespace bedrune::log {
namespace {

bool contains(LogData::Fields fields, std::string_view field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// Copies the value, since the pointer from getenv may stop being valid once the environment
// changes. An unset variable gives nullopt, an empty one an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Splits `text` at the dots and parses each part; `whole` serves only for the error message, so
// that a schema error quotes the full text and not just its version part.
std::vector<int> parse_version_numbers(std::string_view text, std::string_view whole) {
  std::vector<int> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // from_chars accepts a minus sign but no plus sign, so one leading plus is removed here.
    if (!part.empty() && part[0] == '+') part.remove_prefix(1);
    int value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The empty check rejects "1..2" and the part after the last dot of "1.2.", and the end check
    // rejects "1a".
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
      throw ValueError("Invalid version '" + std::string(whole) +
                       "': expected three '.'-separated integers");
    }
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() != 3) {
    throw ValueError("Invalid version '" + std::string(whole) +
                     "': expected three '.'-separated integers");
  }
  return numbers;
}

// Needs the three fields stored as JSON numbers, which holds because both callers' classes list
// them as raw fields; get<int> would throw on text.
std::string version_text(const LogData& data) {
  return std::to_string(data.get("major").get<int>()) + "." +
         std::to_string(data.get("minor").get<int>()) + "." +
         std::to_string(data.get("patch").get<int>());
}

}  // namespace

LogData& LogData::set(const std::string& field, const Json& value) {
  // The name is checked before anything is stored, so a rejected field leaves the map as it was.
  if (!freefields_ && !contains(fields_, field)) {
    throw ValueError("No such field '" + field + "'");
  }
  store(field, parseVal(field, value));
  return *this;
}

LogData& LogData::set(const std::string& field, std::shared_ptr<LogData> value) {
  if (!freefields_ && !contains(fields_, field)) {
    throw ValueError("No such field '" + field + "'");
  }
  // The pointer is stored, not a snapshot: later changes to the nested object show up in getDict.
  store(field, std::move(value));
  return *this;
}

void LogData::store(const std::string& field, Value value) {
  for (auto& [name, existing] : data_) {
    if (name == field) {
      existing = std::move(value);
      return;
    }
  }
  data_.emplace_back(field, std::move(value));
}

Json LogData::get(const std::string& field) const {
  for (const auto& [name, value] : data_) {
    if (name != field) continue;
    if (const auto* nested = std::get_if<std::shared_ptr<LogData>>(&value)) {
      // A null pointer reads as JSON null, the same result as for an unset field.
      return *nested ? (*nested)->getDict() : Json(nullptr);
    }
    return std::get<Json>(value);
  }
  return nullptr;
}

std::shared_ptr<LogData> LogData::child(const std::string& field) const {
  for (const auto& [name, value] : data_) {
    if (name != field) continue;
    if (const auto* nested = std::get_if<std::shared_ptr<LogData>>(&value)) return *nested;
  }
  return nullptr;
}

Json LogData::parseVal(const std::string& field, const Json& value) const {
  if (value.is_object()) {
    Json converted = Json::object();
    // Objects come before the raw-field test, and each member is judged by its own key. In a
    // PayloadLogData, {"lineno": 7, "count": 3} under any field becomes {"lineno": 7, "count":
    // "3"}.
    for (const auto& [key, member] : value.items()) converted[key] = parseVal(key, member);
    return converted;
  }
  if (contains(raw_fields_, field) || value.is_null() || field == "process_time" ||
      value.is_boolean()) {
    return value;
  }
  if (value.is_string()) return value;
  if (value.is_number_float()) return float_text(value.get<double>());
  // Must precede the next test, because is_number_integer is also true for unsigned values, and
  // those above the int64_t maximum would not fit the signed conversion.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return dumps(value);
}

// Recurses through nested objects, so an object must not contain itself, directly or through a
// child.
Json LogData::getDict() const {
  Json dict = Json::object();
  for (const auto& [name, value] : data_) {
    if (const auto* nested = std::get_if<std::shared_ptr<LogData>>(&value)) {
      dict[name] = *nested ? (*nested)->getDict() : Json(nullptr);
    } else {
      dict[name] = std::get<Json>(value);
    }
  }
  return dict;
}

std::string LogData::getJSON() const {
  return write_json(getDict(), JsonFormat{", ", ": ", false, true});
}

ConfigLogData::ConfigLogData(std::string_view type, std::string_view sub_type,
                             std::string_view datacenter, std::string_view environment)
    : LogData(kFields, {}) {
  set("type", type);
  set("sub_type", sub_type);
  set("datacenter", datacenter);
  set("environment", environment);
}

void PayloadLogData::load(const LogRecord& record) {
  LogData::load(record);
  set("msg", record.message);
  set("pathname", record.pathname);
  set("class_name", Json(nullptr));
  set("module", record.module);
  set("filename", record.filename);
  set("func_name", record.funcName);
  set("lineno", record.lineno);
  set("version", DATA_SCHEMA_VERSION);
  // Without an exception the field is not added at all, unlike class_name, which is written as
  // null.
  if (record.exc) set("strace", record.exc_text);
}

void ServiceLogData::load(const LogRecord& record) {
  LogData::load(record);
  // An empty SYSLOG_IDENT counts as unset here, whereas an empty HOSTNAME in HostLogData is kept
  // as an empty text.
  const auto ident = env("SYSLOG_IDENT");
  set("name", ident && !ident->empty() ? *ident : record.processName);
  set("thread", record.thread);
}

void HostLogData::load(const LogRecord& record) {
  LogData::load(record);
  const auto hostname = env("HOSTNAME");
  set("hostname", hostname ? Json(*hostname) : Json(nullptr));
  set("ip", IP());
  auto service = std::make_shared<ServiceLogData>();
  // The service is filled before the pointer is moved into the map, as `service` is null
  // afterwards.
  service->load(record);
  set("service", std::move(service));
}

EnvelopeRole::EnvelopeRole(std::string_view role) : LogData(kFields, {}) { set("role", role); }

std::string EnvelopeRole::str() const { return get("role").get<std::string>(); }

// Passing kFields a second time makes every field raw, so parseVal keeps 1 as a number instead of
// turning it into "1".
EnvelopeVersion::EnvelopeVersion(int major, int minor, int patch) : LogData(kFields, kFields) {
  set("major", major);
  set("minor", minor);
  set("patch", patch);
}

std::string EnvelopeVersion::str() const { return version_text(*this); }

int EnvelopeVersion::major() const { return get("major").get<int>(); }

EnvelopeVersion EnvelopeVersion::fromString(std::string_view text) {
  const auto numbers = parse_version_numbers(text, text);
  return EnvelopeVersion(numbers[0], numbers[1], numbers[2]);
}

EnvelopeDataSchema::EnvelopeDataSchema(std::string_view name, int major, int minor, int patch)
    : LogData(kFields, kFields) {
  set("name", name);
  set("major", major);
  set("minor", minor);
  set("patch", patch);
}

std::string EnvelopeDataSchema::str() const {
  return get("name").get<std::string>() + "-" + version_text(*this);
}

EnvelopeDataSchema EnvelopeDataSchema::fromString(std::string_view text) {
  const std::size_t dash = text.find('-');
  // A second dash anywhere is refused, which also rules out negative numbers: "default-1.0.0"
  // splits at index 7 into "default" and "1.0.0", but "default-1.-2.0" throws.
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) {
    throw ValueError("Invalid data schema '" + std::string(text) +
                     "': expected '<name>-<major>.<minor>.<patch>'");
  }
  const auto numbers = parse_version_numbers(text.substr(dash + 1), text);
  return EnvelopeDataSchema(text.substr(0, dash), numbers[0], numbers[1], numbers[2]);
}

}  // namespace bedrune::log
