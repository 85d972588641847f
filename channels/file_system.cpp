/*
 * Wraps the stat, rename, read and write calls, handing failure back as an empty optional or an
 * errno value instead of raising. The path helpers split a name at its last slash, and the
 * listing, the directory commit and the temporary name of a replacement build on the same split.
 * Reads go through one loop, while replacing and cutting a file both end in one commit-and-close
 * step. No state is kept between calls, and a rename or removal is committed only when the caller
 * also syncs the directory.
 */
#include "channels/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace sorvel {

namespace {

FileFacts factsFrom(const struct stat& about) {
  FileFacts facts;
  // Inode numbers are unique only within one file system, so the device belongs to the identity.
  facts.identity = FileIdentity{about.st_dev, about.st_ino};
  facts.size = static_cast<std::uint64_t>(about.st_size);
  facts.modified = std::chrono::system_clock::time_point(std::chrono::seconds(about.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(about.st_mtim.tv_nsec));
  facts.links = about.st_nlink;
  facts.regular = S_ISREG(about.st_mode);
  return facts;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Asks the descriptor, not a name, so it still answers after a rename or an unlink; changeOf
// compares this with factsAt.
std::optional<FileFacts> factsOf(int fd) {
  struct stat about {};
  if (::fstat(fd, &about) != 0) return std::nullopt;
  return factsFrom(about);
}

std::optional<FileFacts> factsAt(const std::string& path) {
  struct stat about {};
  if (::stat(path.c_str(), &about) != 0) return std::nullopt;
  return factsFrom(about);
}

std::optional<FileFacts> entryFactsAt(const std::string& path) {
  struct stat about {};
  if (::lstat(path.c_str(), &about) != 0) return std::nullopt;
  return factsFrom(about);
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a.dat" the substr below would give an empty string, which names no directory.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastPartOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> namesBeside(const std::string& path) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(directoryOf(path).c_str()));
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    // Copied at once, because the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// Keeps the slash: "logs/a.dat" with "b" gives "logs/b", and a bare "a.dat" gives just "b".
std::string besidePath(const std::string& path, const std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

int renamePath(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EEXIST and other errors go straight back; only EINVAL leads to the link.
  if (errno != EINVAL) return errno;
  // link(2) never replaces either; the old name goes once the new one holds.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

int syncDirectoryOf(const std::string& path) {
  const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  // EINVAL means that this directory cannot be synced and counts as success. The result is taken
  // before close, which may change errno.
  const int err = ::fsync(dir) == 0 || errno == EINVAL ? 0 : errno;
  ::close(dir);
  return err;
}

int removePath(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

namespace {

// Reads until `length` bytes or the end of the file: 10 bytes asked at offset 95 of a 100-byte
// file give 5, then 0, and `out` shrinks to 5. After an error `out` keeps its full size with zero
// filling, so use it only when 0 is returned.
int preadAll(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  out.assign(static_cast<std::size_t>(length), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return 0;
}

}  // namespace

int readPathAt(const std::string& path, std::uint64_t offset, std::uint64_t length, std::string& out) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  const int err = preadAll(fd, offset, length, out);
  ::close(fd);
  return err;
}

// The capture file is held write-only: the very file it holds, renamed or
// not, is opened for reading through /proc.  Only a regular file: a read
// would take a FIFO's bytes from its reader.
int readAt(int fd, std::uint64_t offset, std::uint64_t length, std::string& out) {
  struct stat about {};
  if (::fstat(fd, &about) != 0) return errno;
  if (!S_ISREG(about.st_mode)) return ESPIPE;
  return readPathAt("/proc/self/fd/" + std::to_string(fd), offset, length, out);
}

namespace {

int writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this a write that takes nothing would loop forever.
    if (n == 0) return ENOSPC;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Takes over `fd` and closes it whatever `err` says; the first error is the one returned. Targets
// that cannot be synced (EINVAL, ENOTSUP) do not fail.
int commitAndClose(int fd, int err) {
  if (err == 0 && ::fdatasync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

}  // namespace

// The new content is whole on the disk before it has the name: a crash
// leaves the old file or the new one, never a part.
int replaceFile(const std::string& path, std::string_view content) {
  // "logs/cap.dat" is written as "logs/.cap.dat.sorvel-new": in the same directory, since rename
  // cannot cross file systems.
  const std::string temporary = besidePath(path, "." + lastPartOf(path) + ".sorvel-new");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return errno;
  // The file keeps the permissions it had (a capture kept private stays so).
  struct stat before {};
  int err = 0;
  // When `path` does not exist yet, the mode from the open stays: 0666 less the umask.
  if (::stat(path.c_str(), &before) == 0 && ::fchmod(fd, before.st_mode & 07777) != 0) err = errno;
  // After a failed fchmod nothing is written, but the descriptor is still closed.
  err = commitAndClose(fd, err != 0 ? err : writeAll(fd, content));
  if (err == 0) err = renamePath(temporary, path);
  if (err != 0) removePath(temporary);
  return err;
}

int truncatePath(const std::string& path, std::uint64_t length) {
  // No O_CREAT: a missing file is an error and is not made.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  const int err = ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
  return commitAndClose(fd, err);
}

std::optional<std::string> currentPathOf(int fd) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (length <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length sets the end. It is above 0 here, which
  // front() below relies on; a pipe reads as "pipe:[N]" and fails the slash test.
  std::string path(target.data(), static_cast<std::size_t>(length));
  // An unlinked file reads as "PATH (deleted)": it is nowhere.
  if (path.ends_with(" (deleted)") || path.front() != '/') return std::nullopt;
  return path;
}

}  // namespace sorvel
