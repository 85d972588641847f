// The errno mapping gives the codes the program's error handler sorts by.

#include "channels/error_map.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace sorvel {
namespace {

using Op = FileOperation;

// One errno met during one operation, and the code expected for the pair. The operation is part of
// the key because the same errno can mean different things.
struct ErrnoCase {
  const char* what;
  int err;
  FileOperation op;
  ErrorCode expected;
};

// The rows below run through this class, and a plain test further down uses the same suite name,
// which works because it is a separate, unparameterized suite instance.
class ErrnoMapping : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoMapping, GivesTheCodeOfTheCondition) {
  const ErrnoCase& c = GetParam();
  EXPECT_EQ(errorForErrno(c.err, c.op), c.expected) << c.what;
}

// ENOSPC shows why the operation counts: creating an entry gives 75, a write, commit, close or
// rename gives 61, and a seek, which stores nothing, falls to the default 51. ENOENT is 53 when
// opening but 76 when creating, since a create can miss only a directory. An errno without a row,
// or 0, also gives 51.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ErrnoMapping,
    ::testing::Values(ErrnoCase{"the file missing for an open that needs it", ENOENT, Op::Open, 53},
                      ErrnoCase{"a directory missing when creating", ENOENT, Op::Create, 76},
                      ErrnoCase{"a directory missing when looking at the path", ENOENT, Op::LookUpPath, 76},
                      ErrnoCase{"a path component that is a file", ENOTDIR, Op::Open, 76},
                      ErrnoCase{"a path component that is a file, creating", ENOTDIR, Op::Create, 76},
                      ErrnoCase{"no permission", EACCES, Op::Open, 75},
                      ErrnoCase{"not permitted", EPERM, Op::Create, 75},
                      ErrnoCase{"a directory as the name", EISDIR, Op::Create, 75},
                      ErrnoCase{"no room for a new entry", ENOSPC, Op::Create, 75},
                      ErrnoCase{"no quota for a new entry", EDQUOT, Op::Create, 75},
                      ErrnoCase{"a full disk on write", ENOSPC, Op::Write, 61},
                      ErrnoCase{"a full quota on write", EDQUOT, Op::Write, 61},
                      ErrnoCase{"the file size limit reached (SIGXFSZ ignored)", EFBIG, Op::Write, 61},
                      ErrnoCase{"a read-only file system found by the commit", EROFS, Op::Sync, 70},
                      ErrnoCase{"a media error found by the commit", EIO, Op::Sync, 72},
                      ErrnoCase{"a full disk found by the commit", ENOSPC, Op::Sync, 61},
                      ErrnoCase{"a full disk found by the close", ENOSPC, Op::Close, 61},
                      ErrnoCase{"a read-only file system", EROFS, Op::Create, 70},
                      ErrnoCase{"a read-only file system on write", EROFS, Op::Write, 70},
                      ErrnoCase{"too many open files", EMFILE, Op::Open, 67},
                      ErrnoCase{"the system's file table full", ENFILE, Op::Create, 67},
                      ErrnoCase{"no medium", ENOMEDIUM, Op::Open, 71},
                      ErrnoCase{"no such device", ENXIO, Op::Create, 71},
                      ErrnoCase{"a FIFO whose reader left", EPIPE, Op::Write, 71},
                      ErrnoCase{"a media error on write", EIO, Op::Write, 72},
                      ErrnoCase{"a media error on read", EIO, Op::Read, 72},
                      ErrnoCase{"a media error on open", EIO, Op::Open, 72},
                      ErrnoCase{"a full disk where nothing is stored", ENOSPC, Op::Seek, 51},
                      ErrnoCase{"an errno with no row", EOVERFLOW, Op::Open, 51},
                      ErrnoCase{"a name too long", ENAMETOOLONG, Op::Create, 51},
                      ErrnoCase{"no errno at all", 0, Op::Write, 51},
                      ErrnoCase{"a full disk on the rename to the archive", ENOSPC, Op::Rename, 61},
                      ErrnoCase{"a read-only file system on the rename", EROFS, Op::Rename, 70},
                      ErrnoCase{"a rename the directory refuses", EPERM, Op::Rename, 75},
                      ErrnoCase{"a media error on the rename", EIO, Op::Rename, 72},
                      ErrnoCase{"a capture file that is a mount point", EBUSY, Op::Rename, 51}));

// Checks the step before the code: an errno is first turned into a kind of failure and a number
// within that kind. The cases above see only the final code, so a wrong row that happens to share
// a code would pass there.
TEST(ErrnoMapping, NamesTheRowItStandsFor) {
  using Kind = OsFailure::Kind;
  // System number 2 leads to 53 and number 3 to 76, which is how the same ENOENT ends in two
  // codes.
  EXPECT_EQ(failureForErrno(ENOENT, Op::Open), (OsFailure{Kind::System, 2}));
  EXPECT_EQ(failureForErrno(ENOENT, Op::Create), (OsFailure{Kind::System, 3}));
  // Critical number 0 leads to 70 and number 2 to 71, as the cases for EROFS and ENXIO above
  // expect.
  EXPECT_EQ(failureForErrno(EROFS, Op::Write), (OsFailure{Kind::Critical, 0}));
  EXPECT_EQ(failureForErrno(ENXIO, Op::Open), (OsFailure{Kind::Critical, 2}));
  // Only the kind is compared, so this test does not fix the number that goes with it.
  EXPECT_EQ(failureForErrno(ENOSPC, Op::Write).kind, Kind::DiskFull);
}

TEST(ErrorTables, NumbersOutsideTheTablesUseTheirDefaultRows) {
  // 19 and 255 both get the default 51, so a number beyond the table must not be used as an index
  // into it.
  EXPECT_EQ(errorForSystemError(19), 51);
  EXPECT_EQ(errorForSystemError(255), 51);
  // A number inside the table, with a code of its own, to show that the default is not given for
  // everything.
  EXPECT_EQ(errorForSystemError(8), 7);
  // Only the low four bits of a device error code count.
  EXPECT_EQ(errorForCriticalError(0x19), 27);
  // 0xF0 keeps only its low four bits, which are 0, so it gives 70 like number 0. In the same way
  // 0x19 above becomes 9 and gives 27.
  EXPECT_EQ(errorForCriticalError(0xF0), 70);
  // 15 survives the cut to four bits unchanged but has no row, so the default still applies.
  EXPECT_EQ(errorForCriticalError(15), 51);
}

// A printer status can carry several bits at once, so the order of the tests decides the code.
// Each line drops the strongest bit of the one before, and the next in rank must come through: 27,
// then 57, then 24.
TEST(PrinterStatus, OutOfPaperWinsOverAnIoErrorWhichWinsOverTheTimeOut) {
  using namespace printer_status;
  EXPECT_EQ(errorForPrinterStatus(OutOfPaper | IoError | TimeOut), 27);
  EXPECT_EQ(errorForPrinterStatus(IoError | TimeOut), 57);
  EXPECT_EQ(errorForPrinterStatus(TimeOut), 24);
  EXPECT_EQ(errorForPrinterStatus(0x90), 0);  // busy and selected: nothing wrong
}

// Goes the whole way from errno over status bits to code, as a refused printer byte does. The
// codes differ from those of a disk write: ENOSPC is 27 and not 61, EIO is 57 and not 72.
TEST(PrinterStatus, ErrnoOfARefusedByte) {
  EXPECT_EQ(errorForPrinterStatus(printerStatusForErrno(ENOSPC)), 27);
  EXPECT_EQ(errorForPrinterStatus(printerStatusForErrno(EIO)), 57);
  // A device with no room and one whose reader has left both count as a time-out, so both give 24.
  // On a disk channel EPIPE would be 71.
  EXPECT_EQ(errorForPrinterStatus(printerStatusForErrno(EAGAIN)), 24);
  EXPECT_EQ(errorForPrinterStatus(printerStatusForErrno(EPIPE)), 24);
}

}  // namespace
}  // namespace sorvel
