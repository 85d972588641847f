#pragma once
// --compress: a thread of its own, at the lowest CPU and I/O priority,
// compresses the closed archives beside the capture file (and their timing
// files), oldest first, so that compression never delays capture.  It is
// fed by a directory scan: every rotation, and the start, ask for one, so an
// archive left plain by a crash or an end is compressed then.  What it did
// comes back to the program thread through an eventfd that the event loop
// waits on, where the journal is written.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channels/compressed_file.h"
#include "events/event_loop.h"
#include "platform/fd.h"

namespace sorvel {

class ArchiveCompressor {
 public:
  struct Report {
    std::string file;  // the compressed file (Done) or the plain one (Failed)
    CompressResult result;
  };
  using OnReport = std::function<void(const Report&)>;

  // Starts the thread; std::system_error when it cannot be had (no thread
  // or no eventfd left).  `captureName` is the capture file as the pass
  // names it: its archives lie beside it.
  ArchiveCompressor(EventLoop& loop, std::string captureName, OnReport onReport);
  // Stops at the next frame: a compression cut there leaves its plain file,
  // which the next start compresses again.
  ~ArchiveCompressor();
  ArchiveCompressor(const ArchiveCompressor&) = delete;
  ArchiveCompressor& operator=(const ArchiveCompressor&) = delete;

  // Asks for a scan; never waits.
  void lookForArchives();
  // While the program may still cut the archive file `path` (a line that
  // began in it and may start the next boot's file), scans pass over it;
  // empty when there is none.  Takes effect for the next file a scan takes.
  void keepPlain(std::string path);
  // No new file is taken while paused (a rotation whose archive is cut
  // right after its rename); resume asks for a scan.
  void pause();
  void resume();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool scanWanted = false;
    bool stopping = false;
    std::deque<Report> reports;
    UniqueFd ready;  // eventfd: reports are waiting
    std::string captureName;
    std::string keptPlain;  // an archive the program may still cut
    bool paused = false;
  };
  static void run(const std::shared_ptr<Shared>& shared);
  static void scanOnce(Shared& shared);
  static void compressOne(Shared& shared, const std::string& plain);
  void takeReports();

  EventLoop& loop_;
  OnReport onReport_;
  std::shared_ptr<Shared> shared_;
  std::optional<EventLoop::WatchId> watch_;
  std::thread thread_;
};

}  // namespace sorvel
