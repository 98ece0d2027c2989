// Frames a gun sends on its own (0x25: price change, shift handover,
// networked-card request, remote recharge applied) and the tank record of a
// 0x1E answer.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "app/guninfo/internal.h"
#include "dataAccess/cardLedger/cardLedger.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"
#include "util/tool/tool.h"
#include "util/tool/task.h"

namespace veltora::guninfo {
namespace {

using database::CardInfo;
using database::CardLog;
using database::Cond;
using database::Db;
using database::FillTotal;

// Inserts of a shift row try up to five times, sleeping 5, 10, 15 and 20 ms in between.
constexpr int kAttempts = 5;

// `CardNetState`.
enum CardNetState : std::uint8_t { Allow = 1, NotAllow = 2, Reissue = 3, RemoteRecharge = 4, Lose = 5 };

// Four bytes with the highest first, as the gun reports send them.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Prints the four bytes in the order received, so this text and be32 of the same bytes name the
// same card.
std::string hex8(const std::uint8_t* p) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", p[0], p[1], p[2], p[3]);
  return buf;
}

// Precision 3 gives three decimals and 2 gives two; any other value gives whole units.
int decimalsOf(int precision) { return precision == 3 ? 3 : precision == 2 ? 2 : 0; }

// A recharge offered to a dispenser, remembered per card: the answer for
// another card must not carry it, the card's "applied" report still needs it.
struct Offer {
  std::uint32_t amount = 0;  // card precision units
  // The gun the recharge was offered to; a different gun reporting it applied is only logged.
  int gun = 0;
  // The waiting log row the offer came from.
  std::int64_t logId = 0;
};
std::mutex gOfferLock;
// Holds one offer per card id: a newer offer for the same card replaces the older one.
std::map<std::string, Offer> gOffers;

void rememberOffer(const std::string& cardId, const Offer& o) {
  std::lock_guard<std::mutex> g(gOfferLock);
  gOffers[cardId] = o;
}

std::optional<Offer> offerOf(const std::string& cardId) {
  std::lock_guard<std::mutex> g(gOfferLock);
  auto it = gOffers.find(cardId);
  if (it == gOffers.end()) return std::nullopt;
  return it->second;
}

void forgetOffer(const std::string& cardId) {
  std::lock_guard<std::mutex> g(gOfferLock);
  gOffers.erase(cardId);
}

// The newest waiting row of the card (highest id); nothing when none, an error text on failure.
database::Result<std::optional<CardLog>> newestWaiting(const std::string& cardId) {
  return database::MasterDb().First<CardLog>(cardLedger::WaitingTopUps(cardId).OrderBy("id DESC"));
}

// ---- Type 1: parameter changed at the dispenser.
void parameterReport(const eventbus::Bytes& f, InfoDefine& g) {
  // Only a data length of 8 carries a price, read from bytes 8–11 in thousandths. Raising
  // getNewPriceFlag makes the next monitor report go out.
  log::Debug("参数修改");
  if (f[7] != 8) return;
  g.Price = be32(&f[8]) / 1000.0;
  g.getNewPriceFlag = true;
}

// ---- Type 2: shift handover, run apart from the frame analysis.
std::mutex gHandoverLock;
std::condition_variable gHandoverCv;
// Jobs of gun number and board id text, guarded by gHandoverLock like the stop flag.
std::deque<std::pair<int, std::string>> gHandovers;
bool gHandoverStop = false;
tool::Thread gHandoverThread;

void handoverWorker() {
  for (;;) {
    std::pair<int, std::string> job;
    {
      std::unique_lock<std::mutex> g(gHandoverLock);
      // Wakes on a job or a stop. It returns only once the queue is empty, so jobs queued before a
      // stop are still worked off.
      gHandoverCv.wait(g, [] { return gHandoverStop || !gHandovers.empty(); });
      if (gHandovers.empty()) return;
      job = std::move(gHandovers.front());
      gHandovers.pop_front();
    }
    try {
      // The result is not used; a thrown exception is logged and the worker goes on with the next
      // job.
      handoverWork(job.first, job.second);
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    }
  }
}

void shiftReport(const eventbus::Bytes& f, int gun) {
  log::Debug("交班!");
  {
    std::lock_guard<std::mutex> g(gHandoverLock);
    // The board id is bytes 6–9 as decimal text. The database work runs on the handover task, so
    // frame analysis does not wait for it.
    gHandovers.emplace_back(gun, std::to_string(be32(&f[6])));
  }
  gHandoverCv.notify_one();
}

// Each attempt inserts a fresh copy of the row. Only the last error is logged, naming either the
// master or the backup.
bool insertShiftRow(Db& db, const FillTotal& row, bool master) {
  std::string err;
  for (int k = 1; k <= kAttempts; ++k) {
    FillTotal copy = row;
    auto st = db.Insert(copy);
    if (st.ok()) return true;
    err = st.error;
    if (k < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(k * 5));
  }
  if (master)
    log::Error("数据库插入数据失败: {}", err);
  else
    log::Error("备份数据库插入数据失败: {}", err);
  return false;
}

// ---- Type 3: networked-card request.
std::uint8_t remoteRechargeAnswer(InfoDefine& g, const std::string& cardId, std::uint8_t gunPrecision, int gun) {
  // The request's precision is kept on the gun even when no recharge is offered.
  g.cardPosIndex = gunPrecision;
  const RemoteChargeOffer o = getRemoteChargeMoneyAndPrecision(cardId, gunPrecision);
  if (!o.inRange) {
    log::Error("远程充值金额超范围: {}", cardId);
    return NotAllow;
  }
  // With no waiting row the offer keeps precision 0: a gun asking with precision 0 then gets
  // Allow, any other precision gets 0.
  if (gunPrecision != o.precision) {
    log::Error("远程充值请求精度不一致,数据库精度为{},主板精度为{}", o.precision, int{gunPrecision});
    return 0;  // no state chosen for this request
  }
  g.remoteRechargeMoney = o.amount;
  g.remoteRechargeBeforeMoney = 0;
  g.remoteRechargeAfterMoney = 0;
  g.remoteRechargeTime = o.time;
  // A zero amount, which also covers no waiting row, is allowed with nothing remembered.
  if (o.amount == 0) return Allow;
  rememberOffer(cardId, Offer{o.amount, gun, o.logId});
  return RemoteRecharge;
}

void cardRequestReport(const eventbus::Bytes& f, InfoDefine& g, int gun) {
  log::Debug("卡联网请求");
  const std::uint32_t user = be32(&f[6]);
  const std::string cardId = hex8(&f[10]);
  // Bytes 10–13 are kept as a number for the answer and as hex text for the lookups.
  g.cardRequestBackId = be32(&f[10]);
  g.remoteRechargeTime = 0;
  // An answer carries only the amount chosen for its own card.
  g.remoteRechargeMoney = 0;
  std::uint8_t state = NotAllow;
  // A user id that differs from the configured card user id leaves the state NotAllow.
  if (user != cardUserId.load()) {
    log::Debug("卡用户号不一致!");
  } else {
    // An empty status, meaning the query failed, matches no branch and ends as NotAllow.
    const std::string status = CheckSqlCardState(cardId);
    if (status == cardLedger::kNoRow) {
      log::Debug("不允许使用!");
    } else if (status == cardLedger::kLose) {
      log::Debug("卡挂失!");
      state = Lose;
    } else if (status == cardLedger::kNormal) {
      log::Debug("卡正常!");
      state = Allow;
    } else if (status == cardLedger::kRemoteRecharging) {
      log::Debug("卡需要远程充值!");
      // Byte 4 of the request is the gun's precision.
      state = remoteRechargeAnswer(g, cardId, f[4], gun);
    } else {
      log::Debug("缺省不允许使用!");
    }
  }
  g.cardRequestState = state;
  // The state is set before this flag is raised, so the answer that the scheduler sends for the
  // flag already carries it.
  g.NeedReplyCardRequest = true;
}

// ---- Type 4: remote recharge applied at the dispenser.
void rechargeAppliedReport(const eventbus::Bytes& f, InfoDefine& g, int gun) {
  log::Debug("卡远程充值成功!");
  // Bit 7 of byte 4 marks a repeated report; bits 0–6 give the precision.
  const int p = f[4] & 0x7F;
  const bool repeat = (f[4] & 0x80) != 0;
  const std::int64_t X = be32(&f[6]);
  const std::int64_t Y = be32(&f[10]);
  const std::string cardId = hex8(&f[14]);
  const std::optional<Offer> offer = offerOf(cardId);
  std::int64_t before = 0, after = 0;
  // In a repeat, Y is the balance after and X the amount. For example, X 500 and Y 1200 give
  // before 700 and after 1200; Y below X gives before 0.
  if (repeat) {
    log::Error("远程充值回复充值重复,记录日志!");
    after = Y;
    before = Y > X ? Y - X : 0;
  } else {
    before = Y;
    after = X;
    // Before equal to after cannot show the amount, so before is rebuilt from the amount offered.
    // For example, X 1200 with 500 offered gives before 700.
    if (Y == X) {
      log::Error("远程充值回复信息有误，充值前等于充值后!");
      // Without a remembered offer, the amount last set on the gun is used.
      const std::int64_t offered = offer ? offer->amount : g.remoteRechargeMoney.load();
      before = X > offered ? X - offered : 0;  // never below 0
    }
  }
  // Cleared whatever the outcome below.
  g.remoteRechargeMoney = 0;
  g.cardPosIndex = 0;

  std::int64_t logId = 0;
  if (offer) {
    if (offer->gun != gun) log::Error("远程充值到账枪号{}与请求枪号{}不一致: {}", gun, offer->gun, cardId);
    auto still = database::MasterDb().First<CardLog>(cardLedger::WaitingTopUps(cardId).And("id = ?", offer->logId));
    // The remembered row is used only while it still waits; otherwise the newest waiting row is
    // taken.
    if (still.ok() && still.value) logId = offer->logId;
  }
  auto row = logId ? database::MasterDb().First<CardLog>(Cond("id = ?", logId)) : newestWaiting(cardId);
  if (!row.ok()) {
    log::Error("查询数据库失败 panic: {}", row.error);
    return;
  }
  if (!row.value) {
    log::Error("远程充值到账过程中进行非法挂失操作行为已记录！！！");
    return;
  }
  // The row's amount is read at the report's precision and must match after minus before within
  // one unit. For example, with 500 booked, a difference of 499 to 501 is accepted.
  const std::optional<std::int64_t> booked = UnitsOfDecimal(row.value->Data1, decimalsOf(p));
  const std::int64_t diff = after - before;
  if (!booked || diff - *booked > 1 || *booked - diff > 1) {
    log::Error("远程充值到账金额与充值金额不一致: {} {}", cardId, row.value->Data1);
    return;
  }
  // Balances are converted to thousandths. The offer is dropped only when booking succeeds, so a
  // failed booking can still be matched by a repeated report.
  if (setRemoteChargeState(cardId, tool::CardUnitsToThousandths(after, p), tool::CardUnitsToThousandths(before, p),
                           row.value->Id))
    forgetOffer(cardId);
}

}  // namespace

// A text that is not a number gives 0, not an empty result. Further digits are dropped, so
// "12.345" with two decimals gives 1234.
std::optional<std::int64_t> UnitsOfDecimal(const std::string& text, int decimals) {
  auto d = tool::ParseDecimal(text);
  if (!d) return 0;  // not a decimal number
  std::int64_t scale = 1;
  for (int k = 0; k < decimals; ++k) scale *= 10;
  const std::int64_t units = tool::Units(*d, scale, tool::Round::down);
  // Zero is returned before the range check; only negative values or values above kMaxCardUnits
  // give nothing.
  if (units == 0) return 0;
  if (units < 0 || units > tool::kMaxCardUnits) return std::nullopt;
  return units;
}


// Deleted rows are skipped. No row gives kNoRow, and a query error gives an empty text.
std::string CheckSqlCardState(const std::string& cardId) {
  auto r = database::MasterDb().First<CardInfo>(
      Cond("status != ? AND card_id = ?", std::string(cardLedger::kDeleted), cardId));
  if (!r.ok()) {
    log::Error("查询数据库失败 panic: {}", r.error);
    return "";
  }
  return r.value ? cardLedger::StatusWord(*r.value) : std::string(cardLedger::kNoRow);
}

RemoteChargeOffer getRemoteChargeMoneyAndPrecision(const std::string& cardId, std::uint8_t gunPrecision) {
  RemoteChargeOffer o;
  auto r = newestWaiting(cardId);
  if (!r.ok()) {
    log::Error("查询数据库失败 panic: {}", r.error);
    // On a query error or no waiting row the offer keeps its defaults: amount 0, precision 0,
    // logId 0, inRange true.
    return o;
  }
  if (!r.value) return o;
  // The amount is counted in the decimals of the gun's precision.
  const std::optional<std::int64_t> units = UnitsOfDecimal(r.value->Data1, decimalsOf(gunPrecision));
  if (!units) {
    o.inRange = false;
    return o;
  }
  o.amount = static_cast<std::uint32_t>(*units);
  std::int64_t precision = 0;
  // Data5 holds the row's precision. A text that does not parse counts as 0, and 1 is read as 0
  // too.
  if (!parseDecimal(r.value->Data5, precision)) precision = 0;
  o.precision = precision == 1 ? 0 : static_cast<int>(precision);
  o.time = static_cast<std::uint32_t>(r.value->CreatedAt.time_since_epoch().count());
  o.logId = r.value->Id;
  return o;
}

bool setRemoteChargeState(const std::string& cardId, std::int64_t after, std::int64_t before, std::int64_t logId) {
  // The card and its log row are both booked by this one call; on false nothing is logged here.
  if (!cardLedger::ApplyRemoteAtDispenser(cardId, logId, before, after)) return false;
  log::Debug("更新卡远程充值日志写入数据库成功！");
  return true;
}

bool handoverWork(int gun, const std::string& boardId) {
  log::Debug("枪号{}主板编号{}交班一次", gun, boardId);
  // Under the storage lock: a transaction stored meanwhile goes into the same
  // shift row in both files.
  std::lock_guard<std::mutex> lock(storageLock);
  Db& master = database::MasterDb();
  const Cond shifts("data_type = ? AND gun_num = ? AND device_id = ?", 3, gun, boardId);
  auto max = master.Aggregate<FillTotal>("MAX(index_num)", shifts);
  // Without any shift row for this gun and board no new row is opened: the chain needs a first row
  // made elsewhere.
  if (!max.ok() || max.value.empty() || database::IsNull(max.value[0])) {
    log::Debug("查询班累计失败或者没有班累计: {}", max.ok() ? std::string("no row") : max.error);
    return false;
  }
  const std::int64_t index = database::AsInt(max.value[0]);
  auto newest = master.First<FillTotal>(Cond(shifts).And("index_num = ?", index));
  if (!newest.ok() || !newest.value) {
    log::Error("查询班累失败: {}", newest.ok() ? std::string("no row") : newest.error);
    return false;
  }
  // A newest shift with 0 litres is not closed, so no new row follows it.
  if (newest.value->Liter == 0) return false;
  FillTotal row;
  row.DataType = 3;
  row.Notes = "班累计";
  row.AccountId = logInUserId.load();
  row.AccountName = logInUser.load();
  row.DevNum = newest.value->DevNum;
  row.GunNum = gun;
  // The new row numbers on from the highest, with the logged-in account.
  row.IndexNum = index + 1;
  row.DeviceId = boardId;
  // One counted transaction per file, like every paired write: a stop between
  // the two sides is seen at start, a failed backup is rebuilt from the master.
  bool onMaster = true;
  database::PairStatus st = database::Both([&](Db& db) -> database::Result<std::int64_t> {
    // The first call of the pair is the master, every later one the backup; the exchange flips the
    // flag on that first call.
    const bool toMaster = std::exchange(onMaster, false);
    if (!insertShiftRow(db, row, toMaster)) return {0, "shift row not inserted"};
    if (toMaster)
      log::Debug("班累数据写入数据库成功！");
    else
      log::Debug("班累数据写入备份数据库成功！");
    return {1, {}};
  });
  return st.ok();
}

void boardReport(const eventbus::Bytes& f) {
  // Frame layout: byte 0 is the gun, bytes 2–3 the report type, byte 5 the data length, and the
  // frame must hold that length plus 8 bytes.
  if (f.size() < 8) return;
  const int type = (f[2] << 8) | f[3];
  // The least data length of each type, 1 to 4; the entry for 0 is never used.
  static constexpr std::size_t kMinData[] = {0, 6, 4, 8, 12};
  if (type < 1 || type > 4) return;
  const std::size_t n = f[5];
  // A short report is counted and logged, and its handler is not run.
  if (n < kMinData[type] || f.size() < n + 8) {
    countShortReport();
    log::Error("枪{}的主动上报长度不足: 类型{} 长度{}", int{f[0]}, type, n);
    return;
  }
  const int gun = f[0];
  InfoDefine& g = gunInfo[gun - 1];
  switch (type) {
    case 1: parameterReport(f, g); break;
    case 2: shiftReport(f, gun); break;
    case 3: cardRequestReport(f, g, gun); break;
    case 4: rechargeAppliedReport(f, g, gun); break;
  }
}

void startReportWorker() {
  std::lock_guard<std::mutex> g(gHandoverLock);
  // Starting again while the task runs does nothing; otherwise the stop flag is cleared first.
  if (gHandoverThread.Joinable()) return;
  gHandoverStop = false;
  gHandoverThread = tool::Thread(handoverWorker);
}

void stopReportWorker() {
  {
    std::lock_guard<std::mutex> g(gHandoverLock);
    gHandoverStop = true;
  }
  gHandoverCv.notify_all();
  // Joins only after the stop flag is set and every waiter is woken; the worker works off the
  // queue before it ends.
  gHandoverThread.Join();
  std::lock_guard<std::mutex> g(gOfferLock);
  // Offers are forgotten on stop, so an applied report after a restart falls back to the newest
  // waiting row.
  gOffers.clear();
}

// ---- Tank record (bytes 4..31 of a 0x1E answer).
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A channel takes 10 bytes: status, margin, volume, high and low, two bytes each, highest byte
// first. Shares are whole percents of volume and empty when the volume is 0; for example, margin
// 250 of volume 1000 gives "25".
nlohmann::ordered_json levelChannel(const std::uint8_t* r, int num) {
  const unsigned volume = be16(r + 4);
  auto share = [volume](unsigned v) { return volume == 0 ? std::string() : std::to_string(v * 100 / volume); };
  nlohmann::ordered_json c;
  c["liquid_num"] = std::to_string(num);
  c["volume"] = std::to_string(volume);
  c["margin"] = std::to_string(be16(r + 2));
  c["status"] = std::to_string(be16(r));
  c["h_liquid"] = share(be16(r + 6));
  c["l_liquid"] = share(be16(r + 8));
  c["percentage"] = share(be16(r + 2));
  return c;
}

// Status, then a signed value in hundredths, so FF 38 gives "-2.00".
nlohmann::ordered_json temperature(const std::uint8_t* r) {
  char value[32];
  std::snprintf(value, sizeof value, "%0.2f", static_cast<std::int16_t>(be16(r + 2)) / 100.0);
  nlohmann::ordered_json t;
  t["t_num"] = value;
  t["status"] = std::to_string(be16(r));
  return t;
}

}  // namespace

void AnalyzeLiquidInfoNew(const std::uint8_t* data, std::size_t size, int gun) {
  // 28 bytes hold two level channels (0–19) and two temperatures (20–27); a shorter record
  // publishes nothing.
  if (size < 28) return;
  nlohmann::ordered_json info;
  info["gun_num"] = gun;
  info["l1_ch"] = levelChannel(data, gun);
  // The second channel is numbered gun plus 100.
  info["l2_ch"] = levelChannel(data + 10, gun + 100);
  info["t1_ch"] = temperature(data + 20);
  info["t2_ch"] = temperature(data + 24);
  const std::string text = info.dump();
  eventbus::StreamBusPublish(eventbus::BoxLiquidInfo, eventbus::MakeBuffer(eventbus::Bytes(text.begin(), text.end())));
}

}  // namespace veltora::guninfo
