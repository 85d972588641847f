#pragma once
// The metrics file kept beside the journal: rewritten whole under a temporary
// name in its folder and renamed over FILE, so a collector never reads half a
// file; at each journal event at once, and while bytes flow at most every
// 10 s by one timer that is set only by bytes (an idle line costs no wake-up).

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/journal.h"
#include "capture/metrics.h"
#include "events/event_loop.h"

namespace sorvel {

// Writes FILE through FILE.tmp.  `isOtherSink` says whether a file is one
// the program captures from or writes otherwise (the line, the capture file,
// the journal): FILE is never renamed over one of those.
class MetricsFile {
 public:
  MetricsFile(std::string path, std::function<bool(const struct stat&)> isOtherSink);
  // 0, or the errno of the step that failed (EEXIST when FILE is another sink).
  int replace(const std::string& text) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string temporary_;
  std::function<bool(const struct stat&)> isOtherSink_;
};

class MetricsPublisher final : public JournalObserver {
 public:
  static constexpr auto kByteInterval = std::chrono::seconds(10);

  // Observes `journal` from construction to destruction.
  struct Parts {
    EventLoop& loop;
    Journal& journal;  // feeds the model; tells of a file that cannot be written
    std::function<std::uint64_t()> archiveBytes = [] { return std::uint64_t{0}; };
  };
  MetricsPublisher(Parts parts, MetricsModel model, MetricsFile file);
  ~MetricsPublisher() override;
  MetricsPublisher(const MetricsPublisher&) = delete;
  MetricsPublisher& operator=(const MetricsPublisher&) = delete;

  void onJournalLine(const JournalLine& line) override;
  // Bytes written to the capture file now.  Never throws: the capture's
  // count of its bytes calls it.
  void onBytes(std::uint64_t count) noexcept;
  // Writes the file now; for the start and the tests.
  void publish();

  const MetricsModel& model() const { return model_; }
  bool timerSet() const { return timer_.has_value(); }

 private:
  void cancelTimer();

  Parts parts_;
  MetricsModel model_;
  MetricsFile file_;
  std::optional<EventLoop::TimerId> timer_;
  bool publishing_ = false;  // the failure's own journal line comes back here
  bool failureTold_ = false;
};

}  // namespace sorvel
