#pragma once
// Where in the channels a failure was raised: each failing operation has its
// own number, so the fatal report tells which check or request failed.

#include "events/errors.h"

namespace sorvel::channel_location {

// Opening a channel.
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

// Opening a disk file.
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

}  // namespace sorvel::channel_location
