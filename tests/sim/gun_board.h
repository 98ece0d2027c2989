// Gun-side scenarios on the simulated box: the boards' 64-byte transaction
// records, fuelling scripts that run a gun through a whole transaction, and
// faults on chosen transaction replies (a reply dropped, a reply late).
//
//   sim::BoxSim box(station.portsFile());
//   sim::AddTransaction(box, 1, sim::Transaction{.index = 1, .amount = 5000});
//   sim::FuellingScript script(box, 1);
//   script.Start({.price = 7000, .volumeStep = 800, .steps = 5}, 10);  // ten fuellings
//   sim::TransactionFaults faults(box);
//   faults.DropOnce(1, 3);
//   faults.LateOnce(1, 5, std::chrono::milliseconds(6500));
//
// Only the wire is spoken: everything here goes through BoxSim's model and
// its 0x17 handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "sim/box_sim.h"

namespace veltora::sim {

// A report the gun sends on its own (function 0x25), without CRC: gun, 0x25,
// the type, byte 4 (card precision, bit 7 a repeat), the data's length, the data.
Bytes GunReport(int gun, std::uint16_t type, std::uint8_t byte4, const Bytes& data);
// Sends the report as one piece, CRC appended.
void SendGunReport(BoxSim& box, int gun, std::uint16_t type, std::uint8_t byte4, const Bytes& data);

// A tank gauge behind a gun board: two level channels, two temperatures.
struct TankLevel {
  std::uint16_t state = 0, margin = 0, volume = 0, high = 0, low = 0;
};
struct TankReading {
  TankLevel ch1, ch2;
  std::uint16_t t1State = 0;
  std::int16_t t1 = 0;  // hundredths of a degree
  std::uint16_t t2State = 0;
  std::int16_t t2 = 0;
};
// The 28 bytes of the tank answer after its first four (big-endian fields).
std::array<std::uint8_t, 28> TankRecord(const TankReading& r);

// One transaction as a gun board keeps it.
struct Transaction {
  std::uint32_t index = 1;
  std::uint32_t amount = 0;  // in precision units
  std::uint32_t volume = 0;  // thousandths of a litre
  std::uint32_t price = 0;   // thousandths
  std::uint32_t time = 0;    // board timestamp
  std::uint8_t ways = 0;     // bits 0-1 start way, 2-5 stop way, 6-7 preset type
  std::uint8_t cardType = 0;
  std::uint16_t precision = 2;
  std::uint16_t devId = 0;
  std::uint16_t duration = 0;
  std::uint16_t cardNum = 0;
  std::uint32_t cardAfter = 0;   // balance after, precision units
  std::uint32_t cardBefore = 0;  // balance before, precision units
  std::array<std::uint8_t, 4> cardId{};
  std::uint32_t payId = 0;
  std::uint32_t latitude = 0;   // thousandths
  std::uint32_t longitude = 0;  // thousandths
  std::uint16_t oilType = 0;
  std::uint32_t boardId = 0;
};

// The 64-byte record, every number little-endian.
Bytes RecordBytes(const Transaction& t);

// Stores the transaction on the gun's board and makes it the newest: the idle
// status value becomes its number.
void AddTransaction(BoxSim& box, int gun, const Transaction& t);

struct Fuelling {
  std::uint32_t price = 7000;      // thousandths
  std::uint8_t subState = 0;       // fuelling sub-state: 0 none, 1/3 amount preset, 2/4 volume preset
  std::uint32_t volumeStep = 500;  // thousandths of a litre per step
  int steps = 4;                   // status lists while fuelling
  std::uint32_t stopVolume = 0;    // the gun stops here (a preset reached); 0: after `steps`
  int finishedLists = 2;           // status lists in state 3 before idle again
  std::chrono::milliseconds tick{250};  // between steps; the box should send lists at this interval
  std::uint32_t boardId = 4660;
  std::uint16_t precision = 2;
};

// Runs a gun through fuellings on a thread of its own: idle, fuelling with a
// rising volume, finished (state 3), idle with the next transaction number;
// each fuelling leaves its transaction on the board.
class FuellingScript {
 public:
  FuellingScript(BoxSim& box, int gun);
  ~FuellingScript();
  FuellingScript(const FuellingScript&) = delete;
  FuellingScript& operator=(const FuellingScript&) = delete;

  void Start(const Fuelling& f, int times);
  bool done() const { return done_.load(); }
  // The transactions made so far.
  std::vector<Transaction> made() const;

 private:
  void run(Fuelling f, int times);
  BoxSim& box_;
  const int gun_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, done_{false};
  mutable std::mutex lock_;
  std::vector<Transaction> made_;
};

// Faults on the 0x17 replies of chosen transactions; installed as the box's
// 0x17 handler for its lifetime.
class TransactionFaults {
 public:
  explicit TransactionFaults(BoxSim& box);
  ~TransactionFaults();
  void DropOnce(int gun, std::uint32_t number);
  void LateOnce(int gun, std::uint32_t number, std::chrono::milliseconds delay);
  int dropped() const { return dropped_.load(); }
  int late() const { return late_.load(); }  // late replies sent so far

 private:
  std::vector<Reply> answer(BoxSim& box, const Bytes& request);
  BoxSim& box_;
  std::mutex lock_;
  std::set<std::pair<int, std::uint32_t>> drop_;
  std::map<std::pair<int, std::uint32_t>, std::chrono::milliseconds> delay_;
  std::vector<std::thread> lateThreads_;
  std::atomic<int> dropped_{0}, late_{0};
};

}  // namespace veltora::sim
