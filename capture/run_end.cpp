#include "capture/run_end.h"

namespace sorvel {

namespace {

// The journal's last line, once the capture file is closed and committed.
void journalEnd(const RunEndParts& parts, const RunEnd& end) {
  CaptureProgram& program = parts.program;
  program.journalFoldedFailures();
  program.takeLineErrors();
  EndRecord record;
  record.passLineErrors = program.passLineErrors();
  record.runLineErrors = program.runLineErrors();
  record.reason = end.reason;
  record.signal = end.signal;
  // The end's flush of the receive ring counts what it wrote and what a
  // stalled target could not take (named only when there is some).
  const ChannelTable::HeldBytes held = program.heldBytesAtEnd();
  record.bytes = program.bytesCaptured() + held.written;
  if (held.dropped != 0) record.dropped = held.dropped;
  if (end.reason == EndReason::Fatal) {
    record.fatalCode = parts.errorTrap.currentCode();
    record.fatalLocation = parts.errorTrap.errorLocation();
  }
  record.message = end.failureMessage;
  parts.journal.write(endEvent(record));
  parts.journal.commit();
}

}  // namespace

void endTheRun(const RunEndParts& parts, RunEnd end) {
  if (parts.bell != nullptr && end.playBells) {
    try {
      // The tone sounding now ends; tones queued behind it (a run of BELs
      // captured onto the screen) would hold the end up for seconds.
      parts.bell->finishCurrentTone();
    } catch (const ProgramEnd& during) {
      // SIGTERM or SIGHUP while the tones play: end at once.
      end.reason = EndReason::Signal;
      end.signal = during.signal;
    }
  }
  if (parts.bell != nullptr) parts.bell->dropQueued();
  parts.program.writeHeldBytes();
  parts.program.closeAllChannelsAtEnd();
  parts.com1.restoreFoundSettings();
  parts.com2.restoreFoundSettings();
  if (parts.renderer != nullptr) parts.renderer->finish(kFinalDrawBudget);
  if (parts.terminal != nullptr) parts.terminal->restore();
  journalEnd(parts, end);
}

}  // namespace sorvel
