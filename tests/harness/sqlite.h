// The tests' own connections to the service's database files, as another
// program on the station would open them. Selects open read-only, so a wrong
// path fails instead of creating a file; connections wait up to 5 s for a
// writer rather than failing on a busy file.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace veltora::test::sqlite {

using Rows = std::vector<std::vector<std::string>>;

struct Result {
  std::vector<std::string> columns;
  Rows rows;          // every value as text; NULL as the caller's marker
  std::string error;  // empty when the statement ran to its end
  bool ok() const { return error.empty(); }
};

// The first statement of `sql`, with column names and any error.
Result Query(const std::string& file, const std::string& sql, const std::string& null = "NULL");
// Just the rows; none when the statement fails.
Rows Select(const std::string& file, const std::string& sql, const std::string& null = "NULL");
// The first value of the first row; nothing without a row or on failure.
std::optional<std::string> SelectValue(const std::string& file, const std::string& sql,
                                       const std::string& null = "NULL");
// Every statement of `sql` on an existing file; on failure the reason goes to `error`.
bool Exec(const std::string& file, const std::string& sql, std::string* error = nullptr);

// Zeroes `pages` leaf pages from the middle of a table's b-tree, in key
// order: neither the header, nor the schema, nor the table's newest rows are
// touched, so only a check of every page finds the damage. False when the
// table has too few leaves or the file cannot be written.
bool ZeroMiddleLeaves(const std::string& file, const std::string& table, int pages);

// Another program holding the file locked (BEGIN EXCLUSIVE) until destroyed:
// the service can neither read nor write it meanwhile.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& file);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  bool held() const { return held_; }

 private:
  ::sqlite3* db_ = nullptr;
  bool held_ = false;
};

}  // namespace veltora::test::sqlite
