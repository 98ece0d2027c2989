// The eight tables of the store, one record type each. Members are named so
// that their snake case is the column name; the field tables in records.cpp
// list the columns in their stored order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dataAccess/database/orm.h"

namespace veltora::database {

// Station settings, one row per item, told apart by `Type` ("gun_cfg",
// "display_cfg", "liquid_cfg", "precision", "recovery", "card_user").
struct SysInfo {
  std::int64_t Id = 0;
  std::string AccountId{};    // the account that wrote the row
  std::string AccountName{};
  std::string Type{};
  std::string Data{};
  std::string OilType{};
  std::string Color{};
  std::string LiquidNum{};
  std::string LiquidName{};
  std::string Data1{};
  std::string Data2{};
  std::string Data3{};
  std::string Data4{};
  std::string Notes{};
  std::string Synchronize{};  // never written by this service
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  static const Table& table();
};

// One row per change of settings, price or software.
struct SysLog {
  std::int64_t Id = 0;
  std::string AccountId{};
  std::string AccountName{};
  std::string LogType{};
  std::string Data1{};
  std::string Data2{};
  std::string Data3{};
  std::string Data4{};
  std::string Notes{};
  std::string Synchronize{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  static const Table& table();
};

// One row per operator account.
struct UserInfo {
  std::int64_t Id = 0;
  std::string AccountId{};    // the account's id (getRandomId)
  std::string Account{};      // login name
  std::string Password{};     // lower-case hexadecimal MD5 of the password
  std::string AccountName{};  // display name
  std::string Permissions{};  // "admin" is the only value with a meaning
  std::string Status{};       // "normal"
  std::string Data1{};
  std::string Data2{};
  std::string Data3{};
  std::string Data4{};
  std::string Notes{};
  std::string Synchronize{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  static const Table& table();
};

// One row per account change (no synchronize column).
struct UserLog {
  std::int64_t Id = 0;
  std::string AccountId{};
  std::string Account{};
  std::string LogType{};
  std::string Data1{};
  std::string Data2{};
  std::string Data3{};
  std::string Data4{};
  std::string Notes{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  static const Table& table();
};

// One row per fuelling transaction.
struct FillDetail {
  std::int64_t Id = 0;
  std::string AccountId{};
  std::string AccountName{};
  std::int64_t DevNum = 0;     // generation of the board's transaction numbering
  std::int64_t GunNum = 0;     // 1 to 32
  std::int64_t DetailNum = 0;  // the board's transaction number
  double Sale = 0;             // money
  double Liter = 0;            // volume
  double Price = 0;            // unit price
  std::string FillTime{};        // local date-time text of the transaction
  std::int64_t Mode = 0;
  std::int64_t StartWay = 0;
  std::int64_t StopWay = 0;
  std::int64_t CardType = 0;
  std::int64_t FillDurationTime = 0;
  std::string CardId{};
  std::int64_t CardNum = 0;
  double BeforeCon = 0;  // card balance before
  double AfterCon = 0;   // card balance after
  std::int64_t PayId = 0;
  double Latitude = 0;
  double Longitude = 0;
  std::string Md5{};  // de-duplication digest
  std::string Data1{};
  std::string Data2{};
  std::string Data3{};
  std::string Data4{};
  std::string Notes{};
  std::string DeviceId{};  // board identifier
  std::string Synchronize{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  static const Table& table();
};

// Accumulations per gun and board (no synchronize column).
struct FillTotal {
  std::int64_t Id = 0;
  std::string AccountId{};
  std::string AccountName{};
  std::int64_t DevNum = 0;
  std::int64_t GunNum = 0;
  std::int64_t IndexNum = 0;  // running number of the total
  double Sale = 0;
  double Liter = 0;
  std::uint32_t FillNum = 0;  // number of transactions
  std::string DataTime{};       // the period or moment the row stands for
  std::uint8_t DataType = 0;  // 1 day, 2 month, 3 shift, 4 overall
  std::string Data1{};
  std::string Data2{};
  std::string Data3{};
  std::string Data4{};
  std::string Notes{};
  std::string DeviceId{};  // board identifier
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  static const Table& table();
};

// One row per sold card number.
struct CardInfo {
  std::int64_t Id = 0;
  std::string AccountId{};
  std::string AccountName{};
  std::string Status{};     // "normal", "lose" or "delete"
  std::string CardId{};
  std::string CardMoney{};  // decimal text with three places
  std::string CardUser{};
  std::string CardUserPre{};
  std::int64_t CardNum = 0;
  std::int64_t CardStatus = 0;
  std::int64_t CardType = 0;
  std::int64_t CardPwEn = 0;
  std::int64_t CardPwNum = 0;
  std::int64_t CardModifyNum = 0;
  std::string CardPw{};
  std::int64_t FillTime = 0;
  std::int64_t CardLevel = 0;
  std::string CardPrice{};
  std::string CardLicensePlate{};
  std::string CardHolder{};
  std::string CardHolderInfo{};
  std::string CardSellingUnit{};
  std::string CardUnitInfo{};
  std::string CardTeamId{};
  std::string CardTeamName{};
  std::string CardTeamInfo{};
  std::string Data1{};
  std::string Data2{};
  std::string Data3{};
  std::string Data4{};
  std::string Notes{};
  std::string Synchronize{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  static const Table& table();
};

// The card ledger, one row per card operation.
struct CardLog {
  std::int64_t Id = 0;
  std::string AccountId{};
  std::string AccountName{};
  std::string OperateStation{};
  std::string LogType{};
  std::int64_t CardNum = 0;
  std::string CardId{};
  std::string CardType{};
  std::string CardHolder{};
  std::string Data1{};
  std::string Data2{};
  std::string Data3{};
  std::string Data4{};
  std::string Data5{};
  std::string Data6{};
  std::string Data7{};
  std::string Data8{};
  std::string Data9{};
  std::string Notes{};
  std::string Synchronize{};
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt{};
  static const Table& table();
};

// The eight tables, in the order they are created.
std::span<const Table* const> AllTables();

}  // namespace veltora::database
