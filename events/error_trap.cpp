/*
 * Keeps the latest raised error and decides between handler and fatal end; onRaise sets handling_,
 * and continueAt must clear it before another error can reach the handler.
 */
#include "events/error_trap.h"

#include <charconv>

namespace sorvel {

std::string numberForm(std::int64_t value) {
  // Magnitude in unsigned arithmetic: -INT64_MIN does not fit in an int64_t.
  const std::uint64_t magnitude =
      value < 0 ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // A 64-bit magnitude has at most 20 digits, so to_chars cannot run out of room here.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, magnitude);
  std::string form(1, value < 0 ? '-' : ' ');
  form.append(digits, result.ptr);
  form.push_back(' ');
  return form;
}

void ErrorTrap::reset() { *this = ErrorTrap{}; }

ErrorTrap::Outcome ErrorTrap::onRaise(const RaisedError& raised) {
  // Recorded before the outcome is chosen, so fatalReport shows an error raised inside the
  // handler, not the one being handled.
  code_ = raised.code;
  location_ = raised.location;
  osErrno_ = raised.osErrno;
  channel_ = raised.channel;
  if (handling_ || !registered_) return Outcome::Fatal;
  handling_ = true;
  return Outcome::RunHandler;
}

bool ErrorTrap::continueAt() {
  if (handling_) {
    handling_ = false;
    code_ = err::None;
    osErrno_ = 0;
    channel_ = 0;
    return true;
  }
  // Set first so that onRaise gives Fatal even with a handler registered.
  handling_ = true;
  return onRaise(RaisedError{err::NoErrorToContinue, loc::ContinueAt}) == Outcome::RunHandler;
}

std::string ErrorTrap::fatalReport() const {
  // Code 20 at location 520 gives "Error 20  at pgm-ctr: 520 " after the CR, with two blanks
  // before "at".
  return "\rError" + numberForm(code_) + " at pgm-ctr:" + numberForm(static_cast<std::int64_t>(location_));
}

}  // namespace sorvel
