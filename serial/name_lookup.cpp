/*
 * Turns a host and port into TCP socket addresses while the caller's event loop keeps running. The
 * constructor first tries the host as a numeric address on the calling thread, and only if that
 * yields nothing starts a detached thread for the resolver. Both paths fill the shared state, set
 * its flag and then write the eventfd, so a loop polling that descriptor wakes to find the result
 * in place.
 */
#include "serial/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fd.h"

namespace sorvel {

// Owned jointly by the lookup and its thread, so the eventfd and mutex last until both are
// finished. The mutex guards `done` and `found`; `ready` is set before the thread starts and then
// only read.
struct NameLookup::Shared {
  UniqueFd ready;
  mutable std::mutex mutex;
  bool done = false;
  std::vector<SocketAddress> found;
};

namespace {

// A failed lookup gives an empty list, the same as no addresses.
std::vector<SocketAddress> getAddresses(const NetworkAddress& address, int extraFlags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | extraFlags;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(address.port);
  std::vector<SocketAddress> found;
  if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &list) != 0) return found;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress one;
    std::memcpy(&one.storage, entry->ai_addr, entry->ai_addrlen);
    one.length = entry->ai_addrlen;
    found.push_back(one);
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // The brackets keep the port's colon apart from those within the address.
    std::string text(1, '[');
    text += host;
    text += "]:";
    return text + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

NameLookup::NameLookup(const NetworkAddress& address, NameResolver resolver)
    : address_(address), shared_(std::make_shared<Shared>()) {
  shared_->ready.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!shared_->ready) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Digits need no DNS: no thread for them.  AI_ADDRCONFIG is left out here
  // so that ::1 resolves on a host whose only IPv6 address is the loopback.
  std::vector<SocketAddress> numeric = getAddresses(address, AI_NUMERICHOST);
  // No lock is needed here: no other thread has the shared state yet.
  if (!numeric.empty()) {
    shared_->found = std::move(numeric);
    shared_->done = true;
    const std::uint64_t one = 1;
    writeRetrying(shared_->ready.get(), &one, sizeof one);
    return;
  }
  if (!resolver) resolver = [](const NetworkAddress& name) { return getAddresses(name, AI_ADDRCONFIG); };
  // Captures copies and never `this`, since the lookup may be destroyed first.
  std::thread([shared = shared_, address, resolver = std::move(resolver)] {
    std::vector<SocketAddress> found = resolver(address);
    // Locked only after the resolver returns, so done() never waits on DNS.
    std::lock_guard lock(shared->mutex);
    shared->found = std::move(found);
    shared->done = true;
    const std::uint64_t one = 1;
    writeRetrying(shared->ready.get(), &one, sizeof one);
  }).detach();
}

int NameLookup::readyFd() const { return shared_->ready.get(); }

bool NameLookup::done() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->done;
}

std::vector<SocketAddress> NameLookup::addresses() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->found;
}

}  // namespace sorvel
