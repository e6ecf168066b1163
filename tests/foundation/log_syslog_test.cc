/*
 * Checks the syslog handler against real sockets on the loopback address. A test opens a listener,
 * aims a handler at its port with use(), logs, then reads the bytes back and splits them with
 * parse() into header fields and body. The logger is shared by name across the process, so
 * propagation is switched off and the handlers are removed at the end of a test. Reads wait on
 * poll with a time limit, so a lost message shows up as an empty result.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "foundation/errors.h"
#include "foundation/log/formatters.h"
#include "foundation/log/logger.h"
#include "foundation/log/syslog_handler.h"
#include "foundation/timeutils.h"

namespace bedrune::log {
namespace {

// A socket on 127.0.0.1 with an ephemeral port, closed with the object.
struct Listener {
  explicit Listener(int type, int port = 0) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, which getsockname reads back below.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const int one = 1;
    // Must come before bind: SO_REUSEADDR lets a chosen port be bound again while old connections
    // on it linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // this-> is needed because the parameter of the same name hides the member.
    this->port = ntohs(addr.sin_port);
    // A datagram socket receives as soon as it is bound; a stream socket has to listen first.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 8), 0);
    }
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// On a listening socket, true means a connection is waiting to be accepted. poll gives 0 on a
// time-out and -1 on failure, and both come out as false.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

std::string receive_datagram(int fd) {
  if (!readable(fd, 5000)) return "";
  // Larger than the biggest UDP payload, because recv would silently drop the part of a datagram
  // that does not fit.
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, n) : "";
}

// Reads from a stream until `count` line feeds arrived (or 5 s passed).
std::string receive_lines(int fd, int count) {
  std::string data;
  // A read may end in mid-line or bring several lines at once, so line feeds are counted over
  // everything collected so far.
  while (std::count(data.begin(), data.end(), '\n') < count && readable(fd, 5000)) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed the stream; what had arrived by then is still returned.
    if (n <= 0) break;
    data.append(buffer, n);
  }
  return data;
}

struct Message {
  int priority = -1;
  std::string timestamp, hostname, app_name, procid, msgid, structured_data, body;
};

// One RFC 5424 message as the handler writes it, LF included: seven fields
// separated by single spaces, then the body up to the one final line feed.
std::optional<Message> parse(const std::string& bytes) {
  if (bytes.size() < 2 || bytes.back() != '\n' || bytes[0] != '<') return std::nullopt;
  std::vector<std::string> fields;
  // The scan starts behind '<', so for a message beginning "<14>1 " the first field comes out as
  // "14>1" and is taken apart further down.
  std::size_t at = 1;
  for (int i = 0; i < 7; ++i) {
    const std::size_t space = bytes.find(' ', at);
    // A space right where a field should begin means an empty field. RFC 5424 writes "-" for an
    // absent value, so that is malformed.
    if (space == std::string::npos || space == at) return std::nullopt;
    fields.push_back(bytes.substr(at, space - at));
    at = space + 1;
  }
  // The length leaves out the final line feed: with 20 bytes and a body starting at 15 it is 20 -
  // 1 - 15 = 4.
  const std::string body = bytes.substr(at, bytes.size() - 1 - at);
  const std::size_t close = fields[0].find('>');
  if (close == std::string::npos || fields[0].substr(close + 1) != "1" ||
      body.find('\n') != std::string::npos ||
      fields[4].find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return Message{std::stoi(fields[0].substr(0, close)),
                 fields[1],
                 fields[2],
                 fields[3],
                 fields[4],
                 fields[5],
                 fields[6],
                 body};
}

class SyslogTest : public testing::Test {
 protected:
  void SetUp() override {
    logger_.setLevel(DEBUG);
    // Keeps the records from also reaching handlers on the root logger.
    logger_.setPropagate(false);
    setenv("HOSTNAME", "web-3", 1);
    unsetenv("SYSLOG_IDENT");
  }
  void TearDown() override {
    // The logger lives on after the fixture, so the handler is detached before it is closed; later
    // records then have no closed handler to go to.
    logger_.clearHandlers();
    if (handler_) handler_->close();
  }
  void use(std::shared_ptr<ORVSyslogHandler> handler,
           std::shared_ptr<Formatter> formatter = std::make_shared<PercentFormatter>()) {
    handler_ = std::move(handler);
    handler_->setFormatter(std::move(formatter));
    // Lets repeated calls within one test replace the handler; otherwise a record would go out
    // once per handler added so far.
    logger_.clearHandlers();
    logger_.addHandler(handler_);
  }
  Logger& logger_ = getLogger("syslog.test");
  std::shared_ptr<ORVSyslogHandler> handler_;
};

TEST_F(SyslogTest, UdpMessageHeaderFieldByField) {
  Listener server(SOCK_DGRAM);
  use(std::make_shared<ORVSyslogHandler>("worker-app",
                                         std::pair<std::string, int>{"127.0.0.1", server.port}));
  struct Case {
    int level;
    int priority;
  };
  // The priority is 8 * facility + severity. With facility 1, DEBUG has severity 7 and gives 15,
  // and ERROR has 3 and gives 11. Level 25 is sent with the severity of WARNING, hence 12.
  const std::vector<Case> table = {{DEBUG, 15}, {INFO, 14},     {WARNING, 12},
                                   {ERROR, 11}, {CRITICAL, 10}, {25, 12}};
  for (const auto& c : table) {
    // Floored because a message timestamp cut to microseconds could otherwise lie before this
    // moment although it was taken later.
    const auto before =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    logger_.log(c.level, "level %d caf\xc3\xa9", c.level);
    const std::string bytes = receive_datagram(server.fd);
    const auto message = parse(bytes);
    ASSERT_TRUE(message) << bytes;
    EXPECT_EQ(message->priority, c.priority) << c.level;
    const auto stamp = parse_canonical_timestamp(message->timestamp);
    ASSERT_TRUE(stamp) << message->timestamp;
    EXPECT_GE(*stamp, before);
    EXPECT_LE(*stamp, std::chrono::system_clock::now());
    EXPECT_EQ(message->hostname, "web-3");
    EXPECT_EQ(message->app_name, "worker-app");
    EXPECT_EQ(message->procid, std::to_string(getpid()));
    EXPECT_EQ(message->msgid, "-");
    EXPECT_EQ(message->structured_data, "-");
    EXPECT_EQ(message->body, "level " + std::to_string(c.level) + " caf\xc3\xa9");
    // parse() reads the priority as a number, so "<014>1" would pass there; this line pins the
    // exact bytes.
    EXPECT_EQ(bytes.rfind("<" + std::to_string(c.priority) + ">1 ", 0), 0u);
  }
}

TEST_F(SyslogTest, IdentityHostnameFacilityAndStructuredBody) {
  Listener server(SOCK_DGRAM);
  const std::pair<std::string, int> address{"localhost", server.port};
  setenv("SYSLOG_IDENT", "from-env", 1);
  unsetenv("HOSTNAME");
  struct Case {
    std::optional<std::string> ident;
    int facility;
    std::string app_name;
    int info_priority;
  };
  // local3 is facility 19, so INFO gives 19 * 8 + 6 = 158; daemon is 3 and gives 30; facility 0
  // leaves the bare severity 6. An explicit ident wins over SYSLOG_IDENT, and an absent or empty
  // one falls back to it.
  const std::vector<Case> table = {
      {std::nullopt, ORVSyslogHandler::facility_from_name("local3"), "from-env", 19 * 8 + 6},
      {"explicit", ORVSyslogHandler::facility_from_name("daemon"), "explicit", 3 * 8 + 6},
      {"", 0, "from-env", 6},
  };
  for (const auto& c : table) {
    use(std::make_shared<ORVSyslogHandler>(c.ident, address, c.facility),
        std::make_shared<VerticalServiceStructuredFormatter>());
    logger_.info(
        "Stra\xc3\x9f"
        "e");
    const auto message = parse(receive_datagram(server.fd));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->app_name, c.app_name);
    EXPECT_EQ(message->priority, c.info_priority);
    EXPECT_EQ(message->hostname, "-");
    EXPECT_EQ(message->body.rfind("@cee:{\"envelope_version\": \"1.0.0\"", 0), 0u) << message->body;
    EXPECT_NE(message->body.find("Stra\\u00dfe"), std::string::npos);
  }
  unsetenv("SYSLOG_IDENT");
  // With neither an ident nor SYSLOG_IDENT the handler uses its built-in default.
  use(std::make_shared<ORVSyslogHandler>(std::nullopt, address));
  logger_.info("default identity");
  EXPECT_EQ(parse(receive_datagram(server.fd))->app_name, ORVSyslogHandler::DEFAULT_IDENT);
  EXPECT_THROW(ORVSyslogHandler::facility_from_name("bogus"), ValueError);
}

// Over TCP messages follow each other on one kept connection, each ended
// by a line feed; after the receiver goes away a fresh connection is made.
TEST_F(SyslogTest, TcpKeepsOneConnectionAndReconnectsAfterFailure) {
  Listener server(SOCK_STREAM);
  use(std::make_shared<ORVSyslogHandler>(
      "tcp-app", std::pair<std::string, int>{"127.0.0.1", server.port}, 1, SOCK_STREAM));
  // The kernel completes the connection through the listen backlog, so the records can be written
  // before accept is called below.
  for (int i = 0; i < 3; ++i) logger_.warning("record %d", i);
  ASSERT_TRUE(readable(server.fd, 5000));
  const int connection = ::accept(server.fd, nullptr, nullptr);
  const std::string stream = receive_lines(connection, 3);
  // The first connection has been taken off the queue, so a readable listener here would mean
  // another one.
  EXPECT_FALSE(readable(server.fd, 100)) << "a second connection was opened";
  std::vector<std::string> messages;
  for (std::size_t start = 0; start < stream.size();) {
    const std::size_t end = stream.find('\n', start);
    // end + 1 - start keeps the line feed in the piece, as parse() insists on it.
    messages.push_back(stream.substr(start, end + 1 - start));
    start = end + 1;
  }
  ASSERT_EQ(messages.size(), 3u) << stream;
  for (int i = 0; i < 3; ++i) {
    const auto message = parse(messages[i]);
    ASSERT_TRUE(message) << messages[i];
    EXPECT_EQ(message->priority, 12);
    EXPECT_EQ(message->app_name, "tcp-app");
    EXPECT_EQ(message->body, "record " + std::to_string(i));
  }

  ::close(connection);
  testing::internal::CaptureStderr();
  bool reconnected = false;
  // The first write to a connection whose peer has closed can still succeed locally, so the
  // failure may show up a record or more later. Hence the loop, which logs until a new connection
  // waits at the listener, at most 50 times. The records lost meanwhile must not be reported on
  // standard error.
  for (int i = 0; i < 50 && !reconnected; ++i) {
    logger_.warning("after the receiver left %d", i);
    reconnected = readable(server.fd, 100);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(reconnected);
  const int second = ::accept(server.fd, nullptr, nullptr);
  const auto message = parse(receive_lines(second, 1));
  ASSERT_TRUE(message);
  // Which record is the first on the new connection is not fixed, so just the prefix is compared.
  EXPECT_EQ(message->body.rfind("after the receiver left", 0), 0u);
  ::close(second);
}

// Nobody listening: records vanish without a report and without waiting
// beyond the 0.5 s socket time-out; each record tries again, so a receiver
// that appears later gets the next record.
TEST_F(SyslogTest, NobodyListeningCostsNoErrorAndNoHang) {
  int free_port = 0;
  {
    // Binding and closing again right away yields a port number that nobody listens on.
    Listener probe(SOCK_STREAM);
    free_port = probe.port;
  }
  // SOCK_STREAM has to come last: its handler stays attached and is the one that must reach the
  // stream listener opened after the loop.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    use(std::make_shared<ORVSyslogHandler>("x", std::pair<std::string, int>{"127.0.0.1", free_port},
                                           1, type));
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) logger_.error("lost %d", i);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << type;
    // Five records at up to 0.5 s come to 2.5 s, which leaves room for a slow machine.
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << type;
  }
  Listener late(SOCK_STREAM, free_port);
  logger_.error("found you");
  ASSERT_TRUE(readable(late.fd, 5000));
  const int connection = ::accept(late.fd, nullptr, nullptr);
  const auto message = parse(receive_lines(connection, 1));
  ::close(connection);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->body, "found you");
}

TEST_F(SyslogTest, BadSocketTypeAndNonAsciiHeader) {
  try {
    ORVSyslogHandler raw(std::nullopt, {"localhost", 514}, 1, SOCK_RAW);
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "ORVSyslogHandler only supports TCP and UDP AF_INET sockets");
  }
  Listener server(SOCK_DGRAM);
  // The constructor accepts the non-ASCII name; the error comes up when a record is sent, and the
  // logging call itself returns normally.
  use(std::make_shared<ORVSyslogHandler>("app-\xc3\xa9",
                                         std::pair<std::string, int>{"127.0.0.1", server.port}));
  testing::internal::CaptureStderr();
  logger_.info("not sent");
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("--- Logging error ---\nValueError: Syslog header is not ASCII"),
            std::string::npos)
      << report;
  EXPECT_FALSE(readable(server.fd, 100));
}

}  // namespace
}  // namespace bedrune::log
