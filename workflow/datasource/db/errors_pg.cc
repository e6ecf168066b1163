/*
 * Sorts a caught libpqxx failure into the error kinds of this layer, first by its exception type
 * and then, for a rejected statement, by its SQLSTATE.
 */
#include <pqxx/except>
#include <string>
#include <string_view>

#include "workflow/datasource/db/errors.h"

namespace tessik::db {
namespace {

bool is_operational_state(std::string_view state) {
  return state.starts_with("08") || state == "55P03" || state == "57P01" || state == "57P02" ||
         state == "57P03";
}

bool is_programming_state(std::string_view state) {
  return state.starts_with("42") || state.starts_with("3D") || state.starts_with("3F");
}

}  // namespace

void raise_database_error(const std::exception_ptr& failure) {
  try {
    // The handlers go from specific to general: the first three types derive from pqxx::failure,
    // whose handler would take them all if it stood first.
    std::rethrow_exception(failure);
  } catch (const pqxx::broken_connection& e) {
    throw OperationalError(e.what(), failure);
  } catch (const pqxx::in_doubt_error& e) {
    throw OperationalError(e.what(), failure);
  } catch (const pqxx::sql_error& e) {
    // The first two characters of the state are its class. A state that matches none of the tests,
    // an empty one included, ends as a plain DatabaseError.
    const std::string& state = e.sqlstate();
    if (is_operational_state(state)) throw OperationalError(e.what(), failure);
    if (state.starts_with("22")) throw DataError(e.what(), failure);
    if (is_programming_state(state)) throw ProgrammingError(e.what(), failure);
    if (state.starts_with("23")) throw IntegrityError(e.what(), failure);
    throw DatabaseError(e.what(), failure);
  } catch (const pqxx::failure& e) {
    throw DatabaseError(e.what(), failure);
  }
}

}  // namespace tessik::db
