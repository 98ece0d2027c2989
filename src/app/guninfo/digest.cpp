// The de-duplication digest of a transaction: SHA-256 of the compact JSON text
// of its twenty fields, as 64 upper-case hexadecimal digits.
// The low-level digest needs no set-up of the crypto library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "app/guninfo/internal.h"

namespace veltora::guninfo {
namespace {

std::string three(double v) { return fmt::format("{:.3f}", v); }

// Shortest text that reads back to the same value; exponent form from 1e6 up
// (and below 1e-4), with a signed exponent of at least two digits. Stored
// digests depend on this exact form.
std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Only the texts below reach the digest: digits, signs, points, dates, upper-case
// hex and board ids; a quote or backslash is escaped all the same.
void appendField(std::string& out, const char* key, const std::string& value) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

// The fields of a transaction its digest covers, as texts, in digest order.
struct Md5StructDefine {
  std::string GunNum, DetailNum, Sale, Liter, Price, FillTime, Mode, StartWay, StopWay, CardType, DevNum,
      FillDurationTime, CardNum, AfterCon, BeforeCon, CardId, PayId, Latitude, Longitude, DeviceId;
};

namespace {

Md5StructDefine md5Struct(const GunDetailDefine& d) {
  Md5StructDefine m;
  m.GunNum = std::to_string(d.DevNum);
  m.DetailNum = std::to_string(d.Index);
  m.Sale = three(d.Sale);
  m.Liter = three(d.Litre);
  m.Price = three(d.Price);
  m.FillTime = d.FillTime;
  m.Mode = std::to_string(d.Mode);
  m.StartWay = std::to_string(d.StartWay);
  m.StopWay = std::to_string(d.StopWay);
  m.CardType = std::to_string(d.CardType);
  m.DevNum = std::to_string(d.DevId);
  m.FillDurationTime = std::to_string(d.FillDurationTime);
  m.CardNum = std::to_string(d.CardNum);
  // AfterCon holds the balance before and BeforeCon the balance after: the
  // digests already stored were made so.
  m.AfterCon = three(d.CardMoneyOld);
  m.BeforeCon = three(d.CardMoney);
  m.CardId = d.CardID;
  m.PayId = std::to_string(d.PayID);
  m.Latitude = shortest(d.Latitude);
  m.Longitude = shortest(d.Longitude);
  m.DeviceId = d.BoardID;
  return m;
}

// Compact JSON text of the record, keys in field order.
std::string jsonText(const Md5StructDefine& m) {
  static const std::pair<const char*, std::string Md5StructDefine::*> fields[] = {
      {"GunNum", &Md5StructDefine::GunNum},       {"DetailNum", &Md5StructDefine::DetailNum},
      {"Sale", &Md5StructDefine::Sale},           {"Liter", &Md5StructDefine::Liter},
      {"Price", &Md5StructDefine::Price},         {"FillTime", &Md5StructDefine::FillTime},
      {"Mode", &Md5StructDefine::Mode},           {"StartWay", &Md5StructDefine::StartWay},
      {"StopWay", &Md5StructDefine::StopWay},     {"CardType", &Md5StructDefine::CardType},
      {"DevNum", &Md5StructDefine::DevNum},       {"FillDurationTime", &Md5StructDefine::FillDurationTime},
      {"CardNum", &Md5StructDefine::CardNum},     {"AfterCon", &Md5StructDefine::AfterCon},
      {"BeforeCon", &Md5StructDefine::BeforeCon}, {"CardId", &Md5StructDefine::CardId},
      {"PayId", &Md5StructDefine::PayId},         {"Latitude", &Md5StructDefine::Latitude},
      {"Longitude", &Md5StructDefine::Longitude}, {"DeviceId", &Md5StructDefine::DeviceId}};
  std::string j = "{";
  for (const auto& [key, field] : fields) appendField(j, key, m.*field);
  return j + "}";
}

}  // namespace

std::string getMd5string(const GunDetailDefine& d) {
  const std::string j = jsonText(md5Struct(d));
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, j.data(), j.size());
  SHA256_Final(md, &ctx);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    std::snprintf(b, sizeof b, "%02X", md[i]);
    hex += b;
  }
  return hex;
}

}  // namespace veltora::guninfo
