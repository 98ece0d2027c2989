/*
 * Builds the inner issuer command frames, each closed by a CRC16 from the modbus helper, and maps
 * card data between bytes and InfoDefine. SetCardPackInfo and ReissueCardPackInfo fill a 96-byte
 * image whose first 22 bytes are binary fields and whose remaining text fields are padded with
 * 0x20. CardOfImage overlays such an image on a card already read. This lets ChangeApplied decide,
 * from a second read, whether a command whose answer was lost changed the card. DecodeCardData and
 * DecodeRecord parse the replies, and the Encode functions turn cards and records into JSON text.
 */
#include "app/card/data.h"

#include <fmt/core.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "dataAccess/database/records.h"
#include "util/modbus/modbus.h"
#include "util/tool/money.h"

namespace veltora::card {
namespace {

// Every frame builder ends here, so the CRC always covers the full body, including any image or
// big-endian fields appended before it.
Bytes withCrc(Bytes body) {
  modbus::AppendCRC16(body);
  return body;
}

// Appends the most significant byte first, so 0x000003E8 (1000) becomes 00 00 03 E8.
void putBE32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Writes in place over img[at..at+3]; the callers use offsets 0, 8 and 14, all within the 96
// bytes.
void putBE32(Image& img, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) img[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Reads b[at..at+3] big-endian; the caller must keep at+3 inside the span, since operator[] does
// not check.
std::uint32_t getBE32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// An unsigned decimal text of at most 32 bits; anything else is 0.
std::uint32_t number32(const std::string& text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A partial parse such as "12a", a sign, or a value over 4294967295 (out of range) yields 0
  // rather than a partial number.
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return v;
}

void copyText(Image& img, std::size_t at, std::size_t size, const std::string& text) {
  // Longer text is cut at `size` bytes, and shorter text leaves blankImage's 0x20 padding, which
  // cardText strips again on reading.
  std::size_t n = std::min(size, text.size());
  for (std::size_t i = 0; i < n; ++i) img[at + i] = static_cast<std::uint8_t>(text[i]);
}

// A card text: its field less the trailing 0x00 and 0x20 bytes.
std::string cardText(std::span<const std::uint8_t> field) {
  // Only trailing padding goes, so "AB C\x20\x00" becomes "AB C" and inner spaces stay.
  std::size_t n = field.size();
  while (n > 0 && (field[n - 1] == 0x00 || field[n - 1] == 0x20)) --n;
  return std::string(field.begin(), field.begin() + n);
}

Image blankImage() {
  Image img{};
  // Bytes 0..21 stay zero for the binary fields; the text fields start as spaces.
  for (std::size_t i = 22; i < img.size(); ++i) img[i] = 0x20;
  return img;
}

// Outside text may hold < > &: written as escapes, ill-formed UTF-8 replaced.
std::string dumpEscaped(const nlohmann::ordered_json& j) {
  // The replace handler substitutes U+FFFD for ill-formed UTF-8 instead of throwing; the escapes
  // that follow leave the JSON value unchanged.
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

}  // namespace

Bytes ReadCardInfo() { return withCrc({0x67, 0x3C, 0x00, 0x00, 0x00, 0x18}); }

Bytes WriteCardInfo(const Image& image) {
  Bytes b = {0x67, 0x3B, 0x00, 0x08, 0x00, 0x00, 0x60};
  b.insert(b.end(), image.begin(), image.end());
  return withCrc(std::move(b));
}

Bytes WriteCardStateInitInfo() { return withCrc({0x67, 0x43, 0x00, 0x00}); }

// The amount and then the time, each as four big-endian bytes.
Bytes RechargeCardInfo(std::uint32_t amount, std::uint32_t time) {
  Bytes b = {0x67, 0x42};
  putBE32(b, amount);
  putBE32(b, time);
  return withCrc(std::move(b));
}

Bytes ConsumptionCardInfo(std::uint32_t amount, std::uint32_t time) {
  Bytes b = {0x67, 0x41};
  putBE32(b, amount);
  putBE32(b, time);
  return withCrc(std::move(b));
}

Bytes LogoutCardInfo() { return withCrc({0x67, 0x40, 0x00, 0x00, 0x00, 0x00}); }

// The index is split high byte first, so index 258 is sent as 01 02.
Bytes ReadCardRecord(std::uint16_t index) {
  return withCrc({0x67, 0x45, 0x00, 0x00, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)});
}

std::string MoneyText(std::uint32_t units, std::int64_t precision) {
  return tool::ThousandthsText(tool::CardUnitsToThousandths(units, precision));
}

std::optional<Image> SetCardPackInfo(int state, const PackTexts& d, std::uint32_t number, std::uint32_t userId,
                                     std::int64_t stationPrecision, const InfoDefine& current, std::string& why) {
  // Only a sale (0) or a change (1) is accepted; any other state reports its reason in `why`.
  if (state != 0 && state != 1) {
    why = "售卡类型错误！";
    return std::nullopt;
  }
  Image img = blankImage();
  for (std::size_t i = 0; i < 22; ++i) img[i] = 0;
  putBE32(img, 0, userId);
  // A change keeps the number and modify count of the card read, so ChangeApplied can compare them
  // after the write.
  putBE32(img, 8, state == 0 ? number : static_cast<std::uint32_t>(current.Num));
  img[12] = static_cast<std::uint8_t>(number32(d.card_type));
  img[13] = state == 0 ? 0 : static_cast<std::uint8_t>(current.ScNum);
  putBE32(img, 14, number32(d.card_pw));
  copyText(img, 22, 22, d.card_license_plate);
  // A change takes the request's card_precision, which is 0 when it is not a decimal number;
  // either value is truncated to one byte.
  img[44] = static_cast<std::uint8_t>(state == 0 ? stationPrecision : number32(d.card_precision));
  // The high nibble is the PIN flag and the low nibble the tries left, so 0x15 reads back as PwEn
  // 1, PwNum 5.
  img[45] = d.card_pw_en == "1" ? 0x15 : 0x05;
  img[46] = 1;
  // These checks apply only to a sale, so a change may carry an empty holder or PIN.
  if (state == 0 && d.card_holder.empty()) {
    why = "发卡时持卡人信息为空";
    return std::nullopt;
  }
  if (state == 0 && d.card_pw.empty()) {
    why = "发卡时卡密码信息为空";
    return std::nullopt;
  }
  copyText(img, 47, 24, d.card_holder);
  copyText(img, 71, 24, d.card_holder_info);
  return img;
}

Image ReissueCardPackInfo(const database::CardInfo& row) {
  Image img = blankImage();
  for (std::size_t i = 0; i < 22; ++i) img[i] = 0;
  putBE32(img, 0, number32(row.CardUser));
  putBE32(img, 8, static_cast<std::uint32_t>(row.CardNum));
  img[12] = static_cast<std::uint8_t>(row.CardType);
  // The ledger's modify count plus one, truncated to a byte, so 255 becomes 0.
  img[13] = static_cast<std::uint8_t>(row.CardModifyNum + 1);
  putBE32(img, 14, number32(row.CardPw));
  copyText(img, 22, 22, row.CardLicensePlate);
  img[44] = static_cast<std::uint8_t>(number32(row.Data3));
  // A disabled PIN writes 0x00 here, unlike a sale's 0x05, so it reads back with PwNum 0.
  img[45] = row.CardPwEn == 1 ? 0x15 : 0x00;
  img[46] = static_cast<std::uint8_t>(row.CardStatus);
  copyText(img, 47, 24, row.CardHolder);
  copyText(img, 71, 24, row.CardHolderInfo);
  return img;
}

std::optional<InfoDefine> DecodeCardData(std::span<const std::uint8_t> payload) {
  // Skipping the first 4 and the last 2 bytes leaves at least 93 bytes, enough for HolderInfo at
  // 69..92; this read layout differs from the image's.
  if (payload.size() < 99) return std::nullopt;
  auto D = payload.subspan(4, payload.size() - 6);
  InfoDefine info;
  // The precision is read first because the balance conversion below needs it.
  info.Precision = D[24];
  std::uint32_t id = getBE32(D, 0);
  // For id 0, Id stays empty, which ChangeApplied treats as no card.
  if (id != 0) info.Id = fmt::format("{:02X}{:02X}{:02X}{:02X}", D[0], D[1], D[2], D[3]);
  info.Money = MoneyText(getBE32(D, 4), info.Precision);
  info.User = std::to_string(getBE32(D, 8));
  info.Num = getBE32(D, 12);
  info.Status = D[16];
  info.Type = D[17];
  info.PwEn = (D[18] >> 4) == 1 ? 1 : 0;
  info.PwNum = D[18] & 0x0F;
  info.ScNum = D[19];
  // The PIN is zero-padded to six digits; values above 999999 print more.
  info.Pw = fmt::format("{:06}", getBE32(D, 20));
  info.LicensePlate = cardText(D.subspan(25, 20));
  info.Holder = cardText(D.subspan(45, 24));
  info.HolderInfo = cardText(D.subspan(69, 24));
  return info;
}

InfoDefine CardOfImage(const Image& img, const InfoDefine& before) {
  // Copying `before` keeps the id, the balance and the fields the image does not hold.
  InfoDefine c = before;
  c.User = std::to_string(getBE32(img, 0));
  c.Num = getBE32(img, 8);
  c.Type = img[12];
  c.ScNum = img[13];
  c.Pw = fmt::format("{:06}", getBE32(img, 14));
  c.Precision = img[44];
  c.PwEn = (img[45] >> 4) == 1 ? 1 : 0;
  c.PwNum = img[45] & 0x0F;
  c.Status = img[46];
  // The read gives back the first 20 bytes of the plate's 22.
  c.LicensePlate = cardText(std::span<const std::uint8_t>(img).subspan(22, 20));
  c.Holder = cardText(std::span<const std::uint8_t>(img).subspan(47, 24));
  c.HolderInfo = cardText(std::span<const std::uint8_t>(img).subspan(71, 24));
  return c;
}

namespace {

// Card units of a balance text (MoneyText, possibly with the login's comma),
// empty when it is none.
std::optional<std::int64_t> unitsOf(const InfoDefine& card) {
  auto t = tool::ParseThousandths(card.Money);
  if (!t) return std::nullopt;
  return tool::ThousandthsToCardUnits(*t, card.Precision);
}


bool wroteImage(const InfoDefine& c, const Image& img) {
  // Overlays the image on `c` itself, so the result matches exactly when every field the image
  // sets already shows on the card.
  InfoDefine e = CardOfImage(img, c);
  return c.User == e.User && c.Num == e.Num && c.Type == e.Type && c.ScNum == e.ScNum && c.Pw == e.Pw &&
         c.Precision == e.Precision && c.PwEn == e.PwEn && c.Status == e.Status && c.LicensePlate == e.LicensePlate &&
         c.Holder == e.Holder && c.HolderInfo == e.HolderInfo;
}

}  // namespace

bool RecordOf(const RecordReply& r, Change change, std::uint32_t amount, std::uint32_t time) {
  // An end-of-list reply never matches; type 1 is a top-up and type 5 a deduction.
  if (r.end || (change != Change::topUp && change != Change::deduct)) return false;
  return r.type == (change == Change::topUp ? 1 : 5) && r.amount == amount && r.time == time;
}

bool ChangeApplied(Change change, const InfoDefine& before, const InfoDefine& after, const Image& image,
                   std::uint32_t amount, Evidence records) {
  // A missing or different id means this is not the card the command was for.
  if (after.Id.empty() || after.Id != before.Id) return false;
  switch (change) {
    case Change::write: return wroteImage(after, image);
    // DecodeCardData writes User in decimal, so a cleared user reads as "0".
    case Change::remove: return after.Num == 0 && (after.User.empty() || after.User == "0");
    // Only a move out of status 4 counts; a card that was not at 4 never proves a reset.
    case Change::reset: return before.Status == 4 && after.Status != 4;
    case Change::topUp:
    case Change::deduct: {
      // Readable records decide alone, so an `absent` record gives false even if the balance
      // moved.
      if (records != Evidence::unreadable) return records == Evidence::held;
      auto was = unitsOf(before);
      auto now = unitsOf(after);
      // Without both balances, or when the precision changed between reads, the units cannot be
      // compared.
      if (!was || !now || before.Precision != after.Precision) return false;
      // For example, a balance of 5000 with a top-up of 1200 must read 6200; a deduction of 1200
      // must read 3800.
      return change == Change::topUp ? *now == *was + amount : *was >= amount && *now == *was - amount;
    }
  }
  return false;
}

std::optional<RecordReply> DecodeRecord(std::span<const std::uint8_t> frame) {
  // Any other length or code is not a record reply.
  if (frame.size() != 27 || frame[0] != 0x67 || frame[1] != 0x45) return std::nullopt;
  RecordReply r;
  std::uint16_t status = static_cast<std::uint16_t>((frame[2] << 8) | frame[3]);
  // A status word above this value marks no record at this index; the fields below are decoded
  // anyway, but RecordOf ignores them.
  r.end = status > 0x6A82;
  r.amount = getBE32(frame, 7);
  r.type = frame[11];
  r.terminal = frame[12];
  r.factory = getBE32(frame, 14);
  r.time = getBE32(frame, 18);
  return r;
}

// ordered_json keeps insertion order, so the keys follow InfoDefine's fields.
std::string EncodeInfo(const InfoDefine& i) {
  nlohmann::ordered_json j;
  j["card_id"] = i.Id;
  j["card_money"] = i.Money;
  j["card_user"] = i.User;
  j["card_user_pre"] = i.UserPre;
  j["card_num"] = i.Num;
  j["card_status"] = i.Status;
  j["card_type"] = i.Type;
  j["card_pw_en"] = i.PwEn;
  j["card_pw_num"] = i.PwNum;
  j["card_modify_num"] = i.ScNum;
  j["card_pw"] = i.Pw;
  j["card_level"] = i.Level;
  j["card_price"] = i.Price;
  j["card_license_plate"] = i.LicensePlate;
  j["card_holder"] = i.Holder;
  j["card_holder_info"] = i.HolderInfo;
  j["card_selling_unit"] = i.SellingUnit;
  j["card_unit_info"] = i.UnitInfo;
  j["card_team_id"] = i.TeamId;
  j["card_team_name"] = i.TeamName;
  j["card_team_info"] = i.TeamInfo;
  j["card_precision"] = i.Precision;
  return dumpEscaped(j);
}

std::string EncodeRecords(const std::vector<recordInfoDefine>& records) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    nlohmann::ordered_json j;
    j["money"] = r.Money;
    j["type"] = r.Type;
    j["time"] = r.Time;
    j["terminal"] = r.Terminal;
    arr.push_back(std::move(j));
  }
  return dumpEscaped(arr);
}

std::string EncodeRawRecords(const std::vector<RecordReply>& records) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : records)
    arr.push_back({{"amount", r.amount}, {"type", r.type}, {"terminal", r.terminal}, {"time", r.time}});
  // Every value is a number, so a plain dump needs no escaping or UTF-8 handling.
  return arr.dump();
}

}  // namespace veltora::card
