#include "serial/line_marks.h"

namespace sorvel {

LineErrorCounts countsSince(const LineErrorCounts& now, const LineErrorCounts& baseline) {
  return LineErrorCounts{
      now.frame - baseline.frame,     now.parity - baseline.parity,         now.brk - baseline.brk,
      now.overrun - baseline.overrun, now.bufOverrun - baseline.bufOverrun,
  };
}

namespace {

// Without counters a mark is a framing error or a break when the line has no
// parity; with parity it may be either kind, and is taken as a parity error.
ErrorCode markWithoutCounters(ParityRule rule) {
  return !rule.parityEnabled || rule.parityCheck ? err::DeviceIoError : err::None;
}

}  // namespace

ErrorCode lineErrorFor(bool sawMark, const std::optional<LineErrorCounts>& delta, ParityRule rule) {
  if (delta) {
    // Bytes the kernel had no room for are lost; when that and a line error
    // fall into one chunk their order is unknown and the loss is reported.
    if (delta->bufOverrun != 0) return err::CommBufferOverflow;
    if (delta->frame != 0 || delta->brk != 0 || delta->overrun != 0) return err::DeviceIoError;
    if (delta->parity != 0) return rule.parityCheck ? err::DeviceIoError : err::None;
    // The kernel counts before it queues the byte, so a mark's count can fall
    // into the chunk before; a mark the counters never explain is judged alone.
  }
  return sawMark ? markWithoutCounters(rule) : err::None;
}

}  // namespace sorvel
