#include "serial/line_marks.h"

namespace sorvel {

LineErrorCounts countsSince(const LineErrorCounts& now, const LineErrorCounts& baseline) {
  return LineErrorCounts{
      now.frame - baseline.frame,     now.parity - baseline.parity,         now.brk - baseline.brk,
      now.overrun - baseline.overrun, now.bufOverrun - baseline.bufOverrun, now.rx - baseline.rx,
  };
}

LineErrorTally tallyOf(const LineErrorCounts& delta) {
  return LineErrorTally{delta.brk, delta.frame, delta.parity, delta.overrun, delta.bufOverrun};
}

LineErrorKind kindOfUncountedMark(std::uint8_t value, ParityRule rule) {
  if (rule.parityEnabled) return LineErrorKind::Parity;
  return value == 0 ? LineErrorKind::Break : LineErrorKind::Framing;
}

ErrorCode unmarkedLineError(const LineErrorCounts& delta) {
  if (delta.bufOverrun != 0) return err::CommBufferOverflow;
  if (delta.overrun != 0) return err::DeviceIoError;
  return err::None;
}

namespace {

// Without counters a mark is a framing error or a break when the line has no
// parity; with parity it may be either kind, and is taken as a parity error.
ErrorCode markWithoutCounters(ParityRule rule) {
  return !rule.parityEnabled || rule.parityCheck ? err::DeviceIoError : err::None;
}

bool take(std::uint32_t& count) {
  if (count == 0) return false;
  --count;
  return true;
}

}  // namespace

ErrorCode UnmatchedMarkCounts::takeFor(std::uint8_t value, ParityRule rule) {
  // A break is marked as a zero byte, so a marked zero is first taken as the
  // break; a framing error and a break both record 57.
  if ((value == 0 && take(brk_)) || take(frame_) || take(brk_)) return err::DeviceIoError;
  if (take(parity_)) return rule.parityCheck ? err::DeviceIoError : err::None;
  return markWithoutCounters(rule);
}

}  // namespace sorvel
