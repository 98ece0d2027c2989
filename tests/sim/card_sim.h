// A simulated card issuer on a pseudo-terminal, with the IC card in its slot.
//
// It owns the master side and lists the slave in the ports file as a CH340
// adapter. It speaks only the issuer's wire: heartbeats (also the probe),
// version, key, scrambled forwards of card commands and raw record reads.
// Every frame that arrives is recorded with its time; forwarded commands are
// also recorded unscrambled.
//
//   sim::CardIssuerSim issuer(station.portsFile());
//   issuer.Insert(card);                        // the next heartbeat reply says "card in"
//   issuer.SetSilent(0x63, true);               // no version replies
//   test::WaitFor([&] { return issuer.Count(0x51) >= 1; });
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/box_sim.h"

namespace veltora::sim {

struct CardRecord {
  std::uint32_t amount = 0;    // card units
  std::uint8_t type = 1;       // 1 top-up, 5 consumption
  std::uint8_t terminal = 1;   // 1 issuer, 2 dispenser reader
  std::uint32_t factory = 0;
  std::uint32_t time = 0;      // board timestamp
};

struct IcCard {
  std::array<std::uint8_t, 4> id{0x12, 0x34, 0x56, 0x78};
  std::uint32_t balance = 0;   // card units
  std::uint32_t user = 0;      // card user number
  std::uint32_t number = 0;
  std::uint8_t status = 1;     // 4: "C125"
  std::uint8_t type = 1;
  std::uint8_t pin = 0x05;     // high nibble 1: PIN required; low nibble: tries left
  std::uint8_t modify = 0;
  std::uint32_t pw = 0;
  std::uint8_t precision = 3;
  std::string plate, holder, holderInfo;
  std::vector<CardRecord> records;  // index 1 is records[0]
};

class CardIssuerSim {
 public:
  explicit CardIssuerSim(std::string portsFile = {}, std::uint32_t version = 123456);
  ~CardIssuerSim();
  CardIssuerSim(const CardIssuerSim&) = delete;
  CardIssuerSim& operator=(const CardIssuerSim&) = delete;

  std::string path() const;

  // ---- the card
  void Insert(const IcCard& card);
  void Remove();
  std::optional<IcCard> CardCopy() const;
  // Card state byte of the heartbeat replies instead of 4 / 1 (e.g. 5, illegal card).
  void SetCardState(std::optional<std::uint8_t> state);

  // ---- faults
  void SetSilent(bool silent);                     // answer nothing
  void SetSilent(std::uint8_t code, bool silent);  // answer nothing to this code (0x51: forwards)
  void SetReplyDelay(std::chrono::milliseconds delay);
  // Card commands by their inner code (0x41 consumption, 0x3B write, ...):
  // the next `count` are carried out on the card but not answered (answer),
  // or lost before they reach it (command); every one answered late (delay).
  enum class Loss { answer, command };
  void Lose(std::uint8_t command, Loss what, int count = 1);
  void SetAnswerDelay(std::uint8_t command, std::chrono::milliseconds delay);
  void CorruptNextCrc(int count = 1);
  void ForgetKey();  // heartbeat replies report no key until a new key frame
  void SendRaw(const Bytes& wire);
  void SendEvent(std::uint8_t event);  // 67 D1 event CRC
  // Answers that belong to no command: the next `count` card commands of
  // this inner code are not carried out, and instead
  //   replay:        the last forward reply to this code (to any, when there
  //                  is none) goes out again, under its old sequence byte;
  //   late:          the answer they would get is written `late` after them;
  //   otherSequence: that answer comes at once under another sequence byte;
  //   repeatEvent:   the event "this remote recharge is applied already"
  //                  (67 D1 3E) comes in place of an answer.
  enum class Wrong { replay, late, otherSequence, repeatEvent };
  void AnswerWrongly(std::uint8_t command, Wrong how, int count = 1,
                     std::chrono::milliseconds late = std::chrono::milliseconds(2000));
  // Forward replies numbered by the issuer's own counter, from `first` on,
  // instead of under the command's number (the commands are carried out).
  void SetOwnNumbering(bool on, std::uint8_t first = 0x80);
  // From now on, the first `perIndex` record reads of each index go unanswered.
  void LoseRecordAnswers(int perIndex = 1);

  // Closes the master and takes the line out of the ports file; Plug makes a
  // new pseudo-terminal and lists it again. The card stays as it is.
  void Unplug();
  void Plug();
  bool plugged() const;

  // Card commands carried out on the card so far (writes, deletes, resets,
  // recharges, consumptions); WaitApplied returns as soon as more than
  // `seen` were, false when `deadline` passes first.
  std::uint64_t Applied() const;
  bool WaitApplied(std::uint64_t seen, std::chrono::milliseconds deadline) const;

  // ---- what arrived
  std::vector<Received> Frames() const;
  std::size_t Count(std::uint8_t code) const;
  std::vector<Bytes> Commands() const;  // forwards unscrambled: sequence byte, then the command
  Bytes Raw() const;
  std::optional<std::array<std::uint8_t, 256>> Key() const;  // the last key received
  std::uint32_t userAsked() const;  // card user number of the last version request
  void ClearLog();

 private:
  void start();
  void stop();
  void loop();
  std::size_t wanted();
  void takeBytes(const std::uint8_t* data, std::size_t n);
  void answer(const Bytes& frame);
  Bytes innerReply(const Bytes& command, std::optional<IcCard>& card);
  Bytes forwardBody(std::uint8_t sequence, const Bytes& inner) const;
  void answerForward(const Bytes& frame);
  Bytes recordReply(std::uint16_t index);
  Bytes heartReply(std::uint8_t keyState);
  void reply(std::uint8_t code, Bytes body, std::chrono::milliseconds extra = {});
  void writeNow(const Bytes& wire);
  void runDue();
  void listInPortsFile(bool add);

  const std::string portsFile_;
  const std::uint32_t version_;
  mutable std::mutex lock_;
  std::optional<IcCard> card_;
  std::optional<std::uint8_t> cardState_;
  std::optional<std::array<std::uint8_t, 256>> key_;
  bool hasKey_ = false;
  std::uint32_t userAsked_ = 0;
  bool silent_ = false;
  std::map<std::uint8_t, bool> silentCode_;
  std::chrono::milliseconds delay_{0};
  std::map<std::uint8_t, std::pair<Loss, int>> lose_;
  std::map<std::uint8_t, std::chrono::milliseconds> answerDelay_;
  struct WrongAnswer {
    Wrong how;
    int count;
    std::chrono::milliseconds late;
  };
  std::map<std::uint8_t, WrongAnswer> wrong_;
  std::map<std::uint8_t, Bytes> lastForward_;  // by inner code: the body of the last forward reply
  Bytes lastAnyForward_;
  std::optional<std::uint8_t> ownNumber_;
  int loseRecordPerIndex_ = 0;
  std::map<std::uint16_t, int> recordAsked_;
  int corrupt_ = 0;
  std::vector<Received> frames_;
  std::vector<Bytes> commands_;
  Bytes raw_;
  Bytes rx_;
  std::multimap<Clock::time_point, Bytes> due_;
  std::uint64_t applied_ = 0;
  mutable std::condition_variable appliedCv_;

  std::mutex writeLock_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace veltora::sim
