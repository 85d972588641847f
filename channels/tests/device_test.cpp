// The device kinds: screen, null device, keyboard and the three printers (on
// plain files, /dev/full, a FIFO and a terminal as their devices).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "channels/channel_table.h"
#include "channels/printer.h"
#include "channels/tests/table_fixture.h"
#include "platform/testing/pty.h"

namespace sorvel {
namespace {

using testing::ChannelTableTest;
using testing::readFile;
using testing::writeFile;

// Spelled out apart from the constant in printer.cpp, so a change there fails the paper tests.
const std::string kLineEnd = "\r\n";

TEST_F(ChannelTableTest, TheScreenGetsEveryItemAsItIs) {
  ASSERT_EQ(open("O", 2, "Scrn:"), err::None);
  // The explicit length keeps the zero byte and what follows; a plain literal would end at "a".
  ASSERT_EQ(write(2, std::string("a\0\xFF", 3)), err::None);
  ASSERT_EQ(write(2, "\r\n"), err::None);
  EXPECT_EQ(screen, std::string("a\0\xFF\r\n", 5));
}

TEST_F(ChannelTableTest, TheNullDeviceSwallowsEverything) {
  ASSERT_EQ(open("A", 2, "null:"), err::None);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(write(2, "lost"), err::None);
  EXPECT_TRUE(screen.empty());
  // No file called "null:" was made in the test's directory either.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ChannelTableTest, TheKeyboardOpensButFailsItsFirstWriteWith54) {
  ASSERT_EQ(open("A", 2, "kybd:"), err::None);
  EXPECT_EQ(write(2, "x"), 54);
  // Even an empty item is refused here, while a printer accepts one without touching its device.
  EXPECT_EQ(write(2, ""), 54);
}

// The open succeeds although the device is missing, because the device is opened only when there
// is a byte to send. The column stays 0, since a byte is counted only after it was sent.
TEST_F(ChannelTableTest, APrinterIsFirstTouchedByItsFirstWrite) {
  table.namePrinter(1, dir.file("no-such-printer"));
  ASSERT_EQ(open("A", 2, "lpt1:"), err::None);
  EXPECT_EQ(write(2, ""), err::None);  // sends nothing
  EXPECT_EQ(write(2, "x"), 24);
  EXPECT_FALSE(testing::exists(dir.file("no-such-printer")));  // never created
  EXPECT_EQ(table.printerColumn(1), 0);
}

TEST_F(ChannelTableTest, APrinterEndsEveryLineAfter80Bytes) {
  const std::string paper = dir.file("paper");
  // The earlier text must survive: the device is opened for appending, not emptied.
  writeFile(paper, "earlier job\r\n");
  table.namePrinter(1, paper);
  ASSERT_EQ(open("A", 2, "lpt1:"), err::None);
  std::string sent;
  for (int i = 0; i < 200; ++i) {
    const char byte = static_cast<char>('0' + i % 10);
    ASSERT_EQ(write(2, std::string_view(&byte, 1)), err::None);
    sent.push_back(byte);
  }
  // 200 bytes make two full lines of 80 and a rest of 40. A one-byte item never overruns the width
  // (79 + 1 = 80), so both line ends come from the count reaching 80 after a byte.
  EXPECT_EQ(readFile(paper), "earlier job\r\n" + sent.substr(0, 80) + kLineEnd + sent.substr(80, 80) +
                                 kLineEnd + sent.substr(160));
  EXPECT_EQ(table.printerColumn(1), 40);
}

TEST_F(ChannelTableTest, AnItemThatDoesNotFitStartsANewPrinterLine) {
  const std::string paper = dir.file("paper");
  writeFile(paper, "");
  table.namePrinter(2, paper);
  ASSERT_EQ(open("O", 2, "LPT2:"), err::None);
  ASSERT_EQ(write(2, std::string(70, 'a')), err::None);
  // 70 + 10 is not above 80, so no line end goes first; the tenth byte brings the column to 80,
  // which ends the line and sets it to 0.
  ASSERT_EQ(write(2, std::string(10, 'b')), err::None);  // fits exactly, then the line ends
  ASSERT_EQ(write(2, std::string(75, 'c')), err::None);
  ASSERT_EQ(write(2, std::string(6, 'd')), err::None);  // 75 + 6 > 80: a new line first
  EXPECT_EQ(readFile(paper), std::string(70, 'a') + std::string(10, 'b') + kLineEnd + std::string(75, 'c') +
                                 kLineEnd + std::string(6, 'd'));
  EXPECT_EQ(table.printerColumn(2), 6);
}

// The column belongs to the printer number, not to the channel or its descriptor, so closing
// everything and opening printer 1 as channel 4 goes on from column 50. 50 + 40 = 90 forces a line
// end first and leaves 40; printer 3 stays at 20.
TEST_F(ChannelTableTest, EachPrinterKeepsItsColumnAcrossChannels) {
  const std::string paper1 = dir.file("paper1");
  const std::string paper3 = dir.file("paper3");
  writeFile(paper1, "");
  writeFile(paper3, "");
  table.namePrinter(1, paper1);
  table.namePrinter(3, paper3);
  ASSERT_EQ(open("A", 2, "LPT1:"), err::None);
  ASSERT_EQ(open("A", 3, "LPT3:"), err::None);
  ASSERT_EQ(write(2, std::string(50, '1')), err::None);
  ASSERT_EQ(write(3, std::string(20, '3')), err::None);
  table.closeAllChannels();
  ASSERT_EQ(open("A", 4, "lpt1:"), err::None);
  ASSERT_EQ(write(4, std::string(40, '1')), err::None);  // 50 + 40 > 80
  EXPECT_EQ(readFile(paper1), std::string(50, '1') + kLineEnd + std::string(40, '1'));
  EXPECT_EQ(readFile(paper3), std::string(20, '3'));
  EXPECT_EQ(table.printerColumn(1), 40);
  EXPECT_EQ(table.printerColumn(3), 20);
}

TEST_F(ChannelTableTest, APrinterOutOfPaperFailsWith27) {
  // /dev/full opens normally and refuses each write with ENOSPC, which for a printer is 27, while
  // a disk channel on the same device gives 61.
  table.namePrinter(1, "/dev/full");
  ASSERT_EQ(open("A", 2, "LPT1:"), err::None);
  EXPECT_EQ(write(2, "x"), 27);
  EXPECT_EQ(table.printerColumn(1), 0);
}

TEST_F(ChannelTableTest, APrinterWithAnIoErrorFailsWith57) {
  testing::Pty printerLine;
  table.namePrinter(3, printerLine.slavePath());
  ASSERT_EQ(open("A", 2, "LPT3:"), err::None);
  // This write opens the device while the other side still exists, so the later failure comes from
  // the write and not from the open.
  ASSERT_EQ(write(2, "ok"), err::None);
  printerLine.closeMaster();  // the other side is gone: the terminal answers EIO
  EXPECT_EQ(write(2, "lost"), 57);
  // The two bytes of "ok" still count; the failing byte raised before the column moved.
  EXPECT_EQ(table.printerColumn(3), 2);
}

// Reaches 24 in two ways: first the open fails, as a non-blocking FIFO open for writing needs a
// reader, then an open FIFO is full and refuses a byte.
TEST_F(ChannelTableTest, APrinterThatDoesNotTakeTheByteFailsWith24) {
  const std::string fifo = dir.file("slow-printer");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  table.namePrinter(1, fifo);
  ASSERT_EQ(open("A", 2, "LPT1:"), err::None);
  EXPECT_EQ(write(2, "x"), 24);  // nobody reads: it cannot be opened

  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  // A small pipe fills soon. With 4096 bytes of room it holds 49 lines of 82 bytes (80 and the
  // line end) and 78 bytes more.
  ASSERT_GT(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);
  ErrorCode code = err::None;
  int taken = 0;
  // Nothing drains the pipe, so a write must fail in the end; the bound stops the loop if none
  // does.
  for (; taken < 100000 && code == err::None; ++taken) code = write(2, "p");
  EXPECT_EQ(code, 24);
  EXPECT_LT(taken, 100000);
}

TEST(PrinterDevicePath, DefaultsToTheLineDevices) {
  // Printer numbers start at 1 and the device files at 0. Only the names are looked up; no device
  // is opened.
  const Printers printers(defaultPrinterDevices());
  EXPECT_EQ(printers.devicePath(1), "/dev/lp0");
  EXPECT_EQ(printers.devicePath(2), "/dev/lp1");
  EXPECT_EQ(printers.devicePath(3), "/dev/lp2");
}

}  // namespace
}  // namespace sorvel
