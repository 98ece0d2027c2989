// The box frame parser: lengths, frame extraction, Base64 and the piece
// reader, with frames built by the simulator's own CRC.
#include "app/ccbox/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "sim/box_sim.h"

// The fuzz target from frame_fuzz.cpp, linked in so the last test can drive it: it returns 0 or
// aborts the process on a broken invariant.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace veltora::ccbox {
namespace {

using sim::Piece;
using sim::WithCrc;

// The first frame of a piece, or empty.
Bytes unpack(const Bytes& piece) { return CCUnpack(piece).frame; }

// Joins the parts in the order given; an empty list gives an empty buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keeps only the frame events, so comparisons against the expected frames ignore noFrame,
// badBase64 and overflow events.
std::vector<Bytes> framesOf(const std::vector<PieceReader::Event>& events) {
  std::vector<Bytes> out;
  for (const auto& e : events)
    if (e.kind == PieceReader::Event::Kind::frame) out.push_back(e.frame);
  return out;
}

// The table shows the length rules: codes 0x04, 0x17 and 0x21 take byte 4 plus 7 (64 gives 71),
// and 0x1A takes 7 per entry plus 7 (32 gives 231). 0x25 takes bytes 4–5 plus 8 (10 gives 18).
// Other codes have fixed lengths. A head too short for its length field gives nullopt.
TEST(FrameLength, FollowsTheFunctionCode) {
  struct Case {
    Bytes head;
    std::optional<std::size_t> len;
  } cases[] = {
      {{1, 0x04, 0, 8, 4}, 11},     {{1, 0x17, 0, 1, 64}, 71},   {{1, 0x21, 0, 0, 13}, 20},
      {{1, 0x04, 0, 8}, std::nullopt},  // byte 4 not there yet
      {{1, 0x11}, 8},               {{1, 0x27}, 8},              {{0x66, 0x30}, 8},
      {{0x66, 0x1A, 0, 0, 0}, 7},   {{0x66, 0x1A, 0, 0, 32}, 231}, {{0x66, 0x1A, 0, 0}, std::nullopt},
      {{1, 0x1E}, 34},              {{1, 0x25, 0, 1, 0, 10}, 18}, {{1, 0x25, 0, 1, 0}, std::nullopt},
      {{1, 0x26}, 10},              {{0x66, 0x10}, 5},           {{0x66, 0x80}, 5},
      {{1, 0x84}, 5},               {{1, 0x91}, 5},              {{1, 0x97}, 5},
      {{1, 0x05}, std::nullopt},    {{1}, std::nullopt},
  };
  // The streamed value is the function code, so a failing row names its code.
  for (const auto& c : cases) EXPECT_EQ(getFuncLength(c.head), c.len) << int(c.head.size() > 1 ? c.head[1] : 0);
  int known = 0;
  // The 15 must equal the number of codes the table gives a length for, so a new code needs a row
  // above as well as a change here.
  for (int code = 0; code < 256; ++code) known += IsKnownFunc(static_cast<std::uint8_t>(code));
  EXPECT_EQ(known, 15);
}

TEST(CCUnpack, TakesTheFirstAddressAndCodeAlone) {
  const Bytes version = WithCrc({0x66, 0x30, 0x00, 0x00, 0x01, 0x2C});
  const Bytes ack = WithCrc({0x05, 0x11, 0x00, 0xC9, 0x00, 0x01});
  Bytes badVersion = version;
  // The version frame has 8 bytes, so index 7 is the last CRC byte: the address and code still
  // match, but the CRC fails.
  badVersion[7] ^= 1;
  const Bytes emptyList = WithCrc({0x66, 0x1A, 0x00, 0x00, 0x00});
  const Bytes oneEntry = WithCrc({0x66, 0x1A, 0x00, 0x00, 0x01, 0x41, 0x01, 0x00, 0, 0, 0, 7});
  struct Case {
    const char* name;
    Bytes piece;
    Bytes frame;
    UnpackError error;
  } cases[] = {
      {"one frame", version, version, UnpackError::none},
      {"two frames: the first", cat({version, ack}), version, UnpackError::none},
      {"leading noise skipped", cat({{0xFF, 0x00, 0x21, 0x66, 0x99}, ack}), ack, UnpackError::none},
      {"address without a known code", cat({{0x02, 0x05}, ack}), ack, UnpackError::none},
      {"bad CRC first decides", cat({badVersion, ack}), {}, UnpackError::badCrc},
      {"incomplete", Bytes(version.begin(), version.end() - 1), {}, UnpackError::incomplete},
      {"length byte missing", {0xFF, 0xFF, 0x01, 0x04}, {}, UnpackError::unknownLength},
      {"too short", {0x66, 0x30, 0x00}, {}, UnpackError::tooShort},
      {"no frame start", {0x00, 0x40, 0x50, 0x60, 0x70}, {}, UnpackError::noFrameStart},
      {"empty status list", emptyList, emptyList, UnpackError::none},
      {"status list of one", oneEntry, oneEntry, UnpackError::none},
  };
  // In "leading noise", no adjacent pair is an address followed by a known code before the ack.
  // 0x00 is no address and 0x66 0x99 has an unknown code. In "length byte missing", 0x01 0x04 is
  // found, but its byte 4 is absent.
  for (const auto& c : cases) {
    auto u = CCUnpack(c.piece);
    EXPECT_EQ(u.frame, c.frame) << c.name;
    EXPECT_EQ(u.error, c.error) << c.name;
  }
  EXPECT_EQ(oneEntry.size(), 14u);
}

TEST(Base64Decode, IsStrict) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"Zg==", Bytes{'f'}},
      {"Zm8=", Bytes{'f', 'o'}},
      {"Zm9vYmFy", Bytes{'f', 'o', 'o', 'b', 'a', 'r'}},
      {"Zm9", std::nullopt},        // length
      {"Zm9v\n", std::nullopt},     // whitespace
      {" Zm9v", std::nullopt},
      {"Zg=a", std::nullopt},       // padding inside
      {"Z===", std::nullopt},
      {"Zm-v", std::nullopt},       // URL alphabet
      {"Zm\x80v", std::nullopt},
  };
  // The decoder rejects rather than skips. Length not a multiple of 4, whitespace, padding before
  // the end, the URL alphabet and non-ASCII bytes all give nullopt. The empty text decodes to
  // empty bytes.
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
  // Every byte value from 0 to 255, round-tripped through the simulator's encoder.
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(DecodeBase64(sim::Base64(all)), all);
}

TEST(ProbeAnswer, IsTheFirst661ACEWithEightBytesAndItsCrc) {
  // Six bytes plus the 2-byte CRC make the eight bytes the test name asks for.
  const Bytes answer = WithCrc({0x66, 0x10, 0xCE, 0x00, 0x00, 0x01});
  Bytes bad = answer;
  // A flipped CRC byte: the first 66 10 CE found decides the result, so the valid answer after it
  // in "a bad first one decides" is never reached.
  bad.back() ^= 1;
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"answer", answer, true},
      {"after noise", cat({{0x00, 0x66, 0x10}, answer}), true},
      {"bad CRC", bad, false},
      {"cut short", Bytes(answer.begin(), answer.end() - 1), false},
      {"a bad first one decides", cat({bad, answer}), false},
      {"no answer", WithCrc({0x66, 0x10, 0x00, 0xCE, 0x00, 0x01}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LookForCCUartUnpack(c.bytes), c.ok) << c.name;
}

// The four bytes after the code are read big-endian and unsigned: 00 00 01 2C is 300, and FF FF FF
// FF is 4294967295, not -1.
TEST(VersionText, IsTheBigEndianNumberInDecimal) {
  EXPECT_EQ(VersionText(WithCrc({0x66, 0x30, 0x00, 0x00, 0x01, 0x2C})), "300");
  EXPECT_EQ(VersionText(WithCrc({0x66, 0x30, 0xFF, 0xFF, 0xFF, 0xFF})), "4294967295");
  EXPECT_EQ(VersionText(WithCrc({0x66, 0x30, 0x00, 0x00, 0x00, 0x00})), "0");
}

// A stream of the kinds of pieces the box line carries.
struct Stream {
  // The bytes as they appear on the line, pieces and noise together.
  Bytes wire;
  std::vector<Bytes> frames;  // what a reader must deliver, in order
};

// The wire yields exactly four frames. Noise before the ack inside a piece is skipped. badAck
// fails its CRC. The lone 0 and the '%' piece give no frame. The piece holding list and ack gives
// only its first frame, the list.
Stream sampleStream() {
  const Bytes version = WithCrc({0x66, 0x30, 0x00, 0x00, 0x01, 0x2C});
  const Bytes ack = WithCrc({0x03, 0x11, 0x00, 0x08, 0x00, 0x01});
  const Bytes list = WithCrc({0x66, 0x1A, 0x00, 0x00, 0x01, 0x23, 0x01, 0x00, 0, 0, 0, 9});
  Bytes badAck = ack;
  // Byte 2 lies after address and code, so the frame is still found, and only its CRC fails.
  badAck[2] ^= 0x40;
  Stream s;
  s.wire = cat({Piece(version), Piece(cat({{0x7F, 0x00}, ack})), Piece(badAck), {0}, {'%', '%', 0},
                Piece(cat({list, ack})), Piece(ack)});
  s.frames = {version, ack, list, ack};
  return s;
}

TEST(PieceReader, SameFramesWhereverTheReadsSplitTheStream) {
  const Stream s = sampleStream();
  // Every cut from 0 to the full size, both ends included: no split may lose or duplicate a frame.
  for (std::size_t cut = 0; cut <= s.wire.size(); ++cut) {
    PieceReader r;
    std::vector<PieceReader::Event> ev;
    r.Feed(std::span(s.wire).first(cut), ev);
    r.Feed(std::span(s.wire).subspan(cut), ev);
    EXPECT_EQ(framesOf(ev), s.frames) << "cut at " << cut;
    // The wire ends on a complete piece, so nothing is left pending whatever the cut.
    EXPECT_EQ(r.pending(), 0u);
  }
  PieceReader bytewise;
  std::vector<PieceReader::Event> ev;
  // One byte per Feed, the finest split possible.
  for (std::uint8_t b : s.wire) bytewise.Feed({&b, 1}, ev);
  EXPECT_EQ(framesOf(ev), s.frames);

  int crc = 0, bad = 0;
  for (const auto& e : ev) {
    crc += e.kind == PieceReader::Event::Kind::noFrame && e.why == UnpackError::badCrc;
    bad += e.kind == PieceReader::Event::Kind::badBase64 || (e.kind == PieceReader::Event::Kind::noFrame && e.why != UnpackError::badCrc);
  }
  // Only badAck has a CRC error.
  EXPECT_EQ(crc, 1);
  // Exactly two other faults show up among all events, one for each of the two pieces that are not
  // proper pieces.
  EXPECT_EQ(bad, 2);  // the empty piece and the one that is no Base64
}

TEST(PieceReader, ThrowsAwayMoreThan4096PendingBytes) {
  const Bytes ack = WithCrc({0x03, 0x11, 0x00, 0x08, 0x00, 0x01});
  auto overflows = [](const std::vector<PieceReader::Event>& ev) {
    return std::count_if(ev.begin(), ev.end(), [](const auto& e) { return e.kind == PieceReader::Event::Kind::overflow; });
  };
  {  // without a zero byte: 4096 stay, 4097 go
    // 4096 pending bytes are kept, and one more empties the buffer with a single overflow event.
    PieceReader r;
    std::vector<PieceReader::Event> ev;
    r.Feed(Bytes(4096, 'A'), ev);
    EXPECT_EQ(r.pending(), 4096u);
    EXPECT_EQ(overflows(ev), 0);
    r.Feed(Bytes(1, 'A'), ev);
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(overflows(ev), 1);
  }
  // The limit counts from the end of the last piece taken, so the bytes of the ack piece do not
  // count towards it.
  for (std::size_t rest : {std::size_t{4096}, std::size_t{4097}}) {  // after a piece was taken
    PieceReader r;
    std::vector<PieceReader::Event> ev;
    r.Feed(cat({Piece(ack), Bytes(rest, 'A')}), ev);
    EXPECT_EQ(framesOf(ev), std::vector<Bytes>{ack});
    EXPECT_EQ(r.pending(), rest == 4096 ? 4096u : 0u);
    EXPECT_EQ(overflows(ev), rest == 4096 ? 0 : 1);
  }
  // After an overflow reset, the next complete piece is read normally.
  PieceReader r;  // the line goes on after a reset
  std::vector<PieceReader::Event> ev;
  r.Feed(Bytes(5000, 'A'), ev);
  r.Feed(Piece(ack), ev);
  EXPECT_EQ(framesOf(ev), std::vector<Bytes>{ack});
}

// The fuzz target over line-like input: pieces of real frames, cut, corrupted
// and mixed with noise and zero bytes. It aborts on a broken invariant.
TEST(PieceReader, FuzzTargetHoldsOnGeneratedInput) {
  // A fixed seed makes every run generate the same 20000 inputs.
  std::mt19937 rng(20240630);
  const std::vector<Bytes> pieces = {
      Piece(WithCrc({0x66, 0x30, 0x00, 0x00, 0x01, 0x2C})), Piece(WithCrc({0x03, 0x11, 0x00, 0x08, 0x00, 0x01})),
      Piece(WithCrc({0x66, 0x1A, 0x00, 0x00, 0x01, 0x23, 0x01, 0x00, 0, 0, 0, 9})), Piece(WithCrc({0x66, 0x80, 0x77}))};
  for (int round = 0; round < 20000; ++round) {
    Bytes in;
    int parts = static_cast<int>(rng() % 8);
    for (int p = 0; p < parts; ++p) {
      // Half the parts are real pieces, one in three of them with a single bit flipped. A quarter
      // are lone zero bytes, and a quarter are random noise.
      switch (rng() % 4) {
        case 0: case 1: {
          Bytes piece = pieces[rng() % pieces.size()];
          if (rng() % 3 == 0) piece[rng() % piece.size()] ^= static_cast<std::uint8_t>(1 << (rng() % 8));
          in.insert(in.end(), piece.begin(), piece.end());
          break;
        }
        case 2: in.push_back(0); break;
        default:
          // Every 100th round allows up to 5999 noise bytes, enough to pass kMaxPending. Other
          // rounds add fewer than 40.
          for (std::size_t n = rng() % (round % 100 == 0 ? 6000 : 40); n > 0; --n) in.push_back(static_cast<std::uint8_t>(rng()));
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
  }
}

}  // namespace
}  // namespace veltora::ccbox
