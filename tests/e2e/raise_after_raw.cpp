// For the end-to-end tests of the start-up window and of a crash: in the
// program named sorvel, right after the first tcsetattr(3) that makes a
// terminal raw, raises the signal numbered by SORVEL_TEST_RAISE, as if it
// came from outside at the worst moment, or with SORVEL_TEST_OVERFLOW set
// overflows the stack, as a runaway recursion would (no core file is left).
// Loaded with LD_PRELOAD; every other program is left alone.

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <termios.h>

#include <cstdlib>
#include <cstring>

#include "platform/testing/stack_overflow.h"

// The C library names its parameters with reserved identifiers; these are the shim's own.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int tcsetattr(int fd, int actions, const struct termios* settings) {
  using Real = int (*)(int, int, const struct termios*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "tcsetattr"));
  static bool raised = false;
  const int result = real(fd, actions, settings);
  if (raised || result != 0 || (settings->c_lflag & ICANON) != 0) return result;
  if (std::strcmp(program_invocation_short_name, "sorvel") != 0) return result;
  if (const char* number = std::getenv("SORVEL_TEST_RAISE")) {
    raised = true;
    ::raise(std::atoi(number));
  }
  if (std::getenv("SORVEL_TEST_OVERFLOW") != nullptr) {
    raised = true;
    sorvel::testing::overflowTheStack();
  }
  return result;
}
