#pragma once
// Turns the bytes a raw-mode terminal sends into the program's keys.  A pure
// push decoder: no I/O and no clock inside; the caller feeds bytes and calls
// timeout() when a lone ESC (or a cut-off sequence) has waited long enough.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "console/keys.h"

namespace sorvel {

// Terminals disagree on one code: ESC [ 23 ~ is F11 on most of them, but the
// Linux console and rxvt send it for Shift-F1.
enum class TerminalFlavour { Standard, ShiftF1IsCsi23 };

// ShiftF1IsCsi23 where TERM begins with "rxvt" or "linux"; Standard otherwise
// (also for a missing TERM).
TerminalFlavour flavourForTerm(const char* term);

class KeyDecoder {
 public:
  // How long a lone ESC waits for the rest of a sequence before it is the Esc key.
  static constexpr std::chrono::milliseconds kEscapeTimeout{50};

  explicit KeyDecoder(TerminalFlavour flavour) : flavour_(flavour) {}

  // Appends the key this byte completes, if it completes one.
  void feed(std::uint8_t byte, std::vector<Key>& out);
  void feed(std::string_view bytes, std::vector<Key>& out);

  // True while a lone ESC or an unfinished sequence waits for more bytes.
  bool awaitingTimeout() const { return state_ != State::Ground; }
  // No byte came for kEscapeTimeout: a lone ESC becomes Escape, an unfinished
  // sequence is dropped whole.
  void timeout(std::vector<Key>& out);

 private:
  enum class State : std::uint8_t {
    Ground,
    Escape,         // ESC seen
    ControlSeq,     // ESC [
    SingleShift,    // ESC O
    LinuxFunction,  // ESC [ [ (the Linux console's F1..F5)
    MouseReport,    // ESC [ M and its three raw bytes
    ControlString,  // OSC, DCS, APC, PM, SOS: up to BEL or ESC '\'
  };

  // What the decoder keeps of a sequence's parameters: only the facts that
  // tell the keys apart, so memory stays fixed however long a sequence runs.
  struct Parameters {
    unsigned first = 0;          // value of the first parameter (saturated)
    bool firstGiven = false;     // the first parameter has a digit
    bool inFirst = true;         // still reading the first parameter
    bool onlyDigits = true;      // no ';', ':' or marker so far
    bool anyByte = false;        // some parameter byte has been seen
    bool privateMarker = false;  // '<', '=', '>' or '?' first: a report, not a key
    bool intermediate = false;   // an intermediate byte (0x20..0x2F) was seen
    bool malformed = false;      // a byte out of place: swallowed, never a key
  };

  void feedGround(std::uint8_t byte, std::vector<Key>& out);
  void feedEscape(std::uint8_t byte, std::vector<Key>& out);
  void feedControlSeq(std::uint8_t byte, std::vector<Key>& out);
  void feedSingleShift(std::uint8_t byte, std::vector<Key>& out);
  void feedLinuxFunction(std::uint8_t byte, std::vector<Key>& out);
  void feedMouseReport(std::vector<Key>& out);
  void feedControlString(std::uint8_t byte, std::vector<Key>& out);

  // Bytes that act the same inside any sequence but a raw mouse report or a
  // string: ESC starts afresh, CAN and SUB cancel, other controls act as keys.
  bool handledAsControl(std::uint8_t byte, std::vector<Key>& out);
  void readParameterByte(std::uint8_t byte);
  void finishControlSeq(std::uint8_t finalByte, std::vector<Key>& out);
  KeyKind controlSeqKey(std::uint8_t finalByte) const;
  void finish(KeyKind kind, std::vector<Key>& out);
  void enter(State state);

  TerminalFlavour flavour_;
  State state_ = State::Ground;
  Parameters parameters_{};
  std::uint8_t mouseBytesLeft_ = 0;
  bool lastWasCarriageReturn_ = false;  // a following LF belongs to this Enter
};

}  // namespace sorvel
