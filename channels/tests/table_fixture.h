#pragma once
// A channel table over two stand-in serial ports and a recorded screen, with
// the working directory in a fresh temporary directory so that plain names
// are files of the test alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "channels/channel_table.h"
#include "channels/tests/test_support.h"

namespace sorvel::testing {

class ChannelTableTest : public ::testing::Test {
 protected:
  ChannelTableTest() {
    previousDirectory_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  ~ChannelTableTest() override {
    table.closeAllChannels();
    std::filesystem::current_path(previousDirectory_);
  }

  ErrorCode open(std::string_view mode, ChannelNumber number, std::string_view name,
                 std::int16_t recordLength = 1) {
    return codeRaisedBy([&] { table.openChannel(mode, number, name, recordLength); });
  }
  ErrorCode write(ChannelNumber number, std::string_view bytes) {
    return codeRaisedBy([&] { table.writeString(number, bytes); });
  }

  TempDir dir{"sorvel-channels"};
  std::string screen;
  FakeSerialLine com1;
  FakeSerialLine com2;
  ChannelTable table{[this](std::string_view item) { screen += item; }, com1, com2};

 private:
  std::filesystem::path previousDirectory_;
};

}  // namespace sorvel::testing
