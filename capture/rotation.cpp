/*
 * Parses the rotation rule, computes clock boundaries, and builds, reads back and orders archive
 * names. rotatedBefore gives the one order on which nextArchiveName and archivesBeyond both rest.
 * A change to the stamp's format has to keep archiveStamp, kStampLength, hasStampShape and that
 * order in step.
 */
#include "capture/rotation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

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

// Checks the shape, not the calendar: eight digits, T, six digits, Z, so a month 99 passes.
bool hasStampShape(std::string_view text) {
  if (text.size() != kStampLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = i != 8 && i != 15;
    if (digit ? !isDigit(text[i]) : text[i] != (i == 8 ? 'T' : 'Z')) return false;
  }
  return true;
}

std::optional<unsigned> sequenceOf(std::string_view rest) {
  if (rest.empty()) return 1;
  // A written sequence starts at 2 and has no leading zero, so -1 and -02 are refused and an
  // archive has a single spelling.
  if (rest.size() < 2 || rest.front() != '-' || rest[1] == '0') return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size() || value < 2) return std::nullopt;
  return value;
}

}  // namespace

std::optional<RotationRule> parseRotation(std::string_view text) {
  if (text == "daily") return RotationRule{RotationRule::Kind::Daily, 0};
  if (text == "hourly") return RotationRule{RotationRule::Kind::Hourly, 0};
  unsigned shift = 0;
  for (const SizeSuffix& suffix : kSizeSuffixes) {
    if (!text.empty() && text.back() == suffix.letter) {
      shift = suffix.shift;
      text.remove_suffix(1);
      break;
    }
  }
  // At most one letter has been taken off, so 10KK is down to 10K here and fails, as does a lone K
  // or a sign.
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size() || count == 0) return std::nullopt;
  // The limit is shifted down because shifting the count up first could lose its high bits. For G
  // the largest count is 2^33, which gives exactly 2^63.
  if (count > (kLargestSize >> shift)) return std::nullopt;
  return RotationRule{RotationRule::Kind::Size, count << shift};
}

WallClock::time_point nextBoundary(RotationRule::Kind kind, WallClock::time_point after) {
  using namespace std::chrono;
  // Adding a whole unit after the floor keeps the result later than the argument even on a
  // boundary: 10:00:00 exactly gives 11:00:00 for Hourly.
  if (kind == RotationRule::Kind::Daily) return floor<days>(after) + days(1);
  return floor<hours>(after) + hours(1);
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

std::optional<ArchiveName> parseArchiveName(std::string_view base, std::string_view entry) {
  // The length test comes first: it keeps the index and both substr calls below within the entry.
  if (entry.size() < base.size() + 1 + kStampLength || !entry.starts_with(base) ||
      entry[base.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view stamp = entry.substr(base.size() + 1, kStampLength);
  if (!hasStampShape(stamp)) return std::nullopt;
  const std::optional<unsigned> sequence = sequenceOf(entry.substr(base.size() + 1 + kStampLength));
  if (!sequence) return std::nullopt;
  return ArchiveName{std::string(stamp), *sequence};
}

bool rotatedBefore(const ArchiveName& a, const ArchiveName& b) {
  // Stamps are of one fixed width of digits: their byte order is time order.
  if (a.stamp != b.stamp) return a.stamp < b.stamp;
  return a.sequence < b.sequence;
}

ArchiveName nextArchiveName(const std::vector<ArchiveName>& existing, const std::string& stamp) {
  const auto newest = std::max_element(existing.begin(), existing.end(), rotatedBefore);
  // If the clock has gone back, the newest stamp is kept and its sequence goes up: with
  // 20261225T100000Z-2 present, a rotation at 09:59:59 that day becomes 20261225T100000Z-3.
  if (newest == existing.end() || newest->stamp < stamp) return ArchiveName{stamp, 1};
  return ArchiveName{newest->stamp, newest->sequence + 1};
}

std::vector<ArchiveName> archivesBeyond(std::vector<ArchiveName> existing, std::size_t keep) {
  if (existing.size() <= keep) return {};
  // Oldest first, so cutting keep entries off the tail leaves those to remove: five archives with
  // keep 2 give the oldest three. The early return above stops the subtraction from wrapping.
  std::sort(existing.begin(), existing.end(), rotatedBefore);
  existing.resize(existing.size() - keep);
  return existing;
}

}  // namespace sorvel
