#pragma once
// The few file-system calls that rotation and the watch on the capture file
// need, each returning errno rather than raising: which file a path or a
// descriptor names, the names beside a file, renames and removals.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileFacts {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  nlink_t links = 0;
  bool regular = false;  // a plain file, not a FIFO, device or socket
};

std::optional<FileFacts> factsOf(int fd);
std::optional<FileFacts> factsAt(const std::string& path);  // follows a symbolic link
// The entry itself (lstat): a symbolic link is not its target, so that only
// files the program made are ever taken for its archives.
std::optional<FileFacts> entryFactsAt(const std::string& path);

// The directory part of a path ("." for a bare name) and its last part.
std::string directoryOf(const std::string& path);
std::string lastPartOf(const std::string& path);
// The names in the directory that holds `path` (without "." and "..").
std::vector<std::string> namesBeside(const std::string& path);
// `name` in the directory of `path`.
std::string besidePath(const std::string& path, const std::string& name);

// 0 or the errno of the call.
int renamePath(const std::string& from, const std::string& to);
// A rename that never replaces a file: EEXIST when `to` exists.  Where the
// file system cannot rename so (EINVAL), a hard link and the unlink of
// `from` do the same.
int renameWithoutReplacing(const std::string& from, const std::string& to);
// Commits the directory that holds `path`, so a rename or removal in it
// survives a crash.
int syncDirectoryOf(const std::string& path);
int removePath(const std::string& path);

// For moving a line of the capture from an archive to a new file, so that
// its bytes are never lost on the way: `length` bytes from `offset` of an
// open regular file (even one opened write-only) or of a path (fewer at its
// end) into `out`; `content` made the
// file at `path` at once (written beside it, committed, renamed over it);
// the file at `path` cut to `length` and committed.
int readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out);
int readPathAt(const std::string& path, std::uint64_t offset, std::uint64_t length, std::string& out);
int replaceFile(const std::string& path, std::string_view content);
int truncatePath(const std::string& path, std::uint64_t length);

// Where an open file is now (after a rename), when the kernel can say.
std::optional<std::string> currentPathOf(int fd);

}  // namespace sorvel
