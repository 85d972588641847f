#pragma once
// Telnet with com port control (RFC 854, 2217) for a console server's port: a
// push decoder giving the line's bytes, the server's messages in their place
// and the replies to send, and the encoder of the port's commands.  No I/O.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvel {

namespace telnet {
inline constexpr std::uint8_t Iac = 255;
inline constexpr std::uint8_t Dont = 254;
inline constexpr std::uint8_t Do = 253;
inline constexpr std::uint8_t Wont = 252;
inline constexpr std::uint8_t Will = 251;
inline constexpr std::uint8_t Sb = 250;
inline constexpr std::uint8_t Se = 240;
inline constexpr std::uint8_t Binary = 0;
inline constexpr std::uint8_t ComPort = 44;
}  // namespace telnet

// Com port commands as the client sends them; the server answers each with
// the same number plus 100.
namespace com_port {
inline constexpr std::uint8_t SetBaudRate = 1;
inline constexpr std::uint8_t SetDataSize = 2;
inline constexpr std::uint8_t SetParity = 3;
inline constexpr std::uint8_t SetStopSize = 4;
inline constexpr std::uint8_t SetControl = 5;
inline constexpr std::uint8_t NotifyLineState = 6;
inline constexpr std::uint8_t NotifyModemState = 7;
inline constexpr std::uint8_t SetLineStateMask = 10;
inline constexpr std::uint8_t SetModemStateMask = 11;
inline constexpr std::uint8_t ServerOffset = 100;

// SET-CONTROL values for the two lines the program drives.
inline constexpr std::uint8_t DtrOn = 8;
inline constexpr std::uint8_t DtrOff = 9;
inline constexpr std::uint8_t RtsOn = 11;
inline constexpr std::uint8_t RtsOff = 12;

// NOTIFY-LINESTATE bits that report a fault of the received stream.
inline constexpr std::uint8_t LineOverrun = 0x02;
inline constexpr std::uint8_t LineParity = 0x04;
inline constexpr std::uint8_t LineFraming = 0x08;
inline constexpr std::uint8_t LineBreak = 0x10;
}  // namespace com_port

// One com port message of the server, with the number of data bytes decoded
// before it in the same feed: its place in the stream.
struct ComPortMessage {
  std::size_t dataBefore = 0;
  std::uint8_t command = 0;  // as sent, the server's offset of 100 included
  std::uint8_t size = 0;
  std::array<std::uint8_t, 8> value{};  // longer values are cut here
  std::span<const std::uint8_t> bytes() const { return {value.data(), size}; }
  bool operator==(const ComPortMessage& other) const {
    return dataBefore == other.dataBefore && command == other.command &&
           std::equal(bytes().begin(), bytes().end(), other.bytes().begin(), other.bytes().end());
  }
};

// What one feed gave.  The vectors are cleared by the next feed and keep their
// room, so the receive path allocates nothing once warm.
struct TelnetOutput {
  std::vector<std::uint8_t> data;
  std::vector<ComPortMessage> messages;
  std::vector<std::uint8_t> replies;  // to the server, in order
};

class TelnetDecoder {
 public:
  // The requests that open the session: binary both ways and com port
  // control offered by this side.
  std::vector<std::uint8_t> start();

  void feed(std::span<const std::uint8_t> bytes, TelnetOutput& out);

  // The server agreed to com port control (DO COM-PORT-OPTION).
  bool comPortAccepted() const { return ours_[kComPortIndex] == OptionState::Yes; }
  // The server refused it: the remote port cannot be programmed.
  bool comPortRefused() const { return ours_[kComPortIndex] == OptionState::No && comPortAsked_; }
  // The server sends binary: CR NUL is data, not a bare CR.
  bool serverSendsBinary() const { return theirs_[kBinaryIndex] == OptionState::Yes; }

 private:
  // RFC 1143's states, without the queue: this side never asks to turn an
  // option off, so no WANTNO arises.
  enum class OptionState : std::uint8_t { No, WantYes, Yes };
  enum class State : std::uint8_t { Data, Command, Negotiate, Sub, SubIac };

  static constexpr std::size_t kBinaryIndex = 0;
  static constexpr std::size_t kComPortIndex = 1;

  void command(std::uint8_t byte, TelnetOutput& out);
  void negotiate(std::uint8_t verb, std::uint8_t option, TelnetOutput& out);
  void subByte(std::uint8_t byte);
  void endSub(TelnetOutput& out);
  void dataByte(std::uint8_t byte, TelnetOutput& out);

  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  // RFC 854: without binary from the server, CR NUL stands for a bare CR.
  bool afterCr_ = false;
  std::array<OptionState, 2> ours_{OptionState::No, OptionState::No};
  std::array<OptionState, 2> theirs_{OptionState::No, OptionState::No};
  bool comPortAsked_ = false;
  // The subnegotiation being read: option, command, value.
  std::array<std::uint8_t, 2 + 8> sub_{};
  std::size_t subSize_ = 0;
};

// IAC SB COM-PORT-OPTION command value IAC SE, every 0xFF inside doubled.
std::vector<std::uint8_t> comPortCommand(std::uint8_t command, std::span<const std::uint8_t> value);

}  // namespace sorvel
