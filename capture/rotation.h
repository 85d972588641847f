#pragma once
// Rotation of the capture file: the --rotate rule (a size, or the UTC hour or
// day), the archive names NAME.YYYYMMDDTHHMMSSZ with -2, -3 ... for further
// archives in one second, and which archives --keep removes.  Pure: the
// directory is listed and the files renamed by the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel {

using WallClock = std::chrono::system_clock;

struct RotationRule {
  enum class Kind { Size, Hourly, Daily };
  Kind kind = Kind::Size;
  std::uint64_t size = 0;  // for Size: the bytes every archive holds
};

// "daily", "hourly", or a size in bytes with an optional K, M or G (powers of
// 1024); nullopt for anything else, a zero size and a size past 2^63.
std::optional<RotationRule> parseRotation(std::string_view text);

// For the clock rules: the first UTC hour or day boundary after `after`.
WallClock::time_point nextBoundary(RotationRule::Kind kind, WallClock::time_point after);

// "20261225T100000Z": the UTC second of `when`.
std::string archiveStamp(WallClock::time_point when);

struct ArchiveName {
  std::string stamp;      // YYYYMMDDTHHMMSSZ
  unsigned sequence = 1;  // 1 is the bare name, 2 and up have "-N"
  friend bool operator==(const ArchiveName&, const ArchiveName&) = default;
};

// The archive's file name: BASE.STAMP or BASE.STAMP-N.
std::string archiveFileName(std::string_view base, const ArchiveName& archive);
// The archive that a directory entry names for capture file `base`, or
// nullopt (its timing file, another file).
std::optional<ArchiveName> parseArchiveName(std::string_view base, std::string_view entry);
// Rotation order: by stamp, then by sequence.
bool rotatedBefore(const ArchiveName& a, const ArchiveName& b);

// The name of the next archive, rotated at `stamp`: never one used before, and
// after every existing one, so the archives' order is the rotations' order
// even when the clock went back or --keep removed some.
ArchiveName nextArchiveName(const std::vector<ArchiveName>& existing, const std::string& stamp);

// The archives that keeping only the newest `keep` removes.
std::vector<ArchiveName> archivesBeyond(std::vector<ArchiveName> existing, std::size_t keep);

}  // namespace sorvel
