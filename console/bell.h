#pragma once
// The bell: tones queued by printing and played one after another on the
// event loop's timers, so a bell in an echo or a message never holds up the
// program; only a full queue of 32 makes printing wait.

#include <chrono>
#include <functional>

#include "events/event_loop.h"
#include "platform/pc_timer.h"

namespace sorvel {

class Bell {
 public:
  static constexpr int kQueueLength = 32;
  // 144 periods of the PC timer's oscillator divided by 2048: 0.247 s.
  static constexpr std::chrono::nanoseconds kToneLength{144LL * 2048 * 1'000'000'000 /
                                                        pc_timer::kOscillatorHz};

  // emitTone sounds one tone now (the renderer's emitBell).
  Bell(EventLoop& loop, std::function<void()> emitTone);
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;
  ~Bell();

  // Queues one tone and returns at once; with 32 tones already waiting it
  // runs the event loop until one has started.
  void ring();
  // Runs the event loop until every queued tone has played to its end.
  void playOut();
  // For the end of the program: forgets the tones waiting and lets the one
  // playing end, so that a run of captured BELs never holds the end up.
  void finishCurrentTone();
  // Forgets the waiting tones and ends the one playing (SIGTERM, SIGHUP).
  void dropQueued();
  // Tones queued that have not started yet.
  int waiting() const { return waiting_; }
  bool playing() const { return toneEnd_ != 0; }

 private:
  void startTone();
  void onToneEnd();

  EventLoop& loop_;
  std::function<void()> emitTone_;
  int waiting_ = 0;
  EventLoop::TimerId toneEnd_ = 0;  // 0 while silent
};

}  // namespace sorvel
