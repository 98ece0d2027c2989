/*
 * Simulates an import board on a pseudo-terminal pair: the master side acts as the board, and the
 * slave's name goes into the shared ports file for the service to open. One thread polls the
 * master, splits incoming bytes into CRC-checked frames that start with 8A 6A, logs them, and
 * answers through the import or upgrade state machine. Answers wait in a time-ordered queue that
 * the same thread writes out when due. Model, faults and logs share lock_; writes to the terminal
 * share writeLock_, so test threads may send frames as well.
 */
#include "sim/import_board_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "sim/box_sim.h"

namespace veltora::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Several devices of one test share the ports file.
std::mutex& portsFileLock() {
  // Allocated and never freed, so it stays usable whatever order static objects are destroyed in.
  static std::mutex* m = new std::mutex;
  return *m;
}

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& b, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint32_t get(const Bytes& b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  // Reads n bytes little-endian: the bytes 34 12 at `at` give 0x1234.
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// 8A 6A, the length of what follows up to the CRC, the code and F0.
Bytes head(std::uint8_t code, std::size_t total) {
  Bytes b = {0x8A, 0x6A};
  // `total` is the whole frame including the CRC; the field leaves out the two start bytes, the
  // two length bytes and the CRC, so head(0x0C, 28) writes 22.
  put16(b, static_cast<std::uint16_t>(total - 6));
  b.push_back(code);
  b.push_back(0xF0);
  return b;
}

}  // namespace

Bytes Kx3RecordBytes(const Kx3Transaction& t) {
  Bytes b;
  put32(b, t.boardId);
  put32(b, t.index);
  put32(b, t.time);
  put32(b, t.price);
  put32(b, t.volume);
  put32(b, t.amount);
  put32(b, 0);
  put16(b, t.gun);
  put16(b, t.duration);
  b.push_back(t.ways);
  b.push_back(t.cardType);
  b.push_back(t.decimals);
  b.push_back(0);
  put32(b, t.payId);
  put32(b, t.cardBefore);
  put32(b, t.cardAfter);
  b.insert(b.end(), t.cardId.begin(), t.cardId.end());
  put32(b, t.cardNum);
  put32(b, t.latitude);
  put32(b, t.longitude);
  return b;
}

ImportBoardSim::ImportBoardSim(std::string portsFile, bool ch340) : portsFile_(std::move(portsFile)), ch340_(ch340) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) throw std::runtime_error("no pseudo-terminal");
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s < 0) throw std::runtime_error("slave does not open");
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(s, TCSANOW, &t);
  master_ = m;
  slave_ = s;  // held open so the master never sees a hang-up of its own
  path_ = name;
  thread_ = std::thread([this] { loop(); });
  // The path is listed only after the reader runs, so a service that opens it at once gets
  // answers.
  listInPortsFile(true);
}

ImportBoardSim::~ImportBoardSim() {
  // Unlisting comes first so no new opener finds the path; then the reader stops, and writeLock_
  // keeps the close from cutting off a write in progress.
  listInPortsFile(false);
  stopping_ = true;
  thread_.join();
  std::lock_guard<std::mutex> w(writeLock_);
  ::close(master_);
  // The slave stays open until the process ends, so no other test's device
  // gets this terminal's name while a service may still open it.
}

std::string ImportBoardSim::path() const { return path_; }

void ImportBoardSim::listInPortsFile(bool add) {
  if (portsFile_.empty()) return;
  std::lock_guard<std::mutex> g(portsFileLock());
  std::ifstream in(portsFile_);
  std::string line, out;
  while (std::getline(in, line)) {
    // The device is the first word of a line; any line for this path and any blank line are
    // dropped, so listing twice leaves a single entry.
    std::string dev = line.substr(0, line.find(' '));
    if (dev != path_ && !line.empty()) out += line + "\n";
  }
  if (add) out += path_ + (ch340_ ? " ch340" : "") + "\n";
  std::string tmp = portsFile_ + ".board.tmp";
  // Written to a temporary file and renamed over the original, so a reader sees either the old
  // list or the new one whole.
  std::ofstream(tmp, std::ios::trunc) << out;
  std::rename(tmp.c_str(), portsFile_.c_str());
}

// ---------------------------------------------------------------------------
// Model and faults

void ImportBoardSim::SetGun(Side side, BoardGun gun) {
  std::lock_guard<std::mutex> g(lock_);
  guns_[static_cast<int>(side)] = std::move(gun);
}

BoardGun ImportBoardSim::GunCopy(Side side) const {
  std::lock_guard<std::mutex> g(lock_);
  return guns_[static_cast<int>(side)];
}

void ImportBoardSim::SetUpgradePlan(std::vector<BlockAsk> plan) {
  std::lock_guard<std::mutex> g(lock_);
  plan_ = std::move(plan);
}

Bytes ImportBoardSim::ReceivedImage() const {
  std::lock_guard<std::mutex> g(lock_);
  return image_;
}

void ImportBoardSim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> g(lock_);
  silent_ = silent;
}
void ImportBoardSim::DropReads(int count) {
  std::lock_guard<std::mutex> g(lock_);
  dropReads_ = count;
}
void ImportBoardSim::SetReadDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(lock_);
  readDelay_ = delay;
}
void ImportBoardSim::DelayNextReads(int count, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(lock_);
  delayedReads_ = count;
  nextReadDelay_ = delay;
}
void ImportBoardSim::NoiseBeforeNextAnswer(Bytes noise) {
  std::lock_guard<std::mutex> g(lock_);
  noise_ = std::move(noise);
}
void ImportBoardSim::AppendToNextAnswer(Bytes extra) {
  std::lock_guard<std::mutex> g(lock_);
  extra_ = std::move(extra);
}
void ImportBoardSim::WrongCheckSum(bool wrong) {
  std::lock_guard<std::mutex> g(lock_);
  wrongSum_ = wrong;
}
void ImportBoardSim::StopAskingAfter(int blocks) {
  std::lock_guard<std::mutex> g(lock_);
  stopAfter_ = blocks;
}

// ---------------------------------------------------------------------------
// What arrived

std::vector<Bytes> ImportBoardSim::Frames() const {
  std::lock_guard<std::mutex> g(lock_);
  return frames_;
}

std::vector<Bytes> ImportBoardSim::Frames(std::uint8_t code) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Bytes> out;
  for (const auto& f : frames_)
    if (f[4] == code) out.push_back(f);
  return out;
}

std::size_t ImportBoardSim::Count(std::uint8_t code) const { return Frames(code).size(); }

Bytes ImportBoardSim::Raw() const {
  std::lock_guard<std::mutex> g(lock_);
  return raw_;
}

std::vector<std::pair<std::uint8_t, std::uint16_t>> ImportBoardSim::Reads() const {
  std::vector<std::pair<std::uint8_t, std::uint16_t>> out;
  for (const auto& f : Frames(0x0D)) out.emplace_back(f[6], static_cast<std::uint16_t>(get(f, 7, 2)));
  return out;
}

std::vector<Bytes> ImportBoardSim::Cleans() const {
  std::vector<Bytes> out;
  for (const auto& f : Frames(0x0C))
    if (!(f[6] == 0x0A && f[7] == 0x0A)) out.push_back(f);
  return out;
}

void ImportBoardSim::ClearLog() {
  std::lock_guard<std::mutex> g(lock_);
  frames_.clear();
  raw_.clear();
}

// ---------------------------------------------------------------------------
// The line

void ImportBoardSim::writeNow(const Bytes& wire) {
  std::lock_guard<std::mutex> w(writeLock_);
  auto end = Clock::now() + 500ms;
  std::size_t done = 0;
  while (done < wire.size()) {
    ssize_t n = ::write(master_, wire.data() + done, wire.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or 500 ms passing without finishing, drops the remaining bytes; on EAGAIN
    // it waits up to 10 ms for room.
    if ((n < 0 && errno != EAGAIN) || Clock::now() >= end) return;
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
}

void ImportBoardSim::SendFrame(Bytes body) { writeNow(WithCrc(std::move(body))); }
void ImportBoardSim::SendRaw(const Bytes& wire) { writeNow(wire); }

// Under the lock: the frame with its CRC and the faults due, now or later.
void ImportBoardSim::reply(Bytes body, std::chrono::milliseconds delay) {
  // Noise and extra are one-shot: each is taken into this answer and cleared, and both go out in
  // the same write as the frame.
  Bytes wire = std::move(noise_);
  noise_.clear();
  Bytes frame = WithCrc(std::move(body));
  wire.insert(wire.end(), frame.begin(), frame.end());
  wire.insert(wire.end(), extra_.begin(), extra_.end());
  extra_.clear();
  // The multimap keeps answers due at the same time in the order they were queued.
  due_.emplace(Clock::now() + delay, std::move(wire));
}

void ImportBoardSim::loop() {
  std::uint8_t buf[1024];
  while (!stopping_) {
    pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, 5);
    if (p.revents & POLLIN) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) take(buf, static_cast<std::size_t>(n));
    }
    std::vector<Bytes> now;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto t = Clock::now();
      while (!due_.empty() && due_.begin()->first <= t) {
        now.push_back(std::move(due_.begin()->second));
        due_.erase(due_.begin());
      }
    }
    // Written outside lock_, so a slow write does not hold up tests that are reading the logs.
    for (const auto& w : now) writeNow(w);
  }
}

// The length of the frame at the start of `b`, CRC included: the length field
// plus 6, but a block that does not reach the end of the image always
// travels as 524 bytes.
std::optional<std::size_t> ImportBoardSim::frameLength(const Bytes& b) const {
  if (b.size() < 6) return std::nullopt;
  const std::size_t byField = get(b, 2, 2) + 6;
  if (b[4] != 0x09 || !awaited_) return byField;
  const bool last = std::size_t{awaited_->start} + awaited_->count >= imageLength_;
  // A non-last block has 10 header bytes (start pair, length, code, F0, 4-byte start), 512 data
  // bytes and 2 CRC bytes, making 524. For an image of length 1300 and an ask of {1024, 512}, 1536
  // reaches the end, so that block goes by its length field.
  return last ? byField : 524;
}

void ImportBoardSim::take(const std::uint8_t* data, std::size_t n) {
  std::vector<Bytes> whole;
  {
    std::lock_guard<std::mutex> g(lock_);
    raw_.insert(raw_.end(), data, data + n);
    rx_.insert(rx_.end(), data, data + n);
    for (;;) {
      // Bytes before a frame start (another link's probe) are not the board's.
      static constexpr std::uint8_t kStart[] = {0x8A, 0x6A};
      auto start = std::search(rx_.begin(), rx_.end(), std::begin(kStart), std::end(kStart));
      // When no start pair is present, search returns end and the whole buffer is discarded.
      rx_.erase(rx_.begin(), start);
      auto len = frameLength(rx_);
      if (!len || rx_.size() < *len) break;
      Bytes f(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(*len));
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(*len));
      // The CRC sits little-endian in the last two bytes.
      if (Crc16({f.data(), f.size() - 2}) != (f[f.size() - 2] | (f[f.size() - 1] << 8))) {
        rx_.insert(rx_.begin(), f.begin() + 1, f.end());  // not a frame: look again after its first byte
        continue;
      }
      frames_.push_back(f);
      whole.push_back(std::move(f));
    }
  }
  // Frames are answered after the lock is released; answer takes the lock again for each frame.
  for (const auto& f : whole) answer(f);
}

void ImportBoardSim::answer(const Bytes& f) {
  std::lock_guard<std::mutex> g(lock_);
  if (silent_) return;
  if (f[4] == 0x0C || f[4] == 0x0D) answerImport(f);
  else answerUpgrade(f);
}

// Under the lock.
void ImportBoardSim::answerImport(const Bytes& f) {
  // The probe is exactly 10 bytes with 0A 0A as its two payload bytes; each gun adds 10 bytes to
  // the 6-byte head, making 28 with the CRC.
  if (f[4] == 0x0C && f.size() == 10 && f[6] == 0x0A && f[7] == 0x0A) {
    Bytes b = head(0x0C, 28);
    for (const BoardGun& gun : guns_) {
      b.push_back(gun.number);
      b.push_back(gun.address);
      b.push_back(gun.type);
      b.insert(b.end(), 3, 0);
      put16(b, static_cast<std::uint16_t>(gun.records.size() * 64));
      // The byte count is the number of records times 64, and the last index is that number minus
      // one, or FFFF when empty: three records give 192 and 2.
      put16(b, gun.records.empty() ? 0xFFFF : static_cast<std::uint16_t>(gun.records.size() - 1));
    }
    reply(std::move(b));
    return;
  }
  if (f[4] == 0x0C && f.size() == 10) {  // clean: 00 01 left, 01 00 right, 00 00 both
    // Any other two-byte clean: 01 in the second byte empties left, 01 in the first empties right,
    // and 00 00 empties both; no reply is sent.
    const bool left = f[7] == 0x01 || (f[6] == 0 && f[7] == 0);
    const bool right = f[6] == 0x01 || (f[6] == 0 && f[7] == 0);
    if (left) guns_[0].records.clear();
    if (right) guns_[1].records.clear();
    return;
  }
  if (f[4] != 0x0D || f.size() != 11) return;
  if (dropReads_ > 0) {
    // The count is spent on the next read requests whether or not a gun would have answered them.
    --dropReads_;
    return;
  }
  const std::uint16_t index = static_cast<std::uint16_t>(get(f, 7, 2));
  for (const BoardGun& gun : guns_) {
    // An empty side, a different address or an index past the records gets no answer.
    if (gun.number == 0 || gun.address != f[6] || index >= gun.records.size()) continue;
    Bytes b = head(0x0D, 75);
    b.push_back(f[6]);
    put16(b, index);
    b.insert(b.end(), gun.records[index].begin(), gun.records[index].end());
    // Pads a record shorter than 64 bytes with zeros: 6 head bytes + address + 2 index bytes + 64
    // = 73, or 75 with the CRC.
    b.resize(73, 0);
    auto delay = readDelay_;
    if (delayedReads_ > 0) {
      --delayedReads_;
      // For delayedReads_ answers, the one-shot delay overrides the standing read delay.
      delay = nextReadDelay_;
    }
    reply(std::move(b), delay);
    return;
  }
}

// Under the lock: the next block ask of the plan, or the check.
void ImportBoardSim::nextAsk() {
  // Clearing this first means a block arriving after the plan ends, or after StopAskingAfter takes
  // effect, is ignored.
  awaited_.reset();
  // A stopAfter_ of -1 never stops; otherwise the board falls silent, with no check, once that
  // many blocks have arrived.
  if (stopAfter_ >= 0 && blocksTaken_ >= stopAfter_) return;
  while (nextAsk_ < asks_.size()) {
    BlockAsk a = asks_[nextAsk_++];
    Bytes b = head(0x09, 14);
    put32(b, a.start);
    put16(b, a.count);
    reply(std::move(b));
    if (a.start < imageLength_) {
      awaited_ = a;
      return;
    }
    // Past the end: no block is to come, the next ask follows at once.
  }
  // The check carries the image length, the XOR of all image bytes and their 8-bit sum: bytes 01
  // 02 03 give 00 and 06.
  std::uint8_t x = 0, s = 0;
  for (std::uint8_t v : image_) {
    x ^= v;
    s = static_cast<std::uint8_t>(s + v);
  }
  Bytes b = head(0x08, 14);
  put32(b, static_cast<std::uint32_t>(image_.size()));
  b.push_back(x);
  b.push_back(wrongSum_ ? static_cast<std::uint8_t>(s + 1) : s);
  // The check leaves 100 ms after the last block or ask.
  reply(std::move(b), 100ms);
}

void ImportBoardSim::answerUpgrade(const Bytes& f) {
  if (f[4] == 0x01 && f.size() == 8) {
    reply(head(0x01, 8));
    return;
  }
  if (f[4] == 0x08 && f.size() == 14) {
    imageLength_ = get(f, 6, 4);
    image_.assign(imageLength_, 0);
    blocksTaken_ = 0;
    asks_ = plan_;
    if (asks_.empty())
      for (std::uint32_t a = 0; a < imageLength_; a += 512) asks_.push_back({a, 512});
    nextAsk_ = 0;
    Bytes ack = head(0x08, 14);
    // The acknowledgement echoes the six bytes after F0: the 4-byte length and the two bytes after
    // it.
    ack.insert(ack.end(), f.begin() + 6, f.begin() + 12);
    reply(std::move(ack));
    // The first ask is queued right after the acknowledgement with the same zero delay, so it
    // follows the acknowledgement on the wire.
    nextAsk();
    return;
  }
  if (f[4] == 0x09 && awaited_) {
    const std::uint32_t start = get(f, 6, 4);
    // Only the part inside the image is copied: ask {1024, 512} on a 1300-byte image copies 276
    // bytes. The data goes to the start the frame names, bounded by the image size and by the
    // frame before its CRC.
    const std::size_t carried = std::min<std::size_t>(awaited_->count, imageLength_ - awaited_->start);
    for (std::size_t i = 0; i < carried && start + i < image_.size() && 10 + i < f.size() - 2; ++i)
      image_[start + i] = f[10 + i];
    ++blocksTaken_;
    nextAsk();
  }
}

}  // namespace veltora::sim
