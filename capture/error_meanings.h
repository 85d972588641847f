#pragma once
// The error codes in plain English, as the journal writes them and the manual
// page's list of codes begins each entry (scripts/man-check.sh holds the two
// in step), so that a failure the screen does not mention can be read later.

#include <array>
#include <string_view>

#include "events/errors.h"

namespace sorvel {

struct ErrorMeaning {
  ErrorCode code;
  std::string_view words;
};

inline constexpr std::array<ErrorMeaning, 24> errorMeanings{{
    {err::IllegalCall, "invalid call inside the program"},
    {err::OutOfMemory, "out of memory"},
    {err::OutOfStringSpace, "out of string space"},
    {err::StringTooLong, "string too long"},
    {err::NoErrorToContinue, "continue without an error"},
    {err::DeviceTimeout, "device timed out"},
    {err::OutOfPaper, "printer out of paper"},
    {err::FieldOverflow, "field overflow"},
    {err::InternalError, "internal error"},
    {err::FileNotFound, "file not found"},
    {err::BadFileMode, "bad file mode"},
    {err::FileAlreadyOpen, "file or line already open"},
    {err::DeviceIoError, "serial line error or hang-up"},
    {err::DiskFull, "disk full"},
    {err::BadFileName, "bad file name or malformed settings"},
    {err::TooManyFiles, "too many open files"},
    {err::DeviceUnavailable, "device unavailable"},
    {err::CommBufferOverflow, "receive buffer overflow"},
    {err::WriteProtected, "disk write-protected"},
    {err::DiskNotReady, "drive not ready"},
    {err::DiskMediaError, "disk input/output error"},
    {err::RenameAcrossDisks, "rename across disks"},
    {err::AccessDenied, "access denied"},
    {err::PathNotFound, "path not found"},
}};

constexpr std::string_view errorMeaning(ErrorCode code) {
  for (const ErrorMeaning& meaning : errorMeanings) {
    if (meaning.code == code) return meaning.words;
  }
  return "unknown error";
}

}  // namespace sorvel
