#include "capture/metrics_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_name.h"
#include "platform/fd.h"

namespace sorvel {

MetricsFile::MetricsFile(std::string path, std::function<bool(const struct stat&)> isOtherSink)
    : path_(std::move(path)), temporary_(path_ + ".tmp"), isOtherSink_(std::move(isOtherSink)) {}

int MetricsFile::replace(const std::string& text) const {
  // A name left by a crash, or planted, goes first: O_EXCL and O_NOFOLLOW then
  // make sure the bytes go into a new file of the program's own, never
  // through a link into the line or the capture.
  ::unlink(temporary_.c_str());
  UniqueFd fd(
      ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) return errno;
  const ssize_t written = writeRetrying(fd.get(), text.data(), text.size());
  int failure = 0;
  if (written < 0) {
    failure = errno;
  } else if (static_cast<std::size_t>(written) != text.size()) {
    failure = ENOSPC;
  }
  if (failure == 0 && ::close(fd.release()) != 0) failure = errno;
  struct stat target {};
  if (failure == 0 && ::lstat(path_.c_str(), &target) == 0 && isOtherSink_ && isOtherSink_(target)) {
    failure = EEXIST;
  }
  if (failure == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) failure = errno;
  if (failure != 0) ::unlink(temporary_.c_str());
  return failure;
}

MetricsPublisher::MetricsPublisher(Parts parts, MetricsModel model, MetricsFile file)
    : parts_(std::move(parts)), model_(std::move(model)), file_(std::move(file)) {
  parts_.journal.addObserver(*this);
}

MetricsPublisher::~MetricsPublisher() {
  parts_.journal.removeObserver(*this);
  cancelTimer();
}

void MetricsPublisher::onJournalLine(const JournalLine& line) {
  model_.onEvent(line);
  publish();
}

void MetricsPublisher::onBytes(std::uint64_t count) noexcept {
  model_.onBytes(count, std::chrono::system_clock::now());
  if (timer_) return;
  try {
    timer_ = parts_.loop.schedule(Clock::now() + kByteInterval, [this] {
      timer_.reset();
      publish();
    });
  } catch (const std::exception&) {
    // No memory for the timer: the next event writes the count instead.
  }
}

void MetricsPublisher::cancelTimer() {
  if (timer_) parts_.loop.cancel(*timer_);
  timer_.reset();
}

void MetricsPublisher::publish() {
  if (publishing_) return;
  publishing_ = true;
  // Everything so far goes now: the timer's next write waits for new bytes.
  cancelTimer();
  model_.setArchiveBytes(parts_.archiveBytes());
  const int failure = file_.replace(model_.render());
  if (failure == 0) {
    failureTold_ = false;
  } else if (!failureTold_) {
    // Told once until a write succeeds again: a full disk would repeat it
    // at every event.
    failureTold_ = true;
    parts_.journal.write(
        JournalLine("metrics-lost").field("path", file_.path()).field("errno", errnoName(failure)));
  }
  publishing_ = false;
}

}  // namespace sorvel
