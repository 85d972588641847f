// The devices of the run as main reads them once: the command line, then the
// environment's variables, then the defaults, from an environment of the
// test's own (the process's is never changed).

#include "capture/run_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sorvel {
namespace {

// Runs one table of cases through runDevicesOf and compares the device names it returns, for the
// two ports and the printers, with those the case lists. A case holds its variables as NAME=value
// entries and its port options as optionals, so an option that was not given stays distinct from
// one that was. The single test body turns the entries into a null-terminated array, fills a
// CommandLine and checks the result. No state passes between cases, so they can run alone or in
// any order.
struct DevicesCase {
  const char* name;
  std::vector<const char*> environment;
  std::optional<std::string> com1Option;
  std::optional<std::string> com2Option;
  PortDevices ports;
  PrinterDevices printers;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure;
// without it the struct would be dumped as raw bytes.
void PrintTo(const DevicesCase& c, std::ostream* os) { *os << c.name; }

// Expected by each case that sets no printer variable.
const PrinterDevices kDefaultPrinters{"/dev/lp0", "/dev/lp1", "/dev/lp2"};

class RunDevicesCases : public ::testing::TestWithParam<DevicesCase> {};

TEST_P(RunDevicesCases, TheCommandLineWinsOverTheVariableOverTheDefault) {
  const DevicesCase& c = GetParam();
  // A copy, because GetParam gives a const reference and the terminator has to be appended.
  std::vector<const char*> environment = c.environment;
  // No length is passed along, so this null pointer is the only mark of where the entries end.
  environment.push_back(nullptr);
  CommandLine options;
  // An empty optional lets the variable or the default through, port by port: with both variables
  // set and only com1Option given, COM1 takes the option and COM2 still takes /dev/ttyUSB1.
  options.com1Device = c.com1Option;
  options.com2Device = c.com2Option;
  const RunDevices devices = runDevicesOf(options, environment.data());
  EXPECT_EQ(devices.ports.com1, c.ports.com1);
  EXPECT_EQ(devices.ports.com2, c.ports.com2);
  EXPECT_EQ(devices.printers, c.printers);
}

// The names become test names, so they must be unique and hold only letters, digits and
// underscores. SORVEL_COM10 and XSORVEL_COM1 would catch a match on part of a name, and the value
// ending in a=b a split at the wrong equals sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunDevicesCases,
    ::testing::Values(DevicesCase{"nothing_named",
                                  {"HOME=/root", "TERM=xterm"},
                                  {},
                                  {},
                                  {"/dev/ttyS0", "/dev/ttyS1"},
                                  kDefaultPrinters},
                      DevicesCase{"each_port_its_own_variable",
                                  {"SORVEL_COM2=/dev/ttyUSB0"},
                                  {},
                                  {},
                                  {"/dev/ttyS0", "/dev/ttyUSB0"},
                                  kDefaultPrinters},
                      DevicesCase{"an_empty_variable_is_not_set",
                                  {"SORVEL_COM1="},
                                  {},
                                  {},
                                  {"/dev/ttyS0", "/dev/ttyS1"},
                                  kDefaultPrinters},
                      DevicesCase{"the_option_wins_over_the_variable",
                                  {"SORVEL_COM1=/dev/ttyUSB0", "SORVEL_COM2=/dev/ttyUSB1"},
                                  "/dev/serial/by-id/usb-X",
                                  {},
                                  {"/dev/serial/by-id/usb-X", "/dev/ttyUSB1"},
                                  kDefaultPrinters},
                      DevicesCase{"longer_names_are_other_variables",
                                  {"SORVEL_COM10=/dev/ttyUSB9", "SORVEL_COM1X=/dev/ttyUSB8",
                                   "XSORVEL_COM1=/dev/ttyUSB7"},
                                  {},
                                  {},
                                  {"/dev/ttyS0", "/dev/ttyS1"},
                                  kDefaultPrinters},
                      DevicesCase{"the_first_of_two_entries_counts",
                                  {"SORVEL_COM1=/dev/ttyUSB0", "SORVEL_COM1=/dev/ttyUSB1"},
                                  {},
                                  {},
                                  {"/dev/ttyUSB0", "/dev/ttyS1"},
                                  kDefaultPrinters},
                      DevicesCase{"a_value_may_hold_an_equals_sign",
                                  {"SORVEL_COM1=rfc2217://[::1]:2001?a=b"},
                                  {},
                                  {},
                                  {"rfc2217://[::1]:2001?a=b", "/dev/ttyS1"},
                                  kDefaultPrinters},
                      DevicesCase{"printers_from_their_variables",
                                  {"SORVEL_LPT2=/tmp/somewhere", "SORVEL_LPT3="},
                                  {},
                                  {},
                                  {"/dev/ttyS0", "/dev/ttyS1"},
                                  {"/dev/lp0", "/tmp/somewhere", "/dev/lp2"}}),
    [](const ::testing::TestParamInfo<DevicesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvel
