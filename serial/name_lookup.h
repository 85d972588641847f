#pragma once
// A console server's addresses without stopping the event loop: getaddrinfo
// blocks on DNS, so a name is resolved on a helper thread that signals an
// eventfd the loop waits on; digits are resolved at once, with no thread.

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serial/network_address.h"

namespace sorvel {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  // "192.0.2.1:2217", "[2001:db8::1]:2217".
  std::string text() const;
};

// Looks a host name up, blocking (getaddrinfo's order); runs on the helper
// thread, so it must touch nothing but its argument.
using NameResolver = std::function<std::vector<SocketAddress>(const NetworkAddress&)>;

class NameLookup {
 public:
  // Starts the lookup of the TCP addresses of `address`, by `resolve` for a
  // name (getaddrinfo when empty).  Throws std::system_error when no thread
  // or eventfd can be had.
  explicit NameLookup(const NetworkAddress& address, NameResolver resolve = {});
  // A lookup still running is abandoned: its thread owns what it writes to
  // (shared with this object) and finishes on its own, touching nothing else.
  ~NameLookup() = default;
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // Readable once the lookup is done.
  int readyFd() const;
  bool done() const;
  // The addresses found, in getaddrinfo's order; empty when the name does
  // not resolve.  Meaningful once done().
  std::vector<SocketAddress> addresses() const;
  // The name and port looked up.
  const NetworkAddress& address() const { return address_; }

 private:
  NetworkAddress address_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace sorvel
