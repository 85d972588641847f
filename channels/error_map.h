#pragma once
// How a failure of the operating system becomes the program's ErrorCode.  The
// program's codes come from two fixed tables (the file service's error numbers
// and the device error codes); each errno is first named as the row it stands
// for, so every errno in the program goes through one table here.

#include <array>
#include <cstdint>

#include "events/errors.h"

namespace sorvel {

// ErrorCode by file-service error number; numbers above 18 use the row of 0.
inline constexpr std::array<ErrorCode, 19> systemErrorTable{{
    51,  //  0 (none)
    51,  //  1 invalid function
    53,  //  2 file not found
    76,  //  3 path not found
    67,  //  4 too many open files
    75,  //  5 access denied
    51,  //  6 invalid handle
    51,  //  7 memory control blocks destroyed
    7,   //  8 insufficient memory
    51,  //  9 invalid memory block address
    51,  // 10 invalid environment
    51,  // 11 invalid format
    51,  // 12 invalid access code
    51,  // 13 invalid data
    51,  // 14 (reserved)
    53,  // 15 invalid drive
    75,  // 16 attempt to remove the current directory
    74,  // 17 not the same device
    53,  // 18 no more files
}};

// ErrorCode by device error code (its low four bits).
inline constexpr std::array<ErrorCode, 16> criticalErrorTable{{
    70,  //  0 disk write-protected
    57,  //  1 unit not recognised
    71,  //  2 drive not ready
    51,  //  3 command not recognised
    72,  //  4 data error (CRC)
    51,  //  5 bad request structure length
    72,  //  6 seek error
    72,  //  7 media type not recognised
    72,  //  8 sector not found
    27,  //  9 printer out of paper
    72,  // 10 write fault
    72,  // 11 read fault
    57,  // 12 general failure
    51,  // 13
    51,  // 14
    51,  // 15
}};

ErrorCode errorForSystemError(unsigned number);
ErrorCode errorForCriticalError(unsigned code);

// The request that failed; some errnos mean different things for different
// requests (ENOENT, ENOSPC, EIO).
enum class FileOperation : std::uint8_t {
  Open,        // open of a file that must exist: ENOENT is the file missing
  Create,      // open that may create: ENOENT is a directory of the path missing
  LookUpPath,  // looking at the directory that should hold a file
  Seek,
  Read,
  Write,
  Sync,
  Close,
  Rename,  // moving a committed capture file to its archive name
};

// Which row of which table an errno stands for.  DiskFull is a write that the
// file service takes only in part: it has no row, it is 61 by itself.
struct OsFailure {
  enum class Kind : std::uint8_t { System, Critical, DiskFull };
  Kind kind;
  std::uint8_t number;
  friend constexpr bool operator==(OsFailure, OsFailure) = default;
};

OsFailure failureForErrno(int err, FileOperation op);
ErrorCode errorForErrno(int err, FileOperation op);

// What a printer's status says when the device refuses a byte: the status bits
// are the ones the printer service reports.
namespace printer_status {
inline constexpr std::uint8_t TimeOut = 0x01;
inline constexpr std::uint8_t IoError = 0x08;
inline constexpr std::uint8_t OutOfPaper = 0x20;
}  // namespace printer_status

std::uint8_t printerStatusForErrno(int err);
// Out of paper first, then an I/O error, then the time-out; 0 when none is set.
ErrorCode errorForPrinterStatus(std::uint8_t status);

}  // namespace sorvel
