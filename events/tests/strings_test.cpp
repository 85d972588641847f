/*
 * Checks comparing, joining and assigning byte strings, including what happens when storage runs
 * out. The global allocator is replaced for the whole binary and refuses requests from a settable
 * size upward; StorageExhausted lowers that size for one scope. expectRaised() then checks that
 * the failure surfaces as a RaisedError with the right code.
 */
#include "events/strings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>

#include "events/errors.h"

// Storage exhaustion cannot be produced on demand, so this test binary's
// allocator fails every request of at least gFailFrom bytes while a test asks.
namespace {
std::atomic<std::size_t> gFailFrom{std::numeric_limits<std::size_t>::max()};
}

void* operator new(std::size_t size) {
  if (size >= gFailFrom.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// Memory comes from malloc, so each form of delete has to end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { std::free(p); }

namespace sorvel {
namespace {

// Refuses large requests until the scope ends, also when an exception leaves it. The destructor
// sets the maximum, not the previous limit, so these do not nest. Build big test strings before
// creating one, or they fail themselves.
class StorageExhausted {
 public:
  explicit StorageExhausted(std::size_t from) { gFailFrom = from; }
  ~StorageExhausted() { gFailFrom = std::numeric_limits<std::size_t>::max(); }
};

// Only RaisedError is caught: a std::bad_alloc that was not translated passes through and fails
// the test.
void expectRaised(ErrorCode code, const std::function<void()>& action) {
  try {
    action();
    ADD_FAILURE() << "no error raised, expected " << code;
  } catch (const RaisedError& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_GE(e.location, 100u);
    EXPECT_LE(e.location, 199u);
  }
}

// Reduces a comparison result to -1, 0 or 1, so the tests do not depend on its magnitude.
int sign(int x) { return (x > 0) - (x < 0); }

struct CompareCase {
  std::string a, b;
  int order;
};

TEST(CompareStrings, OrdersByUnsignedBytesThenLength) {
  const CompareCase cases[] = {
      {"", "", 0},
      {"abc", "abc", 0},
      {"ab", "abc", -1},  // a prefix is the lesser
      {"abc", "ab", 1},
      {"abd", "abc", 1},                                     // first differing byte decides
      {"b", "abc", 1},                                       // ... even against a longer string
      {" ", "", 1},                                          // blanks are not empty
      {"\x80", "\x7f", 1},                                   // bytes are unsigned
      {std::string("a\0b", 3), std::string("a\0c", 3), -1},  // NUL is an ordinary byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compareStrings(c.a, c.b)), c.order) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(JoinStrings, AppendsTheSecondToTheFirst) {
  std::string answer(255, 'C');
  ByteString joined = joinStrings(answer, ",DS0,CS0,CD0");
  EXPECT_EQ(joined.size(), 267u);
  EXPECT_EQ(joined.substr(255), ",DS0,CS0,CD0");
  EXPECT_EQ(joinStrings("", ""), "");
}

TEST(JoinStrings, LengthLimitIs32767) {
  struct LimitCase {
    std::size_t a, b;
    bool fits;
  };
  // 16383 + 16384 is exactly 32767 and fits; 16384 + 16384 is 32768, one too many, though each
  // part alone is allowed.
  for (auto c : {LimitCase{32767, 0, true}, LimitCase{16383, 16384, true}, LimitCase{32767, 1, false},
                 LimitCase{16384, 16384, false}, LimitCase{0, 40000, false}}) {
    std::string a(c.a, 'a');
    std::string b(c.b, 'b');
    if (c.fits) {
      EXPECT_EQ(joinStrings(a, b).size(), c.a + c.b);
    } else {
      expectRaised(err::StringTooLong, [&] { joinStrings(a, b); });
    }
  }
}

TEST(JoinStrings, ExhaustedStorageRaises14) {
  std::string a(600, 'a');
  std::string b(600, 'b');
  // The 600-byte operands stay below the limit of 1000 and 1200 bytes are within the length limit,
  // so only storage for the result can fail.
  StorageExhausted failing(1000);
  expectRaised(err::OutOfStringSpace, [&] { joinStrings(a, b); });
}

TEST(AssignString, TargetGetsACopyOfItsOwn) {
  ByteString source(100, 's');
  ByteString target = "old";
  assignString(target, source);
  source[0] = 'X';
  EXPECT_EQ(target, std::string(100, 's'));
}

TEST(AssignString, FromAPartOfItself) {
  ByteString target = "leading blanks and the rest of a long answer";
  // The view points into the target's own bytes, so they must survive until they have been copied
  // or moved down.
  assignString(target, std::string_view(target).substr(8));
  EXPECT_EQ(target, "blanks and the rest of a long answer");
}

TEST(AssignString, TemporaryIsTakenOverWithoutACopy) {
  // 1000 bytes are far more than a string object holds inline, so an equal data pointer later
  // proves that the buffer itself changed hands.
  ByteString temporary(1000, 't');
  const char* storage = temporary.data();
  ByteString target = "old";
  assignString(target, std::move(temporary));
  EXPECT_EQ(target.data(), storage);
  EXPECT_EQ(target.size(), 1000u);
}

TEST(AssignString, ExhaustedStorageRaises14AndKeepsTheOldValue) {
  ByteString target = "old value";
  std::string big(2000, 'b');
  {
    StorageExhausted failing(1000);
    expectRaised(err::OutOfStringSpace, [&] { assignString(target, big); });
  }
  // The new storage must be obtained before the old value is given up; otherwise a failed
  // assignment would lose it.
  EXPECT_EQ(target, "old value");
}

}  // namespace
}  // namespace sorvel
