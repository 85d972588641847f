#include "channels/timing_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace sorvel {

// Non-blocking, so that a FIFO or device someone put at the name can neither
// hold the open nor stall a write: it fails (ENXIO, EAGAIN) instead.
int TimingFile::open(const std::string& path) {
  fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd_) return errno;
  struct stat about {};
  length_ = ::fstat(fd_.get(), &about) == 0 ? static_cast<std::uint64_t>(about.st_size) : 0;
  return 0;
}

int TimingFile::append(std::string_view record) {
  if (!fd_) return EBADF;
  const ssize_t written = writeRetrying(fd_.get(), record.data(), record.size());
  if (written < 0) return errno;
  if (static_cast<std::size_t>(written) != record.size()) {
    (void)::ftruncate(fd_.get(), static_cast<off_t>(length_));
    return ENOSPC;
  }
  length_ += record.size();
  return 0;
}

int TimingFile::commitAndClose() {
  if (!fd_) return 0;
  int failure = 0;
  while (::fdatasync(fd_.get()) != 0) {
    if (errno == EINTR) continue;
    failure = errno;
    break;
  }
  const int closeErr = fd_.closeReportingError();
  return failure != 0 ? failure : closeErr;
}

}  // namespace sorvel
