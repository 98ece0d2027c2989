// In-process fixture of the gun manager: real SQLite files in a temporary
// folder, the package started, every frame it sends captured, and an optional
// responder standing in for the box.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/guninfo/internal.h"
#include "harness/harness.h"
#include "sim/gun_board.h"

namespace veltora::guninfo::test {

using Bytes = eventbus::Bytes;
using Clock = std::chrono::steady_clock;

Bytes WithCrc(Bytes b);
// One status entry: gun 1..32, bus 0..7.
Bytes Entry(int gun, int bus, int state, int sub, std::uint32_t value);
Bytes StatusList(const std::vector<Bytes>& entries);
Bytes ReadReply(int gun, std::uint16_t reg, std::uint32_t value);
// A gun's answer to a transaction read, the record as the boards keep it.
using Record = sim::Transaction;
using sim::RecordBytes;
Bytes DetailReply(int gun, const Record& r);

struct Sent {
  Bytes frame;
  Clock::time_point at;
};

class GunFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Rows of type "gun_cfg" with these data texts, written before Init.
  virtual std::vector<std::string> gunCfg() { return {"1"}; }

  void start();  // Init + Run + box ready
  void publish(const Bytes& frame);
  void boxState(const std::string& word);
  void login(const std::string& id = "1001", const std::string& name = "admin");

  std::vector<Sent> sent();
  std::vector<Sent> sentTo(int gun, std::uint8_t code);
  std::vector<std::string> reports();
  std::vector<std::string> monitorStatus();
  std::vector<std::string> results();
  void clearCaptures();
  // Replies of the stand-in box: request frame in, reply frames out.
  void respond(std::function<std::vector<Bytes>(const Bytes&)> f);

  veltora::test::TempDir dir_{"vt-gun"};
};

}  // namespace veltora::guninfo::test
