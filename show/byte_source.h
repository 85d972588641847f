#pragma once
// Bytes read at offsets: a plain file, a compressed archive's content or a
// string in a test all look the same to the timing search and the views, so
// that the search never maps a file another program may shorten.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvel::show {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The bytes there were when the source was opened (or last asked).
  virtual std::uint64_t size() const = 0;
  // Up to `count` bytes at `offset` (fewer near the end or at a frame's
  // end; 0 past the end); -1 with errno set when the bytes cannot be read.
  virtual ssize_t readAt(void* data, std::size_t count, std::uint64_t offset) = 0;
};

// The bytes of a string (tests, fuzzing, the text of a timing file read whole).
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_.size(); }
  ssize_t readAt(void* data, std::size_t count, std::uint64_t offset) override;

 private:
  std::string text_;
};

}  // namespace sorvel::show
