#pragma once
// The disk-file kind of channel: opening in each mode, the unbuffered string
// write (one write(2) per item, so every byte handed to it is the kernel's at
// once), and the close that commits the file to the disk.

#include <cstddef>
#include <functional>
#include <string_view>

#include "channels/channel_entry.h"
#include "events/errors.h"

namespace sorvel {

// Opens `name` exactly as given for the entry's mode and fills its disk state.
// Raises the mapped code; the entry's handle is then closed again.
void openDiskFile(ChannelEntry& entry, std::string_view name);

// Output and Append: the bytes in one write; Random: into the record buffer.
// A target that can stall and has no room now is waited for with
// `waitForRoom(fd)`, then written again (a pipe or terminal that takes part
// gets the rest when it has room); when the wait gives up (false), so does
// the write: false, with the part taken counted.  `taken` is set to the
// bytes the target took, also when a full disk took only part: 61 is then
// raised and the position and length stay as they were.
bool writeDiskFile(ChannelEntry& entry, std::string_view bytes,
                   const std::function<bool(int fd)>& waitForRoom, std::size_t& taken);

// One write that never waits: the bytes the target took now (fewer when it
// had no room, 0 on a failure), counted.  For the end of the program.
std::size_t writeDiskFileNow(ChannelEntry& entry, std::string_view bytes) noexcept;

// Input: no byte left before the end mark of the read-ahead.
bool diskFileAtEnd(const ChannelEntry& entry);

// Commits the data (fdatasync) and closes; the first failure, 0 when none,
// with its errno in failedErrno.  The handle is closed whatever happens.
ErrorCode closeDiskFile(ChannelEntry& entry, int& failedErrno);

}  // namespace sorvel
