// A simulated central-control box on a pseudo-terminal.
//
// The box owns the master side; the slave's path goes into the ports file so
// the service finds it like a USB adapter. It speaks only the wire: the probe
// is answered raw, every other reply leaves as Base64 text and one zero byte.
// Every frame that arrives is recorded with its time of arrival.
//
//   sim::BoxSim box(station.portsFile());
//   box.Edit(3, [](sim::Gun& g) { g.present = true; g.price = 7000; });
//   box.SetSilent(0x30, true);                 // the box stops answering versions
//   test::WaitFor([&] { return box.Count(0x66, 0x10) >= 2; });  // probed again
//
// Extending it:
//   - A reply per function code comes from a Handler; SetHandler replaces the
//     default one. It gets the request (CRC included) and returns replies as
//     frame bodies; the box appends the CRC and applies the faults.
//   - Handlers run on the box's own thread without the box lock, so they may
//     call Edit, GunCopy, SendFrame and the other public functions (not
//     Unplug/Plug, which stop that thread).
//   - Gun state lives in Gun, one per gun number 1..32; add fields there and
//     use them from handlers. Status lists are built from it (StatusList).
//   - A new fault: a field under the box lock, set by a public function and
//     applied in the reply path (wireOf / deliver in box_sim.cpp).
//   - Requests are cut from the line by their lengths (requestLength in
//     box_sim.cpp); a new request code needs its length there.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace veltora::sim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// CRC-16/MODBUS, computed here on its own so that the tests cross-check the
// service's. WithCrc appends it low byte first.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);
Bytes WithCrc(Bytes body);
std::string Base64(std::span<const std::uint8_t> bytes);
// Base64 text of the frame and its zero byte, as the box sends it.
Bytes Piece(std::span<const std::uint8_t> decoded);

// One frame the box took from the line.
struct Received {
  Clock::time_point at;
  Bytes bytes;  // CRC included
};

struct Card {
  std::uint32_t balance = 0;  // in card precision units
  std::uint32_t number = 0;
  std::array<std::uint8_t, 4> id{};
  std::uint8_t typeAndPrecision = 0x12;  // high nibble card type, low nibble precision
};

struct Gun {
  bool present = false;        // named in the status lists
  std::uint8_t bus = 0;        // 0..7
  std::uint8_t state = 1;      // 1 idle, 2 fuelling, ...
  std::uint8_t subState = 0;
  std::uint32_t value = 0;     // idle: newest transaction number; fuelling: volume in thousandths
  std::uint32_t price = 0;     // register 8, thousandths
  std::uint32_t clock = 0;     // register 150, board timestamp
  std::uint32_t preset = 0;    // register 164 (written through 202/204), thousandths
  std::map<std::uint16_t, std::uint32_t> registers;  // every other register
  std::map<std::uint32_t, Bytes> transactions;        // 64-byte records by transaction number
  std::optional<Card> card;                           // the card inserted at the gun
  std::array<std::uint8_t, 28> tank{};                // bytes 4..31 of the tank reply
};

// One reply: the frame without its CRC. `raw` replies (the probe answer)
// leave as bytes, all others as a Base64 piece.
struct Reply {
  Bytes body;
  bool raw = false;
};

class BoxSim {
 public:
  using Handler = std::function<std::vector<Reply>(BoxSim& box, const Bytes& request)>;

  // Lists the slave in `portsFile` (none when empty), with the CH340 mark
  // when `ch340` is set. The box answers version 300 until SetVersion.
  explicit BoxSim(std::string portsFile = {}, bool ch340 = false);
  ~BoxSim();
  BoxSim(const BoxSim&) = delete;
  BoxSim& operator=(const BoxSim&) = delete;

  // Device path of the slave of the current plug.
  std::string path() const;

  // ---- model
  void Edit(int gun, const std::function<void(Gun&)>& change);
  Gun GunCopy(int gun) const;
  void SetVersion(std::uint32_t version);
  // The status list of every present gun, CRC included.
  Bytes StatusList() const;
  // Replaces the reply to one function code; null brings the default back.
  void SetHandler(std::uint8_t func, Handler handler);

  // ---- faults (each applies to the replies that follow)
  void SetSilent(bool silent);                     // answer nothing at all
  void SetSilent(std::uint8_t func, bool silent);  // answer nothing to this code
  void SetReplyDelay(std::chrono::milliseconds delay);
  void CorruptNextCrc(int count = 1);
  void NoiseBeforeNext(Bytes noise);     // inside the next piece, before its frame
  void AppendInNextPiece(Bytes extra);   // inside the next piece, after its frame
  void SplitNext(std::chrono::milliseconds gap = std::chrono::milliseconds(30));  // two writes
  void MergeNext(int count = 2);         // the next `count` replies in one write

  // ---- the line, written at once
  void SendRaw(const Bytes& wire);
  void SendPiece(const Bytes& decoded);  // as it is, no CRC added
  void SendFrame(Bytes body);            // CRC appended, one piece
  void SendOverlong(std::size_t chars);  // Base64 characters without a zero byte
  void SendStatusList();
  void SendEmptyStatusList();
  // Status lists of all present guns at this interval, once a version request
  // was answered on the current plug; zero (the default): only on SendStatusList.
  void SetStatusInterval(std::chrono::milliseconds interval);

  // Closes the master (the service's reads fail; the old name no longer
  // opens and is not given to another terminal while this process runs) and
  // takes the line out of the ports file; Plug makes a new pseudo-terminal
  // and lists it again.
  void Unplug();
  void Plug();
  bool plugged() const;

  // ---- what arrived
  std::vector<Received> Frames() const;
  std::vector<Received> Frames(std::uint8_t address, std::uint8_t func) const;
  std::size_t Count(std::uint8_t address, std::uint8_t func) const;
  Bytes Raw() const;  // every byte in order of arrival, on every plug
  void ClearLog();
  std::uint64_t dropped() const { return dropped_.load(); }  // writes the line did not take

 private:
  struct Faults {
    bool silent = false;
    std::map<std::uint8_t, bool> silentFunc;
    std::chrono::milliseconds delay{0};
    int corruptCrc = 0;
    Bytes noise, extra;
    std::optional<std::chrono::milliseconds> split;
    int merge = 0;
    Bytes merged;
    int mergedCount = 0;
  };

  void start();
  void stop();
  void loop();
  std::size_t wanted();
  void takeBytes(const std::uint8_t* data, std::size_t n);
  void answer(const Bytes& request);
  std::vector<Reply> defaultReply(const Bytes& request);
  std::vector<Reply> gunReply(const Bytes& request);
  Bytes wireOf(const Reply& r);
  void deliver(std::vector<Reply> replies);
  void writeNow(const Bytes& wire);
  void runDue();
  void listInPortsFile(bool add);

  const std::string portsFile_;
  const bool ch340_;
  std::uint32_t version_ = 300;
  std::chrono::milliseconds statusInterval_{0};
  mutable std::mutex lock_;  // model, faults, handlers, logs, schedule
  std::array<Gun, 32> guns_{};
  std::map<std::uint8_t, Handler> handlers_;
  Faults faults_;
  std::vector<Received> frames_;
  Bytes raw_;
  Bytes rx_;  // bytes not yet a whole frame (box thread only)
  std::multimap<Clock::time_point, Bytes> due_;  // delayed writes
  bool linked_ = false;                          // a version was answered on this plug
  Clock::time_point nextStatus_{};

  std::mutex writeLock_;
  int master_ = -1;
  int slave_ = -1;  // held open so the master never sees a hang-up of its own
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace veltora::sim
