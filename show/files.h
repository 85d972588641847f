#pragma once
// The Linux side of showing a capture: a capture file read in large chunks
// at offsets, its timing file mapped into memory for the search, and the
// buffered standard output that meets a closed pipe quietly.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace sorvel::show {

// A file that cannot be opened or read: its name and the reason, for a person.
struct FileProblem {
  std::string name;
  int errnoValue = 0;
  std::string reason;  // strerror, or a reason of the program's own
  std::string text() const { return name + ": " + reason; }
};

// A regular file opened for reading; a FIFO or device name is refused
// without hanging in the open.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
};
// Returns nullopt and sets `problem` on failure; ENOENT is a problem too.
std::optional<OpenedFile> openForReading(const std::string& name, FileProblem& problem);
// The size and identity of what the name now holds, nullopt when nothing.
std::optional<OpenedFile> statPath(const std::string& name);
std::optional<std::uint64_t> currentSize(int fd);

// A read-only mapping of a whole file as it was when mapped.
class MappedText {
 public:
  MappedText() = default;
  MappedText(int fd, std::uint64_t size);  // std::system_error when mmap fails
  ~MappedText();
  MappedText(MappedText&& other) noexcept;
  MappedText& operator=(MappedText&& other) noexcept;
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;

  std::string_view text() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// pread of up to `size` bytes at `offset`, EINTR retried; -1 and errno on failure.
ssize_t readAt(int fd, void* data, std::size_t size, std::uint64_t offset);

// The reader of standard output closed it (EPIPE): the program ends quietly.
struct OutputClosed {};
// Any other failure to write standard output, with its errno.
struct OutputFailed {
  int errnoValue;
};

// Standard output with a buffer: views append to text(), and it goes out in
// large writes, never one write(2) per byte.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { text_.reserve(kFlushSize * 2); }
  std::string& text() { return text_; }
  // Writes when enough has gathered.
  void flushIfFull() {
    if (text_.size() >= kFlushSize) flush();
  }
  void flush();  // OutputClosed or OutputFailed

 private:
  static constexpr std::size_t kFlushSize = std::size_t{256} * 1024;
  int fd_;
  std::string text_;
};

}  // namespace sorvel::show
