// Arbitrary typed lines through the answer rules of the dialogue.  Checks that
// the answer is always a piece of the line, that quotes and (for the file
// name) commas never leak into it, and that leading blanks never start it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console/line_input.h"

namespace {

using sorvel::AnswerRule;
using sorvel::ByteString;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkAnswer(std::string_view line, AnswerRule rule) {
  const ByteString answer = sorvel::takeAnswer(line, rule);
  require(answer.size() <= line.size());
  require(line.find(answer) != std::string_view::npos);

  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    require(answer.empty());
    return;
  }
  const bool quoted = line[start] == '"';
  if (quoted) {
    require(answer.find('"') == ByteString::npos);
    // The quoted text starts right after the quote.
    require(line.substr(start + 1, answer.size()) == answer);
    return;
  }
  require(line.substr(start, answer.size()) == answer);
  if (rule == AnswerRule::FirstField) {
    require(answer.find(',') == ByteString::npos);
  } else {
    require(answer == line.substr(start));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  checkAnswer(line, AnswerRule::FirstField);
  checkAnswer(line, AnswerRule::WholeLine);
  return 0;
}
