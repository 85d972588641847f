#include "console/line_input.h"

#include <string>

namespace sorvel {
namespace {

constexpr char kBlank = ' ';
constexpr char kQuote = '"';
constexpr char kComma = ',';
constexpr std::uint8_t kFirstTyped = 32;
constexpr std::uint8_t kLastTyped = 126;

// Shows the cursor for the time the user types and puts its visibility back
// on every way out, also when the break request ends the program mid-line.
class CursorShownWhileTyping {
 public:
  explicit CursorShownWhileTyping(ScreenModel& screen)
      : screen_(screen), wasVisible_(screen.cursorVisible()) {
    screen_.setCursorVisible(true);
  }
  ~CursorShownWhileTyping() { screen_.setCursorVisible(wasVisible_); }
  CursorShownWhileTyping(const CursorShownWhileTyping&) = delete;
  CursorShownWhileTyping& operator=(const CursorShownWhileTyping&) = delete;

 private:
  ScreenModel& screen_;
  bool wasVisible_;
};

// The line being typed and its picture on the screen, kept in step.
class EditedLine {
 public:
  explicit EditedLine(ScreenModel& screen) : screen_(screen) { line_.reserve(kMaxLineLength); }

  void type(std::uint8_t character) {
    if (character < kFirstTyped || character > kLastTyped) return;
    if (line_.size() >= kMaxLineLength) return;  // a full line takes no more, silently
    line_.push_back(static_cast<char>(character));
    screen_.writeCharacter(character);
  }

  // The cursor ends on the erased cell, which shows a blank.  Writing the
  // blank advances (and may wrap), so the cursor steps back once more.
  void eraseLast() {
    if (line_.empty()) return;
    line_.pop_back();
    screen_.cursorLeft();
    screen_.writeCharacter(static_cast<std::uint8_t>(kBlank));
    screen_.cursorLeft();
  }

  void eraseAll() {
    while (!line_.empty()) eraseLast();
  }

  std::string_view text() const { return line_; }

 private:
  ScreenModel& screen_;
  std::string line_;
};

// Reads keys until Enter; every key the table does not name is ignored (F1
// that got past its trap, Ctrl-C, other controls and function keys).
void editUntilEnter(EditedLine& line, KeyWait& keys) {
  for (;;) {
    const Key key = keys.nextKey();
    switch (key.kind) {
      case KeyKind::Enter:
        return;
      case KeyKind::Character:
        line.type(key.character);
        break;
      case KeyKind::Backspace:
      case KeyKind::LeftArrow:
        line.eraseLast();
        break;
      case KeyKind::Escape:
        line.eraseAll();
        break;
      case KeyKind::F1:
      case KeyKind::Break:
      case KeyKind::Ignored:
        break;
    }
  }
}

}  // namespace

ByteString takeAnswer(std::string_view line, AnswerRule rule) {
  const std::size_t start = line.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return ByteString{};
  std::string_view rest = line.substr(start);
  if (rest.front() == kQuote) {
    rest.remove_prefix(1);
    return ByteString{rest.substr(0, rest.find(kQuote))};
  }
  if (rule == AnswerRule::FirstField) return ByteString{rest.substr(0, rest.find(kComma))};
  return ByteString{rest};
}

ByteString promptedInput(ScreenModel& screen, KeyWait& keys, std::string_view prompt, AnswerRule rule) {
  screen.writeBytes(prompt);
  EditedLine line(screen);
  {
    CursorShownWhileTyping cursor(screen);
    editUntilEnter(line, keys);
  }
  screen.newLine();
  return takeAnswer(line.text(), rule);
}

}  // namespace sorvel
