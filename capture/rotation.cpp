#include "capture/rotation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace sorvel {

namespace {

struct SizeSuffix {
  char letter;
  unsigned shift;
};

constexpr std::array<SizeSuffix, 6> kSizeSuffixes{{
    {'K', 10},
    {'M', 20},
    {'G', 30},
    {'k', 10},
    {'m', 20},
    {'g', 30},
}};

constexpr std::uint64_t kLargestSize = std::uint64_t{1} << 63;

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

// A stamp the program could have written: a real UTC date and time.
bool isRealTime(std::string_view stamp) {
  using namespace std::chrono;
  const year_month_day date{year(numberAt(stamp, 0, 4)), month(static_cast<unsigned>(numberAt(stamp, 4, 2))),
                            day(static_cast<unsigned>(numberAt(stamp, 6, 2)))};
  return date.ok() && numberAt(stamp, 9, 2) < 24 && numberAt(stamp, 11, 2) < 60 &&
         numberAt(stamp, 13, 2) < 60;
}

WallClock::time_point stampTime(std::string_view stamp) {
  using namespace std::chrono;
  const year_month_day date{year(numberAt(stamp, 0, 4)), month(static_cast<unsigned>(numberAt(stamp, 4, 2))),
                            day(static_cast<unsigned>(numberAt(stamp, 6, 2)))};
  return sys_days(date) + hours(numberAt(stamp, 9, 2)) + minutes(numberAt(stamp, 11, 2)) +
         seconds(numberAt(stamp, 13, 2));
}

struct PartSuffix {
  ArchivePart part;
  std::string_view suffix;
};
// Longest first, so ".timing.zst" is not read as ".zst" of "X.timing".
constexpr std::array<PartSuffix, 4> kPartSuffixes{{
    {ArchivePart::CompressedTiming, ".timing.zst"},
    {ArchivePart::Timing, ".timing"},
    {ArchivePart::CompressedData, ".zst"},
    {ArchivePart::Data, ""},
}};

constexpr std::string_view kPartialSuffix = ".partial";

struct AgeUnit {
  char letter;
  std::int64_t seconds;
};
constexpr std::array<AgeUnit, 4> kAgeUnits{{{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}}};
constexpr std::int64_t kLongestAge = 100LL * 366 * 86400;

constexpr std::array<std::string_view, 3> kExpiryReasons{"count", "size", "age"};

}  // namespace

std::optional<std::uint64_t> parseByteSize(std::string_view text) {
  unsigned shift = 0;
  for (const SizeSuffix& suffix : kSizeSuffixes) {
    if (!text.empty() && text.back() == suffix.letter) {
      shift = suffix.shift;
      text.remove_suffix(1);
      break;
    }
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || count == 0) return std::nullopt;
  if (count > (kLargestSize >> shift)) return std::nullopt;
  return count << shift;
}

std::optional<RotationRule> parseRotation(std::string_view text) {
  if (text == "daily") return RotationRule{RotationRule::Kind::Daily, 0};
  if (text == "hourly") return RotationRule{RotationRule::Kind::Hourly, 0};
  const std::optional<std::uint64_t> size = parseByteSize(text);
  if (!size) return std::nullopt;
  return RotationRule{RotationRule::Kind::Size, *size};
}

std::optional<std::chrono::seconds> parseAge(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const auto* const unit = std::find_if(kAgeUnits.begin(), kAgeUnits.end(),
                                        [&](const AgeUnit& u) { return u.letter == text.back(); });
  if (unit == kAgeUnits.end()) return std::nullopt;
  text.remove_suffix(1);
  if (!std::all_of(text.begin(), text.end(), isDigit) || text.size() > 12) return std::nullopt;
  std::int64_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || count == 0) return std::nullopt;
  if (count > kLongestAge / unit->seconds) return std::nullopt;
  return std::chrono::seconds(count * unit->seconds);
}

WallClock::time_point nextBoundary(RotationRule::Kind kind, WallClock::time_point after) {
  using namespace std::chrono;
  if (kind == RotationRule::Kind::Daily) return floor<days>(after) + days(1);
  return floor<hours>(after) + hours(1);
}

WallClock::time_point periodStart(RotationRule::Kind kind, WallClock::time_point when) {
  using namespace std::chrono;
  if (kind == RotationRule::Kind::Daily) return floor<days>(when);
  return floor<hours>(when);
}

std::string_view rotationReason(RotationRule::Kind kind) {
  switch (kind) {
    case RotationRule::Kind::Daily:
      return "daily";
    case RotationRule::Kind::Hourly:
      return "hourly";
    case RotationRule::Kind::Size:
      break;
  }
  return "size";
}

std::string archiveStamp(WallClock::time_point when) {
  const std::time_t seconds = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 96> text{};
  std::snprintf(text.data(), text.size(), "%04d%02d%02dT%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text.data();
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

bool rotatedBefore(const ArchiveName& a, const ArchiveName& b) {
  // Stamps are of one fixed width of digits: their byte order is time order.
  if (a.stamp != b.stamp) return a.stamp < b.stamp;
  return a.sequence < b.sequence;
}

ArchiveName nextArchiveName(const std::vector<ArchiveName>& existing, const std::string& stamp) {
  const auto newest = std::max_element(existing.begin(), existing.end(), rotatedBefore);
  if (newest == existing.end() || newest->stamp < stamp) return ArchiveName{stamp, 1};
  if (newest->sequence < UINT64_MAX) return ArchiveName{newest->stamp, newest->sequence + 1};
  // Every sequence of that second is taken: the next second, never a wrap.
  return ArchiveName{archiveStamp(stampTime(newest->stamp) + std::chrono::seconds(1)), 1};
}

ArchiveName nextArchiveNameInPeriod(const std::vector<ArchiveName>& existing, const std::string& stamp) {
  std::vector<ArchiveName> sameStamp;
  std::copy_if(existing.begin(), existing.end(), std::back_inserter(sameStamp),
               [&](const ArchiveName& a) { return a.stamp == stamp; });
  return nextArchiveName(sameStamp, stamp);
}

std::vector<ArchiveName> archivesBeyond(std::vector<ArchiveName> existing, std::size_t keep) {
  if (existing.size() <= keep) return {};
  std::sort(existing.begin(), existing.end(), rotatedBefore);
  existing.resize(existing.size() - keep);
  return existing;
}

std::string_view expiryReasonName(ExpiryReason reason) {
  return kExpiryReasons[static_cast<std::size_t>(reason)];
}

std::vector<Expiry> archivesToExpire(std::vector<KeptArchive> archives, const RetentionRule& rule,
                                     WallClock::time_point now) {
  std::sort(archives.begin(), archives.end(),
            [](const KeptArchive& a, const KeptArchive& b) { return rotatedBefore(a.name, b.name); });
  std::vector<Expiry> expired;
  std::vector<KeptArchive> left;
  for (const KeptArchive& archive : archives) {
    if (rule.age && now - archive.lastByte > *rule.age) {
      expired.push_back({archive.name, ExpiryReason::Age});
    } else {
      left.push_back(archive);
    }
  }
  std::uint64_t total = 0;
  for (const KeptArchive& archive : left) total += archive.bytes;
  std::size_t count = left.size();
  for (const KeptArchive& archive : left) {
    if (rule.count && count > *rule.count) {
      expired.push_back({archive.name, ExpiryReason::Count});
    } else if (rule.size && total > *rule.size) {
      expired.push_back({archive.name, ExpiryReason::Size});
    } else {
      break;
    }
    --count;
    total -= archive.bytes;
  }
  return expired;
}

}  // namespace sorvel
