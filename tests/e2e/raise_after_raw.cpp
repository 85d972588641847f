// For the end-to-end test of the start-up window: in the program named
// sorvel, raises the signal numbered by SORVEL_TEST_RAISE right after the
// first tcsetattr(3) that makes a terminal raw, as if it came from outside at
// the worst moment.  Loaded with LD_PRELOAD; every other program is left alone.

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <termios.h>

#include <cstdlib>
#include <cstring>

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
  return result;
}
