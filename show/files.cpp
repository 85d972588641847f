/*
 * Opens, measures and reads files by offset, replaces a small file as a whole, and writes buffered
 * output. Reads go through pread, so they neither use nor move a file position. Failures go back
 * to the caller as a return value, with errno or a text for the message; only Output::flush
 * throws.
 */
#include "show/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace sorvel::show {

// `problem` is reset on entry, also when the open succeeds. A file that is neither regular nor a
// directory has a reason but errnoValue 0, so test the result and not the number.
std::optional<OpenedFile> openForReading(const std::string& name, FileProblem& problem) {
  problem = FileProblem{name, 0, {}};
  // O_NONBLOCK: a FIFO's open would wait for a writer.
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) {
    problem.errnoValue = errno;
    problem.reason = std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISDIR(status.st_mode)) {
    problem.errnoValue = EISDIR;
    problem.reason = std::strerror(EISDIR);
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    problem.reason = "not a regular file";
    return std::nullopt;
  }
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(status.st_size), status.st_dev, status.st_ino};
}

// Fills in size, device and inode without opening: the descriptor in the result is invalid.
std::optional<OpenedFile> statPath(const std::string& name) {
  struct stat status {};
  if (::stat(name.c_str(), &status) != 0) return std::nullopt;
  return OpenedFile{UniqueFd(), static_cast<std::uint64_t>(status.st_size), status.st_dev, status.st_ino};
}

std::optional<std::uint64_t> currentSize(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

ssize_t FileSource::readAt(void* data, std::size_t count, std::uint64_t offset) {
  // Must come before the subtraction, which is unsigned and would wrap. With size 100, a read of
  // 64 at 90 is cut to 10, so bytes past size_ are never returned.
  if (offset >= size_) return 0;
  return show::readAt(fd_, data, static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset)),
                      offset);
}

ssize_t readAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool replaceFileAtomically(const std::string& path, const std::string& text, std::string& problem) {
  const std::size_t slash = path.rfind('/');
  // The folder is needed for the sync at the end: `a/b` gives `a`, `/b` gives `/` and `b` gives
  // `.`.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  // Made beside the target because rename works only within one file system.
  std::string temporary = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  auto fail = [&](const char* step) {
    // The message is built before unlink, which could change errno.
    problem = std::string(step) + ": " + std::strerror(errno);
    if (fd) ::unlink(temporary.c_str());
    return false;
  };
  if (!fd) return fail("creating a temporary file");
  if (writeRetrying(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    // A short write may set no errno, and the message would then read as success.
    if (errno == 0) errno = EIO;
    return fail("write");
  }
  // mkostemp creates the file with mode 0600. The data is synced before the rename, so that a
  // crash can't leave the name on a file whose bytes never reached the disk.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) return fail("fsync");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("rename");
  fd.reset();
  // Syncing the folder makes the rename itself last. A failure here isn't reported, as the new
  // file is already in place.
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
  return true;
}

std::optional<std::string> readSmallFile(const std::string& path, int& error, std::string& problem) {
  FileProblem opened;
  auto file = openForReading(path, opened);
  if (!file) {
    error = opened.errnoValue;
    problem = opened.reason;
    return std::nullopt;
  }
  // A cursor is one short line: more than this is no cursor file.
  constexpr std::size_t kLargest = std::size_t{64} * 1024;
  // One byte more than the limit: a larger file isn't an error here but comes back cut to 65537
  // bytes, a length that tells the caller it was too long.
  std::string text(kLargest + 1, '\0');
  std::size_t filled = 0;
  for (ssize_t n; filled < text.size() &&
                  (n = readAt(file->fd.get(), text.data() + filled, text.size() - filled, filled)) != 0;) {
    if (n < 0) {
      error = errno;
      problem = std::strerror(errno);
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

void Output::flush() {
  std::size_t written = 0;
  while (written < text_.size()) {
    ssize_t n = writeRetrying(fd_, text_.data() + written, text_.size() - written);
    if (n < 0) {
      // The buffer is dropped before throwing, so a later flush doesn't write again what already
      // went out. A closed pipe gets its own exception, apart from real write errors.
      text_.clear();
      if (errno == EPIPE) throw OutputClosed{};
      throw OutputFailed{errno};
    }
    written += static_cast<std::size_t>(n);
  }
  text_.clear();
}

}  // namespace sorvel::show
