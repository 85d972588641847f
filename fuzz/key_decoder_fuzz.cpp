// Arbitrary terminal bytes through the key decoder.  Checks that the keys do
// not depend on how the stream was split between reads, that no byte of an
// escape sequence is ever typed as a character, and that a timeout always
// brings the decoder back to plain typing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/key_decoder.h"

namespace {

using sorvel::Key;
using sorvel::KeyDecoder;
using sorvel::KeyKind;
using sorvel::TerminalFlavour;

void require(bool condition) {
  if (!condition) std::abort();
}

// Reads the fuzzer's bytes one at a time; zeros once they run out.
class Source {
 public:
  Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return next_ >= size_; }
  std::uint8_t take() { return empty() ? 0 : data_[next_++]; }
  std::uint8_t takeIn(std::uint8_t low, std::uint8_t high) {
    return static_cast<std::uint8_t>(low + take() % (high - low + 1));
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
};

std::vector<Key> decodeWhole(std::string_view bytes, TerminalFlavour flavour) {
  KeyDecoder decoder(flavour);
  std::vector<Key> keys;
  decoder.feed(bytes, keys);
  return keys;
}

// Feeds in chunks whose lengths come from the stream's own bytes.
std::vector<Key> decodeInChunks(std::string_view bytes, TerminalFlavour flavour) {
  KeyDecoder decoder(flavour);
  std::vector<Key> keys;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = 1 + static_cast<std::uint8_t>(bytes[at]) % 13;
    const std::string_view chunk = bytes.substr(at, length);
    if (chunk.size() == 1)
      decoder.feed(static_cast<std::uint8_t>(chunk[0]), keys);
    else
      decoder.feed(chunk, keys);
    at += chunk.size();
  }
  return keys;
}

void checkSplitsAndRecovery(std::string_view bytes, TerminalFlavour flavour) {
  const std::vector<Key> whole = decodeWhole(bytes, flavour);
  require(decodeInChunks(bytes, flavour) == whole);

  KeyDecoder decoder(flavour);
  std::vector<Key> keys;
  decoder.feed(bytes, keys);
  decoder.timeout(keys);
  require(!decoder.awaitingTimeout());
  keys.clear();
  decoder.feed(std::string_view("a"), keys);
  require(keys.size() == 1 && keys[0] == (Key{KeyKind::Character, 'a'}));
}

bool isTypedCharacter(std::uint8_t byte) { return byte >= 0x20 && byte != 0x7F; }

constexpr std::uint8_t kEsc = 0x1B;

// A control byte that may stand inside a sequence without ending it.
std::uint8_t harmlessControl(Source& source) {
  const std::uint8_t byte = source.takeIn(0x00, 0x1F);
  return (byte == kEsc || byte == 0x18 || byte == 0x1A) ? 0x07 : byte;
}

// Builds a stream of plain typing and complete escape sequences from the
// fuzzer's bytes, and the characters the typing alone must produce.
class StreamBuilder {
 public:
  explicit StreamBuilder(Source& source) : source_(source) {}

  void build() {
    while (!source_.empty()) {
      switch (source_.take() % 7) {
        case 0:
          plainText();
          break;
        case 1:
          controlSequence();
          break;
        case 2:
          singleShift();
          break;
        case 3:
          controlString();
          break;
        case 4:
          altKey();
          break;
        case 5:
          stream_ += static_cast<char>(kEsc);
          controlSequence();
          break;  // Alt + a sequence
        case 6:
          mouseReport();
          break;
      }
    }
  }
  const std::string& stream() const { return stream_; }
  const std::string& typed() const { return typed_; }

 private:
  void add(std::uint8_t byte) { stream_ += static_cast<char>(byte); }

  void plainText() {
    const int length = source_.take() % 8;
    for (int i = 0; i < length; ++i) {
      std::uint8_t byte = source_.take();
      if (byte == kEsc) byte = 'e';
      add(byte);
      if (isTypedCharacter(byte)) typed_ += static_cast<char>(byte);
    }
  }

  void controlSequence() {
    add(kEsc);
    add('[');
    const int parameters = source_.take() % 6;
    bool anyParameter = false;
    bool anyDigit = false;
    bool onlyDigits = true;
    for (int i = 0; i < parameters; ++i) {
      if (source_.take() % 9 == 0) {
        add(harmlessControl(source_));  // acts as a key, the sequence goes on
        continue;
      }
      const std::uint8_t byte = source_.takeIn(0x30, 0x3F);
      anyParameter = true;
      anyDigit = anyDigit || byte <= '9';
      onlyDigits = onlyDigits && byte <= '9';
      add(byte);
    }
    const int intermediates = source_.take() % 3;
    for (int i = 0; i < intermediates; ++i) {
      const std::uint8_t byte = source_.takeIn(0x20, 0x2F);
      add(byte);
      // ESC [ digits $ is a whole key (rxvt's Shift form).
      if (byte == '$' && i == 0 && anyDigit && onlyDigits) return;
    }
    const bool bare = !anyParameter && intermediates == 0;
    std::uint8_t finalByte = source_.takeIn(0x40, 0x7E);
    if (bare && finalByte == 'M') finalByte = 'L';  // mouse reports have their own case
    add(finalByte);
    if (bare && finalByte == '[') add(source_.takeIn(0x40, 0x7E));  // ESC [ [ x
  }

  void singleShift() {
    add(kEsc);
    add('O');
    const int parameters = source_.take() % 3;
    for (int i = 0; i < parameters; ++i) add(source_.takeIn('0', '9'));
    add(source_.takeIn(0x40, 0x7E));
  }

  void controlString() {
    constexpr std::uint8_t kIntroducers[] = {']', 'P', '_', '^', 'X'};
    add(kEsc);
    add(kIntroducers[source_.take() % 5]);
    const int length = source_.take() % 12;
    for (int i = 0; i < length; ++i) {
      std::uint8_t byte = source_.take();
      if (byte == kEsc || byte == 0x07 || byte == 0x18 || byte == 0x1A) byte = 'x';
      add(byte);
    }
    if (source_.take() % 2 == 0) {
      add(0x07);
    } else {
      add(kEsc);
      add('\\');
    }
  }

  void altKey() {
    std::uint8_t byte = source_.take();
    if (byte == '[' || byte == 'O' || byte == ']' || byte == 'P' || byte == '_' || byte == '^' ||
        byte == 'X' || byte == kEsc) {
      byte = 'a';
    }
    add(kEsc);
    add(byte);
  }

  void mouseReport() {
    add(kEsc);
    add('[');
    add('M');
    for (int i = 0; i < 3; ++i) add(source_.take());
  }

  Source& source_;
  std::string stream_;
  std::string typed_;
};

void checkSequencesTypeNothing(const std::uint8_t* data, std::size_t size, TerminalFlavour flavour) {
  Source source(data, size);
  StreamBuilder builder(source);
  builder.build();
  std::string characters;
  for (const Key& key : decodeWhole(builder.stream(), flavour)) {
    if (key.kind == KeyKind::Character) characters += static_cast<char>(key.character);
  }
  require(characters == builder.typed());
  require(decodeInChunks(builder.stream(), flavour) == decodeWhole(builder.stream(), flavour));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const TerminalFlavour flavour =
      (data[0] & 1) != 0 ? TerminalFlavour::ShiftF1IsCsi23 : TerminalFlavour::Standard;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  checkSplitsAndRecovery(bytes, flavour);
  checkSequencesTypeNothing(data + 1, size - 1, flavour);
  return 0;
}
