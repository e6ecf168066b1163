/*
 * Picks one IPv4 address to stand for this host. The resolver's answers go through
 * choose_host_address(), which turns to eth0 only when nothing but loopback addresses, or nothing
 * at all, came back. IP() keeps the first result, whereas getIP() repeats the whole lookup.
 */
#include "foundation/constants.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bedrune {

namespace {

// The IPv4 addresses of the host's own name in resolver order; empty when
// the name cannot be resolved.
std::vector<std::string> resolve_own_name() {
  char host[256] = {};
  // The last byte is withheld and stays zero, so a truncated name is still terminated.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  std::vector<char> buffer(8192);
  hostent entry{};
  hostent* found = nullptr;
  int error = 0;
  // ERANGE means the scratch buffer is too small, so it doubles from 8192 to 16384 and so on. The
  // entry's pointers lead into this buffer, which must therefore outlive the loop over the
  // addresses.
  while (gethostbyname_r(host, &entry, buffer.data(), buffer.size(), &found, &error) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  std::vector<std::string> addresses;
  if (found == nullptr || found->h_addrtype != AF_INET) return addresses;
  for (char** address = found->h_addr_list; *address != nullptr; ++address) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, *address, text, sizeof text) != nullptr) addresses.emplace_back(text);
  }
  return addresses;
}

}  // namespace

bool ipv4_is_private(std::string_view address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) return false;
  const uint32_t value = ntohl(parsed.s_addr);
  struct Network {
    uint32_t base;
    int prefix;
  };
  static constexpr Network kPrivate[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0xA9FE0000, 16}, {0xAC100000, 12},
      {0xC0000000, 29}, {0xC00000AA, 31}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
      {0xC6336400, 24}, {0xCB007100, 24}, {0xF0000000, 4},  {0xFFFFFFFF, 32}};
  for (const Network& network : kPrivate) {
    const uint32_t mask = ~uint32_t{0} << (32 - network.prefix);
    if ((value & mask) == network.base) return true;
  }
  return false;
}

std::optional<std::string> interface_ipv4_address(const std::string& interface_name) {
  ifreq request{};
  // A name that fills the whole field is refused, because the zeroed request must keep a
  // terminating NUL after the copy.
  if (interface_name.empty() || interface_name.size() >= sizeof request.ifr_name) {
    return std::nullopt;
  }
  std::memcpy(request.ifr_name, interface_name.data(), interface_name.size());
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  const int rc = ioctl(fd, SIOCGIFADDR, &request);
  close(fd);
  if (rc != 0 || request.ifr_addr.sa_family != AF_INET) return std::nullopt;
  sockaddr_in address{};
  std::memcpy(&address, &request.ifr_addr, sizeof address);
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::string choose_host_address(const std::vector<std::string>& resolved,
                                const std::function<std::optional<std::string>()>& eth0_address) {
  std::vector<std::string> remaining;
  for (const std::string& address : resolved) {
    if (!address.starts_with("127.")) remaining.push_back(address);
  }
  for (const std::string& address : remaining) {
    if (ipv4_is_private(address)) return address;
  }
  if (!remaining.empty()) return remaining.front();
  // The callback runs only here, so the interface is not queried when the resolver gave a usable
  // address.
  return eth0_address().value_or("127.0.0.1");
}

std::string getIP() {
  return choose_host_address(resolve_own_name(), [] { return interface_ipv4_address("eth0"); });
}

const std::string& IP() {
  static const std::string ip = getIP();
  return ip;
}

}  // namespace bedrune
