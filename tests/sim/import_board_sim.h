// A simulated data-import board on a pseudo-terminal, speaking only the wire.
//
// The board holds the records of a dispenser's left and right gun, answers
// the import probe with their counts, each read request with one record and
// takes the clean request (which empties what it names). In upgrade mode it
// answers the upgrade probe, acknowledges the upgrade request, asks for the
// image block by block after a plan and ends with its check. Every frame that
// arrives is recorded.
//
//   sim::ImportBoardSim board(station.portsFile());
//   board.SetGun(sim::Side::left, {.number = 1, .address = 3, .type = 'a', .records = {rec0, rec1}});
//   board.DropReads(2);                       // the next two reads go unanswered
//   test::WaitFor([&] { return board.Count(0x0C) >= 1; });
//
// The pseudo-terminal is listed in the ports file, marked as a CH340 adapter.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltora::sim {

using Bytes = std::vector<std::uint8_t>;

enum class Side { left = 0, right = 1 };

struct BoardGun {
  std::uint8_t number = 0;   // 0: no gun on this side
  std::uint8_t address = 0;  // read address
  std::uint8_t type = 'a';   // 'd' or 'e': Kx3 records
  std::vector<Bytes> records;  // 64 bytes each, index = position
};

// One transaction in the Kx3 layout of the 'd' and 'e' boards.
struct Kx3Transaction {
  std::uint32_t boardId = 0;
  std::uint32_t index = 1;
  std::uint32_t time = 0;    // board timestamp
  std::uint32_t price = 0;   // in money units (byte 34 bits 2-3)
  std::uint32_t volume = 0;  // in volume units (byte 34 bits 0-1)
  std::uint32_t amount = 0;  // in money units
  std::uint16_t gun = 0;
  std::uint16_t duration = 0;
  std::uint8_t ways = 0;      // bits 0-2 start way, 3-7 stop code
  std::uint8_t cardType = 0;  // bits 3-7
  std::uint8_t decimals = 0x1E;  // bits 0-1 volume, 2-3 money, 4-7 mode
  std::uint32_t payId = 0;
  std::uint32_t cardBefore = 0;
  std::uint32_t cardAfter = 0;
  std::array<std::uint8_t, 4> cardId{};
  std::uint32_t cardNum = 0;
  std::uint32_t latitude = 0;   // thousandths
  std::uint32_t longitude = 0;  // thousandths
};
// The 64-byte Kx3 record, numbers little-endian.
Bytes Kx3RecordBytes(const Kx3Transaction& t);

struct BlockAsk {
  std::uint32_t start = 0;
  std::uint16_t count = 0;
};

class ImportBoardSim {
 public:
  explicit ImportBoardSim(std::string portsFile, bool ch340 = true);
  ~ImportBoardSim();
  ImportBoardSim(const ImportBoardSim&) = delete;
  ImportBoardSim& operator=(const ImportBoardSim&) = delete;

  std::string path() const;

  // ---- model
  void SetGun(Side side, BoardGun gun);
  BoardGun GunCopy(Side side) const;
  // The blocks asked for after the acknowledgement, in order; empty (the
  // default): 512 bytes at a time from 0 to the end. A block asked for at or
  // past the end is followed by the next ask without waiting for it.
  void SetUpgradePlan(std::vector<BlockAsk> plan);
  // The image as the blocks brought it, and the upgrade request's fields.
  Bytes ReceivedImage() const;

  // ---- faults
  void SetSilent(bool silent);              // answers nothing at all
  void DropReads(int count);                // the next `count` read requests go unanswered
  void SetReadDelay(std::chrono::milliseconds delay);  // read answers leave this late
  void DelayNextReads(int count, std::chrono::milliseconds delay);  // only the next `count` answers
  void NoiseBeforeNextAnswer(Bytes noise);  // in the same write as the next answer
  void AppendToNextAnswer(Bytes extra);     // in the same write, after the next answer
  void WrongCheckSum(bool wrong);           // the final check carries a wrong sum
  void StopAskingAfter(int blocks);         // the board goes silent after this many blocks
  // Writes `frame` with its CRC appended, as the board would.
  void SendFrame(Bytes body);
  void SendRaw(const Bytes& wire);

  // ---- what arrived
  std::vector<Bytes> Frames() const;
  std::vector<Bytes> Frames(std::uint8_t code) const;
  std::size_t Count(std::uint8_t code) const;
  Bytes Raw() const;  // every byte in order of arrival
  std::vector<std::pair<std::uint8_t, std::uint16_t>> Reads() const;  // (address, index) of each read
  std::vector<Bytes> Cleans() const;  // clean requests
  void ClearLog();

 private:
  void loop();
  void take(const std::uint8_t* data, std::size_t n);
  std::optional<std::size_t> frameLength(const Bytes& b) const;
  void answer(const Bytes& frame);
  void answerImport(const Bytes& frame);
  void answerUpgrade(const Bytes& frame);
  void nextAsk();
  void reply(Bytes body, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void writeNow(const Bytes& wire);
  void listInPortsFile(bool add);

  const std::string portsFile_;
  const bool ch340_;
  mutable std::mutex lock_;  // model, faults, logs
  std::array<BoardGun, 2> guns_{};
  bool silent_ = false;
  int dropReads_ = 0;
  std::chrono::milliseconds readDelay_{0};
  int delayedReads_ = 0;
  std::chrono::milliseconds nextReadDelay_{0};
  Bytes noise_, extra_;
  bool wrongSum_ = false;
  int stopAfter_ = -1;
  std::vector<BlockAsk> plan_;
  // Upgrade in progress.
  std::uint32_t imageLength_ = 0;
  Bytes image_;
  std::vector<BlockAsk> asks_;
  std::size_t nextAsk_ = 0;
  std::optional<BlockAsk> awaited_;
  int blocksTaken_ = 0;

  std::vector<Bytes> frames_;
  Bytes raw_;
  Bytes rx_;
  std::multimap<std::chrono::steady_clock::time_point, Bytes> due_;

  std::mutex writeLock_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace veltora::sim
