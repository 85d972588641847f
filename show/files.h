#pragma once
// The Linux side of showing a capture: capture and timing files read in
// large chunks at offsets (pread: another program may shorten them), and the
// buffered standard output that meets a closed pipe quietly.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "show/byte_source.h"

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

// A file read with pread at offsets; its size is the one it had when the
// source was made, or the one given.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  ssize_t readAt(void* data, std::size_t count, std::uint64_t offset) override;

 private:
  int fd_;  // not owned
  std::uint64_t size_;
};

// pread of up to `size` bytes at `offset`, EINTR retried; -1 and errno on failure.
ssize_t readAt(int fd, void* data, std::size_t size, std::uint64_t offset);

// Replaces `path` with a file holding `text` so that a crash at any point
// leaves the old text or the new: a temporary file beside it, fsync,
// rename, and fsync of the folder.  False with `problem` set on failure.
bool replaceFileAtomically(const std::string& path, const std::string& text, std::string& problem);
// The whole of a small file; nullopt with `problem` (errno in `error`).
std::optional<std::string> readSmallFile(const std::string& path, int& error, std::string& problem);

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
  // Writes when enough has gathered; true when it wrote.
  bool flushIfFull() {
    if (text_.size() < kFlushSize) return false;
    flush();
    return true;
  }
  void flush();  // OutputClosed or OutputFailed

 private:
  static constexpr std::size_t kFlushSize = std::size_t{256} * 1024;
  int fd_;
  std::string text_;
};

}  // namespace sorvel::show
