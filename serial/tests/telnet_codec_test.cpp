/*
 * Feeds byte streams to a TelnetDecoder and checks what it hands back: line data with the telnet
 * commands taken out, replies to option negotiation, and com port messages with their place among
 * the data. Session starts the decoder, cuts a stream into pieces and gathers the output of every
 * call. A half-read command must outlive a call, so some tests run one stream at several piece
 * sizes. The last tests check the encoder comPortCommand, alone and against the decoder.
 */
#include "serial/telnet_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace telnet;

// The decoder after the opening requests, as the line uses it.
struct Session {
  TelnetDecoder decoder;
  TelnetOutput out;
  Bytes data;
  std::vector<ComPortMessage> messages;
  Bytes replies;

  // The returned bytes are dropped, but the call is needed: it leaves three requests open, and the
  // server's answers to those get no reply.
  Session() { decoder.start(); }

  // Feeds `stream` in pieces of `piece` bytes and gathers what came out,
  // each message's place counted from the start of the whole stream.
  void feed(const Bytes& stream, std::size_t piece = 0) {
    // 0 stands for the whole stream in one call; used as a step, it would never move `at` forward.
    if (piece == 0) piece = stream.size() + 1;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t end = std::min(stream.size(), at + piece);
      // `out` is reused and all of it is appended below, so each call must leave only its own
      // output there.
      decoder.feed(std::span<const std::uint8_t>(stream).subspan(at, end - at), out);
      for (ComPortMessage message : out.messages) {
        // dataBefore counts within this piece, so the bytes of earlier pieces are added, before
        // the insert below puts this piece's own into `data`. Fed byte by byte, a message after
        // 'a' arrives with 0 and becomes 1.
        message.dataBefore += data.size();
        messages.push_back(message);
      }
      data.insert(data.end(), out.data.begin(), out.data.end());
      replies.insert(replies.end(), out.replies.begin(), out.replies.end());
    }
  }
};

ComPortMessage message(std::size_t before, std::uint8_t command, Bytes value) {
  ComPortMessage m;
  m.dataBefore = before;
  m.command = command;
  m.size = static_cast<std::uint8_t>(value.size());
  std::copy(value.begin(), value.end(), m.value.begin());
  return m;
}

TEST(TelnetDecoder, OpeningAsksForBinaryBothWaysAndOffersComPortControl) {
  TelnetDecoder decoder;
  EXPECT_EQ(decoder.start(), (Bytes{Iac, Will, Binary, Iac, Do, Binary, Iac, Will, ComPort}));
}

struct DataCase {
  const char* name;
  Bytes stream;
  Bytes data;
};

class DataBytes : public ::testing::TestWithParam<DataCase> {};

// However the socket cuts the stream, the same data comes out.
TEST_P(DataBytes, ComeOutAsTheLineSentThem) {
  for (std::size_t piece : {0u, 1u, 2u, 3u}) {
    // A new decoder for each piece size, so no state carries over. Binary has to be on first, or
    // the NUL after a CR in the table would be dropped.
    Session session;
    session.feed({Iac, Will, Binary});  // binary from the server
    session.feed(GetParam().stream, piece);
    EXPECT_EQ(session.data, GetParam().data) << GetParam().name << " in pieces of " << piece;
  }
}

// Without a name generator GoogleTest numbers these tests, so the names may hold blanks. Within a
// subnegotiation Iac Iac is one byte of its value: in the row for option 24 the later Iac Se is
// the end, and 'y' is data again. In the last row Iac Will 3 breaks off the message, so 'z' is
// data.
INSTANTIATE_TEST_SUITE_P(
    Stream, DataBytes,
    ::testing::Values(DataCase{"plain", {'a', 'b', 'c'}, {'a', 'b', 'c'}},
                      DataCase{"IAC IAC is one 0xFF", {Iac, Iac}, {0xFF}},
                      DataCase{"a run of 0xFF", {Iac, Iac, Iac, Iac, Iac, Iac}, {0xFF, 0xFF, 0xFF}},
                      DataCase{
                          "CR NUL and CR LF stay as they are", {'\r', 0, '\r', '\n'}, {'\r', 0, '\r', '\n'}},
                      DataCase{"NOP and GA vanish", {'x', Iac, 241, 'y', Iac, 249}, {'x', 'y'}},
                      DataCase{"a negotiation between bytes vanishes", {'x', Iac, Will, 3, 'y'}, {'x', 'y'}},
                      DataCase{"a subnegotiation of another option vanishes",
                               {'x', Iac, Sb, 24, 1, Iac, Iac, 2, Iac, Se, 'y'},
                               {'x', 'y'}},
                      DataCase{"a command inside a subnegotiation ends it",
                               {Iac, Sb, ComPort, 106, 1, Iac, Will, 3, 'z'},
                               {'z'}}));

TEST(TelnetDecoder, WithoutBinaryFromTheServerCrNulIsABareCr) {
  Session session;
  // Only a NUL directly after CR is dropped; the last 0 follows LF and stays as data.
  session.feed({Iac, Wont, Binary, '\r', 0, 'a', '\r', '\n', 0});
  EXPECT_EQ(session.data, (Bytes{'\r', 'a', '\r', '\n', 0}));
}

struct NegotiationCase {
  const char* name;
  Bytes stream;
  Bytes replies;
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, AnswersOnlyWhatChangesAState) {
  Session session;
  session.feed(GetParam().stream);
  EXPECT_EQ(session.replies, GetParam().replies) << GetParam().name;
}

// A state already in force gets no reply, which keeps two ends from answering each other for ever.
// Each direction has its own state: Do ComPort accepts our offer, while Will ComPort is the
// server's own and gets Dont. In the last row Wont settles our request as refused, so the next
// Will is a new request and gets Do, once.
INSTANTIATE_TEST_SUITE_P(
    Options, Negotiation,
    ::testing::Values(
        NegotiationCase{"the answers to our requests need no reply",
                        {Iac, Do, Binary, Iac, Will, Binary, Iac, Do, ComPort},
                        {}},
        NegotiationCase{"a request repeated for a state already in force gets none",
                        {Iac, Do, ComPort, Iac, Do, ComPort, Iac, Will, Binary, Iac, Will, Binary},
                        {}},
        NegotiationCase{"unknown options are refused both ways",
                        {Iac, Will, 1, Iac, Do, 24},
                        {Iac, Dont, 1, Iac, Wont, 24}},
        NegotiationCase{"turning off an unknown option needs no answer", {Iac, Wont, 1, Iac, Dont, 24}, {}},
        NegotiationCase{
            "the server's own com port control is refused", {Iac, Will, ComPort}, {Iac, Dont, ComPort}},
        NegotiationCase{"an option turned off after it was on is acknowledged",
                        {Iac, Will, Binary, Iac, Wont, Binary, Iac, Do, Binary, Iac, Dont, Binary},
                        {Iac, Dont, Binary, Iac, Wont, Binary}},
        NegotiationCase{
            "a refusal of a request is taken without reply", {Iac, Dont, ComPort, Iac, Wont, Binary}, {}},
        NegotiationCase{"the server asks again after a refusal: agreed once",
                        {Iac, Wont, Binary, Iac, Will, Binary, Iac, Will, Binary},
                        {Iac, Do, Binary}}));

TEST(TelnetDecoder, TellsWhetherTheServerTookComPortControl) {
  Session accepted;
  accepted.feed({Iac, Do, ComPort});
  EXPECT_TRUE(accepted.decoder.comPortAccepted());
  EXPECT_FALSE(accepted.decoder.comPortRefused());

  Session refused;
  refused.feed({Iac, Dont, ComPort});
  EXPECT_FALSE(refused.decoder.comPortAccepted());
  EXPECT_TRUE(refused.decoder.comPortRefused());

  // Before an answer both are false, so neither may be read as the opposite of the other.
  Session silent;
  EXPECT_FALSE(silent.decoder.comPortAccepted());
  EXPECT_FALSE(silent.decoder.comPortRefused());
}

TEST(TelnetDecoder, ComPortMessagesComeWithTheirPlaceAmongTheData) {
  for (std::size_t piece : {0u, 1u, 4u}) {
    Session session;
    // 0, 0, 0x25, 0x80 is 9600, high byte first, and stands at 1, after 'a'. The other two
    // messages both stand at 3, after 'b' and 'c', in order of arrival; the doubled Iac in the
    // last is one 0xFF.
    session.feed({'a',     Iac, Sb,   ComPort, 101, 0,   0,  0x25,    0x80, Iac, Se,  'b', 'c', Iac, Sb,
                  ComPort, 106, 0x10, Iac,     Se,  Iac, Sb, ComPort, 107,  Iac, Iac, Iac, Se,  'd'},
                 piece);
    EXPECT_EQ(session.data, (Bytes{'a', 'b', 'c', 'd'})) << piece;
    EXPECT_EQ(session.messages,
              (std::vector<ComPortMessage>{message(1, 101, {0, 0, 0x25, 0x80}), message(3, 106, {0x10}),
                                           message(3, 107, {0xFF})}))
        << piece;
  }
}

TEST(TelnetDecoder, AnOverlongSubnegotiationIsCutAndTheStreamGoesOn) {
  Session session;
  Bytes stream{Iac, Sb, ComPort, 106};
  // i % 200 stays below Iac, so no byte can end the subnegotiation early.
  for (int i = 0; i < 300; ++i) stream.push_back(static_cast<std::uint8_t>(i % 200));
  stream.insert(stream.end(), {Iac, Se, 'z'});
  session.feed(stream);
  ASSERT_EQ(session.messages.size(), 1u);
  EXPECT_EQ(session.messages[0].size, 8u);
  EXPECT_EQ(session.data, (Bytes{'z'}));
}

TEST(ComPortCommand, FramesTheValueAndDoublesItsIac) {
  EXPECT_EQ(comPortCommand(com_port::SetBaudRate, Bytes{0, 0, 0x25, 0x80}),
            (Bytes{Iac, Sb, ComPort, 1, 0, 0, 0x25, 0x80, Iac, Se}));
  EXPECT_EQ(comPortCommand(com_port::SetModemStateMask, Bytes{0xFF}),
            (Bytes{Iac, Sb, ComPort, 11, Iac, Iac, Iac, Se}));
}

// What the encoder frames, the decoder reads back as the server's answer.
TEST(ComPortCommand, ReadsBackThroughTheDecoder) {
  Session session;
  // 1 + 100 gives command 101, the number of the server's answer. Pieces of one byte put the two
  // halves of each doubled Iac into separate calls.
  Bytes frame = comPortCommand(com_port::SetBaudRate + com_port::ServerOffset, Bytes{0xFF, 0, 0xFF, 1});
  session.feed(frame, 1);
  EXPECT_EQ(session.messages, (std::vector<ComPortMessage>{message(0, 101, {0xFF, 0, 0xFF, 1})}));
  EXPECT_TRUE(session.data.empty());
}

}  // namespace
}  // namespace sorvel
