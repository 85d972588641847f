/*
 * Takes an ErrorTrap through its states with hand-made errors, each a code and a location, and
 * checks the outcome and what the trap remembers. A raise runs the handler only after
 * setErrorTrap() and while no error is being handled; otherwise it is fatal. Code and location
 * stay readable after a fatal raise, which is what fatalReport() prints from.
 */
#include "events/error_trap.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace sorvel {
namespace {

using Outcome = ErrorTrap::Outcome;

TEST(ErrorTrapTest, RaiseWithoutRegisteredHandlerIsFatal) {
  ErrorTrap trap;
  EXPECT_EQ(trap.onRaise({err::DiskNotReady, 1005}), Outcome::Fatal);
  EXPECT_EQ(trap.currentCode(), err::DiskNotReady);
  EXPECT_EQ(trap.errorLocation(), 1005u);
  EXPECT_FALSE(trap.handlingError());
}

TEST(ErrorTrapTest, RaiseGoesToTheHandlerAndContinueClearsTheCode) {
  ErrorTrap trap;
  trap.setErrorTrap();
  EXPECT_EQ(trap.onRaise({err::DeviceIoError, 1102}), Outcome::RunHandler);
  EXPECT_TRUE(trap.handlingError());
  EXPECT_EQ(trap.currentCode(), err::DeviceIoError);
  EXPECT_EQ(trap.errorLocation(), 1102u);

  trap.setErrorTrap();  // registering again while handling stays handling
  EXPECT_TRUE(trap.handlingError());

  EXPECT_TRUE(trap.continueAt());
  EXPECT_FALSE(trap.handlingError());
  EXPECT_EQ(trap.currentCode(), err::None);
  // Still registered: the next failure is handled again.
  EXPECT_EQ(trap.onRaise({err::DiskFull, 1101}), Outcome::RunHandler);
}

TEST(ErrorTrapTest, RaiseWhileHandlingIsFatalWithTheNewCodeAndLocation) {
  ErrorTrap trap;
  trap.setErrorTrap();
  ASSERT_EQ(trap.onRaise({err::DeviceIoError, 1102}), Outcome::RunHandler);
  // The second raise overwrites the first: the report shows 54 and 701, not the error at 1102 that
  // was being handled.
  EXPECT_EQ(trap.onRaise({err::BadFileMode, 701}), Outcome::Fatal);
  EXPECT_EQ(trap.fatalReport(), "\rError 54  at pgm-ctr: 701 ");
}

TEST(ErrorTrapTest, ContinueOutsideHandlingRecordsTwentyAndIsFatal) {
  ErrorTrap trap;
  trap.setErrorTrap();
  EXPECT_FALSE(trap.continueAt());
  EXPECT_EQ(trap.currentCode(), err::NoErrorToContinue);
  EXPECT_EQ(trap.errorLocation(), loc::ContinueAt);
  EXPECT_EQ(trap.fatalReport(), "\rError 20  at pgm-ctr: 520 ");
}

TEST(ErrorTrapTest, ResetReturnsToNoTrapFromHandling) {
  ErrorTrap trap;
  trap.setErrorTrap();
  ASSERT_EQ(trap.onRaise({err::DiskNotReady, 1005}), Outcome::RunHandler);
  trap.reset();
  EXPECT_EQ(trap.currentCode(), err::None);
  EXPECT_EQ(trap.errorLocation(), 0u);
  EXPECT_FALSE(trap.handlingError());
  // reset() drops the registration as well as the error, so this raise is fatal although a handler
  // was set earlier.
  EXPECT_EQ(trap.onRaise({err::DiskNotReady, 1005}), Outcome::Fatal);
}

// INT64_MIN is in the table because its magnitude does not fit an int64_t: a form that negated the
// value before printing would overflow.
TEST(NumberFormTest, SignPlaceDigitsAndOneBlank) {
  const struct {
    std::int64_t value;
    const char* form;
  } cases[] = {
      {0, " 0 "},
      {64, " 64 "},
      {-5, "-5 "},
      {2147483647, " 2147483647 "},
      {INT64_MIN, "-9223372036854775808 "},
  };
  for (const auto& c : cases) EXPECT_EQ(numberForm(c.value), c.form) << c.value;
}

}  // namespace
}  // namespace sorvel
