// Transaction storage: each transaction once in the master and once in the
// backup, with its day, month, shift and overall totals in each; the generation
// lookup of the synchronisation; the gun configuration rows.
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "app/guninfo/internal.h"
#include "dataAccess/database/database.h"
#include "util/log/log.h"

namespace veltora::guninfo {
namespace {

using database::Cond;
using database::Db;
using database::FillDetail;
using database::FillTotal;

constexpr int kAttempts = 5;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Db& dbOf(bool master) { return master ? database::MasterDb() : database::SecondaryDb(); }

FillDetail detailRow(const GunDetailDefine& d, const std::string& digest, std::int64_t generation) {
  FillDetail r;
  r.AccountId = logInUserId.load();
  r.AccountName = logInUser.load();
  r.DevNum = generation;
  r.GunNum = d.DevNum;
  r.DetailNum = d.Index;
  r.Sale = d.Sale;
  r.Liter = d.Litre;
  r.Price = d.Price;
  r.FillTime = d.FillTime;
  r.Mode = d.Mode;
  r.StartWay = d.StartWay;
  r.StopWay = d.StopWay;
  r.CardType = d.CardType;
  r.FillDurationTime = d.FillDurationTime;
  r.CardId = d.CardID;
  r.CardNum = d.CardNum;
  r.BeforeCon = d.CardMoneyOld;
  r.AfterCon = d.CardMoney;
  r.PayId = d.PayID;
  r.Latitude = d.Latitude;
  r.Longitude = d.Longitude;
  r.Md5 = digest;
  r.DeviceId = d.BoardID;
  return r;
}

// Up to five attempts, k x 5 ms after failed attempt k.
bool insertWithRetries(Db& db, FillDetail row, bool master) {
  std::string err;
  for (int k = 1; k <= kAttempts; ++k) {
    auto st = db.Insert(row);
    if (st.ok()) {
      if (master)
        log::Debug("明细数据写入数据库成功！");
      else
        log::Debug("明细数据写入备份数据库成功！");
      return true;
    }
    err = st.error;
    if (k < kAttempts) sleepMs(k * 5);
  }
  if (master)
    log::Error("数据库插入数据失败: {}", err);
  else
    log::Error("备份数据库插入数据失败: {}", err);
  return false;
}

// ---- Totals.
enum class Kind { day = 1, month = 2, shift = 3, overall = 4 };

const char* notesOf(Kind k) {
  switch (k) {
    case Kind::day: return "日累计";
    case Kind::month: return "月累计";
    case Kind::shift: return "班累计";
    case Kind::overall: return "总累计";
  }
  return "";
}

const char* nameOf(Kind k) {
  switch (k) {
    case Kind::day: return "day";
    case Kind::month: return "Month";
    case Kind::shift: return "work";
    case Kind::overall: return "总累";
  }
  return "";
}

Cond totalsOf(Kind k, const GunDetailDefine& d) {
  return Cond("data_type = ? AND gun_num = ? AND device_id = ?", static_cast<int>(k), d.DevNum, d.BoardID);
}

// A total that was not applicable (a short FillTime) is skipped, not failed.
enum class Outcome { done, skipped, failed };

bool writeTotal(Db& db, std::int64_t id, const FillTotal& v) {
  auto r = db.Update(v, {"sale", "liter", "fill_num"}, Cond("id = ?", id));
  if (!r.ok()) log::Debug("数据库再次存储数据失败: {}", r.error);
  return r.ok() && r.value == 1;
}

// Adds the transaction to a found row, then confirms its new count.
bool addToRow(Db& db, const FillTotal& row, const GunDetailDefine& d, Kind k, const char* where) {
  FillTotal v;
  v.Sale = row.Sale + d.Sale;
  v.Liter = row.Liter + d.Litre;
  v.FillNum = row.FillNum + 1;
  for (int a = 1; a <= kAttempts && !writeTotal(db, row.Id, v); ++a)
    if (a < kAttempts) sleepMs(a * 5);
  for (int c = 1; c <= kAttempts; ++c) {
    sleepMs(5);
    auto now = db.First<FillTotal>(Cond("id = ?", row.Id));
    if (now.ok() && now.value && now.value->FillNum == v.FillNum) {
      log::Debug("{}{}累计更新成功", where, nameOf(k));
      return true;
    }
    if (c == kAttempts) break;
    sleepMs(c * 5);
    writeTotal(db, row.Id, v);
  }
  log::Error("{}{} total 累计笔数缺失", where, nameOf(k));
  return false;
}

bool newRow(Db& db, const GunDetailDefine& d, Kind k, const std::string& period, const char* where) {
  FillTotal row;
  row.AccountId = logInUserId.load();
  row.AccountName = logInUser.load();
  row.DevNum = d.DevId;
  row.GunNum = d.DevNum;
  row.IndexNum = 1;
  if (k == Kind::day || k == Kind::month) {
    auto n = db.Count<FillTotal>(totalsOf(k, d));
    // A failed count would restart the running number: no row rather than a wrong one.
    if (!n.ok()) {
      log::Error("数据库查询失败: {}", n.error);
      return false;
    }
    row.IndexNum = n.value + 1;
  }
  row.Sale = d.Sale;
  row.Liter = d.Litre;
  row.FillNum = 1;
  row.DataTime = period;
  row.DataType = static_cast<std::uint8_t>(k);
  row.Notes = notesOf(k);
  row.DeviceId = d.BoardID;
  std::string err;
  for (int a = 1; a <= kAttempts; ++a) {
    FillTotal copy = row;
    auto st = db.Insert(copy);
    if (st.ok()) {
      log::Debug("{}{}累计新增成功", where, nameOf(k));
      return true;
    }
    err = st.error;
    if (a < kAttempts) sleepMs(a * 5);
  }
  log::Error("数据库插入数据失败: {}", err);
  return false;
}

Outcome updateTotal(Db& db, bool master, Kind k, const GunDetailDefine& d) {
  const char* where = master ? "" : "备份数据库";
  std::string period = d.FillTime;
  Cond find = totalsOf(k, d);
  if (k == Kind::day || k == Kind::month) {
    const std::size_t len = k == Kind::day ? 10 : 7;
    if (d.FillTime.size() < len) {
      if (k == Kind::day)
        log::Error("日累info.FillTime 长度小于10");
      else
        log::Error("月累info.FillTime 长度小于7");
      return Outcome::skipped;
    }
    period = d.FillTime.substr(0, len);
    find.And("data_time = ?", period);
  } else if (k == Kind::shift) {
    auto max = db.Aggregate<FillTotal>("MAX(index_num)", totalsOf(k, d));
    // Without the current shift number the transaction would open a second
    // shift row: the total fails instead.
    if (!max.ok() || max.value.empty()) {
      log::Error("查询失败: {}", max.error);
      return Outcome::failed;
    }
    find.And("index_num = ?", database::AsInt(max.value[0]));
  }
  auto row = db.First<FillTotal>(find);
  if (!row.ok()) {
    // A failed lookup is not "no row": a second row for the period would split the total.
    // The overall kind's text has no blank before "total".
    log::Error("查询{}total失败: {}", k == Kind::overall ? std::string("总累") : std::string(nameOf(k)) + " ", row.error);
    return Outcome::failed;
  }
  bool ok = row.value ? addToRow(db, *row.value, d, k, where) : newRow(db, d, k, period, where);
  return ok ? Outcome::done : Outcome::failed;
}

// The generation a transaction new to the master is stored under; nothing
// when the lookup failed.
std::optional<std::int64_t> generationFor(const GunDetailDefine& d) {
  const int index = d.DevNum - 1;
  std::int64_t generation = gunDetailCoverCount[index].load();
  if (generation != kGenerationPending) return generation;
  auto cover = getGunDetailCoverIndexFromSql(d.DevNum, decimalOrZero(d.BoardID));
  if (!cover) return std::nullopt;
  generation = cover->first + 1;
  gunDetailCoverCount[index] = static_cast<int>(generation);
  return generation;
}

// One file's side of a transaction: when its digest is missing there, the
// detail row and its four totals. Runs inside that file's SQLite transaction,
// so a failure or a kill leaves neither. 1 when stored, 0 when it was there.
database::Result<std::int64_t> storeInOne(Db& db, bool master, const GunDetailDefine& d, const std::string& digest,
                                          std::int64_t& generation) {
  auto have = db.First<FillDetail>(Cond("md5 = ?", digest));
  if (!have.ok()) {
    log::Error("查询MD5失败: {}", have.error);
    return {0, have.error};
  }
  if (have.value) {
    // A backup copy carries the master row's generation.
    if (master) generation = have.value->DevNum;
    return {0, {}};
  }
  if (master) {
    auto g = generationFor(d);
    if (!g) return {0, "generation lookup failed"};
    generation = *g;
  }
  if (!insertWithRetries(db, detailRow(d, digest, generation), master)) return {0, "detail insert failed"};
  for (Kind k : {Kind::day, Kind::month, Kind::shift, Kind::overall})
    if (updateTotal(db, master, k, d) == Outcome::failed) return {0, "total update failed"};
  return {1, {}};
}

}  // namespace

std::int64_t decimalOrZero(const std::string& s) {
  std::int64_t v = 0;
  return parseDecimal(s, v) ? v : 0;
}

Presence detailPresence(const GunDetailDefine& d, bool master) {
  auto r = dbOf(master).Exists<FillDetail>(Cond("md5 = ?", getMd5string(d)));
  if (!r.ok()) {
    log::Error("查询MD5失败: {}", r.error);
    return Presence::unknown;
  }
  return r.value ? Presence::present : Presence::absent;
}

std::optional<std::pair<std::int64_t, std::int64_t>> getGunDetailCoverIndexFromSql(int gun, std::int64_t boardId) {
  if (gun < 1 || gun > kGunCount) {
    log::Error("查询枪号{}超范围", gun);
    return std::make_pair<std::int64_t, std::int64_t>(0, 0);
  }
  Db& db = database::MasterDb();
  auto g = db.Aggregate<FillDetail>("MAX(dev_num)", Cond("gun_num = ? AND device_id = ?", gun, boardId));
  if (!g.ok() || g.value.empty()) {
    log::Error("查询失败: {}", g.error);
    return std::nullopt;
  }
  const std::int64_t G = database::AsInt(g.value[0]);
  auto m = db.Aggregate<FillDetail>("MAX(detail_num)",
                                    Cond("gun_num = ? AND device_id = ? AND dev_num = ?", gun, boardId, G));
  if (!m.ok() || m.value.empty()) {
    log::Error("查询失败: {}", m.error);
    return std::nullopt;
  }
  return std::make_pair(G, database::AsInt(m.value[0]));
}

std::mutex storageLock;

Stored storeTransaction(const GunDetailDefine& d) {
  if (d.DevNum == 0) {
    log::Error("数据枪号为0不予存储");
    return Stored::failed;
  }
  if (d.DevNum < 0 || d.DevNum > kGunCount) return Stored::failed;
  std::lock_guard<std::mutex> lock(storageLock);
  const std::string digest = getMd5string(d);
  std::int64_t generation = 0;
  bool onMaster = true;
  bool toMaster = false, toBackup = false;
  // Each file gets the detail with its totals as one SQLite transaction; a
  // backup that fails is rebuilt from the master and does not stop it.
  database::PairStatus st = database::Both([&](Db& db) {
    const bool master = std::exchange(onMaster, false);
    auto r = storeInOne(db, master, d, digest, generation);
    (master ? toMaster : toBackup) = r.ok() && r.value == 1;
    return r;
  });
  if (!st.ok() && !st.onBackup()) return Stored::failed;
  if (!toMaster && !(st.ok() && toBackup)) {
    log::Debug("数据重复不予存储");
    return Stored::duplicate;
  }
  return Stored::stored;
}

bool storeDetail(const GunDetailDefine& d) { return storeTransaction(d) == Stored::stored; }

bool readGunCfgRows(std::vector<std::string>& data) {
  auto r = database::MasterDb().Find<database::SysInfo>(Cond("type = ?", "gun_cfg"));
  if (!r.ok()) {
    log::Error("查询失败: {}", r.error);
    return false;
  }
  for (const auto& row : r.value) data.push_back(row.Data);
  return true;
}

}  // namespace veltora::guninfo
