/*
 * Tests for a pending break request before printItem() prints or a key is handed out, whether that
 * key comes from the queue or from a given answer.
 */
#include "console/console.h"

#include "events/errors.h"
#include "events/wait_points.h"

namespace sorvel {

Console::Console(ScreenModel& screen, KeyQueue& keys, bool& breakRequest, EventLoop& loop,
                 std::function<void()> dropTerminalInput)
    : screen_(screen),
      keys_(keys),
      breakRequest_(breakRequest),
      loop_(loop),
      dropTerminalInput_(std::move(dropTerminalInput)) {}

void Console::endOnBreakRequest() {
  if (!breakRequest_) return;
  breakRequest_ = false;
  keys_.clear();
  if (dropTerminalInput_) dropTerminalInput_();
  endProgram(EndReason::Break);
}

void Console::printItem(std::string_view item) {
  endOnBreakRequest();
  screen_.printFitted(item);
}

Key Console::nextKey() {
  for (;;) {
    // Tested again after each wait, so a request that arrives meanwhile wins over a key queued
    // with it.
    endOnBreakRequest();
    if (!keys_.empty()) return keys_.pop();
    waitForKey(loop_);
  }
}

Key TypedAnswer::nextKey() {
  console_.endOnBreakRequest();
  // An empty answer gives Enter on the first call.
  if (typed_ == answer_.size()) return Key{KeyKind::Enter, '\r'};
  return Key{KeyKind::Character, static_cast<std::uint8_t>(answer_[typed_++])};
}

}  // namespace sorvel
