/*
 * Sorts decoded keys: Break only raises the break request, F1 is swallowed if noteEvent() accepts
 * it, and the rest are queued.
 */
#include "capture/keyboard_hook.h"

namespace sorvel {

namespace {
inline constexpr TrapEvent kF1Event = keyEvent(1);
}  // namespace

void KeyboardHook::onKey(const Key& key) {
  switch (key.kind) {
    case KeyKind::Break:
      traps_.breakRequest() = true;
      return;
    case KeyKind::F1:
      if (traps_.noteEvent(kF1Event)) return;
      break;
    default:
      break;
  }
  queue_.push(key);
}

}  // namespace sorvel
