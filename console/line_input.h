#pragma once
// The prompted input of the dialogue: a prompt, one edited line of typing on
// the screen model, and the answer taken from that line.  Keys come through
// KeyWait, so the editing rules are tested with scripted keys.

#include <cstddef>
#include <string_view>

#include "console/keys.h"
#include "console/screen.h"
#include "events/strings.h"

namespace sorvel {

// Where the line input gets its keys.  The console's implementation tests the
// break request on every turn (and ends the program on it) and waits on the
// event loop; an F1 press taken by its trap never reaches it.
class KeyWait {
 public:
  virtual ~KeyWait() = default;
  virtual Key nextKey() = 0;
};

// FirstField: the answer ends at the first comma (the file name).
// WholeLine: commas belong to the answer (the settings, "COM1:4800,n,8,1").
enum class AnswerRule { FirstField, WholeLine };

inline constexpr std::size_t kMaxLineLength = 255;

// Leading blanks skipped; a double quote takes the text up to the next quote
// or the line's end; otherwise the rule decides where the answer ends.
ByteString takeAnswer(std::string_view line, AnswerRule rule);

// Writes the prompt (no fit test), shows the cursor while the user types at
// most 255 characters 32..126 (Backspace and Left arrow erase one, Esc erases
// all, Enter ends), restores the cursor's visibility, makes a new line and
// returns the answer.
ByteString promptedInput(ScreenModel& screen, KeyWait& keys, std::string_view prompt, AnswerRule rule);

}  // namespace sorvel
