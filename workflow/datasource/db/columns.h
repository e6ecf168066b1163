// The columns of the workflow and jobspec tables as the store's records see
// them, and the conversions between records and rows.
//
// A record names the column meta "metadata"; every other key is its column's
// name. Column values become record values like this:
//   jsonb      the JSON value it holds (its objects' members in the order
//              the database keeps them)
//   timestamp  canonical timestamp text, or null
//   integer    a number
//   text       a text, or null
//   command    a text; a text that is a JSON object ("{...}") is answered as
//              that map, as a map command is stored as its compact JSON text
//              with sorted keys
#pragma once

#include <optional>
#include <pqxx/row>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/jsonutils.h"
#include "workflow/datasource/db/session.h"
#include "workflow/utils/record_schema.h"

namespace tessik::db {

enum class ColumnKind { kText, kJson, kTime, kInteger, kCommand };

struct Column {
  std::string_view name;
  ColumnKind kind;
};

// The columns of a workflow record ("created" and "modified" included), in
// the record's order.
extern const std::span<const Column> WORKFLOW_COLUMNS;
// The columns of a jobspec record, in the record's order; the table's
// created and modified are not part of the record.
extern const std::span<const Column> JOBSPEC_COLUMNS;

// The record key of a column, and the column of a record key.
std::string_view record_key(std::string_view column);
std::string_view column_name(std::string_view record_key);

// The select list that reads `columns` in order, timestamps as canonical
// text.
std::string select_list(std::span<const Column> columns);

// The record of a row read with select_list(columns).
bedrune::Json read_record(const pqxx::row& row, std::span<const Column> columns);

// A record value as the parameter of its column, and the cast that goes
// with it ("$3" + cast_of(kind)).
Param column_param(const bedrune::Json& value, ColumnKind kind);
std::string_view cast_of(ColumnKind kind);

// Checks `record` against `schema` (ValueError "Invalid <table> data: %s
// (%s)"), then inserts it (every key a column of `columns`) as one row of
// `table` under standard_session_semantics and commits, with created and
// modified set to the current UTC time unless the record gives them.
// Answers the record's "guid".
std::string create_record(std::string_view table, std::span<const Column> columns,
                          const RecordSchema& schema, const bedrune::Json& record,
                          const std::optional<std::string>& db_url);

// What an update of a locked row changes.
struct RecordUpdate {
  std::string_view table;
  std::span<const Column> columns;
  const RecordSchema* schema;  // the differences must pass it
  std::string_view what;       // "Workflow" or "Jobspec", for the message
  std::vector<std::string_view> skipped_keys;
};

// Writes the fields of `record` that differ from `current` (the locked row
// as a record) to the row `guid`: for each key of `record` in order (but the
// skipped ones) whose value differs from the current one, the column is set
// to the record's value. ValueError "<what> update is invalid (diffs): %s
// (%s)" (the differences, the schema's reason) when the differences break
// the update schema; nothing is written then. When nothing differs the row
// is left untouched; otherwise modified becomes the record's "modified" when
// that differed, else the current UTC time. Answers the row's modified as
// canonical text when it was written, nullopt when nothing differed. Does not
// commit.
std::optional<std::string> update_record(Session& session, const RecordUpdate& update,
                                         const std::string& guid, const bedrune::Json& current,
                                         const bedrune::Json& record);

}  // namespace tessik::db
