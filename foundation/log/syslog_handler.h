// A handler that sends each record as one RFC 5424 syslog message over IPv4,
// by UDP (one datagram per record) or TCP (messages ended by a line feed):
//
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID - - MSG\n
//
// PRI is facility * 8 + the severity of the level name (DEBUG 7, INFO 6,
// WARNING 4, ERROR 3, CRITICAL 2, any other 4); TIMESTAMP the canonical UTC
// time with microseconds; HOSTNAME $HOSTNAME, read per record ("-" when unset
// or empty); APP-NAME the handler's identity; PROCID the record's process id;
// MSG the record formatted by the handler's formatter, UTF-8. The header
// must be ASCII.
//
// One socket is opened by the first record and kept; every socket operation
// waits at most 0.5 s. When opening, connecting or sending fails (nobody
// listening, time-out, datagram too large) the socket is closed and the
// record dropped without a report; the next record opens a fresh socket. A
// record that cannot be formatted, or a header that is not ASCII, goes to the
// handler error path (standard error).
//
// Thread safety: as every Handler; the socket is only touched under the
// handler's lock.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <utility>

#include "foundation/log/handler.h"

namespace bedrune::log {

inline constexpr int SYSLOG_DEFAULT_PORT = 514;
inline constexpr int SYSLOG_FORMAT_VERSION = 1;

class ORVSyslogHandler : public Handler {
 public:
  // Identity used when neither `ident` nor $SYSLOG_IDENT is given.
  static constexpr const char* DEFAULT_IDENT = "orv";
  static constexpr int DEFAULT_FACILITY = 1;  // user

  // The identity is `ident` when not empty, else $SYSLOG_IDENT when set and
  // not empty, else DEFAULT_IDENT. `socktype` is SOCK_DGRAM or SOCK_STREAM;
  // TypeError "ORVSyslogHandler only supports TCP and UDP AF_INET sockets"
  // otherwise. Opens nothing.
  explicit ORVSyslogHandler(std::optional<std::string> ident = std::nullopt,
                            std::pair<std::string, int> address = {"localhost",
                                                                   SYSLOG_DEFAULT_PORT},
                            int facility = DEFAULT_FACILITY, int socktype = SOCK_DGRAM);
  ~ORVSyslogHandler() override;

  // The number of a facility name: kern, user, mail, daemon, auth, syslog,
  // lpr, news, uucp, cron, authpriv, ftp, local0 .. local7. ValueError otherwise.
  static int facility_from_name(const std::string& name);
  // The severity of a level name as listed above.
  static int severity_of(const std::string& levelname);

  // The bytes of the message for `record` (header, " - ", body, "\n").
  // Throws what formatting throws; ValueError for a header that is not ASCII.
  std::string message(const LogRecord& record);

  // Closes the socket if one is open.
  void close() override;

  const std::string& ident() const { return ident_; }
  const std::pair<std::string, int>& address() const { return address_; }
  int facility() const { return facility_; }
  int socktype() const { return socktype_; }

 protected:
  void emit(const LogRecord& record) override;

 private:
  // Opens (and for TCP connects) the socket; false after closing it again on failure.
  bool open_socket();
  bool send_bytes(const std::string& bytes);
  void close_socket();

  std::string ident_;
  std::pair<std::string, int> address_;
  int facility_;
  int socktype_;
  int socket_ = -1;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
};

}  // namespace bedrune::log
