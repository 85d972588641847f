/*
 * Turns option texts into sizes, ages and rotation rules, works out period boundaries, names the
 * next archive and picks the archives to drop. The parsers refuse bad or overflowing input with
 * nullopt instead of clamping it. Naming and expiry both rely on the order rotatedBefore gives, so
 * callers may pass archives unsorted.
 */
#include "capture/rotation.h"

#include <algorithm>
#include <array>
#include <charconv>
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct AgeUnit {
  char letter;
  std::int64_t seconds;
};
constexpr std::array<AgeUnit, 4> kAgeUnits{{{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}}};
constexpr std::int64_t kLongestAge = 100LL * 366 * 86400;

// In the order of ExpiryReason's enumerators, because expiryReasonName uses the value as an index.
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
  // Tested before the shift, so no bits are lost: with G the limit is 2^63 >> 30 = 2^33, and a
  // count of exactly 2^33 still passes.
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
  // Dividing the limit keeps the product from overflowing: for days it is 3162240000 / 86400 =
  // 36600, so "36600d" passes and "36601d" does not.
  if (count > kLongestAge / unit->seconds) return std::nullopt;
  return std::chrono::seconds(count * unit->seconds);
}

WallClock::time_point nextBoundary(RotationRule::Kind kind, WallClock::time_point after) {
  using namespace std::chrono;
  // A time exactly on a boundary gives the one after it: midnight leads to the next midnight.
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

ArchiveName nextArchiveName(const std::vector<ArchiveName>& existing, const std::string& stamp) {
  const auto newest = std::max_element(existing.begin(), existing.end(), rotatedBefore);
  // Stamps compare as text. When the clock went back, the newest stamp is kept and its sequence
  // raised: newest T2 with 3 and an earlier T1 give T2 with 4.
  if (newest == existing.end() || newest->stamp < stamp) return ArchiveName{stamp, 1};
  if (newest->sequence < UINT64_MAX) return ArchiveName{newest->stamp, newest->sequence + 1};
  // Every sequence of that second is taken: the next second, never a wrap.
  const std::optional<std::chrono::sys_seconds> taken = stampTime(newest->stamp);
  return ArchiveName{taken ? archiveStamp(*taken + std::chrono::seconds(1)) : stamp, 1};
}

ArchiveName nextArchiveNameInPeriod(const std::vector<ArchiveName>& existing, const std::string& stamp) {
  std::vector<ArchiveName> sameStamp;
  // Other periods are left out, so a later archive cannot pull this one to its stamp. Sequences 1
  // and 2 for the stamp give 3; none gives 1.
  std::copy_if(existing.begin(), existing.end(), std::back_inserter(sameStamp),
               [&](const ArchiveName& a) { return a.stamp == stamp; });
  return nextArchiveName(sameStamp, stamp);
}

std::vector<ArchiveName> archivesBeyond(std::vector<ArchiveName> existing, std::size_t keep) {
  if (existing.size() <= keep) return {};
  std::sort(existing.begin(), existing.end(), rotatedBefore);
  // Cutting the tail spares the newest: five archives with keep 2 leave the oldest three to
  // remove. The early return above keeps the subtraction from wrapping.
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
    // An archive exactly as old as the limit stays. Those past it weigh on neither the count nor
    // the total below.
    if (rule.age && now - archive.lastByte > *rule.age) {
      expired.push_back({archive.name, ExpiryReason::Age});
    } else {
      left.push_back(archive);
    }
  }
  std::uint64_t total = 0;
  for (const KeptArchive& archive : left) total += archive.bytes;
  std::size_t count = left.size();
  // Count outranks size as the reason. With sizes 40, 30 and 20, count 2 and size 45, the 40 goes
  // by count, the 30 by size as 50 is still over, and the 20 stays.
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
