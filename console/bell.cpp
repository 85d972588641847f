/*
 * Each tone's end timer starts the next tone, so the queue drains only while the event loop runs.
 * The timer's id doubles as the playing flag.
 */
#include "console/bell.h"

#include <utility>

#include "events/wait_points.h"

namespace sorvel {

Bell::Bell(EventLoop& loop, std::function<void()> emitTone) : loop_(loop), emitTone_(std::move(emitTone)) {}

Bell::~Bell() {
  if (playing()) loop_.cancel(toneEnd_);
}

void Bell::ring() {
  if (!playing()) {
    startTone();
    return;
  }
  while (waiting_ >= kQueueLength) waitForBellTone(loop_);
  // The wait may have ended with the queue dropped and nothing playing.
  if (playing()) {
    ++waiting_;
  } else {
    startTone();
  }
}

void Bell::playOut() {
  while (playing()) waitForBellTone(loop_);
}

void Bell::finishCurrentTone() {
  waiting_ = 0;
  playOut();
}

void Bell::dropQueued() {
  waiting_ = 0;
  if (playing()) loop_.cancel(std::exchange(toneEnd_, 0));
}

void Bell::startTone() {
  toneEnd_ = loop_.schedule(Clock::now() + kToneLength, [this] { onToneEnd(); });
  emitTone_();
}

void Bell::onToneEnd() {
  // Cleared before anything else: startTone() stores the next timer's id here, and with no tone
  // waiting the 0 left behind marks silence.
  toneEnd_ = 0;
  if (waiting_ == 0) return;
  --waiting_;
  startTone();
}

}  // namespace sorvel
