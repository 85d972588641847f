#include "formats/archive_name.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "formats/utc_time.h"

namespace sorvel {

namespace {

constexpr std::size_t kStampLength = 16;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasStampShape(std::string_view text) {
  if (text.size() != kStampLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = i != 8 && i != 15;
    if (digit ? !isDigit(text[i]) : text[i] != (i == 8 ? 'T' : 'Z')) return false;
  }
  return true;
}

std::optional<std::uint64_t> sequenceOf(std::string_view rest) {
  if (rest.empty()) return 1;
  if (rest.size() < 2 || rest.front() != '-' || rest[1] == '0') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size() || value < 2) return std::nullopt;
  return value;
}

int numberAt(std::string_view text, std::size_t at, std::size_t length) {
  int value = 0;
  for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

std::chrono::year_month_day stampDate(std::string_view stamp) {
  using namespace std::chrono;
  return year_month_day{year(numberAt(stamp, 0, 4)), month(static_cast<unsigned>(numberAt(stamp, 4, 2))),
                        day(static_cast<unsigned>(numberAt(stamp, 6, 2)))};
}

// A stamp the program could have written: a real UTC date and time.
bool isRealTime(std::string_view stamp) {
  return stampDate(stamp).ok() && numberAt(stamp, 9, 2) < 24 && numberAt(stamp, 11, 2) < 60 &&
         numberAt(stamp, 13, 2) < 60;
}

struct PartSuffix {
  ArchivePart part;
  std::string_view suffix;
};
// Longest first, so ".timing.zst" is not read as ".zst" of "X.timing".
constexpr std::array<PartSuffix, 4> kPartSuffixes{{
    {ArchivePart::CompressedTiming, ".timing.zst"},
    {ArchivePart::Timing, kTimingSuffix},
    {ArchivePart::CompressedData, kCompressedSuffix},
    {ArchivePart::Data, ""},
}};

constexpr std::string_view kPartialSuffix = ".partial";

}  // namespace

std::string timingNameOf(std::string_view capture) {
  std::string name(capture);
  name += kTimingSuffix;
  return name;
}

std::string_view uncompressedName(std::string_view name) {
  return name.ends_with(kCompressedSuffix) ? name.substr(0, name.size() - kCompressedSuffix.size()) : name;
}

std::string archiveStamp(WallClock::time_point when) {
  return archiveStamp(std::chrono::floor<std::chrono::seconds>(when));
}

std::string archiveStamp(std::chrono::sys_seconds when) {
  const UtcFields at = utcFieldsOf(Micros{when.time_since_epoch().count()} * 1'000'000);
  std::string stamp;
  stamp.reserve(kStampLength);
  appendUtcSecond(stamp, at, "  T");
  stamp += 'Z';
  return stamp;
}

std::optional<std::chrono::sys_seconds> stampTime(std::string_view stamp) {
  using namespace std::chrono;
  if (!hasStampShape(stamp) || !isRealTime(stamp)) return std::nullopt;
  return sys_days(stampDate(stamp)) + hours(numberAt(stamp, 9, 2)) + minutes(numberAt(stamp, 11, 2)) +
         seconds(numberAt(stamp, 13, 2));
}

std::string archiveFileName(std::string_view base, const ArchiveName& archive) {
  std::string name(base);
  name += '.';
  name += archive.stamp;
  if (archive.sequence > 1) {
    name += '-';
    name += std::to_string(archive.sequence);
  }
  return name;
}

std::string archivePartName(std::string_view base, const ArchiveFile& file) {
  const auto* const row = std::find_if(kPartSuffixes.begin(), kPartSuffixes.end(),
                                       [&](const PartSuffix& p) { return p.part == file.part; });
  return archiveFileName(base, file.archive) + std::string(row->suffix);
}

std::optional<ArchiveName> parseArchiveName(std::string_view base, std::string_view entry) {
  if (entry.size() < base.size() + 1 + kStampLength || !entry.starts_with(base) ||
      entry[base.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view stamp = entry.substr(base.size() + 1, kStampLength);
  if (!hasStampShape(stamp) || !isRealTime(stamp)) return std::nullopt;
  const std::optional<std::uint64_t> sequence = sequenceOf(entry.substr(base.size() + 1 + kStampLength));
  if (!sequence) return std::nullopt;
  return ArchiveName{std::string(stamp), *sequence};
}

std::optional<ArchiveFile> parseArchiveFile(std::string_view base, std::string_view entry) {
  for (const PartSuffix& row : kPartSuffixes) {
    if (!entry.ends_with(row.suffix)) continue;
    const std::string_view rest = entry.substr(0, entry.size() - row.suffix.size());
    if (auto archive = parseArchiveName(base, rest)) return ArchiveFile{*archive, row.part};
  }
  return std::nullopt;
}

std::optional<ArchivePath> parseArchivePath(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view base = name.substr(0, dot);
  auto archive = parseArchiveName(base, name);
  if (!archive) return std::nullopt;
  return ArchivePath{std::string(base), std::move(*archive)};
}

bool rotatedBefore(const ArchiveName& a, const ArchiveName& b) {
  // Stamps are of one fixed width of digits: their byte order is time order.
  if (a.stamp != b.stamp) return a.stamp < b.stamp;
  return a.sequence < b.sequence;
}

std::string partialNameOf(std::string_view compressedName) {
  std::string name(1, '.');
  name.append(compressedName);
  name.append(kPartialSuffix);
  return name;
}

std::optional<std::string> compressedNameOfPartial(std::string_view entry) {
  if (entry.size() <= 1 + kPartialSuffix.size() || entry.front() != '.' || !entry.ends_with(kPartialSuffix)) {
    return std::nullopt;
  }
  return std::string(entry.substr(1, entry.size() - 1 - kPartialSuffix.size()));
}

}  // namespace sorvel
