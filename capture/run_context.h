#pragma once
// What the run holds once for all its parts, built by main and handed down:
// the devices that the command line and the environment name (read once, at
// the start), the run's one inotify instance and the settings each serial
// device had when the run first found it.  Nothing below main reads the
// environment, and no part keeps state of the run in a static.

#include <string>
#include <utility>

#include "capture/command_line.h"
#include "channels/printer.h"
#include "events/event_loop.h"
#include "events/inotify_hub.h"
#include "serial/found_settings.h"

namespace sorvel {

// The devices the two ports open in this run: --comN, else $SORVEL_COMn,
// else the default.
struct PortDevices {
  std::string com1;
  std::string com2;
};

// The devices of the run's ports and printers.
struct RunDevices {
  PortDevices ports;
  PrinterDevices printers;
};

// The devices `options` and `environment` name: --comN, else $SORVEL_COMn,
// else /dev/ttyS0 or /dev/ttyS1; $SORVEL_LPTn, else /dev/lp0../dev/lp2.  A
// variable set to the empty text counts as not set.  `environment` is the
// process's (environ: NAME=VALUE texts, ended by a null), or a test's own.
RunDevices runDevicesOf(const CommandLine& options, const char* const* environment);

// The parts of the run that outlive every pass; the loop must outlive it.
struct RunContext {
  RunContext(RunDevices runDevices, EventLoop& loop) : devices(std::move(runDevices)), watches(loop) {}

  const RunDevices devices;
  InotifyHub watches;
  FoundSettingsRegistry foundSettings;
};

}  // namespace sorvel
