/*
 * Simulates the card issuer on a pseudo-terminal whose master end this code owns. A background
 * thread runs loop(): it reads from the master, cuts the bytes into frames by their code, checks
 * each CRC, logs each frame and builds the reply under lock_. Replies wait in due_ until their
 * send time, and the same thread writes them through writeNow under writeLock_. The test thread
 * sets the card and the faults through setters that share lock_. The constructor calls Plug, and
 * Unplug stops and joins the thread before it closes the master.
 */
#include "sim/card_sim.h"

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

namespace veltora::sim {
namespace {

using namespace std::chrono_literals;

// Leading byte of every frame in both directions; a buffered byte that is not this one is dropped.
constexpr std::uint8_t kIssuer = 0x67;

// Length of a frame the service sends, CRC included; empty while unknown,
// 0 for a byte that starts no frame.
std::optional<std::size_t> frameLength(const Bytes& b) {
  // Callers only pass a non-empty buffer, so b[0] is always there.
  if (b[0] != kIssuer) return 0;
  if (b.size() < 2) return std::nullopt;
  switch (b[1]) {
    case 0x3E: case 0x63: case 0x45: return 8;
    // 2 header bytes, 2 further bytes, 256 key bytes and 2 CRC bytes make 262; answer() copies the
    // key from bytes 4 to 259.
    case 0x50: return 262;
    case 0x51:
      if (b.size() < 3) return std::nullopt;
      // LEN counts the payload only: 3 header bytes + LEN + 2 CRC bytes, so LEN 10 gives 15.
      return std::size_t{b[2]} + 5;
    // An unknown code counts as noise, so only its first byte is dropped and the cut restarts at
    // the next byte.
    default: return 0;
  }
}

void put32(Bytes& b, std::uint32_t v) {
  // Big-endian: 0x01020304 appends 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint32_t get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  // Stops at the end of the buffer without failing, so two remaining bytes 12 34 yield 0x1234.
  for (std::size_t i = 0; i < 4 && at + i < b.size(); ++i) v = (v << 8) | b[at + i];
  return v;
}

void putText(Bytes& b, const std::string& text, std::size_t size) {
  // Pads with spaces to exactly `size` bytes and cuts longer text: "AB" with size 4 gives 41 42 20
  // 20.
  for (std::size_t i = 0; i < size; ++i) b.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0x20);
}

std::string getText(const Bytes& b, std::size_t at, std::size_t size, std::size_t keep) {
  // Reads min(size, keep) bytes, so a 22-byte field with keep 20 yields at most 20 characters, and
  // trailing spaces and NULs are trimmed.
  std::string s(b.begin() + at, b.begin() + at + std::min(size, keep));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

}  // namespace

CardIssuerSim::CardIssuerSim(std::string portsFile, std::uint32_t version)
    : portsFile_(std::move(portsFile)), version_(version) {
  // Plugging in the constructor makes path() and the ports-file line valid once construction
  // returns; Plug throws if no terminal can be made.
  Plug();
}

CardIssuerSim::~CardIssuerSim() {
  if (plugged()) Unplug();
}

std::string CardIssuerSim::path() const {
  std::lock_guard<std::mutex> g(lock_);
  return path_;
}

// Plugged means the reader thread is running: it stays joinable until Unplug joins it.
bool CardIssuerSim::plugged() const { return thread_.joinable(); }

void CardIssuerSim::Plug() {
  if (plugged()) return;
  // Non-blocking, so the loop's read and writeNow's write return EAGAIN and never block.
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) throw std::runtime_error("no pseudo-terminal");
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  // The slave is opened here so raw mode can be set on the line before the service opens it.
  int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s < 0) throw std::runtime_error("slave does not open");
  // cfmakeraw turns off echo and line editing, so binary frames pass through unchanged.
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(s, TCSANOW, &t);
  {
    // Both descriptors change under writeLock_, so a SendRaw on the test thread sees either the
    // old pair or the new one.
    std::lock_guard<std::mutex> w(writeLock_);
    master_ = m;
    slave_ = s;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    path_ = name;
    // Half-cut frames and queued replies of a previous line are discarded, so nothing stale goes
    // out on the new one.
    rx_.clear();
    due_.clear();
    hasKey_ = false;  // a reader that was unplugged has lost its key
  }
  // Cleared before the thread starts; otherwise a flag left by Unplug would end the new loop at
  // once.
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
  listInPortsFile(true);
}

void CardIssuerSim::Unplug() {
  if (!plugged()) return;
  // The loop polls with a 5 ms timeout, so the join waits about that long at most.
  stopping_ = true;
  thread_.join();
  // Held while closing so a concurrent writeNow sees master_ as -1 instead of a closed descriptor;
  // listInPortsFile takes lock_ with it held.
  std::lock_guard<std::mutex> w(writeLock_);
  ::close(master_);
  // The slave stays open: its number is not given to another terminal while
  // the service may still try the old name.
  master_ = slave_ = -1;
  // path_ still holds the old name, so that name is the line removed.
  listInPortsFile(false);
}

void CardIssuerSim::listInPortsFile(bool add) {
  if (portsFile_.empty()) return;
  // Keeps every non-empty line whose first field differs from this path, so repeated lines of this
  // path also go; an add then appends exactly one.
  std::string me = path();
  std::ifstream in(portsFile_);
  std::string line, out;
  while (std::getline(in, line)) {
    std::string dev = line.substr(0, line.find(' '));
    if (dev != me && !line.empty()) out += line + "\n";
  }
  if (add) out += me + " ch340\n";
  std::string tmp = portsFile_ + ".issuer.tmp";
  // Written to a temporary file and renamed over the original, so a reader sees either the old
  // file or the new one and never a half-written one.
  std::ofstream(tmp, std::ios::trunc) << out;
  std::rename(tmp.c_str(), portsFile_.c_str());
}

// ---- model and faults

void CardIssuerSim::Insert(const IcCard& card) {
  std::lock_guard<std::mutex> g(lock_);
  // Replaces any card already in the slot; the next heartbeat reply reports state 4 unless
  // SetCardState overrides it.
  card_ = card;
}

void CardIssuerSim::Remove() {
  std::lock_guard<std::mutex> g(lock_);
  card_.reset();
}

std::optional<IcCard> CardIssuerSim::CardCopy() const {
  std::lock_guard<std::mutex> g(lock_);
  return card_;
}

void CardIssuerSim::SetCardState(std::optional<std::uint8_t> state) {
  std::lock_guard<std::mutex> g(lock_);
  cardState_ = state;
}

void CardIssuerSim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> g(lock_);
  silent_ = silent;
}

void CardIssuerSim::SetSilent(std::uint8_t code, bool silent) {
  std::lock_guard<std::mutex> g(lock_);
  // Keyed by the outer frame code that reply() receives, so 0x51 silences every forward reply at
  // once.
  silentCode_[code] = silent;
}

void CardIssuerSim::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(lock_);
  delay_ = delay;
}

void CardIssuerSim::Lose(std::uint8_t command, Loss what, int count) {
  std::lock_guard<std::mutex> g(lock_);
  // Replaces an earlier setting for the same inner code; answerForward counts it down once for
  // each matching command.
  lose_[command] = {what, count};
}

void CardIssuerSim::SetAnswerDelay(std::uint8_t command, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(lock_);
  answerDelay_[command] = delay;
}

void CardIssuerSim::CorruptNextCrc(int count) {
  std::lock_guard<std::mutex> g(lock_);
  // Adds up: two calls of one each corrupt the next two replies, because each reply uses up one.
  corrupt_ += count;
}

void CardIssuerSim::ForgetKey() {
  std::lock_guard<std::mutex> g(lock_);
  // key_ is kept, so forwards are still unscrambled with the old key; only the key state in
  // heartbeat replies changes.
  hasKey_ = false;
}

// Written at once, outside the due_ queue: delays, silence and CRC corruption do not apply.
void CardIssuerSim::SendRaw(const Bytes& wire) { writeNow(wire); }

void CardIssuerSim::SendEvent(std::uint8_t event) { writeNow(WithCrc({kIssuer, 0xD1, event})); }

std::uint64_t CardIssuerSim::Applied() const {
  std::lock_guard<std::mutex> g(lock_);
  return applied_;
}

bool CardIssuerSim::WaitApplied(std::uint64_t seen, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> g(lock_);
  // wait_for with a predicate returns the predicate's value, so it is false when the deadline
  // passes; answerForward notifies.
  return appliedCv_.wait_for(g, deadline, [this, seen] { return applied_ > seen; });
}

void CardIssuerSim::AnswerWrongly(std::uint8_t command, Wrong how, int count, std::chrono::milliseconds late) {
  std::lock_guard<std::mutex> g(lock_);
  wrong_[command] = {how, count, late};
}

void CardIssuerSim::SetOwnNumbering(bool on, std::uint8_t first) {
  std::lock_guard<std::mutex> g(lock_);
  ownNumber_ = on ? std::optional<std::uint8_t>(first) : std::nullopt;
}

void CardIssuerSim::LoseRecordAnswers(int perIndex) {
  std::lock_guard<std::mutex> g(lock_);
  loseRecordPerIndex_ = perIndex;
  // Clears the counts so that every index loses its first reads again from now on.
  recordAsked_.clear();
}

// ---- what arrived

std::vector<Received> CardIssuerSim::Frames() const {
  std::lock_guard<std::mutex> g(lock_);
  return frames_;
}

std::size_t CardIssuerSim::Count(std::uint8_t code) const {
  std::lock_guard<std::mutex> g(lock_);
  std::size_t n = 0;
  // Counts by the second byte; every logged frame has at least two bytes, because frameLength
  // needs two to report a length.
  for (const auto& f : frames_) n += f.bytes[1] == code;
  return n;
}

std::vector<Bytes> CardIssuerSim::Commands() const {
  std::lock_guard<std::mutex> g(lock_);
  return commands_;
}

Bytes CardIssuerSim::Raw() const {
  std::lock_guard<std::mutex> g(lock_);
  return raw_;
}

std::optional<std::array<std::uint8_t, 256>> CardIssuerSim::Key() const {
  std::lock_guard<std::mutex> g(lock_);
  return key_;
}

std::uint32_t CardIssuerSim::userAsked() const {
  std::lock_guard<std::mutex> g(lock_);
  return userAsked_;
}

void CardIssuerSim::ClearLog() {
  std::lock_guard<std::mutex> g(lock_);
  frames_.clear();
  commands_.clear();
  // The key, the card, the partial buffer and the applied count are left as they are.
  raw_.clear();
}

// ---- the line

void CardIssuerSim::writeNow(const Bytes& wire) {
  // Serialises writes so bytes of two replies never interleave on the line.
  std::lock_guard<std::mutex> w(writeLock_);
  if (master_ < 0) return;
  auto end = Clock::now() + 500ms;
  std::size_t done = 0;
  while (done < wire.size()) {
    ssize_t n = ::write(master_, wire.data() + done, wire.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A hard error drops the rest of the frame, and so does a line that is still full after 500
    // ms; in the meantime EAGAIN or a zero write waits up to 10 ms for room.
    if ((n < 0 && errno != EAGAIN) || Clock::now() >= end) return;
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
}

void CardIssuerSim::runDue() {
  std::vector<Bytes> now;
  {
    std::lock_guard<std::mutex> g(lock_);
    // upper_bound takes every reply due at or before now; the multimap keeps replies with the same
    // time in the order they were queued.
    auto until = due_.upper_bound(Clock::now());
    for (auto it = due_.begin(); it != until; ++it) now.push_back(std::move(it->second));
    due_.erase(due_.begin(), until);
  }
  // Written after lock_ is released, so a slow line does not hold up the test thread's setters.
  for (const auto& w : now) writeNow(w);
}

void CardIssuerSim::loop() {
  std::uint8_t buf[4096];
  while (!stopping_.load()) {
    pollfd p{master_, POLLIN, 0};
    // The 5 ms timeout also sets how often queued replies go out and how soon stopping_ is
    // noticed.
    if (::poll(&p, 1, 5) > 0) {
      // An event without POLLIN, or a read that brings nothing, backs off 5 ms so a hung-up line
      // does not spin the loop.
      ssize_t n = (p.revents & POLLIN) ? ::read(master_, buf, std::min(sizeof buf, wanted())) : -1;
      if (n > 0) takeBytes(buf, static_cast<std::size_t>(n));
      else std::this_thread::sleep_for(5ms);
    }
    // Called on every pass, so reply delays have a granularity of about 5 ms.
    runDue();
  }
}

// No more bytes than the frame being cut still needs: each frame is then
// stamped with the time its last byte was taken from the line.
std::size_t CardIssuerSim::wanted() {
  std::lock_guard<std::mutex> g(lock_);
  // With nothing buffered one byte is read, enough to tell whether it starts a frame.
  if (rx_.empty()) return 1;
  auto len = frameLength(rx_);
  // A 0x51 frame with LEN 10 (15 bytes) and 3 bytes buffered asks for 12; while the length is
  // unknown, one byte at a time.
  return len && *len > rx_.size() ? *len - rx_.size() : 1;
}

void CardIssuerSim::takeBytes(const std::uint8_t* data, std::size_t n) {
  // One timestamp for the whole chunk; because wanted() never reads past the current frame, it is
  // the time of that frame's last byte.
  const auto at = Clock::now();
  std::vector<Bytes> frames;
  {
    std::lock_guard<std::mutex> g(lock_);
    // raw_ keeps every byte, including noise and frames that fail the CRC.
    raw_.insert(raw_.end(), data, data + n);
    rx_.insert(rx_.end(), data, data + n);
    while (!rx_.empty()) {
      auto len = frameLength(rx_);
      // The code or the LEN byte has not arrived yet: wait for more.
      if (!len) break;
      if (*len == 0) {  // noise, or another link's probe
        rx_.erase(rx_.begin());
        continue;
      }
      if (rx_.size() < *len) break;
      Bytes f(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(*len));
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(*len));
      // The CRC goes low byte first; a mismatching frame is dropped whole, neither logged nor
      // answered.
      if (Crc16(std::span(f).first(f.size() - 2)) != (f[f.size() - 2] | (f[f.size() - 1] << 8))) continue;
      frames_.push_back({at, f});
      frames.push_back(std::move(f));
    }
  }
  // answer() takes lock_ again, so it runs only after the block above has released it.
  for (const auto& f : frames) answer(f);
}

// ---- replies

Bytes CardIssuerSim::heartReply(std::uint8_t keyState) {
  // The override wins; otherwise 4 with a card in the slot and 1 without.
  std::uint8_t state = cardState_ ? *cardState_ : (card_ ? 4 : 1);
  return {kIssuer, 0x3E, 0x00, keyState, 0x00, state};
}

void CardIssuerSim::reply(std::uint8_t code, Bytes body, std::chrono::milliseconds extra) {
  // Called with lock_ held.
  if (silent_ || silentCode_[code]) return;
  Bytes wire = WithCrc(std::move(body));
  if (corrupt_ > 0) {
    --corrupt_;
    // Flips bits of the last byte, the high CRC byte, so the CRC no longer matches.
    wire.back() ^= 0x5A;
  }
  // Send time is now plus the common delay plus any per-code extra, e.g. 300 ms plus 2000 ms for a
  // late answer.
  due_.emplace(Clock::now() + delay_ + extra, std::move(wire));
}

void CardIssuerSim::answer(const Bytes& f) {
  std::lock_guard<std::mutex> g(lock_);
  switch (f[1]) {
    case 0x3E:
      reply(0x3E, heartReply(hasKey_ ? 1 : 0));
      break;
    case 0x63: {
      // The card user number is read big-endian from bytes 2 to 5 and kept for userAsked().
      userAsked_ = get32(f, 2);
      Bytes b = {kIssuer, 0x63};
      put32(b, version_);
      reply(0x63, b);
      break;
    }
    case 0x50: {
      std::array<std::uint8_t, 256> k{};
      std::copy(f.begin() + 4, f.begin() + 260, k.begin());
      key_ = k;
      hasKey_ = true;
      // Key state 1 is used directly here, matching hasKey_ just set.
      reply(0x50, heartReply(1));  // the key is acknowledged with a heartbeat reply
      break;
    }
    case 0x45: {
      const auto index = static_cast<std::uint16_t>((f[4] << 8) | f[5]);
      // Every read of an index counts; the first loseRecordPerIndex_ go unanswered, and with the
      // default 0 none do.
      if (++recordAsked_[index] <= loseRecordPerIndex_) return;
      reply(0x45, recordReply(index));
      break;
    }
    case 0x51:
      answerForward(f);
      break;
    default:
      break;
  }
}

// The scrambled body of a forward reply (67 51 LEN P, CRC to come); lock_ held.
Bytes CardIssuerSim::forwardBody(std::uint8_t sequence, const Bytes& inner) const {
  Bytes payload = {sequence};
  payload.insert(payload.end(), inner.begin(), inner.end());
  // Each payload byte, the sequence byte first, gets the key byte at the same position mod 256
  // added, wrapping at 256.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(payload[i] + (*key_)[i % 256]);
  Bytes body = {kIssuer, 0x51, static_cast<std::uint8_t>(payload.size())};
  body.insert(body.end(), payload.begin(), payload.end());
  return body;
}

// One forwarded card command; lock_ held.
void CardIssuerSim::answerForward(const Bytes& f) {
  // Without a key ever received, forwards are neither logged nor answered.
  if (!key_) return;
  // The payload lies between the LEN byte and the CRC; subtracting the key undoes forwardBody.
  Bytes p(f.begin() + 3, f.end() - 2);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(p[i] - (*key_)[i % 256]);
  commands_.push_back(p);
  // At least the sequence, the inner issuer byte and the code are needed; shorter commands are
  // logged but get no answer.
  if (p.size() < 3) return;
  const std::uint8_t code = p[2];
  const Bytes command(p.begin() + 1, p.end());
  // Checked before losses; the reply is computed on a copy, so the real card and applied_ stay
  // unchanged.
  if (auto it = wrong_.find(code); it != wrong_.end() && it->second.count > 0) {
    --it->second.count;
    std::optional<IcCard> untouched = card_;
    Bytes inner = innerReply(command, untouched);
    switch (it->second.how) {
      case Wrong::replay: {
        auto last = lastForward_.find(code);
        // Falls back to the last forward reply of any code; when there was none, nothing is sent.
        const Bytes& old = last != lastForward_.end() ? last->second : lastAnyForward_;
        if (!old.empty()) reply(0x51, old);
        break;
      }
      case Wrong::late:
        // The delay comes on top of the common reply delay.
        if (!inner.empty()) reply(0x51, forwardBody(p[0], inner), it->second.late);
        break;
      case Wrong::otherSequence:
        // Adding 0x80 wraps, so sequence 0x05 becomes 0x85 and 0x90 becomes 0x10.
        if (!inner.empty()) reply(0x51, forwardBody(static_cast<std::uint8_t>(p[0] + 0x80), inner));
        break;
      case Wrong::repeatEvent:
        reply(0xD1, {kIssuer, 0xD1, 0x3E});
        break;
    }
    return;
  }
  std::optional<Loss> lost;
  if (auto it = lose_.find(code); it != lose_.end() && it->second.second > 0) {
    lost = it->second.first;
    --it->second.second;
  }
  // A lost command is logged in commands_ but neither carried out nor answered.
  if (lost == Loss::command) return;
  Bytes inner = innerReply(command, card_);
  // Reads (0x3C), unknown codes, writes with a short image and commands without a card do not
  // count as applied.
  if (!inner.empty() && card_ && code != 0x3C) {
    ++applied_;
    appliedCv_.notify_all();
  }
  // A lost answer still changes the card and counts, but is not kept for replays.
  if (inner.empty() || lost == Loss::answer) return;
  std::uint8_t sequence = p[0];
  // The own counter moves once for each answered forward and wraps after 0xFF.
  if (ownNumber_) sequence = (*ownNumber_)++;
  Bytes body = forwardBody(sequence, inner);
  lastForward_[code] = body;
  lastAnyForward_ = body;
  auto extra = answerDelay_.find(code);
  reply(0x51, body, extra == answerDelay_.end() ? std::chrono::milliseconds{} : extra->second);
}

// The issuer's answer to one card command (CRC included); lock_ held.
Bytes CardIssuerSim::innerReply(const Bytes& c, std::optional<IcCard>& card) {
  // c[0] is the inner issuer byte and c[1] the code, the same as p[2] in answerForward.
  const std::uint8_t code = c[1];
  Bytes r = {kIssuer, code};
  if (!card) {
    // Any code, even an unknown one, gets this answer, and applied_ does not grow since card_ is
    // empty.
    r.push_back(0x01);  // no card: a bare answer without data
    return WithCrc(r);
  }
  IcCard& k = *card;
  r.push_back(0x00);
  switch (code) {
    case 0x3C:
      // Data bytes: id 4, three numbers 12, four flags 4, pw 4, precision 1, texts 68, in all 93;
      // with the 3 leading bytes and the CRC the reply is 98 bytes.
      r.insert(r.end(), k.id.begin(), k.id.end());
      put32(r, k.balance);
      put32(r, k.user);
      put32(r, k.number);
      r.push_back(k.status);
      r.push_back(k.type);
      r.push_back(k.pin);
      r.push_back(k.modify);
      put32(r, k.pw);
      r.push_back(k.precision);
      putText(r, k.plate, 20);
      putText(r, k.holder, 24);
      putText(r, k.holderInfo, 24);
      break;
    case 0x3B: {
      // The image is 96 bytes from c[7] on; a shorter command gets no answer. Balance and id are
      // never written.
      if (c.size() < 7 + 96) return {};
      Bytes img(c.begin() + 7, c.begin() + 7 + 96);
      k.user = get32(img, 0);
      k.number = get32(img, 8);
      k.type = img[12];
      k.modify = img[13];
      k.pw = get32(img, 14);
      k.plate = getText(img, 22, 22, 20);
      k.precision = img[44];
      k.pin = img[45];
      k.status = img[46];
      k.holder = getText(img, 47, 24, 24);
      k.holderInfo = getText(img, 71, 24, 24);
      break;
    }
    case 0x40: {
      // Every field goes back to its default, records included; only the id is kept.
      IcCard blank;
      blank.id = k.id;
      k = blank;
      break;
    }
    case 0x41:
    case 0x42: {
      std::uint32_t amount = get32(c, 2);
      // Amount at c[2..5]; consumption stops at zero, so balance 100 minus 150 gives 0 while the
      // record keeps 150.
      k.balance = code == 0x42 ? k.balance + amount : k.balance - std::min(amount, k.balance);
      // Inserted at the front, so index 1 is always the newest record; time comes from c[6..9].
      k.records.insert(k.records.begin(), CardRecord{amount, static_cast<std::uint8_t>(code == 0x42 ? 1 : 5), 1, 0,
                                                     get32(c, 6)});
      break;
    }
    case 0x43:
      k.status = 1;
      break;
    default:
      // With a card, an unknown code gets no answer at all.
      return {};
  }
  return WithCrc(r);
}

Bytes CardIssuerSim::recordReply(std::uint16_t index) {
  Bytes r = {kIssuer, 0x45};
  const CardRecord* rec = nullptr;
  // Indexes count from 1; 0 or one past the last record finds nothing.
  if (card_ && index >= 1 && index <= card_->records.size()) rec = &card_->records[index - 1];
  r.push_back(rec ? 0x00 : 0x6A);
  r.push_back(rec ? 0x00 : 0x83);
  // The layout is the same whether or not a record is found: 25 bytes before the CRC that reply()
  // adds, zeros where there is no record.
  r.insert(r.end(), 3, 0x00);
  put32(r, rec ? rec->amount : 0);
  r.push_back(rec ? rec->type : 0);
  r.push_back(rec ? rec->terminal : 0);
  r.push_back(0x00);
  put32(r, rec ? rec->factory : 0);
  put32(r, rec ? rec->time : 0);
  r.insert(r.end(), 3, 0x00);
  return r;
}

}  // namespace veltora::sim
