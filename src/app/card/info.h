// The card read from the issuer and one card record, as the card model
// reports them to the API side (JSON keys in field order).
#pragma once

#include <cstdint>
#include <string>

namespace veltora::card {

struct InfoDefine {
  std::string Id;            // "card_id": 8 upper-case hex digits, empty for id 0
  std::string Money;         // "card_money": three decimals
  std::string User;          // "card_user": card user number, decimal
  std::string UserPre;       // "card_user_pre"
  std::int64_t Num = 0;      // "card_num"
  std::int64_t Status = 0;   // "card_status": 4 is "C125"
  std::int64_t Type = 0;     // "card_type"
  std::int64_t PwEn = 0;     // "card_pw_en": 1 when the card asks for its PIN
  std::int64_t PwNum = 0;    // "card_pw_num": PIN tries left
  std::int64_t ScNum = 0;    // "card_modify_num"
  std::string Pw;            // "card_pw": six digits
  std::int64_t Level = 0;    // "card_level"
  std::string Price;         // "card_price"
  std::string LicensePlate;  // "card_license_plate"
  std::string Holder;        // "card_holder"
  std::string HolderInfo;    // "card_holder_info"
  std::string SellingUnit;   // "card_selling_unit"
  std::string UnitInfo;      // "card_unit_info"
  std::int64_t TeamId = 0;   // "card_team_id"
  std::string TeamName;      // "card_team_name"
  std::string TeamInfo;      // "card_team_info"
  std::int64_t Precision = 0;  // "card_precision": the card's precision byte
  bool operator==(const InfoDefine&) const = default;
};

struct recordInfoDefine {
  std::string Money;     // "money"
  std::string Type;      // "type": catalogue text of the record type
  std::string Time;      // "time": local date-time text
  std::string Terminal;  // "terminal": catalogue text of the terminal
  bool operator==(const recordInfoDefine&) const = default;
};

}  // namespace veltora::card
