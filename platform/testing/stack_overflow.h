#pragma once
// A stack overflow on demand, for the tests of the crash handlers: a runaway
// recursion, as a program fault would make one, with no core file left behind.

#include <sys/resource.h>

#include <climits>

namespace sorvel::testing {

// Every frame holds a live buffer and the sum is taken after the call, so the
// recursion stays a recursion however the caller is optimised.
inline volatile int overflowLimit = INT_MAX;

[[gnu::noinline]] inline int recurseDeeper(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= overflowLimit) return frame[0];
  return recurseDeeper(depth + 1) + frame[0];
}

// Ends the process by SIGSEGV (or whatever a handler of it does).
inline void overflowTheStack() {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  recurseDeeper(0);
}

}  // namespace sorvel::testing
