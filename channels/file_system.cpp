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
  facts.identity = FileIdentity{about.st_dev, about.st_ino};
  facts.size = static_cast<std::uint64_t>(about.st_size);
  facts.modified = std::chrono::system_clock::time_point(std::chrono::seconds(about.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(about.st_mtim.tv_nsec));
  facts.links = about.st_nlink;
  facts.regular = S_ISREG(about.st_mode);
  return facts;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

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
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

std::string besidePath(const std::string& path, const std::string& name) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

int renamePath(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // link(2) never replaces either; the old name goes once the new one holds.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

int syncDirectoryOf(const std::string& path) {
  const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const int err = ::fsync(dir) == 0 || errno == EINVAL ? 0 : errno;
  ::close(dir);
  return err;
}

int removePath(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

std::optional<std::string> currentPathOf(int fd) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (length <= 0) return std::nullopt;
  std::string path(target.data(), static_cast<std::size_t>(length));
  // An unlinked file reads as "PATH (deleted)": it is nowhere.
  if (path.ends_with(" (deleted)") || path.front() != '/') return std::nullopt;
  return path;
}

}  // namespace sorvel
