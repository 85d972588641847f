#pragma once
// A program string variable that can be bound as a view of part of a channel's
// record buffer, so a record read shows in it without a copy.  The buffer's
// owner (FieldViews) hands every view its own copy before the buffer goes.

#include <cstddef>
#include <string_view>
#include <vector>

#include "events/strings.h"

namespace sorvel {

class FieldString;

// The variables that view one record buffer.
class FieldViews {
 public:
  FieldViews() = default;
  FieldViews(const FieldViews&) = delete;
  FieldViews& operator=(const FieldViews&) = delete;
  ~FieldViews() { detachAll(); }

  // Every viewing variable takes its own copy of what it shows now and stops
  // viewing the buffer.
  void detachAll() noexcept;
  std::size_t size() const { return views_.size(); }

 private:
  friend class FieldString;
  std::vector<FieldString*> views_;
};

class FieldString {
 public:
  FieldString() = default;
  explicit FieldString(std::string_view initial) : own_(initial) {}
  // A variable lives in one place: views are registered by address.
  FieldString(const FieldString&) = delete;
  FieldString& operator=(const FieldString&) = delete;
  ~FieldString() { unbind(); }

  std::string_view value() const { return isBound() ? view_ : std::string_view(own_); }
  // An assignment makes the variable an ordinary string again (14 when
  // storage is exhausted; the variable is then unchanged).
  void assign(std::string_view value);
  bool isBound() const { return views_ != nullptr; }

  // Makes the variable a view of `field` (a part of the record buffer that
  // `views` belongs to).  Any earlier binding or value is given up.
  void bindTo(FieldViews& views, std::string_view field);

 private:
  friend class FieldViews;
  void unbind() noexcept;
  void takeOwnCopy() noexcept;

  ByteString own_;
  std::string_view view_;
  FieldViews* views_ = nullptr;
};

}  // namespace sorvel
