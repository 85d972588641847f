#pragma once
// For tests: the error a call raised, caught where the test can look at it.

#include <optional>
#include <utility>

#include "events/errors.h"

namespace sorvel::testing {

// The error a call raised, if any.
template <class Call>
std::optional<RaisedError> raisedBy(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const RaisedError& raised) {
    return raised;
  }
  return std::nullopt;
}

// The code a call raised, 0 when it raised none.
template <class Call>
ErrorCode codeRaisedBy(Call&& call) {
  const std::optional<RaisedError> raised = raisedBy(std::forward<Call>(call));
  return raised ? raised->code : err::None;
}

}  // namespace sorvel::testing
