#pragma once
// The keys the program understands, as the key decoder delivers them from the
// terminal's bytes, and the queue that keeps type-ahead in the order typed.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace sorvel {

enum class KeyKind : std::uint8_t {
  Character,  // a typed byte; the line input takes only 32..126
  Enter,      // CR, LF or CR LF
  Backspace,  // 0x7F or 0x08
  LeftArrow,
  Escape,   // a lone ESC after the escape timeout
  F1,       // in any shift state
  Break,    // Ctrl-C: the break request
  Ignored,  // any other key (other cursor and function keys, other controls)
};

struct Key {
  KeyKind kind = KeyKind::Ignored;
  std::uint8_t character = 0;  // the byte for Character (and raw controls for Ignored)
  bool operator==(const Key&) const = default;
};

// Type-ahead.  Bounded so that an endless paste cannot eat memory; keys past
// the bound are dropped, as a full keyboard buffer drops them.
class KeyQueue {
 public:
  static constexpr std::size_t kCapacity = 65536;
  bool push(const Key& key) {
    if (keys_.size() >= kCapacity) return false;
    keys_.push_back(key);
    return true;
  }
  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  Key pop() {
    Key key = keys_.front();
    keys_.pop_front();
    return key;
  }
  void clear() { keys_.clear(); }

 private:
  std::deque<Key> keys_;
};

}  // namespace sorvel
