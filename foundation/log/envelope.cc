/*
 * Turns one log record into the JSON object written for it. getEnvelope settles the version from
 * its argument, the extra map or the default, and the EnvelopeV1 constructor then runs the loaders
 * in a fixed order. That order gives the output its member order and lets loadExtra, coming last,
 * replace defaults and add to the payload made by loadPayload.
 */
#include "foundation/log/envelope.h"

#include <algorithm>

#include "foundation/errors.h"
#include "foundation/log/logger.h"
#include "foundation/timeutils.h"

namespace bedrune::log {
namespace {

Logger& envelope_log() { return getLogger("bedrune.log.envelope"); }

void report_extra_failure(const std::exception& e) {
  envelope_log().error("Unable to process extra log fields: %s", e.what());
}

}  // namespace

std::unique_ptr<Envelope> Envelope::getEnvelope(
    const LogRecord& record, const ConfigLogData& config,
    const std::optional<EnvelopeVersion>& envelopeVersion) {
  std::shared_ptr<const LogExtra> logextra;
  if (record.extra.is_object()) {
    // A faulty extra map leaves logextra null, so the envelope is built from the record alone.
    try {
      logextra = LogExtra::getLogExtra(record.extra);
    } catch (const std::exception& e) {
      report_extra_failure(e);
    }
  }
  EnvelopeVersion version = envelopeVersion.value_or(EnvelopeVersion());
  if (!envelopeVersion && logextra) {
    const Json requested = logextra->get(std::string(ENVELOPE_VERSION_FIELD));
    if (!requested.is_null()) {
      if (!requested.is_string()) {
        // Thrown outside the try above, so it reaches the caller: a bare number 1 fails here,
        // since only a text is parsed.
        throw ValueError("Invalid envelope version " + dumps(requested));
      }
      version = EnvelopeVersion::fromString(requested.get<std::string>());
    }
  }
  if (version.major() == 1) {
    return std::make_unique<EnvelopeV1>(record, version, config, std::move(logextra));
  }
  envelope_log().error("Unknown log envelope major version %s. Using default version",
                       version.major());
  // The version is passed explicitly this time, so the extra map's envelope_version is not
  // consulted again.
  return getEnvelope(record, config, EnvelopeVersion());
}

EnvelopeV1::EnvelopeV1(const LogRecord& record, const EnvelopeVersion& version,
                       const ConfigLogData& config, std::shared_ptr<const LogExtra> logextra)
    : Envelope(kFields, {}), version_(version), config_(config), logextra_(std::move(logextra)) {
  set(std::string(ENVELOPE_VERSION_FIELD), version_.str());
  // Must precede loadRecordFields, loadHost and loadPayload, which read record().
  LogData::load(record);
  loadDefaults();
  loadConfig();
  loadRecordFields();
  loadHost();
  loadPayload();
  loadExtra();
}

void EnvelopeV1::loadDefaults() {
  set("brand_id", Json(nullptr));
  set("request_id", Json(nullptr));
  set("role", DEFAULT_ROLE);
  set("session_id", Json(nullptr));
}

void EnvelopeV1::loadConfig() {
  for (const char* field : {"datacenter", "environment", "sub_type", "type"}) {
    set(field, config_.get(field));
  }
}

void EnvelopeV1::loadRecordFields() {
  set("timestamp", iso8601_utc(std::chrono::floor<std::chrono::microseconds>(record()->created)));
  set("severity", record()->levelname);
}

void EnvelopeV1::loadHost() {
  auto host = std::make_shared<HostLogData>();
  host->load(*record());
  set("host", std::move(host));
}

void EnvelopeV1::loadPayload() {
  // payload_ and the "data" member share this object, so loadExtra can still add entries after the
  // member is set.
  payload_ = std::make_shared<PayloadLogData>();
  payload_->load(*record());
  set("data", payload_);
}

void EnvelopeV1::loadExtra() {
  if (!logextra_) return;
  auto listed = [](auto& names, const std::string& name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
  };
  // Entries are applied one by one: when one fails, those before it stay in the envelope and the
  // rest are skipped.
  try {
    for (const auto& [field, value] : logextra_->extra().items()) {
      if (listed(EXTRA_IGNORE_FIELDS, field)) continue;
      // Tested before the modifiable list, which also names "data", so its entries join the
      // payload instead of replacing it.
      if (field == "data") {
        if (!value.is_object()) throw ValueError("Payload is not of type 'dict'");
        for (const auto& [key, member] : value.items()) payload_->set(key, member);
      } else if (listed(EXTRA_MODIFIABLE_FIELDS, field)) {
        set(field, value);
      } else {
        payload_->set(field, value);
      }
    }
  } catch (const std::exception& e) {
    report_extra_failure(e);
  }
}

}  // namespace bedrune::log
