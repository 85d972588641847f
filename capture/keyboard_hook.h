#pragma once
// Every decoded key passes here before it reaches the key queue: F1 becomes
// the quit event while its trap is armed (so it never reaches the line input)
// and Ctrl-C becomes the break request; all other keys queue in typed order.
// Which keys end or break the run is the program's own rule, so it lives here.

#include "console/keys.h"
#include "events/traps.h"

namespace sorvel {

class KeyboardHook {
 public:
  KeyboardHook(EventTraps& traps, KeyQueue& queue) : traps_(traps), queue_(queue) {}

  // F1 (any shift state): noted and consumed unless its trap is Off, then
  // queued as an ordinary key.  Break: only the break request.  Others: queued.
  void onKey(const Key& key);

 private:
  EventTraps& traps_;
  KeyQueue& queue_;
};

}  // namespace sorvel
