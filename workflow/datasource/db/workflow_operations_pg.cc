// The workflow operations of the database store.
#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cstdio>

#include "foundation/errors.h"
#include "foundation/validator/validators.h"
#include "workflow/datasource/db/columns.h"
#include "workflow/datasource/db/standard_session.h"
#include "workflow/datasource/db/store_operations.h"

namespace tessik::db {
namespace {

const RecordUpdate kWorkflowUpdate{
    "workflow", WORKFLOW_COLUMNS, &WORKFLOW_UPDATE_SCHEMA, "Workflow", {}};

// The text is built once, on first use. The select list and read_record are both given
// WORKFLOW_COLUMNS, and they must keep sharing one list for values to land in the right fields.
const std::string& workflow_select() {
  static const std::string sql = "SELECT " + select_list(WORKFLOW_COLUMNS) + " FROM workflow";
  return sql;
}

[[noreturn]] void no_such_workflow(const std::string& guid) {
  throw bedrune::ValueError(fmt::sprintf("No such workflow: %s", guid));
}

// The value of a "created_..."/"modified_..." filter: a text of the form
// "%Y-%m-%dT%H:%M:%S", as timestamp text.
std::string filter_time(const std::string& key, const Json& value) {
  const std::string* text = value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
  int year, month, day, hour, minute, second;
  // On its own sscanf would accept month 13 or trailing text, so the validator sees the text
  // first. It gets ".0Z" appended because the filter form has neither a fraction nor a zone.
  if (text == nullptr || !bedrune::parseable_datetime(bedrune::ParamValue(*text + ".0Z")) ||
      std::sscanf(text->c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute,
                  &second) != 6) {
    throw bedrune::ValueError(
        fmt::sprintf("Filter %s: time data %s does not match format '%%Y-%%m-%%dT%%H:%%M:%%S'", key,
                     value.is_string() ? "'" + *text + "'" : bedrune::dumps(value)));
  }
  // The text is rebuilt from the parsed numbers, so fields come out zero-padded: month 3 becomes
  // 03.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

// The WHERE clause of the filters, its values appended to `params`.
std::string filter_clause(const Json& filters, Params& params) {
  std::vector<std::string> conditions;
  // Stores the value and returns its placeholder, numbered by the new size of `params`: the first
  // value gives $1, the second $2. The vector must therefore reach the server in this order.
  const auto param = [&](std::string value) {
    params.push_back(std::move(value));
    return fmt::format("${}", params.size());
  };
  for (const auto& [key, value] : filters.items()) {
    const bool created = key.starts_with("created_");
    if (created || key.starts_with("modified_")) {
      const std::string time = filter_time(key, value);
      const std::string_view suffix = std::string_view(key).substr(created ? 8 : 9);
      const char* column = created ? "created" : "modified";
      // The start is inclusive and the end exclusive, so adjoining windows share no row. Another
      // suffix adds no condition, though its value has already been parsed and may have thrown.
      if (suffix == "start")
        conditions.push_back(fmt::format("{} >= {}::timestamp", column, param(time)));
      if (suffix == "end")
        conditions.push_back(fmt::format("{} < {}::timestamp", column, param(time)));
    } else if (!value.is_string()) {
      // A non-string value matches no row instead of raising an error; as the conditions are
      // joined by AND, the whole result is then empty.
      conditions.push_back("FALSE");
    } else if (key == "status") {
      conditions.push_back("status = " + param(value.get<std::string>()));
    } else {
      // The key is bound as a value too, so its text does not become SQL. A lone filter owner=x
      // gives "meta ->> $1 = $2"; rows without that key yield NULL and drop out.
      const std::string name = param(key);
      conditions.push_back(fmt::format("meta ->> {} = {}", name, param(value.get<std::string>())));
    }
  }
  std::string clause;
  for (const std::string& condition : conditions) {
    clause += clause.empty() ? " WHERE " : " AND ";
    clause += condition;
  }
  return clause;
}

// The ORDER BY clause of the sort names, each checked against the columns.
std::string order_clause(const std::vector<std::string>& sort) {
  std::string clause;
  for (const std::string& name : sort) {
    const bool descending = name.starts_with('-');
    const std::string_view column = std::string_view(name).substr(descending ? 1 : 0);
    // A column name cannot be bound as a parameter, so it enters the SQL text only after matching
    // a known column. Just one leading "-" is stripped, so "--modified" is looked up as
    // "-modified" and refused.
    const bool known = std::any_of(WORKFLOW_COLUMNS.begin(), WORKFLOW_COLUMNS.end(),
                                   [&](const Column& c) { return c.name == column; });
    if (!known) {
      std::string columns;
      for (const Column& c : WORKFLOW_COLUMNS)
        columns += (columns.empty() ? "" : ", ") + std::string(c.name);
      throw bedrune::ValueError(fmt::sprintf(
          "Cannot sort workflows by %s: not a column of workflow (%s)", name, columns));
    }
    clause += clause.empty() ? " ORDER BY " : ", ";
    // For example, "-modified" followed by "status" gives " ORDER BY modified DESC, status ASC".
    clause += fmt::format("{} {}", column, descending ? "DESC" : "ASC");
  }
  return clause;
}

}  // namespace

std::string create_workflow(const Json& record, const OptionalUrl& db_url) {
  return create_record("workflow", WORKFLOW_COLUMNS, WORKFLOW_SCHEMA, record, db_url);
}

std::string update_workflow(const std::string& guid, const Json& record,
                            const OptionalUrl& db_url) {
  if (!record.is_object()) throw bedrune::ValueError("A workflow update must be a map");
  return standard_session_semantics(db_url, [&](Session& session) {
    // FOR UPDATE holds the row until the transaction ends, so `current` cannot go stale between
    // the comparison and the write. NOWAIT makes a row locked elsewhere fail at once instead of
    // waiting.
    const pqxx::result rows =
        session.exec(workflow_select() + " WHERE guid = $1 FOR UPDATE NOWAIT", {guid});
    if (rows.empty()) no_such_workflow(guid);
    const Json current = read_record(rows[0], WORKFLOW_COLUMNS);
    const std::optional<std::string> modified =
        update_record(session, kWorkflowUpdate, guid, current, record);
    session.commit();
    // When update_record returns no time, the caller gets the time the row already had.
    return modified.value_or(current["modified"].get<std::string>());
  });
}

Json get_workflow(const std::string& guid, const OptionalUrl& db_url) {
  return standard_session_semantics(db_url, [&](Session& session) {
    const pqxx::result rows = session.exec(workflow_select() + " WHERE guid = $1", {guid});
    if (rows.empty()) no_such_workflow(guid);
    return read_record(rows[0], WORKFLOW_COLUMNS);
  });
}

std::pair<std::size_t, std::vector<Json>> get_workflows(const Json& filters,
                                                        const std::vector<std::string>& sort,
                                                        std::optional<std::size_t> limit,
                                                        std::size_t offset,
                                                        const OptionalUrl& db_url) {
  if (!filters.is_object()) throw bedrune::ValueError("Workflow filters must be a map");
  Params params;
  const std::string where = filter_clause(filters, params);
  std::string window = order_clause(sort);
  // The count query must be sent without the offset and limit values, since PostgreSQL refuses a
  // parameter count that differs from the statement's. With one status filter, offset 20 and limit
  // 10, the count uses $1 only, while the page query adds OFFSET $2 and LIMIT $3.
  Params window_params = params;
  if (offset != 0) {
    window_params.push_back(std::to_string(offset));
    window += fmt::format(" OFFSET ${}::bigint", window_params.size());
  }
  if (limit) {
    window_params.push_back(std::to_string(*limit));
    window += fmt::format(" LIMIT ${}::bigint", window_params.size());
  }
  return standard_session_semantics(db_url, [&](Session& session) {
    // This total covers every row that passes the filters, whatever the offset and limit, so a
    // caller can tell how many pages there are.
    const pqxx::result count = session.exec("SELECT count(*) FROM workflow" + where, params);
    std::vector<Json> workflows;
    for (const pqxx::row& row : session.exec(workflow_select() + where + window, window_params)) {
      workflows.push_back(read_record(row, WORKFLOW_COLUMNS));
    }
    return std::pair(count[0][0].as<std::size_t>(), std::move(workflows));
  });
}

std::vector<std::string> get_jobspec_ids_for_workflow(const std::string& workflow_guid,
                                                      const OptionalUrl& db_url) {
  return standard_session_semantics(db_url, [&](Session& session) {
    // The separate lookup tells a missing workflow, which is an error, from one without jobspecs,
    // which returns an empty list. The guids come back in no defined order, as the second query
    // has no ORDER BY.
    if (session.exec("SELECT 1 FROM workflow WHERE guid = $1", {workflow_guid}).empty()) {
      throw bedrune::ValueError(fmt::sprintf("No workflow found for %s", workflow_guid));
    }
    std::vector<std::string> guids;
    for (const pqxx::row& row :
         session.exec("SELECT guid FROM jobspec WHERE workflow_guid = $1", {workflow_guid})) {
      guids.push_back(row[0].c_str());
    }
    return guids;
  });
}

}  // namespace tessik::db
