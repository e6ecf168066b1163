/*
 * Keeps JSON job records in a tessik::Store under their "id". add() makes the id and writes it
 * into the caller's map, and update() needs it there to find the record. get() rejects stored JSON
 * that is not a map.
 */
#include "agent/executor/job_store.h"

#include <fmt/printf.h>

#include "foundation/uuid.h"

namespace velto {

JobStore::JobStore(std::unique_ptr<tessik::Store> store) : store_(std::move(store)) {
  if (!store_) throw bedrune::ValueError("Not a store: None");
}

std::string JobStore::encode(const Json& job) {
  try {
    return bedrune::dumps(job);
  } catch (const bedrune::Error& e) {
    throw UnserializableRecord(fmt::sprintf("Job record cannot be written as JSON: %s", e.what()),
                               std::current_exception());
  }
}

std::string JobStore::add(Json& job) {
  if (!job.is_object()) throw bedrune::ValueError("A job record must be a JSON map");
  const std::string id = bedrune::uuid4_str();
  // Replaces an id the caller may have set, and must come before encode() so that the stored text
  // carries it.
  job["id"] = id;
  store_->set_raw_data_by_guid(id, encode(job), true);
  return id;
}

Json JobStore::get(const std::string& job_id) const {
  Json job = bedrune::loads(store_->get_raw_data(job_id));
  if (!job.is_object()) {
    throw bedrune::ValueError(fmt::sprintf("Job record %s is not a JSON map", job_id));
  }
  return job;
}

void JobStore::update(const Json& job) {
  const auto id = job.find("id");
  if (id == job.end() || !id->is_string()) {
    throw bedrune::ValueError("Job record has no text \"id\"");
  }
  store_->set_raw_data_by_guid(id->get<std::string>(), encode(job), false);
}

}  // namespace velto
