#pragma once
// The name of a line on a console server, rfc2217://HOST:PORT (HOST a name,
// an IPv4 address or a bracketed IPv6 one), parsed for the command line,
// which refuses a malformed one, and for the open.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

inline constexpr std::string_view kNetworkLinePrefix = "rfc2217://";

// True when the device name asks for a console server's port (the scheme is
// matched without regard to case, as URL schemes are).
bool namesNetworkLine(std::string_view device);

struct NetworkAddress {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 0;
  bool operator==(const NetworkAddress&) const = default;
};

// The host and port, or nullopt when the name is malformed.
std::optional<NetworkAddress> parseNetworkAddress(std::string_view device);

}  // namespace sorvel
