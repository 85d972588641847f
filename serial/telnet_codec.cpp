#include "serial/telnet_codec.h"

#include <optional>

namespace sorvel {

namespace {

// The options this side takes part in, by their place in the state arrays.
constexpr std::uint8_t kOptions[] = {telnet::Binary, telnet::ComPort};

std::optional<std::size_t> optionIndex(std::uint8_t option) {
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    if (kOptions[i] == option) return i;
  }
  return std::nullopt;
}

// This side sends binary and com port control; the server may send binary.
// A server that offers com port control of its own is told no: the roles are
// one way.
bool wantedByUs(std::uint8_t option) { return option == telnet::Binary || option == telnet::ComPort; }
bool wantedFromServer(std::uint8_t option) { return option == telnet::Binary; }

void putCommand(std::vector<std::uint8_t>& out, std::uint8_t verb, std::uint8_t option) {
  out.push_back(telnet::Iac);
  out.push_back(verb);
  out.push_back(option);
}

}  // namespace

std::vector<std::uint8_t> TelnetDecoder::start() {
  *this = TelnetDecoder{};
  ours_ = {OptionState::WantYes, OptionState::WantYes};
  theirs_[kBinaryIndex] = OptionState::WantYes;
  comPortAsked_ = true;
  return {telnet::Iac,    telnet::Will, telnet::Binary, telnet::Iac,    telnet::Do,
          telnet::Binary, telnet::Iac,  telnet::Will,   telnet::ComPort};
}

void TelnetDecoder::feed(std::span<const std::uint8_t> bytes, TelnetOutput& out) {
  out.data.clear();
  out.messages.clear();
  out.replies.clear();
  for (std::uint8_t byte : bytes) {
    switch (state_) {
      case State::Data:
        if (byte == telnet::Iac) {
          state_ = State::Command;
        } else {
          dataByte(byte, out);
        }
        break;
      case State::Command:
        command(byte, out);
        break;
      case State::Negotiate:
        negotiate(verb_, byte, out);
        state_ = State::Data;
        break;
      case State::Sub:
        if (byte == telnet::Iac) {
          state_ = State::SubIac;
        } else {
          subByte(byte);
        }
        break;
      case State::SubIac:
        if (byte == telnet::Iac) {
          subByte(byte);
          state_ = State::Sub;
        } else if (byte == telnet::Se) {
          endSub(out);
          state_ = State::Data;
        } else {
          // A command inside a subnegotiation ends it unfinished (RFC 855
          // leaves this open); the command itself is taken as sent.
          subSize_ = 0;
          command(byte, out);
        }
        break;
    }
  }
}

void TelnetDecoder::dataByte(std::uint8_t byte, TelnetOutput& out) {
  const bool droppedNul = afterCr_ && byte == 0 && !serverSendsBinary();
  afterCr_ = byte == '\r';
  if (!droppedNul) out.data.push_back(byte);
}

void TelnetDecoder::command(std::uint8_t byte, TelnetOutput& out) {
  switch (byte) {
    case telnet::Iac:
      dataByte(byte, out);
      state_ = State::Data;
      return;
    case telnet::Will:
    case telnet::Wont:
    case telnet::Do:
    case telnet::Dont:
      verb_ = byte;
      state_ = State::Negotiate;
      return;
    case telnet::Sb:
      subSize_ = 0;
      state_ = State::Sub;
      return;
    default:
      // NOP, GA, AYT, a stray SE...: nothing for a capture to do.
      state_ = State::Data;
      return;
  }
}

// The loop-free rules of RFC 854 kept as RFC 1143 keeps them: a request for
// the state an option is already in gets no answer.
void TelnetDecoder::negotiate(std::uint8_t verb, std::uint8_t option, TelnetOutput& out) {
  const bool serverSide = verb == telnet::Will || verb == telnet::Wont;
  const bool positive = verb == telnet::Will || verb == telnet::Do;
  const std::uint8_t agree = serverSide ? telnet::Do : telnet::Will;
  const std::uint8_t refuse = serverSide ? telnet::Dont : telnet::Wont;
  const bool wanted = serverSide ? wantedFromServer(option) : wantedByUs(option);
  const std::optional<std::size_t> index = optionIndex(option);
  if (!index) {
    if (positive) putCommand(out.replies, refuse, option);
    return;
  }
  OptionState& state = (serverSide ? theirs_ : ours_)[*index];
  if (positive) {
    if (state == OptionState::No) {
      putCommand(out.replies, wanted ? agree : refuse, option);
      if (wanted) state = OptionState::Yes;
    } else {
      state = OptionState::Yes;
    }
    return;
  }
  if (state == OptionState::Yes) putCommand(out.replies, refuse, option);
  state = OptionState::No;
}

void TelnetDecoder::subByte(std::uint8_t byte) {
  if (subSize_ < sub_.size()) sub_[subSize_] = byte;
  ++subSize_;
}

void TelnetDecoder::endSub(TelnetOutput& out) {
  const std::size_t kept = std::min(subSize_, sub_.size());
  subSize_ = 0;
  if (kept < 2 || sub_[0] != telnet::ComPort) return;
  ComPortMessage message;
  message.dataBefore = out.data.size();
  message.command = sub_[1];
  message.size = static_cast<std::uint8_t>(kept - 2);
  std::copy(sub_.begin() + 2, sub_.begin() + static_cast<std::ptrdiff_t>(kept), message.value.begin());
  out.messages.push_back(message);
}

std::vector<std::uint8_t> comPortCommand(std::uint8_t command, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> bytes{telnet::Iac, telnet::Sb, telnet::ComPort};
  auto put = [&](std::uint8_t byte) {
    bytes.push_back(byte);
    if (byte == telnet::Iac) bytes.push_back(byte);
  };
  put(command);
  for (std::uint8_t byte : value) put(byte);
  bytes.insert(bytes.end(), {telnet::Iac, telnet::Se});
  return bytes;
}

}  // namespace sorvel
