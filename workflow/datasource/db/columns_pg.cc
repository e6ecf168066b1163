/*
 * Turns database rows into JSON records, and records into parameterised INSERT and UPDATE
 * statements, driven by two static column tables. Reading pairs select_list() with read_record():
 * both must be given the same span, as a field is matched to its column by position alone. Writing
 * maps a record key to its column with column_name() and find_column(), then takes the value's
 * text from column_param() and the cast for its placeholder from cast_of(). Table and column names
 * become part of the SQL text, while record values are bound as parameters. create_record() opens
 * and commits its own session; update_record() works in the caller's session and leaves the commit
 * to it.
 */
#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>

#include "foundation/errors.h"
#include "workflow/datasource/db/columns.h"
#include "workflow/datasource/db/standard_session.h"

namespace tessik::db {
namespace {

using bedrune::Json;

// A record key without an entry here makes create_record() and update_record() throw, so a new
// column has to be listed before it can be read or written.
constexpr Column kWorkflowColumns[] = {
    {"guid", ColumnKind::kText},
    {"meta", ColumnKind::kJson},
    {"unmanaged_inputs", ColumnKind::kJson},
    {"version", ColumnKind::kText},
    {"created", ColumnKind::kTime},
    {"modified", ColumnKind::kTime},
    {"status", ColumnKind::kText},
};

// Unlike the workflow's text status, status is jsonb here: a list that give_status() appends to.
constexpr Column kJobspecColumns[] = {
    {"guid", ColumnKind::kText},
    {"inputs", ColumnKind::kJson},
    {"outputs", ColumnKind::kJson},
    {"command", ColumnKind::kCommand},
    {"queues", ColumnKind::kJson},
    {"status", ColumnKind::kJson},
    {"status_change_times", ColumnKind::kJson},
    {"reason", ColumnKind::kText},
    {"meta", ColumnKind::kJson},
    {"lease_timeout", ColumnKind::kInteger},
    {"workflow_guid", ColumnKind::kText},
    {"lease_guid", ColumnKind::kText},
    {"lease_expiry_time", ColumnKind::kTime},
    {"version", ColumnKind::kText},
};

// Compares with the column's name, not the record key, so callers pass the key through
// column_name() first. Answers nullptr for an unknown name.
const Column* find_column(std::span<const Column> columns, std::string_view name) {
  auto found = std::find_if(columns.begin(), columns.end(),
                            [&](const Column& column) { return column.name == name; });
  return found == columns.end() ? nullptr : &*found;
}

Json command_value(const std::string& text) {
  // A shell text such as "{ ls; }" starts with a brace too; the ValueError of its failed parse is
  // swallowed and the text is answered unchanged.
  if (text.starts_with('{')) {
    try {
      Json value = bedrune::loads(text);
      if (value.is_object()) return value;
    } catch (const bedrune::ValueError&) {
    }
  }
  return text;
}

// JSON equality that, like the records' own comparison, ignores the order
// of object members.
bool same_value(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

}  // namespace

const std::span<const Column> WORKFLOW_COLUMNS{kWorkflowColumns};
// Built by a constexpr constructor over a static array, so it is ready before the dynamic
// initialisation of other sources, where kJobspecUpdate copies it.
const std::span<const Column> JOBSPEC_COLUMNS{kJobspecColumns};

std::string_view record_key(std::string_view column) {
  return column == "meta" ? "metadata" : column;
}

std::string_view column_name(std::string_view record_key) {
  return record_key == "metadata" ? "meta" : record_key;
}

std::string select_list(std::span<const Column> columns) {
  std::string list;
  for (const Column& column : columns) {
    if (!list.empty()) list += ", ";
    // A time column is selected as an expression instead of its bare name, one more reason why
    // read_record() goes by position.
    list += column.kind == ColumnKind::kTime ? canonical_text_of(column.name)
                                             : std::string(column.name);
  }
  return list;
}

Json read_record(const pqxx::row& row, std::span<const Column> columns) {
  Json record = Json::object();
  for (size_t i = 0; i < columns.size(); ++i) {
    const pqxx::field field = row[static_cast<pqxx::row::size_type>(i)];
    // The lookup creates the key with a null value before the NULL test, so a NULL column still
    // appears in the record. For the workflow columns, i = 1 is "meta" and fills the key
    // "metadata".
    Json& value = record[std::string(record_key(columns[i].name))];
    if (field.is_null()) continue;
    const std::string text = field.c_str();
    switch (columns[i].kind) {
      case ColumnKind::kJson:
        value = json_of(field);
        break;
      case ColumnKind::kInteger:
        value = field.as<long long>();
        break;
      case ColumnKind::kCommand:
        value = command_value(text);
        break;
      case ColumnKind::kText:
      case ColumnKind::kTime:
        value = text;
        break;
    }
  }
  return record;
}

Param column_param(const Json& value, ColumnKind kind) {
  // Comes before the kinds are told apart, so a JSON null in a jsonb column is stored as SQL NULL,
  // not as the jsonb value null.
  if (value.is_null()) return std::nullopt;
  switch (kind) {
    case ColumnKind::kJson:
      return json_param(value);
    case ColumnKind::kCommand:
      if (value.is_object()) return bedrune::pretty_json_str(value);
      // A command that is not a map is stored like a text.
      [[fallthrough]];
    case ColumnKind::kText:
    case ColumnKind::kTime:
    case ColumnKind::kInteger:
      // A string is passed without JSON quotes; another value is passed as its JSON text, so the
      // number 30 becomes "30" and the "::integer" cast turns it back.
      return value.is_string() ? value.get<std::string>() : bedrune::dumps(value);
  }
  return std::nullopt;
}

std::string_view cast_of(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kJson:
      return "::jsonb";
    case ColumnKind::kTime:
      return "::timestamp";
    case ColumnKind::kInteger:
      return "::integer";
    case ColumnKind::kText:
    case ColumnKind::kCommand:
      return "";
  }
  return "";
}

std::string create_record(std::string_view table, std::span<const Column> columns,
                          const RecordSchema& schema, const Json& record,
                          const std::optional<std::string>& db_url) {
  // The check and the building of the statement come before a session is opened, so a rejected
  // record never reaches the database.
  if (auto failure = schema.check(record)) {
    throw bedrune::ValueError(
        fmt::sprintf("Invalid %s data: %s (%s)", table, bedrune::dumps(record), *failure));
  }
  std::string names, values;
  Params params;
  const auto add = [&](std::string_view name, Param param, std::string_view cast) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    params.push_back(std::move(param));
    names += name;
    // The parameter is pushed first, so the size is its 1-based number: guid followed by metadata
    // gives "guid, meta" and "$1, $2::jsonb".
    values += fmt::format("${}{}", params.size(), cast);
  };
  for (const auto& [key, value] : record.items()) {
    const Column* column = find_column(columns, column_name(key));
    if (column == nullptr) {
      throw bedrune::ValueError(fmt::sprintf("%s has no column %s", table, key));
    }
    add(column->name, column_param(value, column->kind), cast_of(column->kind));
  }
  // Taken once, so created and modified are equal on a new row when the record gives neither.
  const std::string now = bedrune::iso8601_utc(bedrune::utcnow());
  for (const char* stamp : {"created", "modified"}) {
    if (!record.contains(stamp)) add(stamp, now, "::timestamp");
  }
  return standard_session_semantics(db_url, [&](Session& session) {
    session.exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, values), params);
    session.commit();
    return record["guid"].get<std::string>();
  });
}

std::optional<std::string> update_record(Session& session, const RecordUpdate& update,
                                         const std::string& guid, const Json& current,
                                         const Json& record) {
  Json diffs = Json::object();
  for (const auto& [key, value] : record.items()) {
    if (std::find(update.skipped_keys.begin(), update.skipped_keys.end(), key) !=
        update.skipped_keys.end()) {
      continue;
    }
    const auto stored = current.find(key);
    // A key that `current` lacks counts as a difference, whatever its value. Keys that `record`
    // lacks are not visited, so their columns keep their values.
    if (stored == current.end() || !same_value(*stored, value)) diffs[key] = value;
  }
  if (auto failure = update.schema->check(diffs)) {
    throw bedrune::ValueError(fmt::sprintf("%s update is invalid (diffs): %s (%s)", update.what,
                                           bedrune::dumps(diffs), *failure));
  }
  if (diffs.empty()) return std::nullopt;

  std::string assignments;
  // The guid takes $1, so the changed columns are numbered from $2.
  Params params{guid};
  for (const auto& [key, value] : diffs.items()) {
    // The UPDATE below sets modified itself, and PostgreSQL rejects a statement that assigns one
    // column twice.
    if (key == "modified") continue;
    const Column* column = find_column(update.columns, column_name(key));
    if (column == nullptr) {
      throw bedrune::ValueError(fmt::sprintf("%s has no column %s", update.table, key));
    }
    params.push_back(column_param(value, column->kind));
    // Each assignment ends with a comma because modified always follows. A changed version alone
    // gives "SET version = $2, modified = $3::timestamp WHERE guid = $1".
    assignments += fmt::format("{} = ${}{}, ", column->name, params.size(), cast_of(column->kind));
  }
  const std::string modified = diffs.contains("modified") ? diffs["modified"].get<std::string>()
                                                          : bedrune::iso8601_utc(bedrune::utcnow());
  params.push_back(modified);
  const pqxx::result written = session.exec(
      fmt::format("UPDATE {} SET {}modified = ${}::timestamp WHERE guid = $1 RETURNING {}",
                  update.table, assignments, params.size(), canonical_text_of("modified")),
      params);
  // at() throws when no row came back, so the caller must have found and locked the row `guid`
  // beforehand.
  return written.at(0).at(0).c_str();
}

}  // namespace tessik::db
