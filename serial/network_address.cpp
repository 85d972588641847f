#include "serial/network_address.h"

#include <algorithm>
#include <cctype>

namespace sorvel {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The casts matter: tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits at most keep the value within 99999, so it cannot overflow; 00080 gives 80, but
  // 000080 is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Letters, digits, '-' and '.': a DNS name or a dotted IPv4 address.
bool plainHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

bool ipv6Text(std::string_view host) {
  return host.find(':') != std::string_view::npos && std::all_of(host.begin(), host.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
         });
}

}  // namespace

bool namesNetworkLine(std::string_view device) {
  return device.size() >= kNetworkLinePrefix.size() &&
         equalsIgnoringCase(device.substr(0, kNetworkLinePrefix.size()), kNetworkLinePrefix);
}

std::optional<NetworkAddress> parseNetworkAddress(std::string_view device) {
  if (!namesNetworkLine(device)) return std::nullopt;
  std::string_view rest = device.substr(kNetworkLinePrefix.size());
  // A trailing slash is what many tools print after an authority; nothing
  // else may follow it.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The last colon, since an IPv6 host has its own: [2001:db8::1]:2217 splits before 2217. Without
  // brackets the host keeps its colons and plainHost refuses it.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, colon);
  const std::optional<std::uint16_t> port = parsePort(rest.substr(colon + 1));
  if (!port) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (!ipv6Text(host)) return std::nullopt;
  } else if (!plainHost(host)) {
    return std::nullopt;
  }
  return NetworkAddress{std::string(host), *port};
}

}  // namespace sorvel
