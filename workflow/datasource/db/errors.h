// Error kinds of the database layer.
//
// Every failure that the PostgreSQL client library (libpqxx) reports is
// turned into one of these kinds in one place, raise_database_error(), and
// keeps the client library's error as its cause:
//
//   OperationalError  the connection or the server failed, or a row lock was
//                     not obtainable: a lost or refused connection, SQLSTATE
//                     class 08 (connection exception), 55P03 (lock not
//                     available), 57P01/57P02/57P03 (server shutting down or
//                     not yet accepting connections), and a commit whose
//                     outcome is unknown because the connection broke
//   DataError         a value the database cannot store in its column:
//                     SQLSTATE class 22 (data exception: value too long,
//                     invalid text representation, invalid JSON, ...), and a
//                     text parameter that holds a NUL character
//   ProgrammingError  the database rejected the statement: SQLSTATE classes
//                     42 (syntax error or access rule violation, such as a
//                     missing table), 3D, 3F (no such database or schema)
//   IntegrityError    SQLSTATE class 23 (a duplicate key, a missing
//                     referenced row)
//   DatabaseError     any other database failure; the base of the above
#pragma once

#include <exception>

#include "foundation/errors.h"

namespace tessik::db {

BEDRUNE_DEFINE_ERROR(DatabaseError, bedrune::Error);
BEDRUNE_DEFINE_ERROR(OperationalError, DatabaseError);
BEDRUNE_DEFINE_ERROR(DataError, DatabaseError);
BEDRUNE_DEFINE_ERROR(ProgrammingError, DatabaseError);
BEDRUNE_DEFINE_ERROR(IntegrityError, DatabaseError);

#ifdef VELTO_WITH_DATABASE
// Throws the kind above that `failure` belongs to, with the failure's text
// as message and the failure as cause. A failure that did not come from the
// client library is rethrown unchanged.
[[noreturn]] void raise_database_error(const std::exception_ptr& failure);
#endif

}  // namespace tessik::db
