#pragma once
// The names of a capture file's archives, NAME.YYYYMMDDTHHMMSSZ with -2, -3
// ... for further archives in one second, the names of their timing and
// compressed files and of the hidden partial files: made by the capture
// program, read back by it and by sorvel-show.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel {

using WallClock = std::chrono::system_clock;

// A capture file's timing file is NAME.timing; a compressed file is NAME.zst.
inline constexpr std::string_view kTimingSuffix = ".timing";
inline constexpr std::string_view kCompressedSuffix = ".zst";
// NAME.timing for the capture file NAME.
std::string timingNameOf(std::string_view capture);
// The name without `.zst`: what an archive is called before and after its
// compression.
std::string_view uncompressedName(std::string_view name);

// "20261225T100000Z": the UTC second of `when`.
std::string archiveStamp(WallClock::time_point when);
std::string archiveStamp(std::chrono::sys_seconds when);
// The second a stamp names, nullopt for one of no real UTC date and time.
// In seconds: a stamp's years 0000 to 9999 lie past what a clock reading
// (nanoseconds in 64 bits, about 1678 to 2262) holds.
std::optional<std::chrono::sys_seconds> stampTime(std::string_view stamp);

struct ArchiveName {
  std::string stamp;           // YYYYMMDDTHHMMSSZ, a real UTC date and time
  std::uint64_t sequence = 1;  // 1 is the bare name, 2 and up have "-N"
  friend bool operator==(const ArchiveName&, const ArchiveName&) = default;
};

// The files one archive may have on disk: its bytes and its timing file,
// each plain or, once --compress took it, as a zstd file.
enum class ArchivePart { Data, Timing, CompressedData, CompressedTiming };

struct ArchiveFile {
  ArchiveName archive;
  ArchivePart part = ArchivePart::Data;
  friend bool operator==(const ArchiveFile&, const ArchiveFile&) = default;
};

// The archive's file name: BASE.STAMP or BASE.STAMP-N.
std::string archiveFileName(std::string_view base, const ArchiveName& archive);
// BASE.STAMP[-N] with .timing, .zst or .timing.zst as `part` has it.
std::string archivePartName(std::string_view base, const ArchiveFile& file);
// The archive that a directory entry names for capture file `base`, or
// nullopt (its timing file, another file).
std::optional<ArchiveName> parseArchiveName(std::string_view base, std::string_view entry);
// Any of an archive's files, or nullopt for every other name (an impossible
// date such as 99991399T999999Z included: that name is no archive's).
std::optional<ArchiveFile> parseArchiveFile(std::string_view base, std::string_view entry);

// An archive's name whatever its capture file: the base is all before the
// last '.', which neither the stamp nor the sequence holds.
struct ArchivePath {
  std::string base;
  ArchiveName archive;
};
std::optional<ArchivePath> parseArchivePath(std::string_view name);

// Rotation order: by stamp, then by sequence.
bool rotatedBefore(const ArchiveName& a, const ArchiveName& b);

// Where a compressed file is written before it is whole: a hidden name that
// no glob of the archives takes and no reader mistakes for a zstd file.
std::string partialNameOf(std::string_view compressedName);
// The compressed file name a partial one was to become, or nullopt.
std::optional<std::string> compressedNameOfPartial(std::string_view entry);

}  // namespace sorvel
