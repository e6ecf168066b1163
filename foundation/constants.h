// Facts about this host that every log record carries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bedrune {

// The IPv4 address of this host in dotted decimal, computed by getIP() on
// the first call and kept, unchanged, for the life of the process. Safe to
// call from any thread.
const std::string& IP();

// Computes the host's IPv4 address afresh: choose_host_address() over the
// IPv4 addresses that the host name (gethostname) resolves to and the
// address of interface "eth0". Never fails.
std::string getIP();

// getIP()'s decision. Of the resolver's addresses (dotted decimal, resolver
// order) those beginning with "127." are dropped; of the rest the first
// private one (ipv4_is_private), else the first. When none remains, the
// address that `eth0_address` yields, else "127.0.0.1".
std::string choose_host_address(const std::vector<std::string>& resolved,
                                const std::function<std::optional<std::string>()>& eth0_address);

// Whether a dotted-decimal IPv4 address lies in one of the private or
// reserved ranges 0.0.0.0/8, 10.0.0.0/8, 127.0.0.0/8, 169.254.0.0/16,
// 172.16.0.0/12, 192.0.0.0/29, 192.0.0.170/31, 192.0.2.0/24, 192.168.0.0/16,
// 198.18.0.0/15, 198.51.100.0/24, 203.0.113.0/24, 240.0.0.0/4,
// 255.255.255.255/32. False for a text that is not an IPv4 address.
bool ipv4_is_private(std::string_view address);

// The IPv4 address of a network interface, asked of the kernel with the
// SIOCGIFADDR request; nullopt when the interface does not exist, has no
// IPv4 address, or the request fails.
std::optional<std::string> interface_ipv4_address(const std::string& interface_name);

}  // namespace bedrune
