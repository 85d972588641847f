/*
 * Turns a settings text such as "9600,N,8,1,CS0" into a SerialSettings, and derives from such a
 * result the bits a byte takes and how long a reader may pause. The parser starts from the
 * defaults of SerialSettings and moves one position forward through the text: speed, parity, data
 * bits and stop bits by place, then named options. Later fields overwrite what earlier ones set,
 * so the order of the steps matters. The first malformed field ends the walk and the half-filled
 * result is dropped: the caller gets nullopt or a raised error.
 */
#include "serial/settings.h"

#include <algorithm>

#include "events/error_locations.h"
#include "events/errors.h"

namespace sorvel {

namespace {

// Computed by the compiler over the whole table, so its rows need not stay sorted; with the
// present rows it is 4000000.
constexpr std::uint32_t kFastestSpeed = std::max_element(std::begin(speedTable), std::end(speedTable),
                                                         [](const SpeedEntry& a, const SpeedEntry& b) {
                                                           return a.bitsPerSecond < b.bitsPerSecond;
                                                         })
                                            ->bitsPerSecond;

// Below this no board talks; a lone digit is more likely a slip of the hand.
constexpr std::uint32_t kSlowestSpeedOfItsOwn = 50;

// 115200 / speed where that divides exactly into a 16-bit divisor, else 0.
constexpr std::uint16_t uartDivisorOf(std::uint32_t bitsPerSecond) {
  // The zero test comes before the modulo, which would divide by zero. 14400 gives 8; 74880 leaves
  // a remainder and gives 0. The caller passes at least 50, so the quotient is at most 2304 and
  // the cast loses nothing.
  if (bitsPerSecond == 0 || bitsPerSecond > 115200 || 115200 % bitsPerSecond != 0) return 0;
  return static_cast<std::uint16_t>(115200 / bitsPerSecond);
}

struct ParityEntry {
  char letter;
  std::uint8_t bits;  // bits 3-5 of lineControl
};

// E is ParityEnable with EvenParity (0x08 + 0x10), M is ParityEnable with StickParity, S has all
// three bits. Only N leaves ParityEnable clear, which is how bitsPerFrame knows to count no parity
// bit.
constexpr ParityEntry parityTable[] = {
    {'S', 0x38}, {'O', 0x08}, {'M', 0x28}, {'E', 0x18}, {'N', 0x00},
};

struct DataBitsEntry {
  char digit;
  std::uint8_t wordLength;  // bits 0-1 of lineControl
  std::uint8_t dataMask;
};

constexpr DataBitsEntry dataBitsTable[] = {
    {'5', 0, 0x1F},
    {'6', 1, 0x3F},
    {'7', 2, 0x7F},
    {'8', 3, 0xFF},
};

struct StopBitsEntry {
  char digit;
  bool two;
};

constexpr StopBitsEntry stopBitsTable[] = {{'1', false}, {'2', true}};

enum class OptionKind { ClearRts, CtsWait, DsrWait, CdWait, LineFeed, ParityCheck };

struct OptionEntry {
  std::string_view name;
  OptionKind kind;
};

// Names must be exactly two characters long, because readOption compares two characters of the
// text with them.
constexpr OptionEntry optionTable[] = {
    {"RS", OptionKind::ClearRts}, {"CS", OptionKind::CtsWait},  {"DS", OptionKind::DsrWait},
    {"CD", OptionKind::CdWait},   {"LF", OptionKind::LineFeed}, {"PE", OptionKind::ParityCheck},
};

template <typename Table, typename Key, typename Projection>
const auto* findIn(const Table& table, const Key& key, Projection projection) {
  auto it = std::find_if(std::begin(table), std::end(table),
                         [&](const auto& entry) { return projection(entry) == key; });
  return it == std::end(table) ? nullptr : &*it;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Walks the text once, left to right; every reader returns false on a
// malformed text.
class SettingsParser {
 public:
  SettingsParser(std::string_view text, SpeedRange speeds) : text_(text), speeds_(speeds) {}

  std::optional<SerialSettings> parse() {
    if (!parseFields()) return std::nullopt;
    // Taken after the last option, since an option can lower a timeout as well as raise it: with
    // CS0 alone the DSR default still gives 1000, while "DS0,CS0,CD0" gives 0.
    settings_.openWait = std::max({settings_.ctsTimeout, settings_.dsrTimeout, settings_.cdTimeout});
    return settings_;
  }

 private:
  enum class FieldEnd { Text, Comma, Malformed };

  bool exhausted() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skipBlanks() {
    while (!exhausted() && isBlank(peek())) ++pos_;
  }

  // After a field value: blanks, then the end of the text or a comma (left in
  // place for the next field to consume).
  FieldEnd fieldEnd() {
    skipBlanks();
    if (exhausted()) return FieldEnd::Text;
    return peek() == ',' ? FieldEnd::Comma : FieldEnd::Malformed;
  }

  bool parseFields() {
    skipBlanks();
    // An empty or blank text is valid and leaves every default in place.
    if (exhausted()) return true;
    // A leading comma means no speed was given; it stays unread, because the loop below begins by
    // stepping over one.
    if (peek() != ',') {
      if (!readSpeed()) return false;
      if (auto end = fieldEnd(); end != FieldEnd::Comma) return end == FieldEnd::Text;
    }
    using Reader = bool (SettingsParser::*)(char);
    for (Reader reader :
         {&SettingsParser::applyParity, &SettingsParser::applyDataBits, &SettingsParser::applyStopBits}) {
      ++pos_;  // the comma that introduces the field
      skipBlanks();
      // The text may stop after a field but not after a comma: "9600,N" is accepted, "9600,N," is
      // not.
      if (exhausted()) return false;
      if (peek() == ',') continue;  // empty field keeps its default
      if (!(this->*reader)(text_[pos_++])) return false;
      if (auto end = fieldEnd(); end != FieldEnd::Comma) return end == FieldEnd::Text;
    }
    // Options may come in any order and repeat, the later one winning. Unlike the fields above, an
    // empty option is malformed.
    for (;;) {
      ++pos_;
      skipBlanks();
      if (exhausted() || peek() == ',') return false;
      if (!readOption()) return false;
      if (auto end = fieldEnd(); end != FieldEnd::Comma) return end == FieldEnd::Text;
    }
  }

  // Without high speeds a value above 65535 is malformed at the digit that
  // passes it; with them, at the digit that passes the table's fastest.
  bool readSpeed() {
    if (!isDigit(peek())) return false;
    const std::uint32_t limit = speeds_ == SpeedRange::WithHighSpeeds ? kFastestSpeed : 65535;
    std::uint32_t value = 0;
    for (; !exhausted() && isDigit(peek()); ++pos_) {
      value = value * 10 + static_cast<std::uint32_t>(peek() - '0');
      // Testing after each digit also keeps the value from overflowing 32 bits.
      if (value > limit) return false;
    }
    const SpeedEntry* entry = speedEntryFor(value);
    if (entry == nullptr) return speeds_ == SpeedRange::WithHighSpeeds && takeSpeedOfItsOwn(value);
    if (entry->needsHighSpeed && speeds_ != SpeedRange::WithHighSpeeds) return false;
    settings_.divisor = entry->divisor;
    settings_.bitsPerSecond = entry->bitsPerSecond;
    // The speed sets the stop bits before their own field is read, so "110" means one and "300"
    // two, yet an explicit third field after the speed still overrides either.
    setStopBits(entry->twoStopBits);
    return true;
  }

  // A speed the table lacks (74880, 250000): the open sets it as a number and
  // reads back whether the adapter took it.  It selects stop bits as the
  // table's speeds from 150 up do.
  bool takeSpeedOfItsOwn(std::uint32_t value) {
    if (value < kSlowestSpeedOfItsOwn) return false;
    settings_.divisor = uartDivisorOf(value);
    settings_.bitsPerSecond = value;
    setStopBits(true);
    return true;
  }

  bool applyParity(char c) {
    const auto* entry = findIn(parityTable, c, [](const ParityEntry& e) { return e.letter; });
    if (entry == nullptr) return false;
    // The old parity must be cleared first, as the default is even. For "9600,N,8,1" lineControl
    // goes from 0x1E to 0x06 here, then to 0x07 with the data bits and 0x03 with the stop bit.
    settings_.lineControl =
        static_cast<std::uint8_t>((settings_.lineControl & ~line_control::ParityMask) | entry->bits);
    return true;
  }

  bool applyDataBits(char c) {
    const auto* entry = findIn(dataBitsTable, c, [](const DataBitsEntry& e) { return e.digit; });
    if (entry == nullptr) return false;
    settings_.lineControl = static_cast<std::uint8_t>(
        (settings_.lineControl & ~line_control::WordLengthMask) | entry->wordLength);
    settings_.dataMask = entry->dataMask;
    return true;
  }

  bool applyStopBits(char c) {
    const auto* entry = findIn(stopBitsTable, c, [](const StopBitsEntry& e) { return e.digit; });
    if (entry == nullptr) return false;
    setStopBits(entry->two);
    return true;
  }

  void setStopBits(bool two) {
    settings_.lineControl =
        static_cast<std::uint8_t>(two ? settings_.lineControl | line_control::TwoStopBits
                                      : settings_.lineControl & ~line_control::TwoStopBits);
  }

  // Digits right after the option name; none is 0.  A digit that would pass
  // 65535 is consumed and the number becomes 0, so what follows it fails the
  // field end check.
  std::uint16_t readOptionNumber() {
    std::uint32_t value = 0;
    while (!exhausted() && isDigit(peek())) {
      // The value before this step is at most 65535, so the product fits. In CS655360 the last 0
      // stays unread and fieldEnd refuses it.
      value = value * 10 + static_cast<std::uint32_t>(text_[pos_++] - '0');
      if (value > 65535) return 0;
    }
    return static_cast<std::uint16_t>(value);
  }

  bool readOption() {
    if (text_.size() - pos_ < 2) return false;
    std::string_view name = text_.substr(pos_, 2);
    pos_ += 2;
    const auto* entry = findIn(optionTable, name, [](const OptionEntry& e) { return e.name; });
    if (entry == nullptr) return false;
    switch (entry->kind) {
      case OptionKind::ClearRts:
        // RS also drops the CTS wait, so order counts: "RS,CS500" waits 500 ms for CTS, "CS500,RS"
        // does not.
        settings_.modemControl &= static_cast<std::uint8_t>(~modem_control::Rts);
        setWait(settings_.ctsTimeout, modem_status::Cts, 0);
        break;
      case OptionKind::CtsWait:
        // The number must follow the name directly: a bare CS means 0 and turns the wait off,
        // while "CS 500" is malformed.
        setWait(settings_.ctsTimeout, modem_status::Cts, readOptionNumber());
        break;
      case OptionKind::DsrWait:
        setWait(settings_.dsrTimeout, modem_status::Dsr, readOptionNumber());
        break;
      case OptionKind::CdWait:
        setWait(settings_.cdTimeout, modem_status::Dcd, readOptionNumber());
        break;
      case OptionKind::LineFeed:
        settings_.lineFeedFlag = true;
        break;
      case OptionKind::ParityCheck:
        settings_.parityCheck = true;
        break;
    }
    return true;
  }

  // A timeout and its line's bit in requiredLines always agree.
  void setWait(std::uint16_t& timeout, std::uint8_t line, std::uint16_t ms) {
    // From the default 0x30, CS0 leaves 0x20 in requiredLines, and CD500 after it makes that 0xA0.
    timeout = ms;
    settings_.requiredLines =
        static_cast<std::uint8_t>(ms != 0 ? settings_.requiredLines | line : settings_.requiredLines & ~line);
  }

  // Only a view: the caller's text must outlive the parser.
  std::string_view text_;
  SpeedRange speeds_;
  std::size_t pos_ = 0;
  SerialSettings settings_;
};

}  // namespace

unsigned bitsPerFrame(const SerialSettings& settings) {
  unsigned wordLength = settings.lineControl & line_control::WordLengthMask;
  unsigned dataBits = 5 + wordLength;
  unsigned parityBits = (settings.lineControl & line_control::ParityEnable) != 0 ? 1 : 0;
  bool twoStopBits = (settings.lineControl & line_control::TwoStopBits) != 0 && wordLength != 0;
  // The default settings give 1 + 7 + 1 + 2 = 11 bits, and 8 data bits without parity and with one
  // stop bit give 10.
  return 1 + dataBits + parityBits + (twoStopBits ? 2 : 1);
}

std::chrono::nanoseconds readPacing(const SerialSettings& settings) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::milliseconds(10);
  if (settings.bitsPerSecond == 0) return kLongest;
  // Multiplying before dividing keeps the precision, and 64 bits hold the product easily. With
  // 10-bit frames, 5120 bits take about 44 ms at 115200, so the 10 ms cap applies; at 1000000 they
  // take 5.12 ms, which is returned.
  std::uint64_t bits = std::uint64_t{kPacedReadBytes} * bitsPerFrame(settings);
  std::chrono::nanoseconds fill(bits * 1'000'000'000ULL / settings.bitsPerSecond);
  return std::min(kLongest, fill);
}

const SpeedEntry* speedEntryFor(std::uint32_t bitsPerSecond) {
  return findIn(speedTable, bitsPerSecond, [](const SpeedEntry& e) { return e.bitsPerSecond; });
}

std::optional<SerialSettings> tryParseSerialSettings(std::string_view text, SpeedRange speeds) {
  return SettingsParser(text, speeds).parse();
}

SerialSettings parseSerialSettings(std::string_view text, SpeedRange speeds) {
  auto settings = tryParseSerialSettings(text, speeds);
  // raiseError must not return here, since the empty optional would be dereferenced next.
  if (!settings) raiseError(err::BadFileName, loc::SettingsParse);
  return *settings;
}

}  // namespace sorvel
