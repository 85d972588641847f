#pragma once
// The one end every run takes, however it ends (F1, the break request, a
// signal, a fatal error, a failure of the system): the held bytes written,
// every channel closed and committed, the lines and the terminal put back as
// found, and the journal's last line saying why.

#include <chrono>
#include <string>

#include "capture/capture_program.h"
#include "capture/journal.h"
#include "console/bell.h"
#include "console/renderer.h"
#include "console/terminal.h"
#include "events/error_trap.h"
#include "events/errors.h"
#include "serial/serial_port.h"

namespace sorvel {

// How long the end may wait for a slow terminal to take the last screen.
inline constexpr auto kFinalDrawBudget = std::chrono::milliseconds(500);

struct RunEndParts {
  CaptureProgram& program;
  SerialPort& com1;
  SerialPort& com2;
  Journal& journal;
  const ErrorTrap& errorTrap;
  // The terminal's parts; none with --no-screen.
  Bell* bell = nullptr;
  Renderer* renderer = nullptr;
  Terminal* terminal = nullptr;
};

struct RunEnd {
  EndReason reason = EndReason::Quit;
  int signal = 0;  // the signal that ended the run, 0 when none did
  bool playBells = false;
  std::string failureMessage{};  // what ended a run on a failure of the system
};

// The tone sounding ends first when the end plays bells: the end's one wait
// on the loop, which a SIGTERM or SIGHUP cuts short (the end then is the
// signal's).  Tones queued behind it are dropped.
void endTheRun(const RunEndParts& parts, RunEnd end);

}  // namespace sorvel
