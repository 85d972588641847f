#pragma once
// Every error location in the program, by name and number, in one list: the
// number a fatal report and the journal show tells which failing operation
// raised the error, so each has its own number and a number once given never
// changes (users report them).  A check at compile time refuses two
// operations sharing one.  A new location is named in its group and listed in
// kAllErrorLocations below.

#include <algorithm>
#include <array>

#include "events/errors.h"

namespace sorvel::loc {

// Console, 100-199: the screen and the strings.
inline constexpr ErrorLocation MoveCursorOutside = 101;
inline constexpr ErrorLocation AssignOutOfStorage = 111;
inline constexpr ErrorLocation JoinTooLong = 112;
inline constexpr ErrorLocation JoinOutOfStorage = 113;

// Serial, 300-399: the port, its settings, the termios layer, the receive ring.
inline constexpr ErrorLocation PortAlreadyOpen = 301;
inline constexpr ErrorLocation LineOpen = 302;
inline constexpr ErrorLocation LineNotTerminal = 303;
inline constexpr ErrorLocation LineLock = 304;
inline constexpr ErrorLocation SettingsParse = 305;
inline constexpr ErrorLocation LineProgram = 306;
inline constexpr ErrorLocation LineSpeed = 307;
inline constexpr ErrorLocation PortOpenWait = 308;
inline constexpr ErrorLocation ReceiveTake = 310;
inline constexpr ErrorLocation PortReadClosed = 311;
inline constexpr ErrorLocation LineReadBack = 318;
inline constexpr ErrorLocation LineSpeedNotKept = 319;
inline constexpr ErrorLocation PortWriteClosed = 320;
inline constexpr ErrorLocation PortWriteWait = 321;
inline constexpr ErrorLocation PortWrite = 322;
// A line on a console server: its name, address, connection and programming.
inline constexpr ErrorLocation NetworkName = 330;
inline constexpr ErrorLocation NetworkLookup = 331;
inline constexpr ErrorLocation NetworkConnect = 332;
inline constexpr ErrorLocation NetworkClosedAtOpen = 333;
inline constexpr ErrorLocation NetworkComPortRefused = 334;
inline constexpr ErrorLocation NetworkSpeedNotKept = 335;
inline constexpr ErrorLocation NetworkWrite = 336;
// Raised only by the tests' stand-in for a serial line.
inline constexpr ErrorLocation TestLine = 399;

// Channels, 400-499: opening a channel.
inline constexpr ErrorLocation OpenModeEmpty = 400;
inline constexpr ErrorLocation OpenModeUnknown = 401;
inline constexpr ErrorLocation OpenNameEmpty = 402;
inline constexpr ErrorLocation OpenRecordLength = 403;
inline constexpr ErrorLocation OpenNumberInUse = 404;
inline constexpr ErrorLocation OpenNoMemory = 405;
inline constexpr ErrorLocation OpenSerialNumberInUse = 406;
inline constexpr ErrorLocation OpenSerialRecordLength = 407;
inline constexpr ErrorLocation OpenSerialNoMemory = 408;
inline constexpr ErrorLocation FindChannel = 409;
// Opening and closing a disk file.
inline constexpr ErrorLocation DiskNameHasNul = 420;
inline constexpr ErrorLocation DiskOpen = 421;
inline constexpr ErrorLocation DiskCreate = 422;
inline constexpr ErrorLocation DiskPathLookUp = 423;
inline constexpr ErrorLocation DiskIsDirectory = 424;
inline constexpr ErrorLocation DiskMakeBlocking = 425;
inline constexpr ErrorLocation DiskLength = 426;
inline constexpr ErrorLocation DiskRewind = 427;
inline constexpr ErrorLocation DiskReadAhead = 428;
inline constexpr ErrorLocation DiskStatus = 429;
inline constexpr ErrorLocation CloseCommit = 430;
// Writing a string item.
inline constexpr ErrorLocation WriteNotOpen = 440;
inline constexpr ErrorLocation WriteInputMode = 441;
inline constexpr ErrorLocation WriteKeyboard = 442;
inline constexpr ErrorLocation WriteDiskRequest = 443;
inline constexpr ErrorLocation WriteDiskShort = 444;
inline constexpr ErrorLocation WriteRecordFull = 445;
inline constexpr ErrorLocation WritePrinterOpen = 446;
inline constexpr ErrorLocation WritePrinterStatus = 447;
// End test, record read and field binding.
inline constexpr ErrorLocation EndTestNotOpen = 460;
inline constexpr ErrorLocation EndTestKind = 461;
inline constexpr ErrorLocation ReadNotOpen = 462;
inline constexpr ErrorLocation ReadKind = 463;
inline constexpr ErrorLocation BindBeginNotOpen = 464;
inline constexpr ErrorLocation BindNoChannel = 465;
inline constexpr ErrorLocation BindPastRecord = 466;
inline constexpr ErrorLocation BindNoMemory = 467;
inline constexpr ErrorLocation AssignNoStorage = 468;

// Events, 500-599: traps, the pause, error trapping.
inline constexpr ErrorLocation SetTrapHandler = 501;
inline constexpr ErrorLocation TrapOn = 502;
inline constexpr ErrorLocation TimedWait = 510;
inline constexpr ErrorLocation ContinueAt = 520;  // continueAt outside error handling

// Capture program, 1000-1999: main line steps 1000 and up, handlers 1100 and up.
inline constexpr ErrorLocation FirstCharacterOfEmpty = 1104;
inline constexpr ErrorLocation BellString = 1302;
// The capture file's rotation and its reopening after a rename or deletion.
inline constexpr ErrorLocation RotateCommit = 1401;
inline constexpr ErrorLocation RotateRename = 1402;
inline constexpr ErrorLocation RotateTimingRename = 1403;
// The move of a marked line out of its archive into the new capture file.
inline constexpr ErrorLocation RotateCutRead = 1404;
inline constexpr ErrorLocation RotateCutWrite = 1405;
inline constexpr ErrorLocation RotateCutTruncate = 1406;
inline constexpr ErrorLocation ReopenCommit = 1410;

// One line for each group above, in the same order.
// clang-format off
inline constexpr std::array kAllErrorLocations{
    MoveCursorOutside, AssignOutOfStorage, JoinTooLong, JoinOutOfStorage,
    PortAlreadyOpen, LineOpen, LineNotTerminal, LineLock, SettingsParse, LineProgram, LineSpeed, PortOpenWait,
        ReceiveTake, PortReadClosed, LineReadBack, LineSpeedNotKept, PortWriteClosed, PortWriteWait,
        PortWrite, NetworkName, NetworkLookup, NetworkConnect, NetworkClosedAtOpen, NetworkComPortRefused,
        NetworkSpeedNotKept, NetworkWrite, TestLine,
    OpenModeEmpty, OpenModeUnknown, OpenNameEmpty, OpenRecordLength, OpenNumberInUse, OpenNoMemory,
        OpenSerialNumberInUse, OpenSerialRecordLength, OpenSerialNoMemory, FindChannel,
    DiskNameHasNul, DiskOpen, DiskCreate, DiskPathLookUp, DiskIsDirectory, DiskMakeBlocking, DiskLength,
        DiskRewind, DiskReadAhead, DiskStatus, CloseCommit,
    WriteNotOpen, WriteInputMode, WriteKeyboard, WriteDiskRequest, WriteDiskShort, WriteRecordFull,
        WritePrinterOpen, WritePrinterStatus,
    EndTestNotOpen, EndTestKind, ReadNotOpen, ReadKind, BindBeginNotOpen, BindNoChannel, BindPastRecord,
        BindNoMemory, AssignNoStorage,
    SetTrapHandler, TrapOn, TimedWait, ContinueAt,
    FirstCharacterOfEmpty, BellString,
    RotateCommit, RotateRename, RotateTimingRename, RotateCutRead, RotateCutWrite, RotateCutTruncate,
        ReopenCommit,
};
// clang-format on

// No two failing operations share a number, and 0 (no error) is nobody's.
consteval bool eachNumberOnce(auto locations) {
  std::sort(locations.begin(), locations.end());
  return std::adjacent_find(locations.begin(), locations.end()) == locations.end() && locations.front() != 0;
}
static_assert(eachNumberOnce(kAllErrorLocations), "two error locations share a number");

}  // namespace sorvel::loc
