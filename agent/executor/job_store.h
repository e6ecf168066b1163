// JobStore: the job records, each a JSON map kept as the raw data element of
// a Store under the job's id. The API process creates records with add();
// the worker reads them with get() and writes results back with update().
//
// Stored encoding: compact JSON (no spaces), members in the order of the map
// (fields added later come last), every character outside ASCII as a \uXXXX
// escape, date-times as their canonical text. Reading keeps date-time texts
// as texts, so get() followed by update() writes the same text back.
//
// Thread safety: as the wrapped store; JobStore adds no state of its own.
#pragma once

#include <memory>
#include <string>

#include "foundation/errors.h"
#include "foundation/jsonutils.h"
#include "workflow/datasource/store/store.h"

namespace velto {

using bedrune::Json;

// A job record that has no JSON text (a text that is not valid UTF-8, or
// nesting deeper than the writer allows). Nothing has been written.
BEDRUNE_DEFINE_ERROR(UnserializableRecord, bedrune::TypeError);

class JobStore {
 public:
  // Takes ownership of `store`, which must not be null.
  explicit JobStore(std::unique_ptr<tessik::Store> store);

  tessik::Store& store() const { return *store_; }

  // Sets the record's "id" to a new random UUID (replacing any id there,
  // keeping its place), writes the record as a new element and returns the
  // id. ValueError when `job` is not a map; UnserializableRecord when the
  // record cannot be encoded (the record has its new id all the same); the
  // store's StorageFailure.
  std::string add(Json& job);

  // The record stored under `job_id`. ValueError when there is no such
  // element, when its text is not valid JSON, or when it is not a JSON map;
  // the store's read failures (IOError) unchanged.
  Json get(const std::string& job_id) const;

  // Replaces the stored record of job["id"] by `job`. UnserializableRecord
  // when the record cannot be encoded; ValueError when the record has no
  // text "id" or no element exists under it (nothing is written); the
  // store's StorageFailure.
  void update(const Json& job);

  // The stored text of a record; UnserializableRecord as above.
  static std::string encode(const Json& job);

 private:
  std::unique_ptr<tessik::Store> store_;
};

}  // namespace velto
