#pragma once
// The capture program's own steps: the main line (reset, arming, dialogue,
// capture set-up, idle loop) and its three handlers.  Every step is preceded
// by a step boundary; a raised error abandons the step and continues in the
// error handler; a restart loops back to the reset step, never recursing.

#include <cstdint>

#include "channels/channel_table.h"
#include "channels/field_string.h"
#include "console/console.h"
#include "console/strings.h"
#include "events/error_trap.h"
#include "events/event_loop.h"
#include "events/ticks.h"
#include "events/traps.h"

namespace sorvel {

class CaptureProgram {
 public:
  struct Parts {
    Console& console;
    EventTraps& traps;
    ErrorTrap& errorTrap;
    ChannelTable& channels;
    TickSource& ticks;
    EventLoop& loop;
  };
  explicit CaptureProgram(Parts parts);

  // Runs until the program ends: endProgram throws ProgramEnd out of here.
  [[noreturn]] void run();

  // At every end of the program, before the channels close: the bytes the
  // receive ring holds go to the capture file, in order, one write each,
  // none waiting for a target that cannot take it at once.  Safe to call
  // more than once; the counts add up.
  void writeHeldBytes() noexcept;
  // What the end's writing of the held bytes did: bytes written to the
  // capture file and bytes dropped (the target could not take them).
  const ChannelTable::HeldBytes& heldBytesAtEnd() const { return heldAtEnd_; }

  // The program's variables, visible for tests.
  const ByteString& fileName() const { return fileName_; }
  const ByteString& portSettings() const { return portSettings_; }
  std::uint64_t restarts() const { return restarts_; }

 private:
  void boundary() { parts_.traps.stepBoundary(); }
  bool channelReadsPort(int port);
  void reset();
  [[noreturn]] void passFromResetStep();
  void armTraps();
  void dialogue();
  void captureSetUp();
  [[noreturn]] void idleLoop();
  void errorHandler();
  void receptionHandler();
  [[noreturn]] void quitHandler();
  void showMessage(std::string_view message);
  [[noreturn]] void fatalReport();
  void waitForRoom(int fd);
  void writeReceivedByte();

  Parts parts_;
  ByteString defaultFileName_;
  ByteString defaultPortSettings_;
  ByteString fileName_;
  ByteString portSettings_;
  FieldString receivedByte_;
  std::uint64_t restarts_ = 0;
  ChannelTable::HeldBytes heldAtEnd_;
  bool byteInFlight_ = false;
};

}  // namespace sorvel
