# The unit tests that cannot run under qemu-user, each for a limit of the
# emulator rather than of the program; a cross build whose tests run under
# CMAKE_CROSSCOMPILING_EMULATOR leaves them out of ctest (CTestCustom.cmake in
# the build tree) and names them at configure time.  The names are exact: a
# renamed test runs again, and fails, until this list follows it.
set(sorvel_qemu_user_limits
  # qemu-user refuses to install seccomp filters, which these use to make
  # the kernel refuse one system call.
  "EventLoopDeathTest.WithoutEpollPwait2TheLoopSleepsInEpollPwait"
  "EventLoopDeathTest.AnInterruptedWaitIsAWakeUpAndAnyOtherFailureEndsTheLoop"
  "EventLoopDeathTest.AnFdTheKernelRefusesToWatchEndsTheLoop"
  # qemu-user keeps the two highest real-time signals for itself.
  "LinuxTable/TerminatingSignalTest.IsTakenThroughTheLoopOrIgnored/RTMIN_29"
  "LinuxTable/TerminatingSignalTest.IsTakenThroughTheLoopOrIgnored/RTMIN_30"
  # These death tests re-execute the test binary, which the host kernel
  # cannot run without a binfmt_misc entry for ARM.
  "CrashSignals/CrashHandlerTest.RestoresThenDiesByTheSameSignal/SEGV"
  "CrashSignals/CrashHandlerTest.RestoresThenDiesByTheSameSignal/BUS"
  "CrashSignals/CrashHandlerTest.RestoresThenDiesByTheSameSignal/FPE"
  "CrashSignals/CrashHandlerTest.RestoresThenDiesByTheSameSignal/ILL"
  "CrashSignals/CrashHandlerTest.RestoresThenDiesByTheSameSignal/ABRT"
  "CrashHandler.AStackOverflowIsRestoredThenDiesBySigsegv"
  # qemu-user's termios translation drops the speeds from 921600 bit/s up
  # (they read back as 0) and the CMSPAR flag (mark and space parity).
  "TermiosPortOnPty.EverySpeedIsProgrammedAndReadBack"
  "SerialPortOnPty.HighSpeedsOpenOnlyOnAPortThatAllowsThem"
  "Texts/SerialPortReadBack.OpenProgramsTheLine/mark"
  "Texts/SerialPortReadBack.OpenProgramsTheLine/space"
  # qemu-user 7.2 does not translate termios2 (TCGETS2, TCSETS2): ENOSYS,
  # so no speed can be set by number under it.
  "TermiosPortOnPty.SpeedsWithoutABConstantAreSetByNumberAndReadBack"
)

# The cross compiler's C library brings no iconv modules, so no 8-bit charset
# exists; the board's own libc6 (multiarch, cmake/cross-debian.cmake) has them.
if(NOT SORVEL_CROSS_RUNTIME STREQUAL "/")
  list(APPEND sorvel_qemu_user_limits "CharsetTable.EightBitCharsetShowsWhatItHasAndQuestionMarksTheRest")
endif()

list(LENGTH sorvel_qemu_user_limits _sorvel_left_out)
list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _sorvel_emulator)
message(STATUS "Unit tests under ${_sorvel_emulator}: ${_sorvel_left_out} cases that the "
               "emulator cannot run are left out (cmake/qemu-user-limits.cmake says why)")
list(JOIN sorvel_qemu_user_limits "\"\n  \"" _sorvel_ignored)
file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
     "# Written by cmake/qemu-user-limits.cmake: what qemu-user cannot run.\n"
     "set(CTEST_CUSTOM_TESTS_IGNORE\n  \"${_sorvel_ignored}\")\n")
