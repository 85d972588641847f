#include "channels/field_string.h"

#include <algorithm>
#include <new>
#include <utility>

#include "events/error_locations.h"
#include "events/errors.h"

namespace sorvel {

void FieldViews::detachAll() noexcept {
  // Each variable removes itself from views_ as it detaches.
  while (!views_.empty()) views_.back()->takeOwnCopy();
}

void FieldString::assign(std::string_view value) {
  ByteString copy;
  try {
    copy.assign(value);  // value may be this variable's own view
  } catch (const std::bad_alloc&) {
    raiseError(err::OutOfStringSpace, loc::AssignNoStorage);
  }
  unbind();
  own_ = std::move(copy);
}

void FieldString::bindTo(FieldViews& views, std::string_view field) {
  if (views_ != &views) {
    views.views_.reserve(views.views_.size() + 1);  // may throw: nothing changed yet
    unbind();
    views.views_.push_back(this);
    views_ = &views;
  }
  view_ = field;
  own_.clear();
}

void FieldString::unbind() noexcept {
  if (views_ == nullptr) return;
  std::vector<FieldString*>& list = views_->views_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  views_ = nullptr;
  view_ = {};
}

void FieldString::takeOwnCopy() noexcept {
  try {
    own_.assign(view_);
  } catch (const std::bad_alloc&) {
    // A close cannot fail; with no storage left the variable is empty.
    own_.clear();
  }
  unbind();
}

}  // namespace sorvel
