// Random and truncated input for the frame reader and the card decoders: no
// crash and no read past the input (the sanitizers watch). Built as a GTest
// with a seeded generator; with clang it is also a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "app/card/data.h"
#include "app/cardIssuer/frame.h"

namespace {

void feedAll(std::span<const std::uint8_t> data) {
  using namespace veltora;
  cardIssuer::FrameReader reader;
  cardIssuer::Bytes frame;
  // The same bytes as one read and in pieces of 1 to 7 bytes.
  (void)reader.Feed(data, frame);
  reader.Reset();
  for (std::size_t at = 0; at < data.size();) {
    std::size_t n = std::min<std::size_t>(1 + data[at] % 7, data.size() - at);
    if (reader.Feed(data.subspan(at, n), frame) == cardIssuer::FrameReader::Event::frame) {
      // Exact copies, as the link would hand them on.
      std::vector<std::uint8_t> copy(frame);
      (void)card::DecodeRecord(copy);
    }
    at += n;
  }
  (void)cardIssuer::LookForCardUartUnpack(data);
  std::vector<std::uint8_t> exact(data.begin(), data.end());
  (void)card::DecodeCardData(exact);
  (void)card::DecodeRecord(exact);
}

}  // namespace

#ifdef VELTORA_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  feedAll({data, size});
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(IssuerFuzz, RandomAndTruncatedInput) {
  std::mt19937 rng(16);
  std::vector<std::uint8_t> valid = {0x67, 0x51, 0x02, 0x10, 0x20, 0x00, 0x00};
  for (int round = 0; round < 3000; ++round) {
    std::size_t size = rng() % 1200;
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
      // Many headers and codes, so frames begin often.
      std::uint32_t r = rng() % 8;
      b = r == 0 ? 0x67 : r == 1 ? 0x51 : r == 2 ? 0x45 : static_cast<std::uint8_t>(rng());
    }
    feedAll(bytes);
    for (std::size_t cut = 0; cut <= valid.size(); ++cut) feedAll(std::span(valid).first(cut));
    // Card data of every length around the minimum.
    std::vector<std::uint8_t> payload(90 + rng() % 20);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    feedAll(payload);
  }
}
#endif
