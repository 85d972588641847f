#include "capture/journal_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/fd.h"
#include "platform/signal_mask.h"

namespace sorvel {

struct BlockingLineWriter::Shared {
  UniqueFd fd;
  std::mutex mutex;
  std::condition_variable changed;
  std::string queued;       // whole lines not yet taken by the thread
  std::size_t backlog = 0;  // queued plus the bytes being written now
  bool stopping = false;
  bool finished = false;
};

namespace {

// Blocks as long as the descriptor does; a description some other process
// made non-blocking is waited on with poll instead of spun on.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EAGAIN) {
      pollfd target{fd, POLLOUT, 0};
      ::poll(&target, 1, -1);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the terminal is gone: nothing left to tell it
    }
  }
}

}  // namespace

BlockingLineWriter::BlockingLineWriter(int fd) : shared_(std::make_shared<Shared>()) {
  shared_->fd = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  // The thread starts with every signal blocked, so that SIGTERM and the
  // others the program takes through its event loop are never delivered
  // to it (and their default action never ends the run).
  const AllSignalsBlocked blocked;
  thread_ = std::thread(run, shared_);
}

void BlockingLineWriter::run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return !shared->queued.empty() || shared->stopping; });
    if (shared->queued.empty()) break;
    std::string batch;
    batch.swap(shared->queued);
    lock.unlock();
    writeAll(shared->fd.get(), batch);
    lock.lock();
    shared->backlog -= batch.size();
    shared->changed.notify_all();
  }
  shared->finished = true;
  shared->changed.notify_all();
}

bool BlockingLineWriter::offer(const std::string& text) {
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->backlog + text.size() > kQueueBytes) return false;
    shared_->queued += text;
    shared_->backlog += text.size();
  }
  shared_->changed.notify_all();
  return true;
}

void BlockingLineWriter::drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_for(lock, bound, [&] { return shared_->backlog == 0; })) waitedInVain_ = true;
}

BlockingLineWriter::~BlockingLineWriter() {
  bool finished;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
    const auto bound = waitedInVain_ ? std::chrono::milliseconds(0) : kEndBound;
    finished = shared_->changed.wait_for(lock, bound, [&] { return shared_->finished; });
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace sorvel
