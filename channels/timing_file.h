#pragma once
// The timing file beside a capture file: appended to, one write(2) per
// record, committed at every close.  It never raises: a failure is returned
// as errno, so that the capture it describes goes on whatever happens to it.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace sorvel {

class TimingFile {
 public:
  // 0 or the errno of the open (append, created 0666 less the umask).
  int open(const std::string& path);
  bool isOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // One write; 0 or its errno (ENOSPC for a short write, whose part is cut
  // off again so that no broken record stays in the file).
  int append(std::string_view record);
  // fdatasync and close; 0 or the first errno.
  int commitAndClose();

 private:
  UniqueFd fd_;
  std::uint64_t length_ = 0;
};

}  // namespace sorvel
