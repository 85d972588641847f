#pragma once
// Which received byte began which read from the line, and when that read took
// it.  The port notes the stream number of each read's first byte as it
// stores the read in the ring; the reader asks about each byte it takes.  At
// most one note per stored byte, so the ring's capacity bounds the notes.

#include <array>
#include <cstdint>
#include <optional>

#include "platform/serial_line.h"
#include "serial/receive_ring.h"

namespace sorvel {

class ReadStarts {
 public:
  void clear() { count_ = 0; }

  // A read stored its first byte as byte number `first` of the stream.
  void noteRead(std::uint64_t first, ReadTime when) {
    if (count_ == notes_.size()) return;  // cannot happen: one note per stored byte
    notes_[(head_ + count_) % notes_.size()] = Note{first, when};
    ++count_;
  }

  // Byte number `taken` was taken from the ring: the time of its read when it
  // was that read's first byte.
  std::optional<ReadTime> takeFor(std::uint64_t taken) {
    // Notes of bytes taken without being asked about (the end's flush) go.
    while (count_ > 0 && notes_[head_].first < taken) pop();
    if (count_ == 0 || notes_[head_].first != taken) return std::nullopt;
    const ReadTime when = notes_[head_].when;
    pop();
    return when;
  }

  // The stream number of the first read that began after byte `taken`, so
  // that a run of bytes taken at once stays inside one read.
  std::optional<std::uint64_t> nextReadAfter(std::uint64_t taken) const {
    for (std::size_t i = 0; i < count_; ++i) {
      const Note& note = notes_[(head_ + i) % notes_.size()];
      if (note.first > taken) return note.first;
    }
    return std::nullopt;
  }

 private:
  struct Note {
    std::uint64_t first = 0;
    ReadTime when{};
  };
  void pop() {
    head_ = (head_ + 1) % notes_.size();
    --count_;
  }

  std::array<Note, ReceiveRing::capacity> notes_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace sorvel
