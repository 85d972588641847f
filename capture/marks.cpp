#include "capture/marks.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <stdexcept>

namespace sorvel {

namespace {

constexpr char kLf = '\n';
constexpr char kCr = '\r';
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Latin-1 makes every byte one character, so any byte of a line can be
// matched and none is refused as broken UTF-8; errors are told by the
// command line, not written to stderr by RE2.
RE2::Options markOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool shownAsIs(unsigned char byte) { return (byte >= 32 && byte <= 126 && byte != '\\') || byte == '\t'; }

}  // namespace

ParsedMark parseMark(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return {std::nullopt, "not NAME=REGEX"};
  const std::string_view name = argument.substr(0, equals);
  if (name.empty() || !std::all_of(name.begin(), name.end(), nameCharacter)) {
    return {std::nullopt, "the name holds only letters, digits, '-' and '_'"};
  }
  const std::string_view pattern = argument.substr(equals + 1);
  const RE2 compiled(re2::StringPiece(pattern.data(), pattern.size()), markOptions());
  if (!compiled.ok()) return {std::nullopt, "the pattern is not a regular expression: " + compiled.error()};
  return {MarkDefinition{std::string(name), std::string(pattern)}, {}};
}

std::string shownLine(std::string_view bytes, std::size_t limit) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const std::size_t width = shownAsIs(byte) ? 1 : 4;
    if (out.size() + width > limit) break;
    if (width == 1) {
      out += c;
      continue;
    }
    out += "\\x";
    out += kUpperHex[byte >> 4];
    out += kUpperHex[byte & 0xF];
  }
  return out;
}

// One set finds every mark a line matches in one pass over it; should the
// set not compile (patterns too large together) or its automaton run out of
// memory on some line, each mark's own RE2 (which falls back to its
// linear-time NFA by itself) answers for that line.
struct LineMarker::Compiled {
  Compiled() : set(markOptions(), RE2::UNANCHORED) {}
  RE2::Set set;
  bool setCompiled = false;
  std::vector<std::unique_ptr<RE2>> each;
};

LineMarker::LineMarker(std::vector<MarkDefinition> marks)
    : marks_(std::move(marks)), compiled_(std::make_unique<Compiled>()), counts_(marks_.size(), 0) {
  for (const MarkDefinition& mark : marks_) {
    std::string error;
    if (compiled_->set.Add(mark.pattern, &error) < 0)
      throw std::invalid_argument(mark.pattern + ": " + error);
    compiled_->each.push_back(std::make_unique<RE2>(mark.pattern, markOptions()));
    if (!compiled_->each.back()->ok())
      throw std::invalid_argument(mark.pattern + ": " + compiled_->each.back()->error());
  }
  // Patterns too large together for one set are each matched alone.
  compiled_->setCompiled = !marks_.empty() && compiled_->set.Compile();
  line_.reserve(kLineLimit);
}

LineMarker::~LineMarker() = default;

std::vector<int> LineMarker::matchingMarks(std::string_view line) const {
  const re2::StringPiece text(line.data(), line.size());
  std::vector<int> found;
  RE2::Set::ErrorInfo info{};
  if (compiled_->setCompiled) {
    if (compiled_->set.Match(text, &found, &info)) {
      std::sort(found.begin(), found.end());
      return found;
    }
    found.clear();
    if (info.kind == RE2::Set::kNoError) return found;
  }
  for (std::size_t i = 0; i < compiled_->each.size(); ++i) {
    if (RE2::PartialMatch(text, *compiled_->each[i])) found.push_back(static_cast<int>(i));
  }
  return found;
}

void LineMarker::feed(std::string_view bytes, std::string_view file, std::uint64_t offset,
                      std::vector<MarkMatch>& out) {
  if (marks_.empty()) return;
  while (!bytes.empty()) {
    if (!open_) {
      open_ = true;
      full_ = false;
      place_ = LinePlace{std::string(file), offset};
      line_.clear();
    }
    const std::size_t lf = bytes.find(kLf);
    const std::size_t body = lf == std::string_view::npos ? bytes.size() : lf;
    if (!full_) {
      line_.append(bytes.substr(0, std::min(body, kLineLimit - line_.size())));
      if (line_.size() == kLineLimit) {
        full_ = true;
        match(out);
      }
    }
    if (lf == std::string_view::npos) return;
    if (!full_) {
      if (!line_.empty() && line_.back() == kCr) line_.pop_back();
      match(out);
    }
    open_ = false;
    bytes.remove_prefix(lf + 1);
    offset += lf + 1;
  }
}

void LineMarker::endLine(std::vector<MarkMatch>& out) {
  if (!open_) return;
  if (!full_) match(out);
  open_ = false;
}

void LineMarker::match(std::vector<MarkMatch>& out) {
  for (const int index : matchingMarks(line_)) {
    const auto mark = static_cast<std::size_t>(index);
    ++counts_[mark];
    out.push_back(MarkMatch{mark, place_, shownLine(line_, kTextLimit)});
  }
}

void LineMarker::moved(std::string_view from, std::uint64_t at, std::string_view to, std::uint64_t toOffset) {
  if (!open_ || place_.file != from || place_.offset < at) return;
  place_ = LinePlace{std::string(to), place_.offset - at + toOffset};
}

}  // namespace sorvel
