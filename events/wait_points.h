#pragma once
// The places where the program thread runs the event loop from inside its
// work (a nested run), each named for what it waits for.  A nested run may run
// any callback the loop serves: bytes of the lines, keys, timers, a signal's
// end (ProgramEnd) unwinding through the work that waits, as the kernel's tty
// layer says "may drop the lock".  Nothing else runs the loop below capture.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "events/event_loop.h"
#include "platform/clock.h"

namespace sorvel {

enum class WaitPoint : std::uint8_t {
  Idle,
  LineOpen,
  ConsoleServerOpen,
  LineBytes,
  RoomInTarget,
  Pause,
  Key,
  BellTones,
};

inline constexpr std::array kWaitPoints{
    WaitPoint::Idle,      WaitPoint::LineOpen,     WaitPoint::ConsoleServerOpen,
    WaitPoint::LineBytes, WaitPoint::RoomInTarget, WaitPoint::Pause,
    WaitPoint::Key,       WaitPoint::BellTones};

// In the order of the enumerators, for messages and tests' names.
inline constexpr std::array<std::string_view, kWaitPoints.size()> kWaitPointNames{
    "idle", "line-open", "console-server-open", "line-bytes", "room-in-target", "pause", "key", "bell-tones"};

static_assert(
    [] {
      for (std::size_t i = 0; i < kWaitPoints.size(); ++i) {
        if (static_cast<std::size_t>(kWaitPoints[i]) != i) return false;
      }
      return true;
    }(),
    "kWaitPoints lists the wait points in the order of their names");

constexpr std::string_view waitPointName(WaitPoint point) {
  return kWaitPointNames[static_cast<std::size_t>(point)];
}

// Each function below runs the loop once (a runOnce) at its wait point; the
// caller turns again until what it waits for has come.

// The program's sleep in its idle loop, with nothing under way: the
// lines' bytes, keys and timers run in it, the handlers at the step
// boundary after it, and a signal's end leaves the idle loop.
inline void sleepUntilAnEvent(EventLoop& loop) { loop.runNested(WaitPoint::Idle, TimePoint::max()); }

// The open of a line (and a write to it) waits for the modem lines its
// settings require, one tick at a time, up to `until`: bytes of the other
// port, keys and timers run meanwhile, and a signal's end leaves the open
// with the line closed.
inline void waitInLineOpen(EventLoop& loop, TimePoint until) { loop.runNested(WaitPoint::LineOpen, until); }

// A console server's open: the name's lookup, the connect and the server's
// first answers, up to `until`.  Besides the loop's callbacks the open runs
// the program's step boundary after each turn (NetworkLine::setWaitHook), so
// F1 and the other handlers may run here too; a signal's end or F1's leaves
// the open with nothing open.
inline void waitInConsoleServerOpen(EventLoop& loop, TimePoint until) {
  loop.runNested(WaitPoint::ConsoleServerOpen, until);
}

// A read of the line whose ring is empty: waits for the next byte or a
// recorded error, while keys, timers and the other port's bytes run; a
// signal's end leaves the read with the bytes taken so far held.
inline void waitForLineBytes(EventLoop& loop) { loop.runNested(WaitPoint::LineBytes, TimePoint::max()); }

// The same wait point without sleeping: once the ring ran empty after a
// read that may have left bytes in the kernel, whatever is ready now runs
// (those bytes, and a key or a signal that came with them).
inline void takeLineBytesReady(EventLoop& loop) { loop.runNested(WaitPoint::LineBytes, TimePoint::min()); }

// A write whose target took part of it (a FIFO whose reader stalls, a
// terminal on hold, a socket, the line itself) waits for room: the lines
// go on being read into their rings as room allows, keys and timers run,
// the capture program takes its step boundaries between turns (F1 gives the
// write up), and a signal's end leaves the write with its rest held.
inline void waitForRoomInTarget(EventLoop& loop) {
  loop.runNested(WaitPoint::RoomInTarget, TimePoint::max());
}

// The pause between passes, one tick (or a quiet run of ticks) at a time up
// to `until`: the program's step boundaries come between turns, so a key,
// a byte, a device's return or a signal's end may cut it short.
inline void waitInPause(EventLoop& loop, TimePoint until) { loop.runNested(WaitPoint::Pause, until); }

// The line input's wait for the next key: the lines' bytes, timers and the
// bell run meanwhile; a break request is tested after each turn, and a
// signal's end leaves the dialogue with nothing opened by it.
inline void waitForKey(EventLoop& loop) { loop.runNested(WaitPoint::Key, TimePoint::max()); }

// Printing that meets a full queue of tones waits for one to start, and the
// end waits for the tone sounding to finish: bytes, keys and timers run
// meanwhile, and a signal's end cuts the tones short.
inline void waitForBellTone(EventLoop& loop) { loop.runNested(WaitPoint::BellTones, TimePoint::max()); }

}  // namespace sorvel
