// From a PostgreSQL URL to the connection string of the client library.
//
// A URL reads
//   postgresql://[user[:password]@]host[:port]/[database][?key=value&...]
// with the scheme "postgresql" or "postgres" in any letter case; user,
// password, host and database are percent-decoded, the query is
// form-decoded ("+" is a space, as the URLs made by the agent's builders
// encode the "options" key), and every query key is passed on as a
// connection keyword (options, application_name, sslmode, ...). An IPv6 host
// is written in brackets, "[::1]".
#pragma once

#include <string>

namespace tessik::db {

// The libpq keyword/value connection string of `url`, every value quoted.
// ValueError "Not a PostgreSQL URL: %s" (the URL without its password) when
// the scheme is another, the "//" part is missing, the port is not a number
// or a query key is not a keyword (lower-case letters and "_").
std::string connection_string(const std::string& url);

}  // namespace tessik::db
