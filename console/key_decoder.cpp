#include "console/key_decoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

namespace sorvel {
namespace {

constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCancel = 0x18;      // CAN: abandons a sequence
constexpr std::uint8_t kSubstitute = 0x1A;  // SUB: abandons a sequence
constexpr std::uint8_t kDelete = 0x7F;

// A parameter too large to name any key; keeps the arithmetic from wrapping.
constexpr unsigned kSaturatedParameter = 10000;

struct ByteKey {
  std::uint8_t byte;
  KeyKind kind;
};

// Control bytes that are keys of their own; every other control is Ignored.
constexpr ByteKey kControlKeys[] = {
    {kCarriageReturn, KeyKind::Enter}, {kLineFeed, KeyKind::Enter}, {0x08, KeyKind::Backspace},
    {kDelete, KeyKind::Backspace},     {0x03, KeyKind::Break},  // Ctrl-C: the terminal's Ctrl-Break
};

// Final bytes of ESC O x, and of ESC [ x / ESC [ 1 ; m x (m: the modifiers).
constexpr ByteKey kLetterKeys[] = {
    {'P', KeyKind::F1},
    {'D', KeyKind::LeftArrow},
};

// ESC [ [ x: the Linux console's F1..F5 are A..E.
constexpr ByteKey kLinuxConsoleKeys[] = {
    {'A', KeyKind::F1},
};

// ESC [ n ~ keys.  rxvt ends the same numbers with ^ (Ctrl), $ (Shift) or @
// (Ctrl-Shift) instead of ~.
constexpr std::uint8_t kNumberedKeyFinals[] = {'~', '^', '$', '@'};

struct NumberedKey {
  unsigned number;
  std::string_view finals;  // the finals that send this key
  KeyKind standard;
  KeyKind shiftF1IsCsi23;
};
constexpr NumberedKey kNumberedKeys[] = {
    {11, "~^$@", KeyKind::F1, KeyKind::F1},
    // F11, or Shift-F1 (~) and Ctrl-Shift-F1 (^) on rxvt and the Linux console.
    // rxvt's 23 $ and 23 @ are Shift-F11 and Ctrl-Shift-F11 only: never F1.
    {23, "~^", KeyKind::Ignored, KeyKind::F1},
};

// Bytes after ESC that open a string ended by BEL or ESC '\': OSC, DCS, APC, PM, SOS.
constexpr std::uint8_t kStringIntroducers[] = {']', 'P', '_', '^', 'X'};

template <std::size_t N>
std::optional<KeyKind> findKey(const ByteKey (&table)[N], std::uint8_t byte) {
  const ByteKey* found =
      std::find_if(std::begin(table), std::end(table), [byte](const ByteKey& k) { return k.byte == byte; });
  if (found == std::end(table)) return std::nullopt;
  return found->kind;
}

bool endsWith(const NumberedKey& key, std::uint8_t finalByte) {
  return key.finals.find(static_cast<char>(finalByte)) != std::string_view::npos;
}

template <std::size_t N>
bool contains(const std::uint8_t (&table)[N], std::uint8_t byte) {
  return std::find(std::begin(table), std::end(table), byte) != std::end(table);
}

bool isControl(std::uint8_t byte) { return byte < 0x20 || byte == kDelete; }
bool isIntermediate(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x2F; }
bool isParameter(std::uint8_t byte) { return byte >= 0x30 && byte <= 0x3F; }
bool isFinal(std::uint8_t byte) { return byte >= 0x40 && byte <= 0x7E; }

Key controlKey(std::uint8_t byte) {
  if (std::optional<KeyKind> kind = findKey(kControlKeys, byte)) return Key{*kind, 0};
  return Key{KeyKind::Ignored, byte};
}

}  // namespace

TerminalFlavour flavourForTerm(const char* term) {
  if (term == nullptr) return TerminalFlavour::Standard;
  constexpr const char* kCsi23Prefixes[] = {"rxvt", "linux"};
  for (const char* prefix : kCsi23Prefixes) {
    if (std::strncmp(term, prefix, std::strlen(prefix)) == 0) return TerminalFlavour::ShiftF1IsCsi23;
  }
  return TerminalFlavour::Standard;
}

void KeyDecoder::feed(std::string_view bytes, std::vector<Key>& out) {
  for (char c : bytes) feed(static_cast<std::uint8_t>(c), out);
}

void KeyDecoder::feed(std::uint8_t byte, std::vector<Key>& out) {
  // CR LF is one Enter, wherever the stream was split between the two.
  const bool afterCarriageReturn = std::exchange(lastWasCarriageReturn_, false);
  if (byte == kLineFeed && afterCarriageReturn) return;

  switch (state_) {
    case State::Ground:
      feedGround(byte, out);
      break;
    case State::Escape:
      feedEscape(byte, out);
      break;
    case State::ControlSeq:
      feedControlSeq(byte, out);
      break;
    case State::SingleShift:
      feedSingleShift(byte, out);
      break;
    case State::LinuxFunction:
      feedLinuxFunction(byte, out);
      break;
    case State::MouseReport:
      feedMouseReport(out);
      break;
    case State::ControlString:
      feedControlString(byte, out);
      break;
  }
}

void KeyDecoder::timeout(std::vector<Key>& out) {
  if (state_ == State::Escape) out.push_back(Key{KeyKind::Escape, 0});
  enter(State::Ground);
}

void KeyDecoder::enter(State state) {
  state_ = state;
  parameters_ = Parameters{};
}

void KeyDecoder::finish(KeyKind kind, std::vector<Key>& out) {
  out.push_back(Key{kind, 0});
  enter(State::Ground);
}

void KeyDecoder::feedGround(std::uint8_t byte, std::vector<Key>& out) {
  if (byte == kEsc) {
    enter(State::Escape);
  } else if (isControl(byte)) {
    out.push_back(controlKey(byte));
    lastWasCarriageReturn_ = byte == kCarriageReturn;
  } else {
    out.push_back(Key{KeyKind::Character, byte});
  }
}

void KeyDecoder::feedEscape(std::uint8_t byte, std::vector<Key>& out) {
  if (byte == '[') {
    enter(State::ControlSeq);
  } else if (byte == 'O') {
    enter(State::SingleShift);
  } else if (contains(kStringIntroducers, byte)) {
    enter(State::ControlString);
  } else if (byte == kEsc) {
    // ESC ESC: the first one is the Alt prefix of whatever follows (Alt-F1
    // arrives as ESC + the F1 sequence), or a doubled Esc.
    enter(State::Escape);
  } else {
    finish(KeyKind::Ignored, out);  // an Alt-prefixed key
  }
}

bool KeyDecoder::handledAsControl(std::uint8_t byte, std::vector<Key>& out) {
  if (byte == kEsc) {
    enter(State::Escape);
    return true;
  }
  if (byte == kCancel || byte == kSubstitute) {
    out.push_back(controlKey(byte));
    enter(State::Ground);
    return true;
  }
  if (!isControl(byte)) return false;
  // No sequence holds a control byte: it is the user typing after a sequence
  // that was cut off, so it acts as itself (Ctrl-C is never lost).
  out.push_back(controlKey(byte));
  lastWasCarriageReturn_ = byte == kCarriageReturn;
  return true;
}

void KeyDecoder::readParameterByte(std::uint8_t byte) {
  Parameters& p = parameters_;
  if (byte >= '0' && byte <= '9') {
    if (p.inFirst) {
      p.first = std::min(p.first * 10 + (byte - '0'), kSaturatedParameter);
      p.firstGiven = true;
    }
  } else if (byte == ';' || byte == ':') {
    p.inFirst = false;
    p.onlyDigits = false;
  } else if (!p.anyByte) {
    p.privateMarker = true;  // '<' '=' '>' '?': mouse and other terminal reports
    p.onlyDigits = false;
  } else {
    p.malformed = true;
    p.onlyDigits = false;
  }
  p.anyByte = true;
}

void KeyDecoder::feedControlSeq(std::uint8_t byte, std::vector<Key>& out) {
  if (handledAsControl(byte, out)) return;
  Parameters& p = parameters_;
  const bool bare = !p.anyByte && !p.intermediate;
  // rxvt ends Shift forms as ESC [ n $, where '$' is otherwise an intermediate.
  const bool rxvtShiftFinal = byte == '$' && p.firstGiven && p.onlyDigits && !p.intermediate;
  if (isIntermediate(byte) && !rxvtShiftFinal) {
    p.intermediate = true;
  } else if (isParameter(byte)) {
    if (p.intermediate) {
      p.malformed = true;  // ECMA-48 puts parameters before intermediates
    } else {
      readParameterByte(byte);
    }
  } else if (bare && byte == 'M') {
    enter(State::MouseReport);
    mouseBytesLeft_ = 3;  // button, column, row: raw bytes of any value
  } else if (bare && byte == '[') {
    enter(State::LinuxFunction);
  } else if (isFinal(byte) || rxvtShiftFinal) {
    finishControlSeq(byte, out);
  } else {
    p.malformed = true;  // bytes 0x80..0xFF: swallowed up to the final byte
  }
}

void KeyDecoder::finishControlSeq(std::uint8_t finalByte, std::vector<Key>& out) {
  finish(controlSeqKey(finalByte), out);
}

KeyKind KeyDecoder::controlSeqKey(std::uint8_t finalByte) const {
  const Parameters& p = parameters_;
  if (p.privateMarker || p.intermediate || p.malformed) return KeyKind::Ignored;
  if (contains(kNumberedKeyFinals, finalByte)) {
    for (const NumberedKey& key : kNumberedKeys) {
      if (p.firstGiven && p.first == key.number && endsWith(key, finalByte)) {
        return flavour_ == TerminalFlavour::ShiftF1IsCsi23 ? key.shiftF1IsCsi23 : key.standard;
      }
    }
    return KeyKind::Ignored;
  }
  if (p.firstGiven && p.first != 1) return KeyKind::Ignored;  // ESC [ 5 D moves the cursor; no key sends it
  return findKey(kLetterKeys, finalByte).value_or(KeyKind::Ignored);
}

void KeyDecoder::feedSingleShift(std::uint8_t byte, std::vector<Key>& out) {
  if (handledAsControl(byte, out)) return;
  if (isParameter(byte)) {
    readParameterByte(byte);  // some terminals send ESC O 2 P for Shift-F1
  } else if (isFinal(byte)) {
    const bool plain = !parameters_.privateMarker && !parameters_.malformed;
    finish(plain ? findKey(kLetterKeys, byte).value_or(KeyKind::Ignored) : KeyKind::Ignored, out);
  } else {
    parameters_.malformed = true;
  }
}

void KeyDecoder::feedLinuxFunction(std::uint8_t byte, std::vector<Key>& out) {
  if (handledAsControl(byte, out)) return;
  finish(findKey(kLinuxConsoleKeys, byte).value_or(KeyKind::Ignored), out);
}

void KeyDecoder::feedMouseReport(std::vector<Key>& out) {
  if (--mouseBytesLeft_ == 0) finish(KeyKind::Ignored, out);
}

void KeyDecoder::feedControlString(std::uint8_t byte, std::vector<Key>& out) {
  if (byte == kBel) {
    finish(KeyKind::Ignored, out);
  } else if (byte == kEsc) {
    enter(State::Escape);  // ESC '\' ends the string; any other ESC starts afresh
  } else if (byte == kCancel || byte == kSubstitute) {
    out.push_back(controlKey(byte));
    enter(State::Ground);
  }
}

}  // namespace sorvel
