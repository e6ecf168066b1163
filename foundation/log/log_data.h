// The log-data classes that make up a log envelope: ordered field maps with a
// fixed set of accepted fields and a uniform value conversion.
//
//   ConfigLogData config;                  // orv / sorv / local / LOCAL
//   config.set("environment", "PROD");
//   std::string text = config.getJSON();   // {"type": "orv", ...}
//
// Objects are not shared between threads while being filled; a filled object
// may be read from several threads.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/jsonutils.h"
#include "foundation/log/record.h"

namespace bedrune::log {

class LogData {
 public:
  using Fields = std::span<const std::string_view>;

  virtual ~LogData() = default;

  // Stores parseVal(field, value) under `field` (a new field goes last, a
  // replaced one keeps its place) and returns *this. ValueError
  // "No such field '<field>'" when the class accepts neither this field nor
  // free fields.
  LogData& set(const std::string& field, const Json& value);
  // Stores a nested log-data object; it is written as its own getDict().
  LogData& set(const std::string& field, std::shared_ptr<LogData> value);

  // The whole data map as getDict() gives it.
  Json get() const { return getDict(); }
  // A field's value (a nested object as its getDict()), null when unset.
  Json get(const std::string& field) const;
  // The nested object stored under `field`, or null.
  std::shared_ptr<LogData> child(const std::string& field) const;

  // The value conversion, first matching rule wins:
  //  1. an object: each member converted by these rules under its own name;
  //  2. unchanged: `field` in RAW_FIELDS, null, field "process_time", a boolean;
  //  3. otherwise display text: texts as they are, integers in decimal,
  //     floating numbers in their shortest form (float_text), lists as
  //     compact JSON text.
  Json parseVal(const std::string& field, const Json& value) const;

  // The fields in order, nested objects replaced by their own getDict().
  Json getDict() const;
  // getDict() as one line of JSON with ", " and ": " separators and every
  // character outside ASCII escaped. TypeError for a text that is not UTF-8.
  std::string getJSON() const;

  // Remembers the record; subclasses fill their fields from it. The record
  // must outlive this object.
  virtual void load(const LogRecord& record) { record_ = &record; }
  const LogRecord* record() const { return record_; }

  Fields FIELDS() const { return fields_; }
  Fields RAW_FIELDS() const { return raw_fields_; }
  bool freefields() const { return freefields_; }

 protected:
  LogData(Fields fields, Fields raw_fields, bool freefields = false)
      : fields_(fields), raw_fields_(raw_fields), freefields_(freefields) {}

 private:
  using Value = std::variant<Json, std::shared_ptr<LogData>>;
  void store(const std::string& field, Value value);

  Fields fields_;
  Fields raw_fields_;
  bool freefields_;
  std::vector<std::pair<std::string, Value>> data_;
  const LogRecord* record_ = nullptr;
};

// The service description that every envelope of a formatter carries.
class ConfigLogData : public LogData {
 public:
  static constexpr std::string_view DEFAULT_TYPE = "orv";
  static constexpr std::string_view DEFAULT_SUB_TYPE = "sorv";
  static constexpr std::string_view DEFAULT_DATACENTER = "local";
  static constexpr std::string_view DEFAULT_ENVIRONMENT = "LOCAL";
  static constexpr std::string_view kFields[] = {"type", "sub_type", "datacenter", "environment"};

  // Sets type, sub_type, datacenter and environment, in this order.
  ConfigLogData(std::string_view type = DEFAULT_TYPE, std::string_view sub_type = DEFAULT_SUB_TYPE,
                std::string_view datacenter = DEFAULT_DATACENTER,
                std::string_view environment = DEFAULT_ENVIRONMENT);
};

// The payload: the message, its source location and any extra field.
class PayloadLogData : public LogData {
 public:
  static constexpr std::string_view DATA_SCHEMA_VERSION = "1.0.0";
  static constexpr std::string_view kRawFields[] = {"lineno"};

  PayloadLogData() : LogData({}, kRawFields, true) {}
  // msg, pathname, class_name (null), module, filename, func_name, lineno,
  // version, and strace when the record carries an exception.
  void load(const LogRecord& record) override;
};

// The logging process and thread.
class ServiceLogData : public LogData {
 public:
  static constexpr std::string_view kFields[] = {"name", "thread"};

  ServiceLogData() : LogData(kFields, {}) {}
  // name: $SYSLOG_IDENT when set and not empty, else the program's name;
  // thread: the record's thread id in decimal.
  void load(const LogRecord& record) override;
};

// The host.
class HostLogData : public LogData {
 public:
  static constexpr std::string_view kFields[] = {"hostname", "ip", "service"};

  HostLogData() : LogData(kFields, {}) {}
  // hostname: $HOSTNAME or null; ip: IP(); service: a loaded ServiceLogData.
  void load(const LogRecord& record) override;
};

// One envelope role.
class EnvelopeRole : public LogData {
 public:
  static constexpr std::string_view ROLE_DEVELOPMENT = "DEVELOPMENT";
  static constexpr std::string_view ROLE_PERFORMANCE = "PERFORMANCE";
  static constexpr std::string_view ROLE_BUSINESS_ANALYTICS = "BUSINESS_ANALYTICS";
  static constexpr std::string_view DEFAULT_ROLE = ROLE_DEVELOPMENT;
  static constexpr std::string_view kFields[] = {"role"};

  explicit EnvelopeRole(std::string_view role = DEFAULT_ROLE);
  // The role value.
  std::string str() const;
};

// An envelope version "major.minor.patch".
class EnvelopeVersion : public LogData {
 public:
  static constexpr int DEFAULT_MAJOR = 1;
  static constexpr int DEFAULT_MINOR = 0;
  static constexpr int DEFAULT_PATCH = 0;
  static constexpr std::string_view kFields[] = {"major", "minor", "patch"};

  explicit EnvelopeVersion(int major = DEFAULT_MAJOR, int minor = DEFAULT_MINOR,
                           int patch = DEFAULT_PATCH);
  // "1.0.0"
  std::string str() const;
  int major() const;
  // Exactly three "."-separated decimal integers (optional sign); ValueError otherwise.
  static EnvelopeVersion fromString(std::string_view text);
};

// A named data-schema version "<name>-major.minor.patch".
class EnvelopeDataSchema : public LogData {
 public:
  static constexpr std::string_view kFields[] = {"name", "major", "minor", "patch"};

  explicit EnvelopeDataSchema(std::string_view name = "default", int major = 1, int minor = 0,
                              int patch = 0);
  // "default-1.0.0"
  std::string str() const;
  // Exactly one "-", then a version as EnvelopeVersion::fromString reads it;
  // ValueError otherwise.
  static EnvelopeDataSchema fromString(std::string_view text);
};

}  // namespace bedrune::log
