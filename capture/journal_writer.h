#pragma once
// A journal sink for a descriptor whose write(2) may block and cannot be
// made not to (a terminal of another user that output was stopped on with
// Ctrl-S): a thread of its own does the blocking writes from a bounded
// queue of whole lines, so the program's thread never waits for it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace sorvel {

class BlockingLineWriter {
 public:
  static constexpr std::size_t kQueueBytes = std::size_t{64} * 1024;
  static constexpr std::chrono::milliseconds kEndBound{200};

  // Writes to a duplicate of `fd`, so that a thread left blocked at the end
  // holds nothing the program closes or frees.
  explicit BlockingLineWriter(int fd);
  BlockingLineWriter(const BlockingLineWriter&) = delete;
  BlockingLineWriter& operator=(const BlockingLineWriter&) = delete;
  // Gives the thread kEndBound to write what is queued (none when a drain
  // already waited in vain); a thread still blocked then is left to end
  // with the process.
  ~BlockingLineWriter();

  // Queues the whole of `text`, or none of it when the queue has no room.
  bool offer(const std::string& text);
  // Waits at most `bound` for the queue to be written.
  void drain(std::chrono::milliseconds bound);

 private:
  struct Shared;
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool waitedInVain_ = false;
};

}  // namespace sorvel
