#include "events/inotify_hub.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace sorvel {

InotifyHub::~InotifyHub() {
  if (loopWatch_) loop_.unwatch(*loopWatch_);
}

const Inotify& InotifyHub::instance() {
  // No listener can hold a watch in an instance that is not valid.
  if (!inotify_ || !inotify_->valid()) inotify_.emplace();
  return *inotify_;
}

std::uint64_t InotifyHub::listen(Handler handler) {
  const std::uint64_t id = nextId_++;
  listeners_.push_back(Entry{id, std::move(handler)});
  if (!loopWatch_) loopWatch_ = loop_.watch(inotify_->fd(), POLLIN, [this](short) { onReadable(); });
  return id;
}

void InotifyHub::stopListening(std::uint64_t id) noexcept {
  std::erase_if(listeners_, [id](const Entry& entry) { return entry.id == id; });
  if (!listeners_.empty() || !loopWatch_) return;
  // What the last listener's watches left queued (their removal) is no one's:
  // it waits unread until the next listener, which picks by watch anyway.
  loop_.unwatch(*loopWatch_);
  loopWatch_.reset();
}

// The names are copied out of the read buffer, which the next read reuses; a
// listener may add and remove watches, or listeners, while it is told.
void InotifyHub::onReadable() {
  std::vector<std::string> names;
  std::vector<InotifyEvent> events;
  inotify_->drain([&](const InotifyEvent& event) {
    names.emplace_back(event.name);
    events.push_back(InotifyEvent{event.watch, event.mask, {}});
  });
  if (events.empty()) return;
  for (std::size_t i = 0; i < events.size(); ++i) events[i].name = names[i];
  std::vector<std::uint64_t> told;
  for (const Entry& entry : listeners_) told.push_back(entry.id);
  for (std::uint64_t id : told) {
    auto entry = std::find_if(listeners_.begin(), listeners_.end(),
                              [id](const Entry& listener) { return listener.id == id; });
    if (entry == listeners_.end()) continue;  // went while an earlier one was told
    const Handler handler = entry->handler;   // the entry may move while it runs
    handler(events);
  }
}

InotifyHub::Listener::Listener(InotifyHub& hub, Handler handler) : hub_(hub) {
  const Inotify& inotify = hub_.instance();
  error_ = inotify.valid() ? 0 : inotify.error();
  if (error_ == 0) id_ = hub_.listen(std::move(handler));
}

InotifyWatch InotifyHub::Listener::add(const std::string& path, std::uint32_t mask) const {
  if (error_ != 0) {
    errno = error_;
    return InotifyWatch();
  }
  return hub_.inotify_->add(path, mask);
}

InotifyHub::Listener::~Listener() {
  if (id_ != 0) hub_.stopListening(id_);
}

}  // namespace sorvel
