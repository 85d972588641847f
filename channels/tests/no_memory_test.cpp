// No memory for a channel's entry: 14, and the table, the file system and the
// serial line as they were.  Allocations of one chosen size fail on demand.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "channels/tests/table_fixture.h"

namespace {
std::size_t failingAllocationSize = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (size == failingAllocationSize && size != 0) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }

namespace sorvel {
namespace {

using testing::ChannelTableTest;

// A record length no other allocation of the test has.
constexpr std::int16_t kOddRecordLength = 32001;

class NoMemoryForTheRecord : public ChannelTableTest {
 protected:
  NoMemoryForTheRecord() { failingAllocationSize = static_cast<std::size_t>(kOddRecordLength); }
  ~NoMemoryForTheRecord() override { failingAllocationSize = 0; }
};

TEST_F(NoMemoryForTheRecord, ADiskFileFailsWith14BeforeTheFileIsMade) {
  ASSERT_EQ(open("A", 1, "null:"), err::None);
  EXPECT_EQ(open("R", 2, "records.dat", kOddRecordLength), 14);
  EXPECT_FALSE(testing::exists("records.dat"));
  EXPECT_EQ(table.openOrder(), (std::vector<ChannelNumber>{1}));
}

TEST_F(NoMemoryForTheRecord, ASerialPortFailsWith14AndIsClosedAgain) {
  EXPECT_EQ(open("I", 1, "COM2:", kOddRecordLength), 14);
  EXPECT_EQ(com2.openedWith.size(), 1u);
  EXPECT_FALSE(com2.isOpen());
  EXPECT_TRUE(table.openOrder().empty());
  failingAllocationSize = 0;
  EXPECT_EQ(open("I", 1, "COM2:", kOddRecordLength), err::None);
}

}  // namespace
}  // namespace sorvel
