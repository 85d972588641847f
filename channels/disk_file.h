#pragma once
// The disk-file kind of channel: opening in each mode, the unbuffered string
// write (one write(2) per item, so every captured byte is the kernel's at
// once), and the close that commits the file to the disk.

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
// `waitForRoom(fd)`, then written again; when the wait gives up (false), so
// does the write: false, and nothing counted.
bool writeDiskFile(ChannelEntry& entry, std::string_view bytes,
                   const std::function<bool(int fd)>& waitForRoom);

// One write that never waits: false when the target did not take the bytes
// now (no room, a failure).  For the end of the program.
bool writeDiskFileNow(ChannelEntry& entry, std::string_view bytes) noexcept;

// Input: no byte left before the end mark of the read-ahead.
bool diskFileAtEnd(const ChannelEntry& entry);

// Commits the data (fdatasync) and closes; the first failure, 0 when none,
// with its errno in failedErrno.  The handle is closed whatever happens.
ErrorCode closeDiskFile(ChannelEntry& entry, int& failedErrno);

}  // namespace sorvel
