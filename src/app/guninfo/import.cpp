// Records of the offline import: decoded from either layout and stored like a
// transaction read from a gun, each confirmed to the import board link with
// what became of it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "app/guninfo/internal.h"
#include "util/log/log.h"
#include "util/tool/time.h"

namespace veltora::guninfo {
namespace {

// Combines four bytes with the lowest first, so the bytes 01 02 03 04 give 0x04030201.
std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
// Two bytes with the low one first, so 34 12 gives 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Writes each byte as two uppercase hex digits; used to log a whole rejected record.
std::string hexOf(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  return s;
}

// Only the low two bits count: 3 gives 1000, 2 gives 100, 1 gives 10, 0 gives 1. The callers pass
// byte 34 shifted right by two for money and byte 34 itself for volume, so bits 2–3 scale money
// and bits 0–1 scale litres.
double divisorOf(unsigned bits) {
  switch (bits & 3) {
    case 3: return 1000;
    case 2: return 100;
    case 1: return 10;
    default: return 1;
  }
}

// Kx3 stop codes 0..14; the others have no stop way.
constexpr int kKx3StopWay[15] = {1, 1, 2, 10, 3, 5, 5, 7, 8, 9, 8, 11, 12, 13, 14};

// Local time of now, cut to whole seconds.
std::string nowText() {
  return tool::TimeToLocalStrTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// The confirmation carries the read's sequence number, so each stored or refused record can be
// matched to its read.
void confirm(const std::string& result, std::uint32_t seq) {
  nlohmann::json j = {{"result", result}, {"seq", seq}, {"type", "writeOk"}};
  eventbus::NotificationBusPublish(eventbus::InfoImportControl, j.dump());
}

// The outcome of one record: rejected without storing, or what the storage made of it.
std::string storeImported(const ImportDecoded& r, const std::uint8_t* rec) {
  // An empty detail means the decoder refused the record; its reason is logged with the whole
  // record in hex.
  if (!r.detail) {
    log::Error("{}: {}", r.reason, hexOf(rec, kImportRecordSize));
    return "rejected";
  }
  const GunDetailDefine& d = *r.detail;
  // Only gun numbers 1 to kGunCount reach storage; 0 and anything higher are refused.
  if (d.DevNum == 0) {
    log::Error("导数据解析的枪号为0，无法存储！ {}", hexOf(rec, kImportRecordSize));
    return "rejected";
  }
  if (d.DevNum > kGunCount) {
    log::Error("导数据解析的枪号大于32，无法存储！ {}", hexOf(rec, kImportRecordSize));
    return "rejected";
  }
  // A failed store falls out of the switch and ends as "failed".
  switch (storeTransaction(d)) {
    case Stored::stored: return "stored";
    case Stored::duplicate: return "duplicate";
    case Stored::failed: break;
  }
  return "failed";
}

void analysisAndStorage(const eventbus::Buffer& buf, bool kx3) {
  const std::uint8_t* rec = buf->data();
  // The sequence number sits in the four bytes right after the 64-byte record.
  const std::uint32_t seq = le32(rec + kImportRecordSize);
  // Starts as "failed", so a record whose decoding or storing throws is still confirmed, as
  // failed.
  std::string result = "failed";
  try {
    result = storeImported(kx3 ? decodeKx3Record(rec) : decodeImportRecord(rec), rec);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
  log::Debug("存储结束！");
  // Runs on every path, so each record that reached this task gets exactly one confirmation.
  confirm(result, seq);
}

void startStorage(const eventbus::Buffer& buf, bool kx3) {
  // A null buffer or one shorter than 68 bytes is dropped with no confirmation at all.
  if (!buf || buf->size() < kImportRecordSize + 4) return;
  // The task gets its own copy of the buffer handle and the layout flag, and is detached: nothing
  // waits for it.
  std::thread([buf, kx3] { analysisAndStorage(buf, kx3); }).detach();
}

}  // namespace

ImportDecoded decodeImportRecord(const std::uint8_t* rec) {
  // The gun number comes from the two bytes at offset 24. Account id and name are then emptied, so
  // an imported record carries no account.
  GunDetailDefine d = decodeDetailRecord(rec, le16(rec + 24));
  d.AccountId.clear();
  d.AccountName.clear();
  return {d, {}};
}

ImportDecoded decodeKx3Record(const std::uint8_t* r) {
  // Byte 32 packs the start way in bits 0–2 and the stop code in bits 3–7.
  const std::uint8_t ways = r[32];
  const unsigned stopCode = ways >> 3;
  // Stop codes 15 to 31 have no entry in the table, so the record is refused with this reason.
  if (stopCode >= std::size(kKx3StopWay)) return {std::nullopt, "导数据停机码无法识别，无法存储！"};
  // m scales price, sale and both card balances; v scales only the litres.
  const double m = divisorOf(r[34] >> 2), v = divisorOf(r[34]);
  GunDetailDefine d;
  d.BoardID = std::to_string(le32(r));
  d.Index = le32(r + 4);
  d.FillTime = tool::McuTimeToString(le32(r + 8));
  d.Price = le32(r + 12) / m;
  d.Litre = le32(r + 16) / v;
  d.Sale = le32(r + 20) / m;
  // Device id and gun number both come from the same two bytes.
  d.DevId = le16(r + 28);
  d.DevNum = le16(r + 28);
  d.FillDurationTime = le16(r + 30);
  // Start way 4 is stored as 3; the values 0–3 and 5–7 are kept as they are.
  d.StartWay = (ways & 0x07) == 4 ? 3 : ways & 0x07;
  d.StopWay = kKx3StopWay[stopCode];
  d.CardType = r[33] >> 3;
  d.PrecisionAccuracy = static_cast<std::uint8_t>((r[34] >> 2) & 3);
  // Mode 1 only when the high nibble of byte 34 is 1; any other value gives 2.
  d.Mode = (r[34] >> 4) == 1 ? 1 : 2;
  d.PayID = le32(r + 36);
  d.CardMoneyOld = le32(r + 40) / m;
  d.CardMoney = le32(r + 44) / m;
  char id[9];
  // The card id bytes are printed last first, so 11 22 33 44 becomes "44332211".
  std::snprintf(id, sizeof id, "%02X%02X%02X%02X", r[51], r[50], r[49], r[48]);
  d.CardID = id;
  d.CardNum = static_cast<int>(le32(r + 52));
  // Latitude and longitude arrive in thousandths.
  d.Latitude = le32(r + 56) / 1000.0;
  d.Longitude = le32(r + 60) / 1000.0;
  d.OilType = 0;
  d.PresetType = "0";
  // UpdateTime is the moment of import, while FillTime keeps the record's own time.
  d.UpdateTime = nowText();
  return {d, {}};
}

// The flag picks the first layout here and the Kx3 layout in the handler below.
void importDetailUnpack(const eventbus::Buffer& buf) { startStorage(buf, false); }
void importDetailUnpackForKx3(const eventbus::Buffer& buf) { startStorage(buf, true); }

}  // namespace veltora::guninfo
