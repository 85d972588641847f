#include "events/traps.h"

#include <optional>
#include <utility>

namespace sorvel {

namespace {

// The table is one array of traps: serial ports 1..2, then keys 1..31.  A
// boundary examines the groups in this order and, inside a group, the lower
// number first, so serial data is taken before F1 when both wait.
struct TrapGroup {
  std::size_t first;
  std::size_t count;
};
inline constexpr std::array<TrapGroup, 3> kGroups{{
    {0, 2},    // serial data, ports 1 and 2
    {2, 14},   // function and cursor keys, keys 1..14
    {16, 17},  // user-defined keys, keys 15..31
}};

std::optional<std::size_t> slotOf(TrapEvent event) {
  switch (event.kind) {
    case TrapEvent::Kind::SerialPort:
      if (event.number < 1 || event.number > EventTraps::kSerialPorts) return std::nullopt;
      return static_cast<std::size_t>(event.number - 1);
    case TrapEvent::Kind::Key:
      if (event.number < 1 || event.number > EventTraps::kKeys) return std::nullopt;
      return static_cast<std::size_t>(EventTraps::kSerialPorts + event.number - 1);
  }
  return std::nullopt;
}

std::size_t groupOf(std::size_t slot) {
  std::size_t group = 0;
  while (slot >= kGroups[group].first + kGroups[group].count) ++group;
  return group;
}

bool isSerialSlot(std::size_t slot) { return slot < static_cast<std::size_t>(EventTraps::kSerialPorts); }

}  // namespace

EventTraps::Trap& EventTraps::checkedTrap(TrapEvent event, ErrorLocation location) {
  auto slot = slotOf(event);
  if (!slot) raiseError(err::IllegalCall, location);
  return traps_[*slot];
}

void EventTraps::setTrapHandler(TrapEvent event, Handler handler) {
  checkedTrap(event, loc::SetTrapHandler).handler = std::move(handler);
}

void EventTraps::trapOn(TrapEvent event) {
  Trap& trap = checkedTrap(event, loc::TrapOn);
  if (trap.state != TrapState::Held) trap.state = TrapState::On;
  recomputeGroupOf(*slotOf(event));
}

bool EventTraps::noteEvent(TrapEvent event) {
  auto slot = slotOf(event);
  if (!slot || traps_[*slot].state == TrapState::Off) return false;
  // Every received byte notes its port's event: once pending, the table and
  // its waiting groups are as they were.
  if (traps_[*slot].pending) return true;
  traps_[*slot].pending = true;
  recomputeGroupOf(*slot);
  return true;
}

void EventTraps::resetTraps() {
  for (Trap& trap : traps_) trap = Trap{};
  waiting_ = 0;
  breakRequest_ = false;
}

TrapState EventTraps::state(TrapEvent event) const {
  auto slot = slotOf(event);
  return slot ? traps_[*slot].state : TrapState::Off;
}

bool EventTraps::pending(TrapEvent event) const {
  auto slot = slotOf(event);
  return slot && traps_[*slot].pending;
}

void EventTraps::recomputeGroupOf(std::size_t slot) {
  std::size_t group = groupOf(slot);
  bool any = false;
  for (std::size_t i = 0; i < kGroups[group].count; ++i) {
    const Trap& trap = traps_[kGroups[group].first + i];
    any = any || (trap.pending && trap.state == TrapState::On);
  }
  auto bit = static_cast<std::uint8_t>(1u << group);
  waiting_ = any ? static_cast<std::uint8_t>(waiting_ | bit) : static_cast<std::uint8_t>(waiting_ & ~bit);
}

bool EventTraps::dropsClosedPort(std::size_t slot) {
  if (!isSerialSlot(slot) || !portRead_ || *portRead_ == static_cast<int>(slot) + 1) return false;
  traps_[slot].pending = false;
  recomputeGroupOf(slot);
  return true;
}

void EventTraps::takeOne() {
  for (std::size_t group = 0; group < kGroups.size(); ++group) {
    if ((waiting_ & (1u << group)) == 0) continue;
    for (std::size_t i = 0; i < kGroups[group].count; ++i) {
      std::size_t slot = kGroups[group].first + i;
      const Trap& trap = traps_[slot];
      if (!trap.pending || trap.state != TrapState::On || !trap.handler) continue;
      if (dropsClosedPort(slot)) continue;
      take(slot);
      return;
    }
  }
}

void EventTraps::take(std::size_t slot) {
  Trap& trap = traps_[slot];
  trap.state = TrapState::Held;
  trap.pending = false;
  recomputeGroupOf(slot);
  // A copy, so that a handler may replace itself (or the reset may drop it)
  // while it runs.  No guard restores the state: a handler left by a raised
  // error keeps its trap Held until the next reset.
  Handler handler = trap.handler;
  handler();
  if (trap.state == TrapState::Held) trap.state = TrapState::On;
  recomputeGroupOf(slot);
}

}  // namespace sorvel
