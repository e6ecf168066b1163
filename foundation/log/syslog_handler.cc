/*
 * Sends each record as one syslog message over UDP or TCP, opening the socket only when a record
 * needs it. emit builds the bytes with message, opens the socket if there is none, and sends; when
 * the send fails it closes the socket, so the next record resolves the address and connects
 * afresh. Network failures drop the record without an exception. socket_ is -1 whenever no socket
 * is open, and emit and close_socket depend on that.
 */
#include "foundation/log/syslog_handler.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "foundation/errors.h"
#include "foundation/timeutils.h"

namespace bedrune::log {
namespace {

// Limits each blocking send, and on Linux connect too, to half a second.
constexpr timeval kSocketTimeout{0, 500000};

const std::array<std::pair<const char*, int>, 20> kFacilities{{
    {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
    {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
    {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
    {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
}};

// An empty argument or environment value counts as missing and falls through to the next choice.
std::string choose_ident(const std::optional<std::string>& ident) {
  if (ident && !ident->empty()) return *ident;
  const char* from_env = std::getenv("SYSLOG_IDENT");
  if (from_env != nullptr && *from_env != '\0') return from_env;
  return ORVSyslogHandler::DEFAULT_IDENT;
}

}  // namespace

ORVSyslogHandler::ORVSyslogHandler(std::optional<std::string> ident,
                                   std::pair<std::string, int> address, int facility, int socktype)
    : ident_(choose_ident(ident)),
      address_(std::move(address)),
      facility_(facility),
      socktype_(socktype) {
  if (socktype != SOCK_DGRAM && socktype != SOCK_STREAM) {
    throw TypeError("ORVSyslogHandler only supports TCP and UDP AF_INET sockets");
  }
}

ORVSyslogHandler::~ORVSyslogHandler() { close_socket(); }

int ORVSyslogHandler::facility_from_name(const std::string& name) {
  for (const auto& [known, number] : kFacilities) {
    if (name == known) return number;
  }
  throw ValueError("Unknown syslog facility '" + name + "'");
}

int ORVSyslogHandler::severity_of(const std::string& levelname) {
  if (levelname == "DEBUG") return 7;
  if (levelname == "INFO") return 6;
  if (levelname == "ERROR") return 3;
  if (levelname == "CRITICAL") return 2;
  // WARNING and custom level names share severity 4.
  return 4;
}

std::string ORVSyslogHandler::message(const LogRecord& record) {
  const char* hostname = std::getenv("HOSTNAME");
  // The priority is the facility times eight plus the severity: local0 at INFO gives 16 * 8 + 6 =
  // 134. A dash stands for an unset or empty host name.
  const std::string header = fmt::format(
      "<{}>{} {} {} {} {} {}", facility_ * 8 + severity_of(record.levelname), SYSLOG_FORMAT_VERSION,
      iso8601_utc(std::chrono::floor<std::chrono::microseconds>(record.created)),
      hostname != nullptr && *hostname != '\0' ? hostname : "-", ident_, record.process, "-");
  // Only the header is checked; the formatted text may hold other bytes.
  if (std::any_of(header.begin(), header.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
    throw ValueError("Syslog header is not ASCII: " + header);
  }
  return header + " - " + format(record) + "\n";
}

void ORVSyslogHandler::emit(const LogRecord& record) {
  // Built before the socket is touched, so a ValueError from it leaves the connection as it was.
  const std::string bytes = message(record);
  if (socket_ < 0 && !open_socket()) return;
  if (!send_bytes(bytes)) close_socket();
}

bool ORVSyslogHandler::open_socket() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = socktype_;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address_.second);
  if (getaddrinfo(address_.first.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return false;
  }
  // Copied because freeaddrinfo releases the list; UDP needs the address for every sendto.
  std::memcpy(&peer_, found->ai_addr, found->ai_addrlen);
  peer_len_ = found->ai_addrlen;
  freeaddrinfo(found);

  socket_ = ::socket(AF_INET, socktype_ | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return false;
  if (setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0 ||
      setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof kSocketTimeout) != 0 ||
      (socktype_ == SOCK_STREAM &&
       ::connect(socket_, reinterpret_cast<const sockaddr*>(&peer_), peer_len_) != 0)) {
    close_socket();
    return false;
  }
  return true;
}

bool ORVSyslogHandler::send_bytes(const std::string& bytes) {
  if (socktype_ == SOCK_DGRAM) {
    return ::sendto(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&peer_),
                    peer_len_) == static_cast<ssize_t>(bytes.size());
  }
  // A stream may accept only part of the bytes, so the loop resumes after those sent. MSG_NOSIGNAL
  // turns a broken connection into an error return instead of SIGPIPE.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void ORVSyslogHandler::close_socket() {
  if (socket_ >= 0) ::close(socket_);
  // Resetting to -1 makes a second call harmless and lets emit reopen.
  socket_ = -1;
}

void ORVSyslogHandler::close() {
  // The lock is taken here because close_socket takes none.
  std::lock_guard guard(lock());
  close_socket();
}

}  // namespace bedrune::log
