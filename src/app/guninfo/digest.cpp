// The de-duplication digest of a transaction: SHA-256 of the compact JSON text
// of its twenty fields, as 64 upper-case hexadecimal digits.
#include <openssl/evp.h>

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

std::string getMd5string(const GunDetailDefine& d) {
  std::string j = "{";
  appendField(j, "GunNum", std::to_string(d.DevNum));
  appendField(j, "DetailNum", std::to_string(d.Index));
  appendField(j, "Sale", three(d.Sale));
  appendField(j, "Liter", three(d.Litre));
  appendField(j, "Price", three(d.Price));
  appendField(j, "FillTime", d.FillTime);
  appendField(j, "Mode", std::to_string(d.Mode));
  appendField(j, "StartWay", std::to_string(d.StartWay));
  appendField(j, "StopWay", std::to_string(d.StopWay));
  appendField(j, "CardType", std::to_string(d.CardType));
  appendField(j, "DevNum", std::to_string(d.DevId));
  appendField(j, "FillDurationTime", std::to_string(d.FillDurationTime));
  appendField(j, "CardNum", std::to_string(d.CardNum));
  // AfterCon holds the balance before and BeforeCon the balance after: the
  // digests already stored were made so.
  appendField(j, "AfterCon", three(d.CardMoneyOld));
  appendField(j, "BeforeCon", three(d.CardMoney));
  appendField(j, "CardId", d.CardID);
  appendField(j, "PayId", std::to_string(d.PayID));
  appendField(j, "Latitude", shortest(d.Latitude));
  appendField(j, "Longitude", shortest(d.Longitude));
  appendField(j, "DeviceId", d.BoardID);
  j += "}";

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(j.data(), j.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02X", md[i]);
    hex += b;
  }
  return hex;
}

}  // namespace veltora::guninfo
