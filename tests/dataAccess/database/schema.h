// The stored columns of every table, in order, as "name TYPE".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dataAccess/database/orm.h"

namespace veltora::test {

// Maps each table name to its stored columns as one comma-separated "name TYPE" string, in the
// same form StoredColumns builds, so a test can compare the two strings directly. The std::map
// keeps its keys in alphabetical order, not in the order written here.
inline const std::map<std::string, std::string>& ExpectedSchema() {
  // The function-local static is built once, on the first call, and C++ makes that first
  // initialisation thread-safe. The returned reference stays valid until the program ends.
  static const std::map<std::string, std::string> s = {
      {"sys_info",
       "id INTEGER, account_id TEXT, account_name TEXT, type TEXT, data TEXT, oil_type TEXT, color TEXT, liquid_num TEXT, "
       "liquid_name TEXT, data1 TEXT, data2 TEXT, data3 TEXT, data4 TEXT, notes TEXT, synchronize TEXT, created_at DATETIME, "
       "updated_at DATETIME, deleted_at DATETIME"},
      {"sys_log",
       "id INTEGER, account_id TEXT, account_name TEXT, log_type TEXT, data1 TEXT, data2 TEXT, data3 TEXT, data4 TEXT, notes TEXT, "
       "synchronize TEXT, created_at DATETIME, updated_at DATETIME, deleted_at DATETIME"},
      {"user_info",
       "id INTEGER, account_id TEXT, account TEXT, password TEXT, account_name TEXT, permissions TEXT, status TEXT, data1 TEXT, "
       "data2 TEXT, data3 TEXT, data4 TEXT, notes TEXT, synchronize TEXT, created_at DATETIME, updated_at DATETIME, "
       "deleted_at DATETIME"},
      {"user_log",
       "id INTEGER, account_id TEXT, account TEXT, log_type TEXT, data1 TEXT, data2 TEXT, data3 TEXT, data4 TEXT, notes TEXT, "
       "created_at DATETIME, updated_at DATETIME, deleted_at DATETIME"},
      {"fill_detail",
       "id INTEGER, account_id TEXT, account_name TEXT, dev_num INTEGER, gun_num INTEGER, detail_num INTEGER, sale REAL, "
       "liter REAL, price REAL, fill_time TEXT, mode INTEGER, start_way INTEGER, stop_way INTEGER, card_type INTEGER, "
       "fill_duration_time INTEGER, card_id TEXT, card_num INTEGER, before_con REAL, after_con REAL, pay_id INTEGER, "
       "latitude REAL, longitude REAL, md5 TEXT, data1 TEXT, data2 TEXT, data3 TEXT, data4 TEXT, notes TEXT, device_id TEXT, "
       "synchronize TEXT, created_at DATETIME, updated_at DATETIME, deleted_at DATETIME"},
      {"fill_total",
       "id INTEGER, account_id TEXT, account_name TEXT, dev_num INTEGER, gun_num INTEGER, index_num INTEGER, sale REAL, "
       "liter REAL, fill_num INTEGER, data_time TEXT, data_type INTEGER, data1 TEXT, data2 TEXT, data3 TEXT, data4 TEXT, "
       "notes TEXT, device_id TEXT, created_at DATETIME, updated_at DATETIME, deleted_at DATETIME"},
      {"card_info",
       "id INTEGER, account_id TEXT, account_name TEXT, status TEXT, card_id TEXT, card_money TEXT, card_user TEXT, "
       "card_user_pre TEXT, card_num INTEGER, card_status INTEGER, card_type INTEGER, card_pw_en INTEGER, card_pw_num INTEGER, "
       "card_modify_num INTEGER, card_pw TEXT, fill_time INTEGER, card_level INTEGER, card_price TEXT, "
       "card_license_plate TEXT, card_holder TEXT, card_holder_info TEXT, card_selling_unit TEXT, card_unit_info TEXT, "
       "card_team_id TEXT, card_team_name TEXT, card_team_info TEXT, data1 TEXT, data2 TEXT, data3 TEXT, data4 TEXT, "
       "notes TEXT, synchronize TEXT, created_at DATETIME, updated_at DATETIME, deleted_at DATETIME"},
      {"card_log",
       "id INTEGER, account_id TEXT, account_name TEXT, operate_station TEXT, log_type TEXT, card_num INTEGER, card_id TEXT, "
       "card_type TEXT, card_holder TEXT, data1 TEXT, data2 TEXT, data3 TEXT, data4 TEXT, data5 TEXT, data6 TEXT, data7 TEXT, "
       "data8 TEXT, data9 TEXT, notes TEXT, synchronize TEXT, created_at DATETIME, updated_at DATETIME, deleted_at DATETIME"},
  };
  // Returns a reference to the single static map, so callers share it and must not expect a copy
  // of their own.
  return s;
}

// The columns of one table of an open file, in the same form.
inline std::string StoredColumns(database::Db& db, const std::string& table) {
  auto r = db.Query("SELECT name, type FROM pragma_table_info(?)", {table});
  std::string out;
  // In each row, column 0 holds the column name and column 1 holds its declared type.
  for (const auto& row : r.value.rows) {
    // A separator goes in only before the second and later columns. For example, columns id and
    // notes give "id INTEGER, notes TEXT", with no leading or trailing comma.
    if (!out.empty()) out += ", ";
    out += database::AsText(row[0]) + " " + database::AsText(row[1]);
  }
  // A failed query returns its error text with a prefix rather than a partial list. A comparison
  // against ExpectedSchema then fails and shows the reason.
  return r.ok() ? out : "error: " + r.error;
}

}  // namespace veltora::test
