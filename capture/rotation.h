#pragma once
// Rotation of the capture file: the --rotate rule (a size, or the UTC hour or
// day), the name of the next archive (the names' grammar is
// formats/archive_name.h's), and which archives --keep, --keep-size and
// --keep-age remove.  Pure: the directory is listed and the files renamed by
// the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/archive_name.h"

namespace sorvel {

struct RotationRule {
  enum class Kind { Size, Hourly, Daily };
  Kind kind = Kind::Size;
  std::uint64_t size = 0;  // for Size: the bytes every archive holds
};

// "daily", "hourly", or a size in bytes with an optional K, M or G (powers of
// 1024); nullopt for anything else, a zero size and a size past 2^63.
std::optional<RotationRule> parseRotation(std::string_view text);
// A size in bytes with an optional K, M or G, from 1 to 2^63.
std::optional<std::uint64_t> parseByteSize(std::string_view text);
// "30d", "12h", "90m", "45s": a whole number with its unit, from 1 s to about
// a century; nullopt without a unit or past that.
std::optional<std::chrono::seconds> parseAge(std::string_view text);

// For the clock rules: the first UTC hour or day boundary after `after`, and
// the start of the hour or day that holds `when`.
WallClock::time_point nextBoundary(RotationRule::Kind kind, WallClock::time_point after);
WallClock::time_point periodStart(RotationRule::Kind kind, WallClock::time_point when);
// The name of a rotation by `kind`, e.g. "daily" for the journal's reason=.
std::string_view rotationReason(RotationRule::Kind kind);

// The name of the next archive by size, rotated at `stamp`: never one used
// before, and after every existing one, so the archives' order is the
// rotations' order even when the clock went back or --keep removed some.
ArchiveName nextArchiveName(const std::vector<ArchiveName>& existing, const std::string& stamp);
// The name of an archive of the clock rules, for the period starting at
// `stamp`: that stamp, with the next sequence free for it.
ArchiveName nextArchiveNameInPeriod(const std::vector<ArchiveName>& existing, const std::string& stamp);

// The archives that keeping only the newest `keep` removes.
std::vector<ArchiveName> archivesBeyond(std::vector<ArchiveName> existing, std::size_t keep);

// What stays: --keep (archives), --keep-size (their bytes on disk together),
// --keep-age (the time since an archive's last byte); any combination.
struct RetentionRule {
  std::optional<std::size_t> count{};
  std::optional<std::uint64_t> size{};
  std::optional<std::chrono::seconds> age{};
  bool any() const { return count || size || age; }
};

struct KeptArchive {
  ArchiveName name;
  std::uint64_t bytes = 0;           // all its files on disk
  WallClock::time_point lastByte{};  // its data file's modification time
};

enum class ExpiryReason { Count, Size, Age };
std::string_view expiryReasonName(ExpiryReason reason);

struct Expiry {
  ArchiveName name;
  ExpiryReason reason = ExpiryReason::Count;
  friend bool operator==(const Expiry&, const Expiry&) = default;
};

// The archives to remove at `now`, oldest first: every one older than the
// age, then the oldest while more than the count remain, then the oldest
// while the rest together exceed the size.
std::vector<Expiry> archivesToExpire(std::vector<KeptArchive> archives, const RetentionRule& rule,
                                     WallClock::time_point now);

}  // namespace sorvel
