#pragma once
// The checks at start that need the file system: no sink may be the line or
// the capture file, and the line may not be the program's own terminal.
// Files are compared by what they are (device and inode, st_rdev for device
// nodes, symbolic links followed), never by name; a name that does not exist
// yet cannot collide, and a line on a console server is not a file.

#include <sys/stat.h>

#include <optional>
#include <string>

#include "capture/command_line.h"
#include "capture/run_context.h"

namespace sorvel {

// Why the run would write onto the line or into the capture file, or read
// its own terminal, in words; nullopt when it would not.
std::optional<std::string> sinkProblem(const CommandLine& options, const PortDevices& devices);

// Why a device the run's line would open can never be a line: it exists and
// is no character device (a regular file such as /etc/passwd, a folder, a
// FIFO), in words, naming where the name came from (--comN or SORVEL_COMn);
// nullopt when it is one, is not there yet (it may come) or is a console
// server's port.  Symbolic links are followed.
std::optional<std::string> deviceKindProblem(const CommandLine& options, const PortDevices& devices);

// Whether two paths name the same file as stat(2) sees them: the same
// device node (st_rdev) or the same inode.  False when either is missing.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace sorvel
