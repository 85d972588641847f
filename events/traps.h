#pragma once
// The event trap table: events (serial data, F1) are noted at any moment by
// the event sources, but their handlers run only at step boundaries, one take
// per boundary, and a trap is Held while its handler runs so it is never re-entered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "events/error_locations.h"
#include "events/errors.h"

namespace sorvel {

enum class TrapState : std::uint8_t { Off, On, Stopped, Held };

struct TrapEvent {
  enum class Kind : std::uint8_t { SerialPort, Key } kind;
  int number;
};

inline constexpr TrapEvent serialPortEvent(int n) { return TrapEvent{TrapEvent::Kind::SerialPort, n}; }
inline constexpr TrapEvent keyEvent(int n) { return TrapEvent{TrapEvent::Kind::Key, n}; }

class EventTraps {
 public:
  using Handler = std::function<void()>;

  static constexpr int kSerialPorts = 2;
  static constexpr int kKeys = 31;

  // Replaces the trap's handler; state and pending stay.  5 for a number out of range.
  void setTrapHandler(TrapEvent event, Handler handler);
  // Off or Stopped becomes On; a Held trap stays Held.  5 for a number out of range.
  void trapOn(TrapEvent event);
  // Sets pending unless the trap is Off; tells whether the event was noted.
  // An unknown event is never noted.
  bool noteEvent(TrapEvent event);
  // Every trap Off, not pending, without handler; no group waiting; break request clear.
  void resetTraps();
  // Before every step: nothing but one test of a flag while no event can be taken.
  void stepBoundary() {
    if (waiting_ != 0) takeOne();
  }

  // Some On trap has a pending event: the next boundary may take it, so the
  // idle loop must not go to sleep.
  bool eventsWaiting() const { return waiting_ != 0; }

  TrapState state(TrapEvent event) const;
  bool pending(TrapEvent event) const;

  // Set by the keyboard hook (Ctrl-C), tested and cleared by the console.
  bool& breakRequest() { return breakRequest_; }

  // The serial port the program reads (0: none), told each time that changes.
  // Once told, a boundary drops a pending serial-data event of any other port
  // instead of starting the reception handler on a channel that is not open.
  void setPortRead(int port) { portRead_ = port; }

 private:
  struct Trap {
    TrapState state = TrapState::Off;
    bool pending = false;
    Handler handler;
  };
  static constexpr std::size_t kTrapCount = kSerialPorts + kKeys;

  void takeOne();
  void take(std::size_t slot);
  bool dropsClosedPort(std::size_t slot);
  void recomputeGroupOf(std::size_t slot);
  Trap& checkedTrap(TrapEvent event, ErrorLocation location);

  std::array<Trap, kTrapCount> traps_{};
  std::uint8_t waiting_ = 0;  // one bit per group: an On trap of the group is pending
  bool breakRequest_ = false;
  std::optional<int> portRead_;  // never told: no event is dropped
};

}  // namespace sorvel
