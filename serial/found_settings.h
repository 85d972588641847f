#pragma once
// The settings of each serial device as the run first found it, whichever
// port opened it: both ports may name one device, and only its first state
// is put back at the end.  One registry for the run, built by capture/main.cpp
// and shared by its ports.

#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <vector>

namespace sorvel {

class FoundSettingsRegistry {
 public:
  // `opener` is the port that opened `device` (st_rdev, not the name that
  // reached it).  The first state is kept, unless the device hung up in this
  // run: a device that came back with the number (a replugged adapter) has
  // again what it had before the program touched it.
  void remember(const void* opener, dev_t device, const termios& found);
  // The device hung up: its number may now be another device's, whose
  // settings are not ours to put back.
  void deviceGone(dev_t device);
  // What goes back on `device` at the end; null when nothing may.
  const termios* toRestore(dev_t device) const;
  // The settings first found on `device`, gone or not; null when unknown.
  const termios* firstFound(dev_t device) const;
  // The run of `opener` is over: a device opened again later is found afresh.
  void forgetOpenedBy(const void* opener);

 private:
  struct Found {
    const void* firstOpenedBy;
    dev_t device;
    termios settings;
    bool deviceGone;
  };
  Found* find(dev_t device);
  const Found* find(dev_t device) const;

  std::vector<Found> found_;
};

}  // namespace sorvel
