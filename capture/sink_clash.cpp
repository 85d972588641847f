/*
 * Two stat results are matched by identity, and a list of opened files is searched pairwise for
 * the first match, put into words.
 */
#include "capture/sink_clash.h"

namespace sorvel {

bool sameFile(const struct stat& a, const struct stat& b) {
  const bool aDevice = S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode);
  const bool bDevice = S_ISCHR(b.st_mode) || S_ISBLK(b.st_mode);
  // A device node matches only a node of its own type, since character and block devices number
  // separately.
  if (aDevice || bDevice)
    return aDevice && bDevice && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<std::string> clashOf(const std::vector<OpenedFile>& files) {
  // Starts at 1, so lists of none or one never clash.
  for (std::size_t later = 1; later < files.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (!sameFile(files[later].about, files[earlier].about)) continue;
      return files[later].role + " " + files[later].path + " is " + files[earlier].role + " (" +
             files[earlier].path + ")";
    }
  }
  return std::nullopt;
}

}  // namespace sorvel
