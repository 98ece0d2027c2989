// Gun frames: the request builders and the analysis of every frame the box
// forwards (gun replies and the box's status list).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "app/guninfo/internal.h"
#include "util/log/log.h"
#include "util/modbus/modbus.h"
#include "util/tool/tool.h"
#include "util/tool/task.h"

namespace veltora::guninfo {
namespace {

// Totals that ReadCounters reports: frames analysed, replies or lists too short or malformed, and
// answers no armed slot accepted. startFrameWorker sets all three back to zero.
std::atomic<std::uint64_t> gFrames{0}, gShort{0}, gLate{0};

// Appends the low 16 bits of v, high byte first: 0x1234 gives 0x12, 0x34.
void put16(eventbus::Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// Appends all 32 bits big-endian, high half first: 0x01020304 gives 01 02 03 04.
void put32(eventbus::Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
// Most significant byte first, for the fields of gun replies and status lists.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// Least significant byte first, for transaction record fields: bytes 04 03 02 01 read as
// 0x01020304.
std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Eight uppercase hex digits in argument order; the nine-byte buffer holds the digits plus the
// terminator.
std::string hex8(const std::uint8_t a, const std::uint8_t b, const std::uint8_t c, const std::uint8_t d) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", a, b, c, d);
  return buf;
}

// Two lowercase hex digits per byte, used only for log lines.
std::string hexFrame(const eventbus::Bytes& f) {
  std::string s;
  char buf[3];
  for (auto c : f) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

// Wall-clock time cut to whole seconds, as local time text; used to stamp decoded records.
std::string nowText() {
  return tool::TimeToLocalStrTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// A reply needs `dataBytes` bytes before its CRC.
bool longEnough(const eventbus::Bytes& f, std::size_t dataBytes, const char* what) {
  // The two extra bytes are the CRC, so dataBytes 9 needs at least 11 bytes. The log takes the gun
  // number from byte 0, or 0 for an empty frame.
  if (f.size() >= dataBytes + 2) return true;
  gShort++;
  log::Error("枪{}的{}回复长度不足: {}", f.empty() ? 0 : f[0], what, hexFrame(f));
  return false;
}

// ---- Frame worker: frames analysed one at a time, in arrival order.
std::mutex gQueueLock;
std::condition_variable gQueueCv;
std::deque<eventbus::Buffer> gQueue;
bool gWorkerStop = false;
// The single analysis thread. gQueue and gWorkerStop are only touched under gQueueLock.
tool::Thread gWorker;

// An exception thrown for one frame is logged and that frame dropped, so the worker keeps running
// and later frames are still analysed.
void analyseGuarded(const eventbus::Buffer& frame) {
  try {
    boxMessageAnalysis(*frame);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  } catch (...) {
    log::Error("panic: {}", "unknown");
  }
}

void frameWorker() {
  for (;;) {
    eventbus::Buffer f;
    {
      std::unique_lock<std::mutex> g(gQueueLock);
      // Wakes on a queued frame or on stop. With stop set and the queue empty the thread ends;
      // stopFrameWorker empties the queue first.
      gQueueCv.wait(g, [] { return gWorkerStop || !gQueue.empty(); });
      if (gQueue.empty()) return;
      // The frame leaves the queue under the lock but is analysed outside it, so boxMessageUnpack
      // never waits for an analysis.
      f = std::move(gQueue.front());
      gQueue.pop_front();
    }
    analyseGuarded(f);
    kickGuns();  // the frame may have brought a gun on line or raised a flag
  }
}

// ---- Status list.
void GunWaitSubStateAnalyze(InfoDefine& g) {
  // Sub-states 0 and 1 clear the preset. Card data is also cleared, except when the gun has just
  // left run state 2 with non-zero litres.
  switch (g.subState.load()) {
    case 0:
    case 1:
      g.preset = 0;
      if (!(g.litre.load() != 0 && g.oldState.load() == 2)) {
        g.cardMoney.store("");
        g.cardId.store("");
        g.cardNum = 0;
        g.cardType = 0;
      }
      break;
    case 2: break;
    case 5:
      g.preset = 0;
      // The card read is asked for only on entering sub-state 5, not on every list that repeats
      // it.
      if (g.oldSubState.load() != 5) g.NeedGetNewCardInfoFlag = true;
      break;
    default: log::Info("GunWaitSubStateAnalyze default错误"); break;
  }
}

void GunRunSubStateAnalyze(InfoDefine& g, std::uint32_t value) {
  // The value is in thousandths: 12345 is 12.345 L. At a price of 7.5 the sale is 92.5875, rounded
  // to 92.59.
  const double L = value / 1000.0;
  const double P = g.Price.load();
  const double preset = g.preset.load();
  const std::uint8_t sub = g.subState.load();
  // True when this list brings a sub-state other than the one stored from the previous list.
  const bool entered = g.oldSubState.load() != sub;
  auto plain = [&g, L, P] {
    g.litre = L;
    g.sale = tool::RoundToDecimal(L * P, 2);
  };
  switch (sub) {
    case 0: plain(); break;
    // In sub-states 1 and 3 the preset caps money. With 12.345 L at 7.5 and preset 50, the sale
    // 92.59 becomes 50 and the litres 6.67.
    case 1:
    case 3:
      plain();
      if (preset > 0) {
        double sale = g.sale.load();
        if (sale >= preset) sale = preset;
        g.sale = sale;
        // Without a price the litres stay as read.
        if (P != 0) g.litre = tool::RoundToDecimal(sale / P, 2);
      }
      // The preset is read again only on entering sub-state 3 or 4.
      if (sub == 3 && entered) g.NeedGetNewPresetFlag = true;
      break;
    // In sub-states 2 and 4 the preset caps litres. With 12.345 L, preset 10 and price 7.5, the
    // litres become 10 and the sale 75.
    case 2:
    case 4:
      plain();
      if (preset > 0) {
        double litre = L >= preset ? preset : L;
        g.litre = litre;
        g.sale = tool::RoundToDecimal(P * litre, 2);
      }
      if (sub == 4 && entered) g.NeedGetNewPresetFlag = true;
      break;
    default: log::Info("GunRunSubStateAnalyze default错误"); break;
  }
}

void clearCard(InfoDefine& g) {
  g.cardMoney.store("");
  g.cardId.store("");
  g.cardNum = 0;
  g.cardType = 0;
}

// A 7-byte list entry. Byte 0: low 5 bits are the gun number (0 means 32), top 3 bits the bus, so
// 0x41 is gun 1 on bus 2. Byte 1 is the state, the low 7 bits of byte 2 the sub-state, and bytes
// 3..6 a big-endian value whose meaning depends on the state.
void applyEntry(const std::uint8_t* e, std::uint32_t& named) {
  int gunNum = e[0] & 0x1F;
  if (gunNum == 0) gunNum = 32;
  InfoDefine& g = gunInfo[gunNum - 1];
  named |= 1u << (gunNum - 1);
  g.busName = static_cast<std::uint8_t>(e[0] >> 5);
  // The online bit is set and logged once per change to on line, not on every list.
  if (!g.online.load()) {
    g.online = true;
    online.fetch_or(1u << (gunNum - 1));
    log::Info("枪 {} 上线", gunNum);
  }
  // Being listed resets the gun's offline count.
  g.offlineCnt = 0;
  g.state = e[1];
  g.subState = static_cast<std::uint8_t>(e[2] & 0x7F);
  const std::uint32_t value = be32(e + 3);
  switch (e[1]) {
    case 0: break;
    case 1:
      g.haveDetailIndex = value;
      if (value == 0 && g.currentIndex.load() != 1 && g.oldState.load() != 2) g.currentIndex = 1;
      GunWaitSubStateAnalyze(g);
      break;
    case 2:
      // Going from state 1 to state 2 raises a preset re-read.
      if (g.oldState.load() == 1) g.NeedGetNewPresetFlag = true;
      clearCard(g);
      GunRunSubStateAnalyze(g, value);
      break;
    case 3:
      // State 3 straight after state 2 with litres above zero asks for the new transaction record.
      // The value's low 16 bits become the error number.
      if (g.oldState.load() == 2 && g.litre.load() > 0) g.NeedGetNewDetailFlag = true;
      g.errNum = static_cast<std::uint16_t>(value);
      break;
    case 4: g.setLogIndex = static_cast<std::uint16_t>(value); break;
    case 5: break;
    default: log::Info("GunModelUpdate default错误"); break;
  }
  // Updated last, so the handlers above compare against the state of the previous list.
  g.oldState = g.state.load();
  g.oldSubState = g.subState.load();
}

// ---- Replies.
void AnalyzeReadAdd(const eventbus::Bytes& f, InfoDefine& g, int index) {
  // Read reply: bytes 2..3 hold the register and bytes 5..8 the big-endian value, 9 bytes before
  // the CRC.
  if (!longEnough(f, 9, "参数")) return;
  const std::uint16_t reg = static_cast<std::uint16_t>((f[2] << 8) | f[3]);
  const std::uint32_t value = be32(&f[5]);
  std::string para, word;
  switch (reg) {
    case 8:
      // Thousandths: 7500 becomes 7.5. Price and preset are updated even when no read is waiting
      // for them.
      g.Price = value / 1000.0;
      g.getNewPriceFlag = true;
      para = tool::FormatLocalizedFloatNum(value / 1000.0);
      word = "readPriceOK";
      break;
    case 150:
      para = tool::McuTimeToString(value);
      word = "readTimeOK";
      break;
    case 164:
      g.preset = value / 1000.0;
      // Also the answer of a parameter read of this register.
      para = tool::FormatLocalizedFloatNum(value / 1000.0);
      word = "readPresetOK";
      break;
    default:
      para = std::to_string(value);
      word = "readParameterOk";
      break;
  }
  // Runs only if the reply is accepted, under the slot's lock, so the parameter text is in place
  // when the executor sees the word.
  auto setPara = [index, &para] { paraResult[index].store(para); };
  if (!g.commandState.deliver(ReplyKind::read, reg, word, nullptr, setPara)) gLate++;
}

void AnalyzeReadDetail(const eventbus::Bytes& f, InfoDefine& g, int gun) {
  // 69 bytes: a 64-byte record starting at offset 5, whose last field ends at byte 68.
  if (!longEnough(f, 69, "明细")) return;
  GunDetailDefine d = decodeDetailRecord(&f[5], gun);
  // Only the answer to the read under way is taken: a late answer to an
  // earlier read would otherwise stand for the next number.
  if (!g.commandState.deliver(ReplyKind::detail, d.Index, "readDetailOK", &d)) {
    gLate++;
    log::Info("枪{}的第{}笔明细不是所读的明细，丢弃", gun, d.Index);
    return;
  }
  g.detail.store(d);
  // Live litres and sale are replaced only when this record's number equals the count from the
  // last status list.
  if (g.haveDetailIndex.load() == d.Index) {
    g.litre = d.Litre;
    g.sale = d.Sale;
  }
  g.getNewDetailFlag = true;
  // The logged number comes from bytes 2..3 of the reply, not from the decoded record.
  log::Debug("解析{}枪的第{}笔明细完成", gun, (f[2] << 8) | f[3]);
}

void AnalyzeCardInfo(const eventbus::Bytes& f, InfoDefine& g) {
  // Bytes 5..8 hold the balance, 9..12 the card number and 13..16 the card id. Byte 17 holds the
  // card type (high nibble) and the decimal count (low nibble).
  if (!longEnough(f, 18, "卡信息")) return;
  log::Debug("读取当前卡信息");
  const std::uint32_t balance = be32(&f[5]);
  const std::uint8_t nib = f[17] & 0x0F;
  // Balance 12345 gives "123.450" with nibble 2, "12.345" with nibble 3, and "12345.000" with any
  // other nibble.
  const double d = nib == 3 ? 1000 : nib == 2 ? 100 : 1;
  char money[64];
  std::snprintf(money, sizeof money, "%.3f", balance / d);
  g.cardId.store(hex8(f[13], f[14], f[15], f[16]));
  g.cardMoney.store(money);
  g.cardNum = be32(&f[9]);
  g.cardType = static_cast<std::uint8_t>(f[17] >> 4);
  log::Debug("读取卡信息成功，卡号：{},余额：{},编号：{},卡类型：{}", g.cardId.load(), money, g.cardNum.load(),
             int{g.cardType.load()});
  g.getNewCardInfoFlag = true;
  if (!g.commandState.deliver(ReplyKind::card, 0, "ReadCardInfoOK")) gLate++;
}

void AnalyzeRefusal(const eventbus::Bytes& f, InfoDefine& g) {
  if (!longEnough(f, 3, "异常")) return;
  // For function 0x91 only code 0x66 ends a waiting write, as writeStateErr. Code 0x02 is only
  // logged.
  if (f[1] == 0x91) {
    if (f[2] == 0x02) log::Debug("写数据非法地址");
    if (f[2] == 0x66) {
      log::Debug("写数据状态错误");
      if (!g.commandState.deliver(ReplyKind::write, 0, "writeStateErr")) gLate++;
    }
    return;
  }
  // Out of range: the stored count drops by one unless it is already zero. Any waiting transaction
  // read ends with detailIndexOut, whatever number it asked for.
  if (f[2] == 0x22) {
    log::Debug("读明细主板回复超范围了");
    std::uint32_t h = g.haveDetailIndex.load();
    if (h != 0) g.haveDetailIndex = h - 1;
    if (!g.commandState.deliver(ReplyKind::detail, 0, "detailIndexOut")) gLate++;
  }
}

}  // namespace

// ---- Result slot.
void ResultSlot::arm(ReplyKind kind, std::uint32_t key) {
  // Setting the word back to waitResult keeps a word left from the previous request from passing
  // as this answer. Arming before the frame is published lets even a fast reply find the slot
  // armed.
  std::lock_guard<std::mutex> g(m_);
  word_ = "waitResult";
  kind_ = kind;
  key_ = key;
}

// The word stays as it was, but every later deliver fails because nothing is armed.
void ResultSlot::disarm() {
  std::lock_guard<std::mutex> g(m_);
  kind_ = ReplyKind::none;
}

bool ResultSlot::deliver(ReplyKind kind, std::uint32_t key, const std::string& word, const GunDetailDefine* d,
                         const std::function<void()>& onAccept) {
  std::lock_guard<std::mutex> g(m_);
  // Accepted only while armed, for the same kind, and before any answer arrived.
  if (kind_ == ReplyKind::none || kind_ != kind || word_ != "waitResult") return false;
  // Reads answer with their register, transaction reads with their number;
  // an out-of-range refusal carries no number and answers any transaction read.
  const bool keyed = kind == ReplyKind::read || (kind == ReplyKind::detail && word == "readDetailOK");
  // Armed for register 164, a read reply for register 8 is refused here.
  if (keyed && key != key_) return false;
  if (d) detail_ = *d;
  if (onAccept) onAccept();
  word_ = word;
  // Disarming makes each arm take exactly one answer; a second delivery finds kind none.
  kind_ = ReplyKind::none;
  changed_.notify_all();
  return true;
}

void ResultSlot::reset(const std::string& word) {
  std::lock_guard<std::mutex> g(m_);
  word_ = word;
  kind_ = ReplyKind::none;
  changed_.notify_all();
}

std::string ResultSlot::waitWord(std::chrono::steady_clock::time_point deadline, bool (*stop)()) {
  std::unique_lock<std::mutex> g(m_);
  // stop is checked on every wake, so Interrupt makes waiters look at it again. On timeout the
  // word returned is still waitResult.
  changed_.wait_until(g, deadline, [this, stop] { return word_ != "waitResult" || stop(); });
  return word_;
}

void ResultSlot::Interrupt() {
  std::lock_guard<std::mutex> g(m_);
  changed_.notify_all();
}

std::string ResultSlot::word() const {
  std::lock_guard<std::mutex> g(m_);
  return word_;
}

GunDetailDefine ResultSlot::detail() const {
  std::lock_guard<std::mutex> g(m_);
  return detail_;
}

// ---- Requests.
void publishFrame(eventbus::Bytes frame) {
  // The CRC covers the whole frame and is appended low byte first.
  const std::uint16_t crc = modbus::CalculateCRC16(frame, frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  eventbus::CommandBusPublish(eventbus::GunBoxCommand, eventbus::MakeBuffer(std::move(frame)));
}

// Function 0x04 with the register and a count of 1. readGunPreset reads register 164, which
// AnalyzeReadAdd stores as the preset.
void readGunParameter(int gun, std::uint16_t address) {
  eventbus::Bytes f{static_cast<std::uint8_t>(gun), 0x04};
  put16(f, address);
  put16(f, 1);
  publishFrame(std::move(f));
}

void readGunPreset(int gun) { readGunParameter(gun, 164); }

// Only the low 16 bits of the number are sent: 70000 goes out as 0x1170.
void readGunDetail(int gun, std::uint32_t number) {
  eventbus::Bytes f{static_cast<std::uint8_t>(gun), 0x17};
  put16(f, number & 0xFFFF);
  put16(f, 1);
  publishFrame(std::move(f));
}

void CConReadLiquidNew(int gun) { publishFrame({static_cast<std::uint8_t>(gun), 0x1E, 0x00, 0x00, 0x00, 0x01}); }

void CConReadCardInfo(int gun) { publishFrame({static_cast<std::uint8_t>(gun), 0x21, 0x00, 0x00, 0x00, 0x00}); }

// Write function 0x11: register, count 1, byte count 4, then the 32-bit value.
void CConSetPar(int gun, std::uint16_t address, std::uint32_t value) {
  eventbus::Bytes f{static_cast<std::uint8_t>(gun), 0x11};
  put16(f, address);
  put16(f, 1);
  f.push_back(0x04);
  put32(f, value);
  publishFrame(std::move(f));
}

// "2" writes 1 to 0xC8, "3" writes 1 to 0xC9, "4" writes 0 to 0xC9, and any other text writes 0 to
// 0xC8.
void CConGunCol(int gun, const std::string& control) {
  std::uint8_t r = 0xC8, v = 0;
  if (control == "2") v = 1;
  if (control == "3") r = 0xC9, v = 1;
  if (control == "4") r = 0xC9, v = 0;
  publishFrame({static_cast<std::uint8_t>(gun), 0x11, 0x00, r, 0x00, 0x01, 0x02, 0x00, v});
}

// presetType "2" writes register 0xCC; any other text writes 0xCA.
void CConGunPreset(int gun, const std::string& presetType, std::uint32_t value) {
  eventbus::Bytes f{static_cast<std::uint8_t>(gun), 0x11, 0x00, static_cast<std::uint8_t>(presetType == "2" ? 0xCC : 0xCA),
                    0x00, 0x01, 0x04};
  put32(f, value);
  publishFrame(std::move(f));
}

void CConGunReset(int gun, std::uint16_t resetTime) {
  eventbus::Bytes f{static_cast<std::uint8_t>(gun), 0x11, 0x00, 0xCE, 0x00, 0x01, 0x02};
  put16(f, resetTime);
  publishFrame(std::move(f));
}

void RecoverCardRequest(int gun, std::uint32_t cardId, std::uint8_t cardState, std::uint32_t amount,
                        std::uint32_t time, std::uint32_t oldBalance) {
  // The card id goes back in the order the gun sent it.
  eventbus::Bytes f{static_cast<std::uint8_t>(gun), 0x26};
  // Fields in order: card id, the fixed byte 0x11, state, amount, old balance, a zero word, time.
  put32(f, cardId);
  f.push_back(0x11);
  f.push_back(cardState);
  put32(f, amount);
  put32(f, oldBalance);
  put32(f, 0);
  put32(f, time);
  publishFrame(std::move(f));
}

// ---- Transaction record.
GunDetailDefine decodeDetailRecord(const std::uint8_t* r, int gun) {
  GunDetailDefine d;
  d.DevNum = gun;
  const std::uint16_t precision = le16(r + 22);
  // Sale and card money use the precision in bytes 22..23: with precision 2, raw 9259 is 92.59.
  // Litres, price and coordinates are always thousandths.
  const double div = precision == 3 ? 1000 : precision == 2 ? 100 : 1;
  d.Index = le32(r);
  d.Sale = le32(r + 4) / div;
  d.Litre = le32(r + 8) / 1000.0;
  d.Price = le32(r + 12) / 1000.0;
  d.FillTime = tool::McuTimeToString(le32(r + 16));
  // Byte 20: bits 0-1 start way, 2-5 stop way, 6-7 preset type. Byte 21: low 2 bits card type; any
  // card type other than 0 gives mode 2.
  d.StartWay = r[20] & 0x03;
  d.StopWay = (r[20] >> 2) & 0x0F;
  d.PresetType = std::to_string(r[20] >> 6);
  d.CardType = r[21] & 0x03;
  d.Mode = d.CardType != 0 ? 2 : 1;
  d.PrecisionAccuracy = static_cast<std::uint8_t>(precision);
  d.DevId = le16(r + 24);
  d.FillDurationTime = le16(r + 26);
  d.CardNum = le16(r + 28);
  d.CardMoney = le32(r + 32) / div;
  d.CardMoneyOld = le32(r + 36) / div;
  // Bytes 40..43 are written in reverse order, so the id reads most significant byte first.
  d.CardID = hex8(r[43], r[42], r[41], r[40]);
  d.PayID = le32(r + 44);
  d.Latitude = le32(r + 48) / 1000.0;
  d.Longitude = le32(r + 52) / 1000.0;
  d.OilType = le16(r + 56);
  d.BoardID = std::to_string(le32(r + 60));
  // This is the decode time, not the fill time.
  d.UpdateTime = nowText();
  return d;
}

// ---- Analysis.
void boxMessageUnpack(const eventbus::Buffer& frame) {
  // Null buffers are dropped. Frames queue in arrival order and one waiting worker is woken.
  if (!frame) return;
  {
    std::lock_guard<std::mutex> g(gQueueLock);
    gQueue.push_back(frame);
  }
  gQueueCv.notify_one();
}

void startFrameWorker() {
  // The counters are zeroed even when the worker is already running; in that case no second thread
  // is started.
  gFrames = 0;
  gShort = 0;
  gLate = 0;
  std::lock_guard<std::mutex> g(gQueueLock);
  if (gWorker.Joinable()) return;
  gWorkerStop = false;
  gWorker = tool::Thread(frameWorker);
}

void stopFrameWorker() {
  {
    std::lock_guard<std::mutex> g(gQueueLock);
    gWorkerStop = true;
    // Frames not yet analysed are discarded. Join waits for the frame in progress.
    gQueue.clear();
  }
  gQueueCv.notify_all();
  gWorker.Join();
}

void boxMessageAnalysis(const eventbus::Bytes& frame) {
  // Frames under 2 bytes are not counted. Other frames with an unknown first byte are counted but
  // ignored.
  if (frame.size() < 2) return;
  gFrames++;
  if (frame[0] >= 1 && frame[0] <= kGunCount) {
    try {
      AnalyzeBoard(frame);
    } catch (const std::exception& e) {
      log::Error("AnalyzeCC panic: {}", e.what());
    }
  } else if (frame[0] == 0x66 && frame[1] == 0x1A) {
    try {
      GunModelUpdate(frame);
    } catch (const std::exception& e) {
      log::Error("GunModelUpdate panic: {}:{}", e.what(), hexFrame(frame));
    }
  }
}

void GunModelUpdate(const eventbus::Bytes& f) {
  // Byte 4 is the entry count: 7 bytes per entry plus 7 more, so 2 entries make 21 bytes. At least
  // one entry (14 bytes) is required.
  if (f.size() < 14 || f.size() != std::size_t{f[4]} * 7 + 7) {
    gShort++;
    return;
  }
  gunModelUpdateFlag = true;
  std::uint32_t named = 0;
  for (std::size_t i = 0; i < f[4]; ++i) applyEntry(&f[5 + i * 7], named);
  // applyEntry has already OR-ed in newly listed guns, so the exchange differs only when a gun on
  // line is missing from this list, which raises offlineFlag.
  if (online.exchange(named) != named) offlineFlag = true;
}

void AnalyzeBoard(const eventbus::Bytes& f) {
  const int gun = f[0];
  const int index = gun - 1;
  InfoDefine& g = gunInfo[index];
  // Every reply frees one place on the gun's bus, whatever its function, using the bus from the
  // last status list.
  queueDecByGunNum(g.busName.load());
  switch (f[1]) {
    case 0x04: AnalyzeReadAdd(f, g, index); break;
    case 0x11:
    case 0x27:
      if (!g.commandState.deliver(ReplyKind::write, 0, f[1] == 0x11 ? "gunWriteOK" : "WriteUserOk")) gLate++;
      break;
    case 0x17: AnalyzeReadDetail(f, g, gun); break;
    case 0x1E:
      // The tank data passed on runs from byte 4 up to just before the CRC.
      if (!longEnough(f, 32, "液位")) break;
      AnalyzeLiquidInfoNew(&f[4], f.size() - 6, gun);
      if (!g.commandState.deliver(ReplyKind::liquid, 0, "ReadLiquidNewOK")) gLate++;
      break;
    case 0x21: AnalyzeCardInfo(f, g); break;
    case 0x25: boardReport(f); break;
    case 0x26: log::Debug("卡联网信息请求成功"); break;
    case 0x84: log::Debug("读数据地址非法"); break;
    case 0x91:
    case 0x97: AnalyzeRefusal(f, g); break;
    default: log::Error("AnalyzeBoard default错误！"); break;
  }
}

// Lets other parts of the package add to the same counters.
void countLateAnswer() { gLate++; }
void countShortReport() { gShort++; }

Counters ReadCounters() { return Counters{gFrames.load(), gShort.load(), gLate.load()}; }

}  // namespace veltora::guninfo
