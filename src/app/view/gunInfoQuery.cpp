/*
 * Turns a list request into a filtered, paged read of fill details or fill totals, and gives each
 * row as texts. The filter is checked by ValidateDataConfig and becomes conditions through
 * DetailConditions or TotalConditions, while PageOf turns the page and limit texts into a window.
 * ScanRows reads that window from the master database, hands each record to a visitor while adding
 * up its sale and liter, then counts every match. DetailMembers and TotalMembers put a row's keys,
 * in sorted order, into a sink that FillMap turns into a map or a caller writes out directly.
 */
#include "app/view/gunInfoQuery.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>

#include "app/view/api.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Clamps a 128-bit value to the 64-bit range, so 2^64 becomes kMax and -2^64 becomes kMin.
std::int64_t Saturate(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

struct Check {
  std::string dataConfigDefine::*member;
  const char* pattern;
  const char* key;
};

// The order here decides which key is returned when several members fail: with card_num "12a" and
// dev_num "x", the result is CardNumInputError.
constexpr Check kChecks[] = {
    {&dataConfigDefine::CardNum, "^[0-9]{1,10}$", "CardNumInputError"},
    {&dataConfigDefine::CardID, "^[A-Za-z0-9]{1,8}$", "CardIdInputError"},
    {&dataConfigDefine::DevNum, "^[0-9]{1,10}$", "DevNumInputError"},
    {&dataConfigDefine::GunNum, "^[0-9]{1,10}$", "GunNumInputError"},
};

}  // namespace

std::string ValidateDataConfig(const dataConfigDefine& cfg) {
  for (const Check& c : kChecks)
    if (!ValidateWithRegex(cfg.*c.member, c.pattern)) return c.key;
  return {};
}

// Reads an optional sign and then digits into 128 bits: "+12" gives 12 and "-3" gives -3.
std::int64_t ParsePageNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  __int128 value = 0;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    // One stray character voids the whole text, even after valid digits, so "20 " and "1e3" both
    // read as 0.
    if (ch < '0' || ch > '9') return 0;
    // Past 64 bits the value only saturates, so stop growing it there.
    if (value <= kMax) value = value * 10 + (ch - '0');
  }
  // Negating before clamping keeps the full range: "-9223372036854775808" builds 2^63, which fits
  // in 64 bits only once negated, and gives kMin.
  return Saturate(negative ? -value : value);
}

// With page "3" and limit "20", the skip is 20 × 2 = 40. Page "1" gives 0, and page "0" gives -20,
// which becomes offset 0.
PageWindow PageOf(std::string_view page, std::string_view limit) {
  PageWindow w;
  w.limit = ParsePageNumber(limit);
  __int128 skip = static_cast<__int128>(w.limit) * (static_cast<__int128>(ParsePageNumber(page)) - 1);
  w.offset = skip > 0 ? Saturate(skip) : 0;
  // The skip was already taken from the original limit, so limit "-5" with page "-1" gives offset
  // 10 and limit -1.
  if (w.limit < 0) w.limit = -1;
  return w;
}

// Each non-empty member adds one condition: the card id and the device number match by LIKE, the
// rest by equality, and a date given alone adds none.
database::Cond DetailConditions(const dataConfigDefine& cfg) {
  database::Cond c;
  if (!cfg.CardID.empty()) c.Like("card_id", cfg.CardID);
  if (!cfg.CardNum.empty()) c.Eq("card_num", cfg.CardNum);
  if (!cfg.DevNum.empty()) c.Like("device_id", cfg.DevNum);
  if (!cfg.GunNum.empty()) c.Eq("gun_num", cfg.GunNum);
  if (!cfg.AccountId.empty()) c.Eq("account_id", cfg.AccountId);
  if (!cfg.Mode.empty()) c.Eq("mode", cfg.Mode);
  if (!cfg.StarTime.empty() && !cfg.EndTime.empty()) c.Range("fill_time", cfg.StarTime, cfg.EndTime);
  return c;
}

// Both date texts go through tool::TotalDateBound with the data type before they bound data_time.
database::Cond TotalConditions(const dataConfigDefine& cfg) {
  database::Cond c;
  if (!cfg.DataType.empty()) c.Eq("data_type", cfg.DataType);
  if (!cfg.DevNum.empty()) c.Like("device_id", cfg.DevNum);
  if (!cfg.GunNum.empty()) c.Eq("gun_num", cfg.GunNum);
  if (!cfg.AccountId.empty()) c.Eq("account_id", cfg.AccountId);
  if (!cfg.StarTime.empty() && !cfg.EndTime.empty())
    c.Range("data_time", tool::TotalDateBound(cfg.DataType, cfg.StarTime), tool::TotalDateBound(cfg.DataType, cfg.EndTime));
  return c;
}

// Zero, including negative zero, which compares equal, gives "0". Otherwise the shortest
// round-trip scientific text picks the form: 121.5 is "1.215e+02", exponent 2, so it is rewritten
// as "121.5". 0.00001 is "1e-05", exponent -5, and is kept as it is.
std::string CoordinateText(double value) {
  if (value == 0) return "0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exponent = 0;
  std::string_view exp = text.substr(text.find('e') + 1);
  // std::from_chars does not accept a leading '+', while it reads a '-' as part of the number.
  if (exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// 0.0625 is 1 sixteenth, which is odd, and prints as "0.063"; -0.0625 prints as "-0.063". 2.5 is
// 40 sixteenths, which is even, so it goes to to_chars and gives "2.500".
std::string ExcelAmountText(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  // A double lies exactly halfway between two thousandths only when it is an
  // odd number of sixteenths (2000 = 16 × 125 and 125 must divide the odd
  // numerator). Those ties round away from zero; everything else is the
  // nearest thousandth of the exact value, which to_chars gives.
  double sixteenths = value * 16;
  // Multiplying by 16 is exact. Below 2^53 the result is an exact integer that fits in int64, and
  // j × 125 stays under 2^60.
  if (std::abs(sixteenths) < 0x1p53 && sixteenths == std::trunc(sixteenths) && std::fmod(sixteenths, 2) != 0) {
    auto j = static_cast<std::int64_t>(sixteenths);
    // j × 125 is odd, so adding 1 away from zero before halving rounds the half outward: j = 3
    // (0.1875) gives (375 + 1) / 2 = 188.
    std::int64_t thousandths = (j * 125 + (j > 0 ? 1 : -1)) / 2;
    std::int64_t whole = thousandths / 1000;
    // The C++ remainder takes the dividend's sign, and whole is 0 when the magnitude is below one,
    // so the sign comes from thousandths: -63 gives whole 0, frac 63 and "-0.063".
    std::int64_t frac = std::abs(thousandths % 1000);
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, std::abs(whole));
    std::string out = thousandths < 0 ? "-" : "";
    out.append(buf, r.ptr);
    out += '.';
    out += static_cast<char>('0' + frac / 100);
    out += static_cast<char>('0' + frac / 10 % 10);
    out += static_cast<char>('0' + frac % 10);
    return out;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}


namespace {

using Amount = std::string (*)(double);

std::string Num(std::int64_t v) { return std::to_string(v); }

// One page of `T`: the rows of the page, each to `row`, the count of every
// match and the sums of this page's stored amounts.
template <class T>
PageResult ScanRows(database::Cond cond, database::SqlText order, std::string_view page, std::string_view limit,
                    const char* what, const std::function<void(const T&)>& row) {
  PageResult out;
  database::Db& db = database::MasterDb();
  PageWindow w = PageOf(page, limit);
  double sale = 0;
  double liter = 0;
  // A zero limit, which includes an absent or non-numeric limit text, skips the page read: there
  // are no rows and the sums are 0, but the count is still taken.
  if (w.limit != 0) {
    // The window goes on a copy so that the count below runs over the unpaged conditions and
    // covers every match.
    database::Cond paged = cond;
    paged.OrderBy(order).Limit(w.limit, w.offset);
    database::Status st = db.Each<T>(paged, [&](const T& r) {
      sale += r.Sale;
      liter += r.Liter;
      row(r);
    });
    // A failed read returns with ok false and without counting. The visitor may already have seen
    // some rows.
    if (!st.ok()) {
      log::Error("查询{}失败: {}", what, st.error);
      return out;
    }
  }
  auto count = db.Count<T>(cond);
  if (!count.ok()) {
    log::Error("查询{}总数失败: {}", what, count.error);
    return out;
  }
  out.ok = true;
  out.count = count.value;
  // The sums always use the localized formatter, whatever form the rows are written in.
  out.sumSale = tool::FormatLocalizedFloatNum(sale);
  out.sumLiter = tool::FormatLocalizedFloatNum(liter);
  return out;
}

// A row map filled from the members, which come in key order.
template <class Map>
MemberSink FillMap(Map& m) {
  // Inserting with the end as the hint fits because the members arrive in ascending key order. The
  // API map keeps a null as an absent value, while the workbook map would store it as the empty
  // text.
  return [&m](std::string_view key, std::optional<std::string_view> text) {
    if constexpr (std::is_same_v<Map, ApiRowMap>)
      m.emplace_hint(m.end(), key, text ? std::optional<std::string>(*text) : std::nullopt);
    else
      m.emplace_hint(m.end(), key, text.value_or(std::string_view{}));
  };
}

}  // namespace

void DetailMembers(const database::FillDetail& d, RowForm form, const MemberSink& put) {
  Amount amount = form == RowForm::excel ? ExcelAmountText : tool::FormatLocalizedFloatNum;
  // A listed detail paid without a card (mode 1) has null card keys.
  bool nullCards = form == RowForm::listed && d.Mode == 1;
  // Sends the five card members as null only for a mode 1 detail of a listed page; the API and
  // workbook forms keep their texts.
  auto card = [&](std::string_view key, std::string_view text) {
    if (nullCards) put(key, std::nullopt);
    else put(key, text);
  };
  // Keys must be put in ascending byte order, with uppercase "ID" first, because FillMap hints at
  // the end and the list replies write members in call order.
  put("ID", Num(d.Id));
  put("account_id", d.AccountId);
  put("account_name", d.AccountName);
  card("after_con", amount(d.AfterCon));
  card("before_con", amount(d.BeforeCon));
  card("card_id", d.CardId);
  card("card_num", Num(d.CardNum));
  card("card_type", Num(d.CardType));
  put("data_time", d.FillTime);
  put("dev_num", d.DeviceId);  // the board id, not the generation column
  put("device_id", d.DeviceId);
  put("fill_time", Num(d.FillDurationTime));  // the duration, not the column fill_time
  put("gun_num", Num(d.GunNum));
  put("latitude", CoordinateText(d.Latitude));
  put("liter", amount(d.Liter));
  put("longitude", CoordinateText(d.Longitude));
  put("md5", d.Md5);
  put("mode", Num(d.Mode));
  put("pay_id", Num(d.PayId));
  put("price", amount(d.Price));
  put("sale", amount(d.Sale));
  put("ser_num", Num(d.DetailNum));
  put("start_way", Num(d.StartWay));
  put("stop_way", Num(d.StopWay));
  put("time", tool::TimeToLocalStrTime(d.CreatedAt));
}

// A total has no null member, so the API and listed forms give the same texts; only the workbook
// form changes the amounts.
void TotalMembers(const database::FillTotal& t, RowForm form, const MemberSink& put) {
  Amount amount = form == RowForm::excel ? ExcelAmountText : tool::FormatLocalizedFloatNum;
  put("ID", Num(t.Id));
  put("account_id", t.AccountId);
  put("account_name", t.AccountName);
  put("cum_num", Num(t.FillNum));
  put("data_time", t.DataTime);
  put("data_type", Num(t.DataType));
  put("dev_num", t.DeviceId);
  put("gun_num", Num(t.GunNum));
  put("liter", amount(t.Liter));
  put("sale", amount(t.Sale));
  put("ser_num", Num(t.IndexNum));
  put("time", tool::TimeToLocalStrTime(t.UpdatedAt));
}

ApiRow detailCoverToMap(const database::FillDetail& d) {
  ApiRow r{{}, d.Sale, d.Liter};
  DetailMembers(d, RowForm::api, FillMap(r.map));
  return r;
}

ExcelRow detailCoverToMapForExcel(const database::FillDetail& d) {
  ExcelRow r{{}, d.Sale, d.Liter};
  DetailMembers(d, RowForm::excel, FillMap(r.map));
  return r;
}

ApiRow totalCoverToMap(const database::FillTotal& t) {
  ApiRow r{{}, t.Sale, t.Liter};
  TotalMembers(t, RowForm::api, FillMap(r.map));
  return r;
}

ExcelRow totalCoverToMapForExcel(const database::FillTotal& t) {
  ExcelRow r{{}, t.Sale, t.Liter};
  TotalMembers(t, RowForm::excel, FillMap(r.map));
  return r;
}

namespace {

template <class T>
using RowVisit = std::function<void(const T&)>;

template <class T>
PageResult Scan(database::Cond (*conditions)(const dataConfigDefine&), database::SqlText order, const char* what,
                const dataConfigDefine& cfg, std::string_view page, std::string_view limit, const RowVisit<T>& row) {
  return ScanRows<T>(conditions(cfg), order, page, limit, what, row);
}

template <class T>
PageResult PageOfMaps(PageResult (*scan)(const dataConfigDefine&, std::string_view, std::string_view, const RowVisit<T>&),
                      void (*members)(const T&, RowForm, const MemberSink&), const dataConfigDefine& cfg,
                      std::string_view page, std::string_view limit) {
  std::vector<ApiRowMap> rows;
  // emplace_back returns a reference to the new map, and the sink that holds it is used only
  // inside this one members call, before the vector can grow again. Rows use the listed form, so
  // mode 1 card keys are null.
  PageResult r = scan(cfg, page, limit, [&rows, members](const T& row) { members(row, RowForm::listed, FillMap(rows.emplace_back())); });
  // Rows are kept only on success, so a failed read returns no partial page.
  if (r.ok) r.rows = std::move(rows);
  return r;
}

}  // namespace

PageResult ScanGunDetailPage(const dataConfigDefine& cfg, std::string_view page, std::string_view limit,
                             const RowVisit<database::FillDetail>& row) {
  return Scan(DetailConditions, "fill_time DESC", "明细数据", cfg, page, limit, row);
}

PageResult ScanGunTotalPage(const dataConfigDefine& cfg, std::string_view page, std::string_view limit,
                            const RowVisit<database::FillTotal>& row) {
  return Scan(TotalConditions, "data_time DESC", "累计数据", cfg, page, limit, row);
}

PageResult QueryGunDetailFromSql(const dataConfigDefine& cfg, std::string_view page, std::string_view limit) {
  return PageOfMaps<database::FillDetail>(ScanGunDetailPage, DetailMembers, cfg, page, limit);
}

PageResult QueryGunTotalFromSql(const dataConfigDefine& cfg, std::string_view page, std::string_view limit) {
  return PageOfMaps<database::FillTotal>(ScanGunTotalPage, TotalMembers, cfg, page, limit);
}

}  // namespace veltora::view
