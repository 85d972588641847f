#pragma once
// Helpers for the channel tests: a fresh temporary directory (TempDir, shared
// with the other tests), a stand-in for a serial port, and running a body in a
// child process (for process-wide limits and private mounts).

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/error_locations.h"
#include "events/errors.h"
#include "events/testing/raised.h"
#include "platform/serial_line.h"
#include "platform/testing/temp_dir.h"

namespace sorvel::testing {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);
bool exists(const std::string& path);

// A serial port that the test feeds by hand.  Opening a port that is open
// fails with 55, as the real port does.
class FakeSerialLine : public SerialLine {
 public:
  explicit FakeSerialLine(std::string name = "line", std::vector<std::string>* closeLog = nullptr)
      : name_(std::move(name)), closeLog_(closeLog) {}
  bool isOpen() const override { return open_; }
  void open(std::string_view settingsText) override;
  void close() noexcept override;
  bool atEnd() override { return received_.empty(); }
  std::uint8_t readByte() override;
  void writeByte(std::uint8_t byte) override { sent.push_back(static_cast<char>(byte)); }
  bool lineFeedFlag() const override { return lineFeed; }
  std::optional<std::uint8_t> takeHeldByte() noexcept override;

  void receive(std::string_view bytes);
  // The read that reaches this point raises the code (a recorded line error).
  void failNextRead(ErrorCode code);

  std::vector<std::string> openedWith;  // each open's settings text
  int closes = 0;
  ErrorCode openFailure = err::None;  // raised by the next opens
  std::string sent;
  bool lineFeed = false;

 private:
  std::string name_;
  std::vector<std::string>* closeLog_;
  std::deque<int> received_;  // bytes 0..255; a negative value is an error to raise
  bool open_ = false;
};

inline constexpr ErrorLocation kFakeLineLocation = loc::TestLine;

// Runs `body` in a forked child and returns what it returned: empty for
// success, a message for a failure, "SKIP: why" when it cannot run here.
// A child that does not finish within the time limit is killed.
std::string runInChild(const std::function<std::string()>& body, int timeoutSeconds = 60);

}  // namespace sorvel::testing
