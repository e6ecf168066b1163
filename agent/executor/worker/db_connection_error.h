// Recognising a lost or failed database connection behind a back-end failure.
#pragma once

#include <exception>

namespace velto {

// True when `e` is a QueueFailure, StorageFailure or IOError whose cause
// chain holds a database operational error: the database layer's
// OperationalError (a lost or refused connection, a server shutting down, a
// row lock not obtainable) or the PostgreSQL client's connection error
// (pqxx::broken_connection). Always false in a build without database
// support.
bool is_db_connection_error(const std::exception& e);

}  // namespace velto
