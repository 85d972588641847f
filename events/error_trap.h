#pragma once
// Where a raised error goes: into the program's one error handler while one
// is registered and not already running, otherwise to the fatal report line
// that ends the program.  Touched only by the program's thread.

#include <cstdint>
#include <string>

#include "events/error_locations.h"
#include "events/errors.h"

namespace sorvel {

// A number as the fatal report writes it: a sign place (blank or '-'), the
// decimal digits, one blank.
std::string numberForm(std::int64_t value);

class ErrorTrap {
 public:
  enum class Outcome { RunHandler, Fatal };

  // The program has one error handler; this registers it (again).
  void setErrorTrap() { registered_ = true; }
  // Code 0, not handling, no trap, location 0.
  void reset();

  ErrorCode currentCode() const { return code_; }
  bool handlingError() const { return handling_; }
  ErrorLocation errorLocation() const { return location_; }
  // The errno of the Linux call behind the current error (0 when none) and
  // the channel whose operation raised it (0 when none).
  int currentErrno() const { return osErrno_; }
  std::uint8_t failedChannel() const { return channel_; }

  // Records the code and location of a raise; Fatal while the handler runs
  // or when none is registered, else the handler is now running.
  Outcome onRaise(const RaisedError& raised);
  // The handler's way back to the main line: true when it may continue
  // (handling cleared, code 0).  Outside handling it records 20 and gives
  // false: the caller must make the fatal report.
  bool continueAt();

  // CR, "Error", the code, " at pgm-ctr:", the location; no new line after it.
  std::string fatalReport() const;

 private:
  ErrorCode code_ = err::None;
  ErrorLocation location_ = 0;
  int osErrno_ = 0;
  std::uint8_t channel_ = 0;
  bool handling_ = false;
  bool registered_ = false;
};

}  // namespace sorvel
