#pragma once
// The files a run writes stay apart from each other and from the line: a
// symbolic link, or one name typed for two purposes, could otherwise mix the
// journal or the timing records into the capture, or send them onto the
// instrument.  Compared by what they are once open (device and inode; the
// device number for device nodes), never by name, since a name that did not
// exist at start can become any of them.

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvel {

// Whether two stat results are one file: the same device node (st_rdev) or
// the same inode.
bool sameFile(const struct stat& a, const struct stat& b);

struct OpenedFile {
  std::string role;  // "the capture file", "the timing file", "the journal", "the line"
  std::string path;
  struct stat about;
};

// The first two that are one file, in words ("the timing file cap.bin.timing
// is the capture file (cap.bin)"); none when all are apart.
std::optional<std::string> clashOf(const std::vector<OpenedFile>& files);

// Raised out of a pass whose files clash: nothing sensible can be captured,
// and trying again every pass would only hide it, so the run ends.
class SinkClash : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sorvel
