// A bound variable shows the buffer as it is now, and never outlives it as a
// view: the buffer's owner or the variable, whichever goes first, ends it.

#include "channels/field_string.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sorvel {
namespace {

TEST(FieldString, ABoundVariableShowsTheBufferAsItIsNow) {
  std::string record = "abc";
  FieldViews views;
  FieldString variable("old");
  variable.bindTo(views, std::string_view(record).substr(1, 1));
  EXPECT_TRUE(variable.isBound());
  EXPECT_EQ(variable.value(), "b");
  record[1] = 'X';
  EXPECT_EQ(variable.value(), "X");
}

TEST(FieldString, DetachingGivesEveryViewItsOwnCopy) {
  auto record = std::make_unique<std::string>("xyz");
  auto views = std::make_unique<FieldViews>();
  FieldString first;
  FieldString second;
  first.bindTo(*views, std::string_view(*record).substr(0, 1));
  second.bindTo(*views, std::string_view(*record).substr(1, 2));
  views->detachAll();
  views.reset();
  record.reset();  // a view left behind would read freed memory here
  EXPECT_FALSE(first.isBound());
  EXPECT_EQ(first.value(), "x");
  EXPECT_EQ(second.value(), "yz");
}

TEST(FieldString, AVariableThatGoesFirstLeavesNoDanglingView) {
  std::string record = "q";
  FieldViews views;
  {
    FieldString shortLived;
    shortLived.bindTo(views, record);
    EXPECT_EQ(views.size(), 1u);
  }
  EXPECT_EQ(views.size(), 0u);
  views.detachAll();  // must not touch the variable that is gone
}

TEST(FieldString, AssigningMakesItAnOrdinaryStringAgain) {
  std::string record = "r";
  FieldViews views;
  FieldString variable;
  variable.bindTo(views, record);
  variable.assign(variable.value());  // its own view as the new value
  EXPECT_FALSE(variable.isBound());
  EXPECT_EQ(views.size(), 0u);
  record[0] = 's';
  EXPECT_EQ(variable.value(), "r");
}

TEST(FieldString, BindingElsewhereLeavesTheFirstBuffer) {
  std::string firstRecord = "1";
  std::string secondRecord = "2";
  FieldViews firstViews;
  FieldViews secondViews;
  FieldString variable;
  variable.bindTo(firstViews, firstRecord);
  variable.bindTo(secondViews, secondRecord);
  EXPECT_EQ(firstViews.size(), 0u);
  EXPECT_EQ(secondViews.size(), 1u);
  EXPECT_EQ(variable.value(), "2");
  variable.bindTo(secondViews, secondRecord);  // again: registered once
  EXPECT_EQ(secondViews.size(), 1u);
}

}  // namespace
}  // namespace sorvel
