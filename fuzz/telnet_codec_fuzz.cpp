// Fuzz target for the Telnet decoder of a console server's line: a stream
// decodes the same however the socket cuts it, data escaped as a server
// sends it comes back unchanged, and a com port frame reads back as framed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cut_points.h"
#include "serial/telnet_codec.h"

namespace {

using sorvel::ComPortMessage;
using sorvel::TelnetDecoder;
using sorvel::TelnetOutput;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Decoded {
  std::vector<std::uint8_t> data;
  std::vector<ComPortMessage> messages;
  std::vector<std::uint8_t> replies;
  bool operator==(const Decoded&) const = default;
};

Decoded decodeInChunks(std::span<const std::uint8_t> raw, const std::vector<std::size_t>& cuts) {
  TelnetDecoder decoder;
  decoder.start();
  TelnetOutput out;
  Decoded all;
  std::size_t from = 0;
  auto feed = [&](std::span<const std::uint8_t> piece) {
    decoder.feed(piece, out);
    for (ComPortMessage message : out.messages) {
      message.dataBefore += all.data.size();
      all.messages.push_back(message);
    }
    // Whatever else happens, a reply is always a whole three-byte command.
    check(out.replies.size() % 3 == 0);
    all.data.insert(all.data.end(), out.data.begin(), out.data.end());
    all.replies.insert(all.replies.end(), out.replies.begin(), out.replies.end());
  };
  for (std::size_t cut : cuts) {
    feed(raw.subspan(from, cut - from));
    from = cut;
  }
  feed(raw.subspan(from));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  const std::vector<std::size_t> cuts = sorvel::fuzzing::cutPointsFrom(data, size);
  const Decoded whole = decodeInChunks(input, {});
  check(decodeInChunks(input, cuts) == whole);
  // Data never grows in decoding.
  check(whole.data.size() <= size);

  // The input as line data, escaped as a binary server sends it, after the
  // server's agreement: it comes back byte for byte.
  std::vector<std::uint8_t> wire{sorvel::telnet::Iac, sorvel::telnet::Will, sorvel::telnet::Binary};
  for (std::uint8_t byte : input) {
    wire.push_back(byte);
    if (byte == sorvel::telnet::Iac) wire.push_back(byte);
  }
  check(decodeInChunks(wire, cuts).data == std::vector<std::uint8_t>(input.begin(), input.end()));

  // A com port frame of the input's first bytes reads back as one message.
  if (size >= 1) {
    const std::span<const std::uint8_t> value = input.subspan(1, std::min<std::size_t>(size - 1, 8));
    const std::vector<std::uint8_t> frame = sorvel::comPortCommand(data[0], value);
    const Decoded framed = decodeInChunks(frame, {});
    check(framed.data.empty() && framed.messages.size() == 1);
    check(framed.messages[0].command == data[0]);
    check(std::equal(value.begin(), value.end(), framed.messages[0].bytes().begin(),
                     framed.messages[0].bytes().end()));
  }
  return 0;
}
