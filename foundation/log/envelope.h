// The log envelope: one JSON object per record with the service
// description, time, severity, role, host and the payload `data`.
//
//   auto envelope = Envelope::getEnvelope(record, config);
//   std::string line = envelope->getJSON();
//
// Member order of a version-1 envelope: envelope_version, brand_id,
// request_id, role, session_id, datacenter, environment, sub_type, type,
// timestamp, severity, host {hostname, ip, service {name, thread}}, data
// {msg, pathname, class_name, module, filename, func_name, lineno, version,
// [strace], extra fields...}.
//
// The record's extra map (LogRecord::extra, when it is an object) adjusts the
// envelope: its "data" object's entries go into the payload; session_id,
// brand_id, sub_type, request_id and role replace the top-level members;
// envelope_version selects the version and data_schema is ignored; every
// other entry goes into the payload. A faulty extra map is reported as an
// ERROR on logger "bedrune.log.envelope" (while the record is being
// formatted) and the envelope is still built.
//
// Envelopes are built and written by one thread; the ConfigLogData is only read.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "foundation/log/log_data.h"
#include "foundation/log/log_extra.h"

namespace bedrune::log {

class Envelope : public LogData {
 public:
  static constexpr std::string_view ENVELOPE_VERSION_FIELD = "envelope_version";
  static constexpr std::string_view DATA_SCHEMA_FIELD = "data_schema";

  // The envelope of `record` for the formatter's `config` (both must outlive
  // it). Without `envelopeVersion` the version is the extra map's
  // "envelope_version" (when not null) or 1.0.0; a major version other than 1
  // is reported and replaced by 1.0.0. ValueError when that entry is not a
  // version text.
  static std::unique_ptr<Envelope> getEnvelope(
      const LogRecord& record, const ConfigLogData& config,
      const std::optional<EnvelopeVersion>& envelopeVersion = std::nullopt);

 protected:
  using LogData::LogData;
};

class EnvelopeV1 : public Envelope {
 public:
  static constexpr std::string_view kFields[] = {
      "brand_id", "data",       "datacenter", "envelope_version", "environment",
      "host",     "request_id", "role",       "session_id",       "severity",
      "sub_type", "timestamp",  "type"};
  static constexpr std::string_view EXTRA_MODIFIABLE_FIELDS[] = {
      "data", "session_id", "brand_id", "sub_type", "request_id", "role"};
  static constexpr std::string_view EXTRA_IGNORE_FIELDS[] = {"envelope_version", "data_schema"};
  static constexpr std::string_view DEFAULT_ROLE = EnvelopeRole::DEFAULT_ROLE;

  // Builds the envelope in member order; `logextra` may be null.
  EnvelopeV1(const LogRecord& record, const EnvelopeVersion& version, const ConfigLogData& config,
             std::shared_ptr<const LogExtra> logextra);

  const EnvelopeVersion& version() const { return version_; }
  const ConfigLogData& config() const { return config_; }
  const std::shared_ptr<const LogExtra>& logextra() const { return logextra_; }
  const std::shared_ptr<PayloadLogData>& payload() const { return payload_; }

 private:
  void loadDefaults();
  void loadConfig();
  void loadRecordFields();
  void loadHost();
  void loadPayload();
  void loadExtra();

  EnvelopeVersion version_;
  const ConfigLogData& config_;
  std::shared_ptr<const LogExtra> logextra_;
  std::shared_ptr<PayloadLogData> payload_;
};

}  // namespace bedrune::log
