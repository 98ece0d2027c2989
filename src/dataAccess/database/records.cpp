/*
 * Defines, for each record type, the field table that maps its members to columns of one SQLite
 * table, plus the indexes the layer keeps on that table, and lists every table for schema sync.
 * Each table() builds its arrays once as function-local statics, so the Table it returns, and the
 * spans inside it, stay valid for the whole run. Reads depend on field order, because fromRow
 * gives the i-th value of a result row to the i-th field. Inserts, updates, match conditions,
 * run-time column-name checks and SyncTable all work from these same lists.
 */
#include "dataAccess/database/records.h"

namespace veltora::database {

// Col takes each column's kind from the member type and, for id, created_at, updated_at and
// deleted_at, from the name. Every table here lists id first and those three time columns last.
const Table& SysInfo::table() {
  // SyncTable adds a column that an existing file lacks at the end of that file's column list,
  // whatever its place here. Removing an entry never removes the column from a file, because
  // SyncTable never drops anything.
  static const Field fields[] = {
      Col<&SysInfo::Id>("id"),
      Col<&SysInfo::AccountId>("account_id"),
      Col<&SysInfo::AccountName>("account_name"),
      Col<&SysInfo::Type>("type"),
      Col<&SysInfo::Data>("data"),
      Col<&SysInfo::OilType>("oil_type"),
      Col<&SysInfo::Color>("color"),
      Col<&SysInfo::LiquidNum>("liquid_num"),
      Col<&SysInfo::LiquidName>("liquid_name"),
      Col<&SysInfo::Data1>("data1"),
      Col<&SysInfo::Data2>("data2"),
      Col<&SysInfo::Data3>("data3"),
      Col<&SysInfo::Data4>("data4"),
      Col<&SysInfo::Notes>("notes"),
      Col<&SysInfo::Synchronize>("synchronize"),
      Col<&SysInfo::CreatedAt>("created_at"),
      Col<&SysInfo::UpdatedAt>("updated_at"),
      Col<&SysInfo::DeletedAt>("deleted_at"),
  };
  // SyncTable creates an index only when its name is missing and never alters an existing one.
  // Changing the columns under a listed name therefore does not reach files that already hold it;
  // only a new name does. The columns text goes into the SQL exactly as written.
  static const Index indexes[] = {
      {"idx_sys_info_type", "type"},
  };
  // The Table holds spans over the two arrays above. All three are statics of this function, so
  // the returned reference never dangles.
  static const Table t{"sys_info", fields, indexes};
  return t;
}

const Table& SysLog::table() {
  static const Field fields[] = {
      Col<&SysLog::Id>("id"),
      Col<&SysLog::AccountId>("account_id"),
      Col<&SysLog::AccountName>("account_name"),
      Col<&SysLog::LogType>("log_type"),
      Col<&SysLog::Data1>("data1"),
      Col<&SysLog::Data2>("data2"),
      Col<&SysLog::Data3>("data3"),
      Col<&SysLog::Data4>("data4"),
      Col<&SysLog::Notes>("notes"),
      Col<&SysLog::Synchronize>("synchronize"),
      Col<&SysLog::CreatedAt>("created_at"),
      Col<&SysLog::UpdatedAt>("updated_at"),
      Col<&SysLog::DeletedAt>("deleted_at"),
  };
  // Empty braces give an empty index span, so SyncTable creates no index for sys_log.
  static const Table t{"sys_log", fields, {}};
  return t;
}

// Passed as a match, a UserInfo with only Account set to "op" yields the single term account = ?,
// bound to "op". Id 0 and the empty texts add nothing.
const Table& UserInfo::table() {
  static const Field fields[] = {
      Col<&UserInfo::Id>("id"),
      Col<&UserInfo::AccountId>("account_id"),
      Col<&UserInfo::Account>("account"),
      Col<&UserInfo::Password>("password"),
      Col<&UserInfo::AccountName>("account_name"),
      Col<&UserInfo::Permissions>("permissions"),
      Col<&UserInfo::Status>("status"),
      Col<&UserInfo::Data1>("data1"),
      Col<&UserInfo::Data2>("data2"),
      Col<&UserInfo::Data3>("data3"),
      Col<&UserInfo::Data4>("data4"),
      Col<&UserInfo::Notes>("notes"),
      Col<&UserInfo::Synchronize>("synchronize"),
      Col<&UserInfo::CreatedAt>("created_at"),
      Col<&UserInfo::UpdatedAt>("updated_at"),
      Col<&UserInfo::DeletedAt>("deleted_at"),
  };
  static const Table t{"user_info", fields, {}};
  return t;
}

// user_log has no synchronize column. A condition, ordering or update that names synchronize for
// UserLog is rejected by the field-table check.
const Table& UserLog::table() {
  static const Field fields[] = {
      Col<&UserLog::Id>("id"),
      Col<&UserLog::AccountId>("account_id"),
      Col<&UserLog::Account>("account"),
      Col<&UserLog::LogType>("log_type"),
      Col<&UserLog::Data1>("data1"),
      Col<&UserLog::Data2>("data2"),
      Col<&UserLog::Data3>("data3"),
      Col<&UserLog::Data4>("data4"),
      Col<&UserLog::Notes>("notes"),
      Col<&UserLog::CreatedAt>("created_at"),
      Col<&UserLog::UpdatedAt>("updated_at"),
      Col<&UserLog::DeletedAt>("deleted_at"),
  };
  static const Table t{"user_log", fields, {}};
  return t;
}

const Table& FillDetail::table() {
  // Given to Find, a FillDetail with only GunNum 3 and DeviceId "12" set reads the rows where
  // gun_num = 3 and device_id = '12', minus soft-deleted ones. Those two columns lead the second
  // index below.
  static const Field fields[] = {
      Col<&FillDetail::Id>("id"),
      Col<&FillDetail::AccountId>("account_id"),
      Col<&FillDetail::AccountName>("account_name"),
      Col<&FillDetail::DevNum>("dev_num"),
      Col<&FillDetail::GunNum>("gun_num"),
      Col<&FillDetail::DetailNum>("detail_num"),
      Col<&FillDetail::Sale>("sale"),
      Col<&FillDetail::Liter>("liter"),
      Col<&FillDetail::Price>("price"),
      Col<&FillDetail::FillTime>("fill_time"),
      Col<&FillDetail::Mode>("mode"),
      Col<&FillDetail::StartWay>("start_way"),
      Col<&FillDetail::StopWay>("stop_way"),
      Col<&FillDetail::CardType>("card_type"),
      Col<&FillDetail::FillDurationTime>("fill_duration_time"),
      Col<&FillDetail::CardId>("card_id"),
      Col<&FillDetail::CardNum>("card_num"),
      Col<&FillDetail::BeforeCon>("before_con"),
      Col<&FillDetail::AfterCon>("after_con"),
      Col<&FillDetail::PayId>("pay_id"),
      Col<&FillDetail::Latitude>("latitude"),
      Col<&FillDetail::Longitude>("longitude"),
      Col<&FillDetail::Md5>("md5"),
      Col<&FillDetail::Data1>("data1"),
      Col<&FillDetail::Data2>("data2"),
      Col<&FillDetail::Data3>("data3"),
      Col<&FillDetail::Data4>("data4"),
      Col<&FillDetail::Notes>("notes"),
      Col<&FillDetail::DeviceId>("device_id"),
      Col<&FillDetail::Synchronize>("synchronize"),
      Col<&FillDetail::CreatedAt>("created_at"),
      Col<&FillDetail::UpdatedAt>("updated_at"),
      Col<&FillDetail::DeletedAt>("deleted_at"),
  };
  // A composite index is searched by its columns from the left. The second one serves gun_num
  // alone, gun_num with device_id, and so on along its list.
  static const Index indexes[] = {
      {"idx_fill_detail_md5", "md5"},
      {"idx_fill_detail_gun_device_dev_detail", "gun_num, device_id, dev_num, detail_num"},
      // The lists: pages by time, alone or per gun, and their counts, read
      // from the index alone (deleted_at is the layer's condition).
      {"idx_fill_detail_time_deleted", "fill_time, deleted_at"},
      {"idx_fill_detail_gun_time_deleted", "gun_num, fill_time, deleted_at"},
      // The unfiltered count: every row less the few deleted ones.
      {"idx_fill_detail_deleted", "deleted_at"},
  };
  static const Table t{"fill_detail", fields, indexes};
  return t;
}

// Like user_log, fill_total has no synchronize column.
const Table& FillTotal::table() {
  static const Field fields[] = {
      Col<&FillTotal::Id>("id"),
      Col<&FillTotal::AccountId>("account_id"),
      Col<&FillTotal::AccountName>("account_name"),
      Col<&FillTotal::DevNum>("dev_num"),
      Col<&FillTotal::GunNum>("gun_num"),
      Col<&FillTotal::IndexNum>("index_num"),
      Col<&FillTotal::Sale>("sale"),
      Col<&FillTotal::Liter>("liter"),
      Col<&FillTotal::FillNum>("fill_num"),
      Col<&FillTotal::DataTime>("data_time"),
      Col<&FillTotal::DataType>("data_type"),
      Col<&FillTotal::Data1>("data1"),
      Col<&FillTotal::Data2>("data2"),
      Col<&FillTotal::Data3>("data3"),
      Col<&FillTotal::Data4>("data4"),
      Col<&FillTotal::Notes>("notes"),
      Col<&FillTotal::DeviceId>("device_id"),
      Col<&FillTotal::CreatedAt>("created_at"),
      Col<&FillTotal::UpdatedAt>("updated_at"),
      Col<&FillTotal::DeletedAt>("deleted_at"),
  };
  // The first two share their leading three columns and differ only in the last. Within one
  // data_type, gun_num and device_id, one ranges or orders by data_time and the other by
  // index_num.
  static const Index indexes[] = {
      {"idx_fill_total_type_gun_device_time", "data_type, gun_num, device_id, data_time"},
      {"idx_fill_total_type_gun_device_index", "data_type, gun_num, device_id, index_num"},
      {"idx_fill_total_time_deleted", "data_time, deleted_at"},
      {"idx_fill_total_type_time_deleted", "data_type, data_time, deleted_at"},
  };
  static const Table t{"fill_total", fields, indexes};
  return t;
}

const Table& CardInfo::table() {
  static const Field fields[] = {
      Col<&CardInfo::Id>("id"),
      Col<&CardInfo::AccountId>("account_id"),
      Col<&CardInfo::AccountName>("account_name"),
      Col<&CardInfo::Status>("status"),
      Col<&CardInfo::CardId>("card_id"),
      Col<&CardInfo::CardMoney>("card_money"),
      Col<&CardInfo::CardUser>("card_user"),
      Col<&CardInfo::CardUserPre>("card_user_pre"),
      Col<&CardInfo::CardNum>("card_num"),
      Col<&CardInfo::CardStatus>("card_status"),
      Col<&CardInfo::CardType>("card_type"),
      Col<&CardInfo::CardPwEn>("card_pw_en"),
      Col<&CardInfo::CardPwNum>("card_pw_num"),
      Col<&CardInfo::CardModifyNum>("card_modify_num"),
      Col<&CardInfo::CardPw>("card_pw"),
      Col<&CardInfo::FillTime>("fill_time"),
      Col<&CardInfo::CardLevel>("card_level"),
      Col<&CardInfo::CardPrice>("card_price"),
      Col<&CardInfo::CardLicensePlate>("card_license_plate"),
      Col<&CardInfo::CardHolder>("card_holder"),
      Col<&CardInfo::CardHolderInfo>("card_holder_info"),
      Col<&CardInfo::CardSellingUnit>("card_selling_unit"),
      Col<&CardInfo::CardUnitInfo>("card_unit_info"),
      Col<&CardInfo::CardTeamId>("card_team_id"),
      Col<&CardInfo::CardTeamName>("card_team_name"),
      Col<&CardInfo::CardTeamInfo>("card_team_info"),
      Col<&CardInfo::Data1>("data1"),
      Col<&CardInfo::Data2>("data2"),
      Col<&CardInfo::Data3>("data3"),
      Col<&CardInfo::Data4>("data4"),
      Col<&CardInfo::Notes>("notes"),
      Col<&CardInfo::Synchronize>("synchronize"),
      Col<&CardInfo::CreatedAt>("created_at"),
      Col<&CardInfo::UpdatedAt>("updated_at"),
      Col<&CardInfo::DeletedAt>("deleted_at"),
  };
  // Two single-column indexes, so a card is found by card_id alone or by card_num alone.
  static const Index indexes[] = {
      {"idx_card_info_card_id", "card_id"},
      {"idx_card_info_card_num", "card_num"},
  };
  static const Table t{"card_info", fields, indexes};
  return t;
}

const Table& CardLog::table() {
  static const Field fields[] = {
      Col<&CardLog::Id>("id"),
      Col<&CardLog::AccountId>("account_id"),
      Col<&CardLog::AccountName>("account_name"),
      Col<&CardLog::OperateStation>("operate_station"),
      Col<&CardLog::LogType>("log_type"),
      Col<&CardLog::CardNum>("card_num"),
      Col<&CardLog::CardId>("card_id"),
      Col<&CardLog::CardType>("card_type"),
      Col<&CardLog::CardHolder>("card_holder"),
      Col<&CardLog::Data1>("data1"),
      Col<&CardLog::Data2>("data2"),
      Col<&CardLog::Data3>("data3"),
      Col<&CardLog::Data4>("data4"),
      Col<&CardLog::Data5>("data5"),
      Col<&CardLog::Data6>("data6"),
      Col<&CardLog::Data7>("data7"),
      Col<&CardLog::Data8>("data8"),
      Col<&CardLog::Data9>("data9"),
      Col<&CardLog::Notes>("notes"),
      Col<&CardLog::Synchronize>("synchronize"),
      Col<&CardLog::CreatedAt>("created_at"),
      Col<&CardLog::UpdatedAt>("updated_at"),
      Col<&CardLog::DeletedAt>("deleted_at"),
  };
  // Each filter index leads with its filter column, then log_type, then deleted_at. A count for
  // one filter value within one log type can then stay inside that index.
  static const Index indexes[] = {
      {"idx_card_log_type_card_num", "log_type, card_num"},
      {"idx_card_log_created_at", "created_at"},
      // The history lists: a count read from an index alone for the group
      // and each filter, and the distinct card ids and holders.
      {"idx_card_log_type_time_deleted", "log_type, created_at, deleted_at"},
      {"idx_card_log_deleted", "deleted_at"},
      {"idx_card_log_account_type_deleted", "account_id, log_type, deleted_at"},
      {"idx_card_log_card_id_type_deleted", "card_id, log_type, deleted_at"},
      {"idx_card_log_card_type_type_deleted", "card_type, log_type, deleted_at"},
      {"idx_card_log_holder_type_deleted", "card_holder, log_type, deleted_at"},
      {"idx_card_log_state_type_deleted", "data4, log_type, deleted_at"},
  };
  static const Table t{"card_log", fields, indexes};
  return t;
}

// SyncTables walks a list in order and returns the Status for each table at the same position.
// With this list, the k-th Status belongs to the k-th table here, and a record left off this list
// is not synced by callers that pass it.
std::span<const Table* const> AllTables() {
  // Taking each address calls that table(), so every table's statics are built the first time this
  // list is built.
  static const Table* const tables[] = {&SysInfo::table(),    &SysLog::table(),    &UserInfo::table(), &UserLog::table(),
                                        &FillDetail::table(), &FillTotal::table(), &CardInfo::table(), &CardLog::table()};
  return tables;
}

}  // namespace veltora::database
