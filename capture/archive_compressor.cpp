/*
 * Compresses closed archives on a low-priority worker thread and hands each outcome back to the
 * event loop's thread. Requests reach the worker as flags in the shared state, guarded by one
 * mutex, with a condition variable to wake it. Reports return through a bounded queue, and an
 * eventfd makes the loop call takeReports. Each scan lists the directory afresh, so no list of
 * pending files is kept and requests made before a scan starts merge into one.
 */
#include "capture/archive_compressor.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "capture/rotation.h"
#include "channels/file_system.h"
#include "platform/signal_mask.h"

namespace sorvel {

namespace {

// Reports the program thread has not taken yet; the worker waits past it.
constexpr std::size_t kMostReportsWaiting = 64;

constexpr int kLowestNice = 19;
// ioprio_set(2): the idle class is served only when no other asks for the disk.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
// The class sits above 13 bits of priority data: 3 << 13 is 24576, with the data left at 0.
constexpr int kIoprioClassShift = 13;

// Nice and I/O priority are per thread on Linux: only the worker is lowered.
void lowerThisThreadsPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, kLowestNice);
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
}

bool isPlainPart(ArchivePart part) { return part == ArchivePart::Data || part == ArchivePart::Timing; }

}  // namespace

ArchiveCompressor::ArchiveCompressor(EventLoop& loop, std::string captureName, OnReport onReport)
    : loop_(loop), onReport_(std::move(onReport)), shared_(std::make_shared<Shared>()) {
  // Set before the thread starts and not changed afterwards, which is why scanOnce may read it
  // without the mutex.
  shared_->captureName = std::move(captureName);
  shared_->ready.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!shared_->ready) throw std::system_error(errno, std::generic_category(), "eventfd");
  watch_ = loop_.watch(shared_->ready.get(), POLLIN, [this](short) { takeReports(); });
  // Signals stay the program thread's, taken through its event loop.
  const AllSignalsBlocked blocked;
  try {
    thread_ = std::thread(run, shared_);
  } catch (...) {
    // The destructor does not run when the constructor throws, so the watch, whose callback holds
    // this, has to go here.
    loop_.unwatch(*watch_);
    throw;
  }
}

ArchiveCompressor::~ArchiveCompressor() {
  {
    // Changing the flag under the mutex keeps the worker from missing it between testing its
    // condition and falling asleep.
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  thread_.join();
  loop_.unwatch(*watch_);
}

void ArchiveCompressor::lookForArchives() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->scanWanted = true;
  }
  shared_->changed.notify_all();
}

void ArchiveCompressor::takeReports() {
  std::uint64_t count = 0;
  // Reading resets the counter, and comes before the swap: a report queued in between raises the
  // eventfd again, at worst for an empty queue. Read after the swap, it could swallow that
  // report's signal.
  while (::read(shared_->ready.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::deque<Report> taken;
  {
    const std::lock_guard lock(shared_->mutex);
    taken.swap(shared_->reports);
  }
  shared_->changed.notify_all();
  // The mutex is free here, so a callback may call keepPlain or lookForArchives without deadlock.
  for (const Report& report : taken) onReport_(report);
}

void ArchiveCompressor::keepPlain(std::string path) {
  const std::lock_guard lock(shared_->mutex);
  if (shared_->keptPlain == path) return;
  // Going from no path to one needs no scan. Going from one to another, or to none, does, because
  // earlier scans skipped the released archive.
  const bool released = !shared_->keptPlain.empty();
  shared_->keptPlain = std::move(path);
  if (released) {
    shared_->scanWanted = true;
    shared_->changed.notify_one();
  }
}

// Does not wait for a file already being compressed; scanOnce tests the flag before each file and
// gives up the rest.
void ArchiveCompressor::pause() {
  const std::lock_guard lock(shared_->mutex);
  shared_->paused = true;
}

void ArchiveCompressor::resume() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->paused = false;
    shared_->scanWanted = true;
  }
  shared_->changed.notify_all();
}

void ArchiveCompressor::run(const std::shared_ptr<Shared>& shared) {
  lowerThisThreadsPriority();
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->scanWanted || shared->stopping; });
    if (shared->stopping) return;
    // Cleared before the scan, so a request arriving during it leads to another one.
    shared->scanWanted = false;
    lock.unlock();
    scanOnce(*shared);
    lock.lock();
  }
}

// Partial files whose plain file is gone are removed; every plain archive
// file is compressed, oldest first, its bytes before its timing.
void ArchiveCompressor::scanOnce(Shared& shared) {
  const std::string base = lastPartOf(shared.captureName);
  std::vector<ArchiveFile> plain;
  for (const std::string& entry : namesBeside(shared.captureName)) {
    if (const std::optional<std::string> target = compressedNameOfPartial(entry)) {
      const std::optional<ArchiveFile> file = parseArchiveFile(base, *target);
      // Only a partial whose target is a compressed part of this capture's archives may be
      // removed; others are left alone.
      const bool ours = file && !isPlainPart(file->part);
      const std::string source(uncompressedName(*target));
      if (ours && !entryFactsAt(besidePath(shared.captureName, source))) {
        ::unlink(besidePath(shared.captureName, entry).c_str());
      }
      continue;
    }
    const std::optional<ArchiveFile> file = parseArchiveFile(base, entry);
    if (!file || !isPlainPart(file->part)) continue;
    const std::optional<FileFacts> facts = entryFactsAt(besidePath(shared.captureName, entry));
    if (facts && facts->regular) plain.push_back(*file);
  }
  std::sort(plain.begin(), plain.end(), [](const ArchiveFile& a, const ArchiveFile& b) {
    if (a.archive != b.archive) return rotatedBefore(a.archive, b.archive);
    return a.part < b.part;
  });
  for (const ArchiveFile& file : plain) {
    const std::string path = besidePath(shared.captureName, archivePartName(base, file));
    {
      // Taken anew for each file and released before compressOne, which locks the same
      // non-recursive mutex.
      const std::lock_guard lock(shared.mutex);
      if (shared.stopping || shared.paused) return;
      // The archive and its timing file wait until the program is done with them.
      if (!shared.keptPlain.empty() && (path == shared.keptPlain || path == timingNameOf(shared.keptPlain)))
        continue;
    }
    compressOne(shared, path);
  }
}

void ArchiveCompressor::compressOne(Shared& shared, const std::string& plain) {
  const std::string compressed = plain + std::string(kCompressedSuffix);
  const std::string partial = besidePath(plain, partialNameOf(lastPartOf(compressed)));
  const CompressResult result = compressArchiveFile(plain, compressed, partial, [&shared] {
    const std::lock_guard lock(shared.mutex);
    return shared.stopping;
  });
  if (result.outcome != CompressOutcome::Done && result.outcome != CompressOutcome::Failed) return;
  std::unique_lock lock(shared.mutex);
  // With 64 reports waiting the worker sleeps until takeReports empties the queue. Stopping must
  // end this wait too, since the destructor joins the worker.
  shared.changed.wait(lock, [&] { return shared.reports.size() < kMostReportsWaiting || shared.stopping; });
  if (shared.stopping) return;
  shared.reports.push_back(Report{result.outcome == CompressOutcome::Done ? compressed : plain, result});
  const std::uint64_t one = 1;
  while (::write(shared.ready.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace sorvel
