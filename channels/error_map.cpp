#include "channels/error_map.h"

#include <cerrno>
#include <initializer_list>

namespace sorvel {

namespace {

using Kind = OsFailure::Kind;

// A set of FileOperation values as bits.
using OperationSet = std::uint16_t;

constexpr OperationSet operations(std::initializer_list<FileOperation> ops) {
  OperationSet set = 0;
  for (FileOperation op : ops) set = static_cast<OperationSet>(set | (1u << static_cast<unsigned>(op)));
  return set;
}

constexpr OperationSet kAnyOperation = 0xFFFF;
constexpr OperationSet kOpenExisting = operations({FileOperation::Open});
constexpr OperationSet kCreating = operations({FileOperation::Create});
// Requests that hand data to the file system: a full disk shows on any of them.
constexpr OperationSet kStoring =
    operations({FileOperation::Write, FileOperation::Sync, FileOperation::Close, FileOperation::Rename});

struct ErrnoRow {
  int err;
  OperationSet during;
  OsFailure failure;
};

// The first row whose errno and operation match decides; errnos not listed
// are the row of 0.
constexpr ErrnoRow kErrnoRows[] = {
    {ENOENT, kOpenExisting, {Kind::System, 2}},       // file not found
    {ENOENT, kAnyOperation, {Kind::System, 3}},       // path not found
    {ENOTDIR, kAnyOperation, {Kind::System, 3}},      // path not found
    {EACCES, kAnyOperation, {Kind::System, 5}},       // access denied
    {EPERM, kAnyOperation, {Kind::System, 5}},        // access denied
    {EISDIR, kAnyOperation, {Kind::System, 5}},       // access denied
    {ENOSPC, kCreating, {Kind::System, 5}},           // no free directory entry
    {EDQUOT, kCreating, {Kind::System, 5}},           // no free directory entry
    {ENOSPC, kStoring, {Kind::DiskFull, 0}},          // the disk is full
    {EDQUOT, kStoring, {Kind::DiskFull, 0}},          // the quota is full
    {EFBIG, kStoring, {Kind::DiskFull, 0}},           // the file size limit is reached
    {EROFS, kAnyOperation, {Kind::Critical, 0}},      // write-protected
    {EMFILE, kAnyOperation, {Kind::System, 4}},       // too many open files
    {ENFILE, kAnyOperation, {Kind::System, 4}},       // too many open files
    {ENOMEDIUM, kAnyOperation, {Kind::Critical, 2}},  // drive not ready
    {ENXIO, kAnyOperation, {Kind::Critical, 2}},      // drive not ready
    // A FIFO whose reader left: the target is gone as when none was there at
    // the open (ENXIO), and it may come back, so not an internal error.
    {EPIPE, kStoring, {Kind::Critical, 2}},      // drive not ready
    {EIO, kStoring, {Kind::Critical, 10}},       // write fault
    {EIO, kAnyOperation, {Kind::Critical, 11}},  // read fault
};

constexpr OsFailure kUnlistedFailure{Kind::System, 0};

constexpr ErrorCode kDiskFull = 61;

struct PrinterErrnoRow {
  int err;
  std::uint8_t status;
};

// A printer that does not take the byte now is one that does not answer;
// errnos not listed count the same.
constexpr PrinterErrnoRow kPrinterErrnoRows[] = {
    {ENOSPC, printer_status::OutOfPaper},
    {EIO, printer_status::IoError},
    {EAGAIN, printer_status::TimeOut},
    {EBUSY, printer_status::TimeOut},
};

struct PrinterStatusRow {
  std::uint8_t bit;
  ErrorCode code;
};

// Tested in this order: the first bit that is set decides.
constexpr PrinterStatusRow kPrinterStatusRows[] = {
    {printer_status::OutOfPaper, 27},
    {printer_status::IoError, 57},
    {printer_status::TimeOut, 24},
};

}  // namespace

ErrorCode errorForSystemError(unsigned number) {
  return number < systemErrorTable.size() ? systemErrorTable[number] : systemErrorTable[0];
}

ErrorCode errorForCriticalError(unsigned code) { return criticalErrorTable[code & 0x0F]; }

OsFailure failureForErrno(int err, FileOperation op) {
  const OperationSet opBit = operations({op});
  for (const ErrnoRow& row : kErrnoRows) {
    if (row.err == err && (row.during & opBit) != 0) return row.failure;
  }
  return kUnlistedFailure;
}

ErrorCode errorForErrno(int err, FileOperation op) {
  const OsFailure failure = failureForErrno(err, op);
  switch (failure.kind) {
    case Kind::System:
      return errorForSystemError(failure.number);
    case Kind::Critical:
      return errorForCriticalError(failure.number);
    case Kind::DiskFull:
      return kDiskFull;
  }
  return errorForSystemError(0);
}

std::uint8_t printerStatusForErrno(int err) {
  for (const PrinterErrnoRow& row : kPrinterErrnoRows) {
    if (row.err == err) return row.status;
  }
  return printer_status::TimeOut;
}

ErrorCode errorForPrinterStatus(std::uint8_t status) {
  for (const PrinterStatusRow& row : kPrinterStatusRows) {
    if ((status & row.bit) != 0) return row.code;
  }
  return err::None;
}

}  // namespace sorvel
