/*
 * Simulates the control box on the master side of a pseudo-terminal, with one thread per plug that
 * reads requests, cuts them into frames and queues replies. Bytes from the service are logged,
 * framed by requestLength and CRC-checked in takeBytes, then answered by a handler or the default
 * gun model. Replies pass through wireOf and deliver, which apply the pending faults and schedule
 * writes in due_. runDue then sends them through writeNow, along with periodic status lists. lock_
 * guards the model, the faults and the logs, and writeLock_ guards the master descriptor and each
 * write.
 */
#include "sim/box_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltora::sim {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kBox = 0x66;

// Several boxes of one test share the ports file.
std::mutex& portsFileLock() {
  // Allocated and never deleted, so the mutex stays usable even while other statics are being
  // destroyed.
  static std::mutex* m = new std::mutex;
  return *m;
}

// Length of a request the service sends, CRC included; empty while unknown.
std::optional<std::size_t> requestLength(const Bytes& b) {
  // The function code is byte 1, so nothing can be decided before two bytes are in.
  if (b.size() < 2) return std::nullopt;
  switch (b[1]) {
    case 0x10:
    case 0x11:
      // Byte 6 holds the data byte count, and the frame is 7 header bytes, the data and 2 CRC
      // bytes. For example, b[6] = 4 gives 13.
      if (b.size() < 7) return std::nullopt;
      return std::size_t{b[6]} + 9;
    case 0x04:
    case 0x17:
    case 0x1E:
    case 0x21:
    case 0x30:
      return 8;
    case 0x26:
      return 26;
    default:
      return std::nullopt;
  }
}

bool knownRequest(std::uint8_t addr, std::uint8_t func) {
  // Only the box address and gun addresses 1..32 start a frame; any other first byte makes
  // takeBytes drop it and resync.
  if (addr != kBox && (addr < 1 || addr > 32)) return false;
  switch (func) {
    case 0x10: case 0x11: case 0x04: case 0x17: case 0x1E: case 0x21: case 0x30: case 0x26: return true;
    default: return false;
  }
}

void putBE32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Bytes past the end of `b` are skipped, so a short frame yields the value of the bytes that are
// there.
std::uint32_t getBE(const Bytes& b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n && at + i < b.size(); ++i) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    // Bit-reflected form of the polynomial: the lowest bit is shifted out first, which is why
    // WithCrc appends the low byte first.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

Bytes WithCrc(Bytes body) {
  std::uint16_t c = Crc16(body);
  body.push_back(static_cast<std::uint8_t>(c & 0xFF));
  body.push_back(static_cast<std::uint8_t>(c >> 8));
  return body;
}

std::string Base64(std::span<const std::uint8_t> in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(abc[(v >> s) & 63]);
  }
  // A leftover byte gives two characters and "==", and two leftover bytes give three characters
  // and "=". The output is always a multiple of four characters.
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(rest == 2 ? abc[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Bytes Piece(std::span<const std::uint8_t> decoded) {
  std::string text = Base64(decoded);
  Bytes wire(text.begin(), text.end());
  // The zero byte ends the piece on the line.
  wire.push_back(0);
  return wire;
}

BoxSim::BoxSim(std::string portsFile, bool ch340) : portsFile_(std::move(portsFile)), ch340_(ch340) { Plug(); }

BoxSim::~BoxSim() {
  if (plugged()) Unplug();
}

std::string BoxSim::path() const {
  std::lock_guard<std::mutex> g(lock_);
  return path_;
}

// The thread is joinable exactly between start and stop, so this also tells whether master_ is
// live.
bool BoxSim::plugged() const { return thread_.joinable(); }

void BoxSim::Plug() {
  // The master is published under writeLock_ before start, so writeNow and the new thread see it.
  // The old receive buffer and schedule are dropped, so nothing from the last plug leaks into this
  // one.
  if (plugged()) return;
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) throw std::runtime_error("no pseudo-terminal");
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s < 0) throw std::runtime_error("slave does not open");
  // Raw from the start, so nothing the box sends before the service opens
  // the port is echoed back as if the service had sent it.
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(s, TCSANOW, &t);
  {
    std::lock_guard<std::mutex> w(writeLock_);
    master_ = m;
    slave_ = s;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    path_ = name;
    rx_.clear();
    due_.clear();
    linked_ = false;
  }
  start();
  // Listed only after the thread runs, so a service that finds the path gets answers at once.
  listInPortsFile(true);
}

void BoxSim::Unplug() {
  if (!plugged()) return;
  // The thread is joined before the master closes, so loop never polls a closed or reused
  // descriptor.
  stop();
  std::lock_guard<std::mutex> w(writeLock_);
  ::close(master_);
  // The slave stays open until the process ends: it keeps the terminal's
  // number taken, so no other test's box gets this name while a service of
  // this test may still probe it again.
  master_ = slave_ = -1;
  listInPortsFile(false);
}

void BoxSim::start() {
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void BoxSim::stop() {
  stopping_ = true;
  thread_.join();
}

void BoxSim::listInPortsFile(bool add) {
  if (portsFile_.empty()) return;
  std::lock_guard<std::mutex> g(portsFileLock());
  std::string me = path();
  std::ifstream in(portsFile_);
  std::string line, out;
  while (std::getline(in, line)) {
    std::string dev = line.substr(0, line.find(' '));
    if (dev != me && !line.empty()) out += line + "\n";
  }
  if (add) out += me + (ch340_ ? " ch340" : "") + "\n";
  // Whole files only: the service re-reads the list every 50 ms.
  std::string tmp = portsFile_ + ".tmp";
  // Written to a side file and renamed over the list, so a reader sees either the whole old or the
  // whole new file. Empty lines and this box's old line are dropped first.
  std::ofstream(tmp, std::ios::trunc) << out;
  std::rename(tmp.c_str(), portsFile_.c_str());
}

// ---------------------------------------------------------------------------
// Model and faults

void BoxSim::Edit(int gun, const std::function<void(Gun&)>& change) {
  // An out-of-range gun number is ignored. `change` runs under lock_, so it must not call any box
  // function that takes lock_ again.
  if (gun < 1 || gun > 32) return;
  std::lock_guard<std::mutex> g(lock_);
  change(guns_[gun - 1]);
}

Gun BoxSim::GunCopy(int gun) const {
  std::lock_guard<std::mutex> g(lock_);
  // Gun numbers outside 1..32 give a default Gun with present false.
  return gun >= 1 && gun <= 32 ? guns_[gun - 1] : Gun{};
}

void BoxSim::SetVersion(std::uint32_t version) {
  std::lock_guard<std::mutex> g(lock_);
  version_ = version;
}

Bytes BoxSim::StatusList() const {
  std::lock_guard<std::mutex> g(lock_);
  Bytes entries;
  std::uint8_t n = 0;
  for (int i = 0; i < 32; ++i) {
    const Gun& gun = guns_[i];
    if (!gun.present) continue;
    ++n;
    // Low 5 bits hold the gun number and the top 3 hold the bus. Gun 3 on bus 2 gives 3 | 0x40 =
    // 0x43.
    entries.push_back(static_cast<std::uint8_t>(((i + 1) & 0x1F) | (gun.bus << 5)));  // gun 32 is 0
    entries.push_back(gun.state);
    entries.push_back(gun.subState);
    putBE32(entries, gun.value);
  }
  // n counts only present guns, and each entry is 7 bytes: address, state, sub-state and a
  // big-endian 32-bit value.
  Bytes body = {kBox, 0x1A, 0x00, 0x00, n};
  body.insert(body.end(), entries.begin(), entries.end());
  return WithCrc(std::move(body));
}

void BoxSim::SetHandler(std::uint8_t func, Handler handler) {
  std::lock_guard<std::mutex> g(lock_);
  if (handler) {
    handlers_[func] = std::move(handler);
  } else {
    handlers_.erase(func);
  }
}

void BoxSim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> g(lock_);
  faults_.silent = silent;
}

void BoxSim::SetSilent(std::uint8_t func, bool silent) {
  std::lock_guard<std::mutex> g(lock_);
  faults_.silentFunc[func] = silent;
}

void BoxSim::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(lock_);
  faults_.delay = delay;
}

void BoxSim::CorruptNextCrc(int count) {
  std::lock_guard<std::mutex> g(lock_);
  faults_.corruptCrc = count;
}

void BoxSim::NoiseBeforeNext(Bytes noise) {
  std::lock_guard<std::mutex> g(lock_);
  faults_.noise = std::move(noise);
}

void BoxSim::AppendInNextPiece(Bytes extra) {
  std::lock_guard<std::mutex> g(lock_);
  faults_.extra = std::move(extra);
}

void BoxSim::SplitNext(std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> g(lock_);
  faults_.split = gap;
}

void BoxSim::MergeNext(int count) {
  std::lock_guard<std::mutex> g(lock_);
  faults_.merge = count;
  // Starts a fresh accumulation, so replies collected under an earlier MergeNext are discarded.
  faults_.merged.clear();
  faults_.mergedCount = 0;
}

void BoxSim::SetStatusInterval(std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> g(lock_);
  statusInterval_ = interval;
  // Restarts the schedule from now, so the first list comes one interval later.
  nextStatus_ = Clock::now() + interval;
}

// ---------------------------------------------------------------------------
// The line

void BoxSim::writeNow(const Bytes& wire) {
  // Held for the whole write, so two senders never interleave their bytes on the line.
  std::lock_guard<std::mutex> w(writeLock_);
  if (master_ < 0) {
    ++dropped_;
    return;
  }
  // The master is non-blocking: EAGAIN means the line is full, and the loop polls for room in 10
  // ms steps until the 500 ms deadline, then gives up.
  auto end = Clock::now() + 500ms;
  std::size_t done = 0;
  while (done < wire.size()) {
    ssize_t n = ::write(master_, wire.data() + done, wire.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if ((n < 0 && errno != EAGAIN) || Clock::now() >= end) {
      ++dropped_;  // nobody reads the slave: the line is full
      return;
    }
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
}

void BoxSim::SendRaw(const Bytes& wire) { writeNow(wire); }
void BoxSim::SendPiece(const Bytes& decoded) { writeNow(Piece(decoded)); }
void BoxSim::SendFrame(Bytes body) { writeNow(Piece(WithCrc(std::move(body)))); }
void BoxSim::SendStatusList() { writeNow(Piece(StatusList())); }
void BoxSim::SendEmptyStatusList() { SendFrame({kBox, 0x1A, 0x00, 0x00, 0x00}); }

void BoxSim::SendOverlong(std::size_t chars) {
  // No terminating zero byte, so the receiver sees a piece that never ends.
  Bytes wire(chars, 'A');
  writeNow(wire);
}

// A reply on the wire with the faults that are due; under the lock.
Bytes BoxSim::wireOf(const Reply& r) {
  Bytes frame = WithCrc(r.body);
  if (faults_.corruptCrc > 0) {
    --faults_.corruptCrc;
    // Flips bits in the high CRC byte. Raw replies are corrupted too, but they skip noise and
    // extra, which stay pending for the next non-raw reply.
    frame.back() ^= 0x5A;
  }
  if (r.raw) return frame;
  Bytes inner = std::move(faults_.noise);
  // Cleared explicitly because a moved-from vector is only left valid, not guaranteed empty.
  faults_.noise.clear();
  inner.insert(inner.end(), frame.begin(), frame.end());
  inner.insert(inner.end(), faults_.extra.begin(), faults_.extra.end());
  faults_.extra.clear();
  return Piece(inner);
}

void BoxSim::deliver(std::vector<Reply> replies) {
  std::lock_guard<std::mutex> g(lock_);
  // Every reply of one request is due at the same time. The multimap keeps equal keys in insertion
  // order, so they still leave in sequence.
  auto at = Clock::now() + faults_.delay;
  for (const Reply& r : replies) {
    Bytes wire = wireOf(r);
    if (faults_.merge > 0) {
      faults_.merged.insert(faults_.merged.end(), wire.begin(), wire.end());
      // The merge count can run across several requests; replies are held until `merge` of them
      // are collected, then sent as one write.
      if (++faults_.mergedCount < faults_.merge) continue;
      wire = std::move(faults_.merged);
      faults_.merge = 0;
      faults_.merged.clear();
      faults_.mergedCount = 0;
    }
    if (faults_.split) {
      // Splits at the middle of the (possibly merged) write. A 10-byte wire goes out as 5 bytes at
      // `at` and 5 more after the gap, and only once.
      std::size_t half = wire.size() / 2;
      due_.emplace(at, Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(half)));
      due_.emplace(at + *faults_.split, Bytes(wire.begin() + static_cast<std::ptrdiff_t>(half), wire.end()));
      faults_.split.reset();
      continue;
    }
    due_.emplace(at, std::move(wire));
  }
}

void BoxSim::runDue() {
  std::vector<Bytes> now;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto t = Clock::now();
    while (!due_.empty() && due_.begin()->first <= t) {
      now.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
    if (statusInterval_.count() > 0 && linked_ && t >= nextStatus_) {
      nextStatus_ = t + statusInterval_;
      // The list is built after lock_ is released because StatusList takes lock_ itself. writeNow
      // can also block for up to 500 ms, which must not hold up the model.
      now.push_back({});  // a status list, built below without the lock
    }
  }
  for (auto& w : now) writeNow(w.empty() ? Piece(StatusList()) : w);
}

// ---------------------------------------------------------------------------
// Receiving and answering

void BoxSim::loop() {
  std::uint8_t buf[4096];
  while (!stopping_.load()) {
    pollfd p{master_, POLLIN, 0};
    // The 5 ms poll bounds both how long stop waits and how late a due write or status list can go
    // out.
    if (::poll(&p, 1, 5) > 0) {
      // A hang-up without data sets no POLLIN; it is treated like a failed read and throttled by
      // the sleep.
      ssize_t n = (p.revents & POLLIN) ? ::read(master_, buf, std::min(sizeof buf, wanted())) : -1;
      if (n > 0) {
        takeBytes(buf, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(5ms);  // no busy loop on a line fault
      }
    }
    runDue();
  }
}

// No more bytes than the request being cut still needs: each request is then
// stamped with the time its last byte was taken from the line, also when the
// service wrote several before this thread got to read.
std::size_t BoxSim::wanted() {
  std::lock_guard<std::mutex> g(lock_);
  // Traced example: an empty buffer wants 2; {0x66, 0x30} wants 6 more for its 8 bytes. A 0x11
  // frame wants single bytes until byte 6 gives its length.
  if (rx_.size() < 2) return 2 - rx_.size();
  if (!knownRequest(rx_[0], rx_[1])) return 1;
  auto len = requestLength(rx_);
  return len && *len > rx_.size() ? *len - rx_.size() : 1;
}

void BoxSim::takeBytes(const std::uint8_t* data, std::size_t n) {
  // Taken before the lock. Because wanted keeps a read within one request, this is close to the
  // arrival of that request's last byte.
  auto at = Clock::now();
  std::vector<Bytes> requests;
  {
    std::lock_guard<std::mutex> g(lock_);
    raw_.insert(raw_.end(), data, data + n);
    rx_.insert(rx_.end(), data, data + n);
    // Frames by the request lengths; anything that is none is skipped a byte at a time.
    while (rx_.size() >= 2) {
      if (!knownRequest(rx_[0], rx_[1])) {
        rx_.erase(rx_.begin());
        continue;
      }
      auto len = requestLength(rx_);
      if (!len || rx_.size() < *len) break;
      Bytes frame(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(*len));
      std::uint16_t c = Crc16(std::span<const std::uint8_t>(frame).first(*len - 2));
      // On a CRC mismatch only the first byte is dropped, so a real frame starting inside the bad
      // one is still found.
      if (frame[*len - 2] != (c & 0xFF) || frame[*len - 1] != (c >> 8)) {
        rx_.erase(rx_.begin());
        continue;
      }
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(*len));
      frames_.push_back({at, frame});
      requests.push_back(std::move(frame));
    }
  }
  // Answered outside lock_ because handlers may call public functions that take it.
  for (const auto& r : requests) answer(r);
}

void BoxSim::answer(const Bytes& request) {
  Handler h;
  {
    std::lock_guard<std::mutex> g(lock_);
    // operator[] adds a false entry for codes never silenced, which keeps the lookup valid.
    if (faults_.silent || faults_.silentFunc[request[1]]) return;
    // The handler is copied under the lock, so a concurrent SetHandler cannot change it while it
    // runs.
    if (auto it = handlers_.find(request[1]); it != handlers_.end()) h = it->second;
  }
  deliver(h ? h(*this, request) : defaultReply(request));
}

std::vector<Reply> BoxSim::defaultReply(const Bytes& request) {
  // Checked before locking because gunReply takes lock_ itself.
  if (request[0] != kBox) return gunReply(request);
  std::lock_guard<std::mutex> g(lock_);
  switch (request[1]) {
    case 0x10:
      // The only raw reply, so it leaves as plain bytes without Base64 or a zero byte.
      return {{{kBox, 0x10, 0xCE, 0x00, 0x00, 0x01}, true}};
    case 0x30: {
      Bytes body = {kBox, 0x30};
      putBE32(body, version_);
      // Only the first version answer on a plug sets linked_, which starts the periodic status
      // lists one interval later.
      if (!linked_) {
        linked_ = true;
        nextStatus_ = Clock::now() + statusInterval_;
      }
      return {{body, false}};
    }
    default:
      return {{{kBox, 0x80, 0x02}, false}};  // unknown function code
  }
}

// Gun requests, answered from the gun model.
std::vector<Reply> BoxSim::gunReply(const Bytes& q) {
  std::lock_guard<std::mutex> g(lock_);
  std::uint8_t n = q[0];
  // n is 1..32 here, because knownRequest let only the box address or a gun address through and
  // box requests never reach this function.
  Gun& gun = guns_[n - 1];
  if (!gun.present) return {{{kBox, 0x80, 0x77}, false}};  // gun not on line
  // Bytes 2..3 of the request hold the register, big-endian.
  std::uint16_t reg = static_cast<std::uint16_t>(getBE(q, 2, 2));
  switch (q[1]) {
    case 0x04: {
      // Unknown registers read as 0; operator[] also adds them to the map.
      std::uint32_t v = reg == 8 ? gun.price : reg == 150 ? gun.clock : reg == 164 ? gun.preset : gun.registers[reg];
      Bytes body = {n, 0x04, q[2], q[3], 0x04};
      putBE32(body, v);
      return {{body, false}};
    }
    case 0x11: {
      // q[6] is the data byte count and the value starts at byte 7.
      std::uint32_t v = getBE(q, 7, q[6]);
      if (reg == 8) {
        gun.price = v;
      } else if (reg == 150) {
        gun.clock = v;
      } else if (reg == 202 || reg == 204) {
        // Writes to 202 or 204 both land in preset, which reads back through register 164.
        gun.preset = v;
      } else {
        gun.registers[reg] = v;
      }
      return {{{n, 0x11, q[2], q[3], 0x00, 0x01}, false}};
    }
    case 0x17: {
      for (const auto& [number, record] : gun.transactions) {
        // Matches only the low 16 bits. Transaction 70000 (0x11170) answers register 0x1170, which
        // is 4464.
        if ((number & 0xFFFF) != reg) continue;
        Bytes body = {n, 0x17, q[2], q[3], 64};
        body.insert(body.end(), record.begin(), record.end());
        // The record is padded with zeros, or cut, to the 64 bytes the count byte announces.
        body.resize(5 + 64);
        return {{body, false}};
      }
      return {{{n, 0x97, 0x22}, false}};  // out of range
    }
    case 0x1E: {
      Bytes body = {n, 0x1E, 0x00, 0x00};
      body.insert(body.end(), gun.tank.begin(), gun.tank.end());
      return {{body, false}};
    }
    case 0x21: {
      Card c = gun.card.value_or(Card{});
      // 13 is the data byte count: 4 for the balance, 4 for the number, 4 for the id and 1 for
      // type and precision.
      Bytes body = {n, 0x21, 0x00, 0x00, 13};
      putBE32(body, c.balance);
      putBE32(body, c.number);
      body.insert(body.end(), c.id.begin(), c.id.end());
      body.push_back(c.typeAndPrecision);
      return {{body, false}};
    }
    case 0x26:
      return {{{n, 0x26, q[2], q[3], q[4], q[5], 0x00, 0x00}, false}};
    default:
      // Codes without a case here, such as a probe sent to a gun address, get no reply at all.
      return {};
  }
}

// ---------------------------------------------------------------------------
// Logs

std::vector<Received> BoxSim::Frames() const {
  std::lock_guard<std::mutex> g(lock_);
  return frames_;
}

std::vector<Received> BoxSim::Frames(std::uint8_t address, std::uint8_t func) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Received> out;
  for (const auto& f : frames_)
    if (f.bytes[0] == address && f.bytes[1] == func) out.push_back(f);
  return out;
}

std::size_t BoxSim::Count(std::uint8_t address, std::uint8_t func) const { return Frames(address, func).size(); }

Bytes BoxSim::Raw() const {
  std::lock_guard<std::mutex> g(lock_);
  return raw_;
}

void BoxSim::ClearLog() {
  std::lock_guard<std::mutex> g(lock_);
  // rx_ is kept, so a request already half received is still cut and logged when the rest arrives.
  frames_.clear();
  raw_.clear();
}

}  // namespace veltora::sim
