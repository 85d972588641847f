#pragma once
// Keys by name, as the key decoder hands them on, for the console tests.

#include <vector>

#include "console/keys.h"

namespace sorvel::testing {

using Keys = std::vector<Key>;

inline constexpr Key kF1{KeyKind::F1, 0};
inline constexpr Key kLeft{KeyKind::LeftArrow, 0};
inline constexpr Key kEnter{KeyKind::Enter, 0};
inline constexpr Key kBackspace{KeyKind::Backspace, 0};
inline constexpr Key kBreak{KeyKind::Break, 0};
inline constexpr Key kEscape{KeyKind::Escape, 0};

// A typed character: a CP437 byte.
constexpr Key ch(unsigned char c) { return Key{KeyKind::Character, c}; }

}  // namespace sorvel::testing
