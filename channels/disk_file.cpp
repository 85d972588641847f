#include "channels/disk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channels/error_map.h"
#include "events/error_locations.h"

namespace sorvel {

namespace {

constexpr char kEndOfFileMark = 0x1A;

[[noreturn]] void raiseErrno(int err, FileOperation op, ErrorLocation location) {
  raiseError(errorForErrno(err, op), location, err);
}

int accessFlags(AccessCode access) {
  switch (access) {
    case ReadOnly:
      return O_RDONLY;
    case WriteOnly:
      return O_WRONLY;
    case ReadWrite:
      return O_RDWR;
  }
  return O_RDONLY;
}

// Input opens only a file that exists; every other mode creates a missing
// one.  Output empties it; Append keeps it and writes at its end.
int modeFlags(ChannelMode mode) {
  switch (mode) {
    case ChannelMode::Input:
      return 0;
    case ChannelMode::Output:
      return O_CREAT | O_TRUNC;
    case ChannelMode::Append:
      return O_CREAT | O_APPEND;
    case ChannelMode::Random:
    case ChannelMode::Binary:
      return O_CREAT;
  }
  return 0;
}

bool creates(ChannelMode mode) { return (modeFlags(mode) & O_CREAT) != 0; }

// The directory that should hold the file named by `path`.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An Input open found no file: tell a missing file (53) from a missing or
// non-directory part of the path (76).
[[noreturn]] void raiseMissingFile(const std::string& path) {
  const std::string directory = directoryOf(path);
  const int probe = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (probe < 0) raiseErrno(errno, FileOperation::LookUpPath, loc::DiskPathLookUp);
  ::close(probe);
  raiseErrno(ENOENT, FileOperation::Open, loc::DiskOpen);
}

// Non-blocking, so that a FIFO without a reader or a terminal that waits for
// its carrier cannot hold the open.
UniqueFd openPath(const std::string& path, ChannelMode mode, AccessCode access) {
  const int flags = accessFlags(access) | modeFlags(mode) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  for (;;) {
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR) continue;
    if (errno == ENOENT && !creates(mode)) raiseMissingFile(path);
    if (creates(mode)) raiseErrno(errno, FileOperation::Create, loc::DiskCreate);
    raiseErrno(errno, FileOperation::Open, loc::DiskOpen);
  }
}

// Reading a directory fails later with EISDIR; an Input open of one fails now.
// Tells whether the file is a kind whose writes can wait for a reader.
bool refuseDirectory(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) raiseErrno(errno, FileOperation::Open, loc::DiskStatus);
  if (S_ISDIR(status.st_mode)) raiseErrno(EISDIR, FileOperation::Open, loc::DiskIsDirectory);
  return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISSOCK(status.st_mode);
}

// The file's length; a FIFO, socket or terminal has none and counts as empty.
std::uint64_t lengthOf(int fd, bool& seekable) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  seekable = end >= 0;
  if (seekable) return static_cast<std::uint64_t>(end);
  if (errno == ESPIPE) return 0;
  raiseErrno(errno, FileOperation::Seek, loc::DiskLength);
}

void rewind(int fd, bool seekable) {
  if (seekable && ::lseek(fd, 0, SEEK_SET) != 0) raiseErrno(errno, FileOperation::Seek, loc::DiskRewind);
}

// Input reads its first record ahead, without waiting for a FIFO or terminal
// that has nothing yet; the end mark follows a short read.
void readAhead(ChannelEntry& entry) {
  ssize_t got = readRetrying(entry.disk.osHandle.get(), entry.record.data(), entry.record.size());
  if (got < 0) {
    if (errno != EAGAIN) raiseErrno(errno, FileOperation::Read, loc::DiskReadAhead);
    got = 0;
  }
  const auto count = static_cast<std::size_t>(got);
  entry.disk.filePosition = count;
  if (count < entry.record.size()) entry.record[count] = kEndOfFileMark;
}

void makeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    raiseErrno(errno, FileOperation::Open, loc::DiskMakeBlocking);
  }
}

void placeInRecord(ChannelEntry& entry, std::string_view bytes) {
  if (bytes.size() > entry.record.size() - entry.recordFill) {
    raiseError(err::FieldOverflow, loc::WriteRecordFull);
  }
  std::memcpy(entry.record.data() + entry.recordFill, bytes.data(), bytes.size());
  entry.recordFill += bytes.size();
}

}  // namespace

void openDiskFile(ChannelEntry& entry, std::string_view name) {
  // The kernel would take the name only up to a zero byte: another file.
  if (name.find('\0') != std::string_view::npos) raiseError(err::BadFileName, loc::DiskNameHasNul);
  const std::string path(name);
  UniqueFd file = openPath(path, entry.mode, entry.accessCode);
  const bool canStall = refuseDirectory(file.get());

  DiskFileState& disk = entry.disk;
  bool seekable = false;
  const std::uint64_t length = lengthOf(file.get(), seekable);
  disk.osHandle = std::move(file);
  const int fd = disk.osHandle.get();
  switch (entry.mode) {
    case ChannelMode::Append:
      disk.filePosition = length;
      disk.fileLength = length;
      break;
    case ChannelMode::Output:
      rewind(fd, seekable);
      break;
    case ChannelMode::Input:
      disk.fileLength = length;
      rewind(fd, seekable);
      readAhead(entry);
      break;
    case ChannelMode::Binary:
      disk.fileLength = length;
      rewind(fd, seekable);
      break;
    case ChannelMode::Random:
      disk.fileLength = length / entry.recordLength;
      rewind(fd, seekable);
      break;
  }
  // A plain file keeps its plain blocking write; a target that can stall
  // stays non-blocking when it is written to.
  disk.canStall = canStall && entry.accessCode != ReadOnly;
  if (!disk.canStall) makeBlocking(fd);
}

bool writeDiskFile(ChannelEntry& entry, std::string_view bytes,
                   const std::function<bool(int fd)>& waitForRoom, std::size_t& taken) {
  taken = 0;
  if (isRandom(entry.mode)) {
    placeInRecord(entry, bytes);
    taken = bytes.size();
    return true;
  }
  if (bytes.empty()) return true;
  const int fd = entry.disk.osHandle.get();
  auto count = [&entry](std::size_t bytesTaken) {
    entry.disk.filePosition += bytesTaken;
    entry.disk.fileLength += bytesTaken;
  };
  for (;;) {
    const ssize_t written = writeRetrying(fd, bytes.data() + taken, bytes.size() - taken);
    if (written < 0 && entry.disk.canStall && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitForRoom(fd)) continue;
      count(taken);  // the part a pipe or terminal took before the end gave the rest up
      return false;
    }
    if (written < 0) raiseErrno(errno, FileOperation::Write, loc::WriteDiskRequest);
    taken += static_cast<std::size_t>(written);
    // A pipe or terminal takes what it has room for; the rest waits its turn.
    if (written > 0 && taken < bytes.size() && entry.disk.canStall) continue;
    break;
  }
  // The file system took only part: it is full.  Nothing is counted.
  if (taken != bytes.size()) raiseError(err::DiskFull, loc::WriteDiskShort);
  count(taken);
  return true;
}

std::size_t writeDiskFileNow(ChannelEntry& entry, std::string_view bytes) noexcept {
  if (isRandom(entry.mode) || !entry.disk.osHandle) return 0;
  const ssize_t written = writeRetrying(entry.disk.osHandle.get(), bytes.data(), bytes.size());
  if (written <= 0) return 0;
  const auto taken = static_cast<std::size_t>(written);
  entry.disk.filePosition += taken;
  entry.disk.fileLength += taken;
  return taken;
}

bool diskFileAtEnd(const ChannelEntry& entry) {
  return entry.record.empty() || entry.record[0] == kEndOfFileMark;
}

namespace {

// Device nodes, FIFOs and the like cannot be synced; that is no failure.
// Anything else (EROFS after a file system turned itself read-only, EIO,
// ENOSPC) means the captured data did not reach the disk.
// (EOPNOTSUPP is ENOTSUP's other name on Linux.)
static_assert(ENOTSUP == EOPNOTSUPP);
bool cannotBeSynced(int err) { return err == EINVAL || err == ENOTSUP; }

int syncData(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

ErrorCode closeDiskFile(ChannelEntry& entry, int& failedErrno) {
  failedErrno = 0;
  UniqueFd& handle = entry.disk.osHandle;
  if (!handle) return err::None;
  ErrorCode failure = err::None;
  // A file opened only for reading holds nothing of ours to commit.
  if (entry.accessCode != ReadOnly) {
    const int syncErr = syncData(handle.get());
    if (syncErr != 0 && !cannotBeSynced(syncErr)) {
      failure = errorForErrno(syncErr, FileOperation::Sync);
      failedErrno = syncErr;
    }
  }
  const int closeErr = handle.closeReportingError();
  if (closeErr != 0 && failure == err::None) {
    failure = errorForErrno(closeErr, FileOperation::Close);
    failedErrno = closeErr;
  }
  return failure;
}

}  // namespace sorvel
