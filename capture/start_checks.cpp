/*
 * Turns the command line and the two port devices into the first problem found, in words, or
 * nullopt. Paths go through statOf, and the results are compared by the sameFile of two stat
 * results; a path that cannot be looked up gives no stat and so matches nothing. sinkProblem
 * compares the sinks with each other, then with the line's devices, and ends with the program's
 * own terminals; deviceKindProblem stands alone and looks only at file types. No state is kept
 * between calls.
 */
#include "capture/start_checks.h"

#include <unistd.h>

#include <array>
#include <string_view>
#include <vector>

#include "capture/rotation.h"
#include "capture/sink_clash.h"
#include "channels/channel_table.h"
#include "channels/file_system.h"

namespace sorvel {

namespace {

// A network line: not a file on this machine.
bool isNetworkLine(const std::string& device) { return device.starts_with("rfc2217://"); }

// Nullopt covers an empty path, a network line and every failure of stat, a missing file among
// them. stat follows symbolic links, so a link to a device reports the device.
std::optional<struct stat> statOf(const std::string& path) {
  struct stat about {};
  if (path.empty() || isNetworkLine(path) || ::stat(path.c_str(), &about) != 0) return std::nullopt;
  return about;
}

// The port a --line answer names (1 or 2); both when there is no answer,
// since the dialogue may be answered with either.
std::vector<int> portsOf(const CommandLine& options) {
  if (!options.portSettings) return {1, 2};
  // Any answer that is not port 2 counts as port 1.
  return {serialPortNumber(ChannelTable::deviceOfName(*options.portSettings)) == 2 ? 2 : 1};
}

// Whether `path` names, beside the capture file, its timing file or one of
// its archives: files the capture owns, which a rename must never replace.
bool namesTimingOrArchiveOf(const std::string& path, const std::string& capture) {
  struct stat folder {};
  struct stat captureFolder {};
  // Folders are compared by inode, so two spellings of one folder match, while the files
  // themselves need not exist yet. A folder that cannot be looked up answers false.
  if (::stat(directoryOf(path).c_str(), &folder) != 0 ||
      ::stat(directoryOf(capture).c_str(), &captureFolder) != 0 || !sameFile(folder, captureFolder)) {
    return false;
  }
  const std::string name = lastPartOf(path);
  const std::string base = lastPartOf(capture);
  if (name == timingNameOf(base)) return true;
  // An archive's timing file is judged by its archive: cap.bin.20261225T100000Z.timing is cut to
  // cap.bin.20261225T100000Z before it is parsed.
  const std::string archive =
      name.ends_with(kTimingSuffix) ? name.substr(0, name.size() - kTimingSuffix.size()) : name;
  return parseArchiveName(base, archive).has_value();
}

// The capture file's name when it is a file (not SCRN:, a printer...).
std::optional<std::string> captureFileOf(const CommandLine& options) {
  if (!options.fileName || ChannelTable::deviceOfName(*options.fileName) != DeviceCode::DiskFile) {
    return std::nullopt;
  }
  return options.fileName;
}

// A descriptor redirected to a file or a pipe fails isatty and gives nullopt.
std::optional<struct stat> terminalOf(int fd) {
  struct stat about {};
  if (!::isatty(fd) || ::fstat(fd, &about) != 0) return std::nullopt;
  return about;
}

// /dev/tty always; with a screen, the terminal it is drawn on and read from.
std::vector<struct stat> ownTerminals(const CommandLine& options) {
  std::vector<struct stat> terminals;
  // This stat describes the /dev/tty node itself, not the terminal behind it, which is why the
  // descriptors below are looked at too.
  if (auto controlling = statOf("/dev/tty")) terminals.push_back(*controlling);
  if (options.noScreen) return terminals;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (auto terminal = terminalOf(fd)) terminals.push_back(*terminal);
  }
  return terminals;
}

// Looks at both ports whatever --line answers, unlike the loops that go through portsOf.
std::optional<std::string> ownTerminalProblem(const CommandLine& options, const PortDevices& devices) {
  const std::vector<struct stat> terminals = ownTerminals(options);
  struct Port {
    const char* name;
    const std::string& device;
  };
  for (const Port& port : {Port{"COM1:", devices.com1}, Port{"COM2:", devices.com2}}) {
    const std::optional<struct stat> line = statOf(port.device);
    if (!line) continue;
    for (const struct stat& terminal : terminals) {
      if (sameFile(*line, terminal)) {
        return std::string("the device of ") + port.name + " " + quotedArgument(port.device) +
               " is the program's own terminal";
      }
    }
  }
  return std::nullopt;
}

struct FileKind {
  mode_t type;
  const char* name;
};

constexpr FileKind kFileKinds[] = {
    {S_IFREG, "a regular file"}, {S_IFDIR, "a folder"},       {S_IFIFO, "a FIFO"},
    {S_IFSOCK, "a socket"},      {S_IFBLK, "a block device"},
};

const char* fileKindName(mode_t mode) {
  // The mode also carries permission bits, so it is masked first: 0100644 leaves 0100000, a
  // regular file.
  for (const FileKind& kind : kFileKinds) {
    if ((mode & S_IFMT) == kind.type) return kind.name;
  }
  return "not a character device";
}

}  // namespace

std::optional<std::string> deviceKindProblem(const CommandLine& options, const PortDevices& devices) {
  for (int port : portsOf(options)) {
    const std::string& device = port == 2 ? devices.com2 : devices.com1;
    const std::optional<struct stat> about = statOf(device);
    // A device that is missing or on the network has no stat and passes.
    if (!about || S_ISCHR(about->st_mode)) continue;
    const bool named = (port == 2 ? options.com2Device : options.com1Device).has_value();
    const std::string source = named ? std::string(port == 2 ? "--com2" : "--com1")
                                     : std::string(port == 2 ? "SORVEL_COM2" : "SORVEL_COM1");
    return source + " " + quotedArgument(device) + " is " + fileKindName(about->st_mode) +
           ", not the character device of a serial line";
  }
  return std::nullopt;
}

// Two missing files are not the same, even under one name; a caller that cares must compare the
// names as well.
bool sameFile(const std::string& a, const std::string& b) {
  const std::optional<struct stat> first = statOf(a);
  const std::optional<struct stat> second = statOf(b);
  return first && second && sameFile(*first, *second);
}

std::optional<std::string> sinkProblem(const CommandLine& options, const PortDevices& devices) {
  const std::optional<std::string> captureFile = captureFileOf(options);
  if (options.eventsFile && captureFile && sameFile(*options.eventsFile, *captureFile)) {
    return "--events " + quotedArgument(*options.eventsFile) + " is the capture file";
  }
  // The metrics file is replaced whole: by the same name too, before either
  // exists.
  if (options.metricsFile) {
    const std::string& metrics = *options.metricsFile;
    for (const auto& [option, path] :
         {std::pair{"--file", captureFile}, std::pair{"--events", options.eventsFile}}) {
      // If --file and --metrics both say cap.bin and it does not exist yet, sameFile is false and
      // only the comparison of names finds the clash.
      if (path && (metrics == *path || sameFile(metrics, *path))) {
        return "--metrics " + quotedArgument(metrics) + " is the file of " + option;
      }
    }
    if (captureFile && namesTimingOrArchiveOf(metrics, *captureFile)) {
      return "--metrics " + quotedArgument(metrics) + " is the timing file or an archive of --file";
    }
  }
  struct Sink {
    const char* option;
    const std::optional<std::string>& path;
  };
  // Without a --line answer each sink is held against both devices, so a clash with either port is
  // reported.
  for (int port : portsOf(options)) {
    const std::string& device = port == 2 ? devices.com2 : devices.com1;
    for (const Sink& sink : {Sink{"--events", options.eventsFile}, Sink{"--file", captureFile},
                             Sink{"--metrics", options.metricsFile}}) {
      if (sink.path && sameFile(*sink.path, device)) {
        return std::string(sink.option) + " " + quotedArgument(*sink.path) + " is the device of the line (" +
               quotedArgument(device) + ")";
      }
    }
  }
  return ownTerminalProblem(options, devices);
}

}  // namespace sorvel
