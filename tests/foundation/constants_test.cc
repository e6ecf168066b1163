/*
 * Checks how a host address is chosen from resolved addresses with eth0 as a fallback, how IPv4
 * addresses are classed as private, and what the interface and process lookups return. The choice
 * runs on a fixed table, with the eth0 address supplied by a callback so that no real interface is
 * read. The private ranges are compared with a Python process that reads the addresses on standard
 * input and prints one digit for each. The last test queries the machine itself, so it pins only
 * the loopback address and otherwise checks the form of the result.
 */
#include "foundation/constants.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"

namespace bedrune {
namespace {

using Addresses = std::vector<std::string>;

TEST(HostAddressTest, ResolvedAddressesPreferPrivateThenEth0ThenLoopback) {
  const struct {
    Addresses resolved;
    std::optional<std::string> eth0;
    std::string expected;
  } cases[] = {
      {{}, std::nullopt, "127.0.0.1"},
      {{"127.0.0.1", "127.0.1.1"}, std::nullopt, "127.0.0.1"},
      {{"127.0.1.1"}, "10.9.8.7", "10.9.8.7"},
      {{"8.8.8.8", "10.1.2.3"}, "10.9.8.7", "10.1.2.3"},
      {{"8.8.8.8", "1.1.1.1"}, std::nullopt, "8.8.8.8"},
      {{"127.0.1.1", "192.168.1.5", "10.0.0.1"}, std::nullopt, "192.168.1.5"},
      {{"172.32.0.1", "172.31.255.255"}, std::nullopt, "172.31.255.255"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_host_address(c.resolved, [&] { return c.eth0; }), c.expected)
        << testing::PrintToString(c.resolved);
  }
}

// Python's ipaddress is_private judges random addresses and the edges of
// every range.
TEST(HostAddressTest, PrivateRangesAgreeWithPythonIpaddress) {
  Addresses addresses = {"0.0.0.0",     "255.255.255.255", "255.255.255.254", "192.0.0.8",
                         "192.0.0.7",   "192.0.0.169",     "192.0.0.170",     "192.0.0.171",
                         "192.0.0.172", "100.64.0.1",      "224.0.0.1"};
  const uint32_t bases[] = {0x0A000000, 0x7F000000, 0xA9FE0000, 0xAC100000, 0xAC200000, 0xC0000200,
                            0xC0A80000, 0xC6120000, 0xC6140000, 0xC6336400, 0xCB007100, 0xF0000000};
  std::mt19937 rng(514);
  std::vector<uint32_t> values;
  for (uint32_t base : bases) {
    for (uint32_t delta : {-1u, 0u, 255u, 256u}) values.push_back(base + delta);
  }
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<uint32_t>(rng()));
  for (uint32_t value : values) {
    in_addr address{htonl(value)};
    char text[INET_ADDRSTRLEN];
    addresses.emplace_back(inet_ntop(AF_INET, &address, text, sizeof text));
  }
  const auto result =
      testing_support::run_command({testing_support::test_python(), "-c",
                                    "import ipaddress, sys\n"
                                    "for a in sys.stdin.read().split():\n"
                                    "    print(int(ipaddress.ip_address(a).is_private))\n"},
                                   [&] {
                                     std::string input;
                                     for (const auto& a : addresses) input += a + "\n";
                                     return input;
                                   }());
  ASSERT_EQ(result.exit_code, 0);
  // Each answer is a digit and a newline, so address i has its digit at offset 2 * i. A short
  // output must stop the test before the indexing below.
  ASSERT_EQ(result.output.size(), 2 * addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    bool expected = result.output[2 * i] == '1';
    // This interpreter lists 192.0.0.0/24 where ours has 192.0.0.0/29 and
    // 192.0.0.170/31.
    in_addr parsed{};
    inet_pton(AF_INET, addresses[i].c_str(), &parsed);
    const uint32_t value = ntohl(parsed.s_addr);
    if ((value & 0xFFFFFF00) == 0xC0000000)
      expected = value < 0xC0000008 || (value & ~1u) == 0xC00000AA;
    EXPECT_EQ(ipv4_is_private(addresses[i]), expected) << addresses[i];
  }
  for (const char* not_an_address : {"", "10.0.0", "10.0.0.256", "a.b.c.d", "::1"}) {
    EXPECT_FALSE(ipv4_is_private(not_an_address)) << not_an_address;
  }
}

TEST(HostAddressTest, InterfaceAddressAndProcessAddress) {
  EXPECT_EQ(interface_ipv4_address("lo"), "127.0.0.1");
  EXPECT_EQ(interface_ipv4_address("nosuchif0"), std::nullopt);
  EXPECT_EQ(interface_ipv4_address(std::string(64, 'e')), std::nullopt);
  EXPECT_EQ(interface_ipv4_address(""), std::nullopt);

  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, getIP().c_str(), &parsed), 1) << getIP();
  // Equal pointers show that IP() returns a reference to one lasting object, not a fresh one for
  // each call.
  EXPECT_EQ(&IP(), &IP());
  EXPECT_EQ(inet_pton(AF_INET, IP().c_str(), &parsed), 1) << IP();
}

}  // namespace
}  // namespace bedrune
