#include "serial/network_address.h"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

struct AddressCase {
  const char* device;
  std::optional<NetworkAddress> parsed;
};

class NetworkAddressParse : public ::testing::TestWithParam<AddressCase> {};

TEST_P(NetworkAddressParse, GivesHostAndPortOrNothing) {
  EXPECT_EQ(parseNetworkAddress(GetParam().device), GetParam().parsed) << GetParam().device;
}

// Accepted names may write the scheme in any case and end in one slash, and an IPv6 host loses its
// brackets. Ports run from 1 to 65535, so 0 and 65536 are refused, as is "22x" with its trailing
// letter. An IPv6 address without brackets is refused because its colons cannot be told from the
// one before the port, and "[host]" because brackets are for IPv6 addresses.
INSTANTIATE_TEST_SUITE_P(
    Names, NetworkAddressParse,
    ::testing::Values(
        AddressCase{"rfc2217://127.0.0.1:2217", NetworkAddress{"127.0.0.1", 2217}},
        AddressCase{"rfc2217://console-3.lab.example:7001", NetworkAddress{"console-3.lab.example", 7001}},
        AddressCase{"RFC2217://host:1/", NetworkAddress{"host", 1}},
        AddressCase{"rfc2217://[::1]:65535", NetworkAddress{"::1", 65535}},
        AddressCase{"rfc2217://[2001:db8::7]:2000", NetworkAddress{"2001:db8::7", 2000}},
        AddressCase{"rfc2217://[::ffff:192.0.2.1]:80", NetworkAddress{"::ffff:192.0.2.1", 80}},
        AddressCase{"rfc2217://host", std::nullopt}, AddressCase{"rfc2217://host:", std::nullopt},
        AddressCase{"rfc2217://:2217", std::nullopt}, AddressCase{"rfc2217://host:0", std::nullopt},
        AddressCase{"rfc2217://host:65536", std::nullopt}, AddressCase{"rfc2217://host:22x", std::nullopt},
        AddressCase{"rfc2217://host:2217/path", std::nullopt},
        AddressCase{"rfc2217://::1:2217", std::nullopt}, AddressCase{"rfc2217://[host]:2217", std::nullopt},
        AddressCase{"rfc2217://[::1:2217", std::nullopt},
        AddressCase{"rfc2217://user@host:2217", std::nullopt},
        AddressCase{"rfc2217://ho st:2217", std::nullopt}, AddressCase{"telnet://host:2217", std::nullopt},
        AddressCase{"/dev/ttyS0", std::nullopt}));

TEST(NetworkLineName, IsTheSchemeInAnyCaseAndNothingElse) {
  // The prefix alone decides: this name has no port, so it counts as a network line although it is
  // not a complete address.
  EXPECT_TRUE(namesNetworkLine("rfc2217://x"));
  EXPECT_TRUE(namesNetworkLine("Rfc2217://"));
  EXPECT_FALSE(namesNetworkLine("rfc2217:/x"));
  EXPECT_FALSE(namesNetworkLine("/dev/rfc2217://x"));
  EXPECT_FALSE(namesNetworkLine(""));
}

}  // namespace
}  // namespace sorvel
