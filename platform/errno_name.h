#pragma once
// An errno by its C name ("EACCES"), for machine-read output: the locale's
// message text changes with LANG and between libc versions, the name never.

#include <string.h>

#include <string>

namespace sorvel {

// "EACCES" for EACCES; the number itself for a value libc has no name for.
inline std::string errnoName(int err) {
  const char* name = ::strerrorname_np(err);
  return name != nullptr ? std::string(name) : std::to_string(err);
}

}  // namespace sorvel
