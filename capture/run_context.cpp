/*
 * Settles which device each port and printer uses. For a port the command line wins over the
 * environment, and a fixed default comes last; a printer has only the environment and its default.
 * runDevicesOf copies each value into its result, which then no longer depends on the
 * environment's texts.
 */
#include "capture/run_context.h"

#include <array>
#include <optional>
#include <string_view>

namespace sorvel {

namespace {

struct NamedDevice {
  const char* variable;
  const char* fallback;
};

constexpr std::array<NamedDevice, 2> kPortDevices{
    {{"SORVEL_COM1", "/dev/ttyS0"}, {"SORVEL_COM2", "/dev/ttyS1"}}};
constexpr std::array<NamedDevice, kPrinterCount> kPrinterDevices{
    {{"SORVEL_LPT1", "/dev/lp0"}, {"SORVEL_LPT2", "/dev/lp1"}, {"SORVEL_LPT3", "/dev/lp2"}}};

// The value of `variable`, the first entry of that name as getenv(3) takes it.
std::optional<std::string_view> valueOf(const char* const* environment, std::string_view variable) {
  // A null environment counts as an empty one.
  for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The '=' must follow at once, so "SORVEL_COM10=x" does not match SORVEL_COM1. The size test
    // keeps the index within the text.
    if (text.size() > variable.size() && text.starts_with(variable) && text[variable.size()] == '=') {
      return text.substr(variable.size() + 1);
    }
  }
  return std::nullopt;
}

std::string deviceOf(const char* const* environment, const NamedDevice& device) {
  const std::optional<std::string_view> named = valueOf(environment, device.variable);
  return named && !named->empty() ? std::string(*named) : std::string(device.fallback);
}

}  // namespace

RunDevices runDevicesOf(const CommandLine& options, const char* const* environment) {
  RunDevices devices;
  devices.ports.com1 = options.com1Device.value_or(deviceOf(environment, kPortDevices[0]));
  devices.ports.com2 = options.com2Device.value_or(deviceOf(environment, kPortDevices[1]));
  for (std::size_t i = 0; i < kPrinterDevices.size(); ++i) {
    devices.printers.at(i) = deviceOf(environment, kPrinterDevices.at(i));
  }
  return devices;
}

}  // namespace sorvel
