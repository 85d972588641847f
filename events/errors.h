#pragma once
// How a failure travels: every operation that fails calls raiseError, which
// throws RaisedError; only the step runner of the main line catches it.  The
// program ends only by endProgram, which throws ProgramEnd up to main().

#include <cstdint>

namespace sorvel {

using ErrorCode = std::uint16_t;

// The codes the program meets.  Names say what happened; the numbers are the
// ones users see in the fatal report and that the error handler tests.
namespace err {
inline constexpr ErrorCode None = 0;
inline constexpr ErrorCode IllegalCall = 5;
inline constexpr ErrorCode OutOfMemory = 7;
inline constexpr ErrorCode OutOfStringSpace = 14;
inline constexpr ErrorCode StringTooLong = 15;
inline constexpr ErrorCode NoErrorToContinue = 20;
inline constexpr ErrorCode DeviceTimeout = 24;
inline constexpr ErrorCode OutOfPaper = 27;
inline constexpr ErrorCode FieldOverflow = 50;
inline constexpr ErrorCode InternalError = 51;
inline constexpr ErrorCode FileNotFound = 53;
inline constexpr ErrorCode BadFileMode = 54;
inline constexpr ErrorCode FileAlreadyOpen = 55;
inline constexpr ErrorCode DeviceIoError = 57;
inline constexpr ErrorCode DiskFull = 61;
inline constexpr ErrorCode BadFileName = 64;
inline constexpr ErrorCode TooManyFiles = 67;
inline constexpr ErrorCode DeviceUnavailable = 68;
inline constexpr ErrorCode CommBufferOverflow = 69;
inline constexpr ErrorCode WriteProtected = 70;
inline constexpr ErrorCode DiskNotReady = 71;
inline constexpr ErrorCode DiskMediaError = 72;
inline constexpr ErrorCode RenameAcrossDisks = 74;
inline constexpr ErrorCode AccessDenied = 75;
inline constexpr ErrorCode PathNotFound = 76;
}  // namespace err

// errorLocation numbers: each failing operation has its own number so that a
// fatal report tells where it failed.  Every number is named, by subsystem,
// in events/error_locations.h, which refuses two operations sharing one.
using ErrorLocation = std::uint32_t;

// osErrno is the errno of the Linux call that failed (0 when the failure is
// the program's own, as a malformed setting); channel is the channel whose
// operation failed (0 when none), filled in as the error leaves the channel
// table, so that the journal can say what failed and how.
struct RaisedError {
  ErrorCode code;
  ErrorLocation location;
  int osErrno = 0;
  std::uint8_t channel = 0;
};

// Never returns: the rest of the failing step is abandoned.
[[noreturn]] inline void raiseError(ErrorCode code, ErrorLocation location, int osErrno = 0) {
  throw RaisedError{code, location, osErrno};
}

// Why the program ends: F1, a break request (Ctrl-C), a signal from outside,
// a fatal report, or a failure of the system under the program (an
// exception no handler of the program expects: the loop's own calls, a
// thread or a file-system query the system refused).
enum class EndReason : std::uint8_t { Quit, Break, Signal, Fatal, Failure };

// Thrown by endProgram; main() catches it, closes the channels, restores the
// terminal and exits with status 0.  playBells is false for SIGTERM/SIGHUP,
// which must not wait for queued tones.
// signal is the signal that ended the run (0 when none did).
struct ProgramEnd {
  bool playBells = true;
  EndReason reason = EndReason::Quit;
  int signal = 0;
};

// endProgram(false) is the end on a signal, which plays no queued tone.
[[noreturn]] inline void endProgram(bool playBells = true) {
  throw ProgramEnd{playBells, playBells ? EndReason::Quit : EndReason::Signal};
}
[[noreturn]] inline void endProgram(EndReason reason) {
  throw ProgramEnd{reason != EndReason::Signal, reason};
}
// The end on signal `signo` from outside: no queued tone is played.
[[noreturn]] inline void endProgramOnSignal(int signo) { throw ProgramEnd{false, EndReason::Signal, signo}; }

}  // namespace sorvel
