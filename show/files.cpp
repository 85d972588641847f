/*
 * Wraps the system calls for opening, measuring, mapping and reading files and for writing the
 * output. Failures to open come back as a FileProblem, those of mapping and output as exceptions,
 * and those of readAt as -1 with errno.
 */
#include "show/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace sorvel::show {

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
  // Opening a directory read-only succeeds, so it has to be refused here, with the errno that a
  // read would give.
  if (S_ISDIR(status.st_mode)) {
    problem.errnoValue = EISDIR;
    problem.reason = std::strerror(EISDIR);
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    // errnoValue stays 0, since no system call failed.
    problem.reason = "not a regular file";
    return std::nullopt;
  }
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(status.st_size), status.st_dev, status.st_ino};
}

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

MappedText::MappedText(int fd, std::uint64_t size) {
  // mmap refuses a length of 0, so an empty file becomes an empty text without a mapping.
  if (size == 0) return;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
  // The search jumps about, the reading after it goes forward.
  ::madvise(mapped, size, MADV_RANDOM);
  data_ = static_cast<const char*>(mapped);
  size_ = size;
}

MappedText::~MappedText() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

// The source is left null and empty, so its destructor does not unmap what now belongs here.
MappedText::MappedText(MappedText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedText& MappedText::operator=(MappedText&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ssize_t readAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
  for (;;) {
    // pread leaves the descriptor's own offset alone, so callers pass the position each time and
    // must expect short counts.
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

void Output::flush() {
  std::size_t written = 0;
  while (written < text_.size()) {
    // A write may take only part: after 65536 of 300000 bytes the next one starts at byte 65536.
    ssize_t n = writeRetrying(fd_, text_.data() + written, text_.size() - written);
    if (n < 0) {
      // The unsent text is dropped before throwing, so a later flush does not send it again.
      text_.clear();
      if (errno == EPIPE) throw OutputClosed{};
      throw OutputFailed{errno};
    }
    written += static_cast<std::size_t>(n);
  }
  text_.clear();
}

}  // namespace sorvel::show
