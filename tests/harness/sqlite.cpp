/*
 * Gives the tests their own SQLite connections, each opened and closed within one call, read-only
 * for queries and read-write for changes, with a busy wait on a locked file. Query steps through
 * the first statement and turns every value into text. Select and SelectValue keep only the part
 * of that result they need. ZeroMiddleLeaves finds a table's leaf pages through dbstat and the
 * page size, then overwrites those pages in the file directly, outside SQLite. ExclusiveLock keeps
 * one connection inside an exclusive transaction for as long as the object lives.
 */
#include "harness/sqlite.h"

#include <sqlite3.h>

#include <cstdio>

namespace veltora::test::sqlite {
namespace {

// SQLite retries a locked file for up to this many milliseconds before it reports SQLITE_BUSY.
constexpr int kBusyMs = 5000;

// Null when the file cannot be opened; `error` then says why.
sqlite3* Open(const std::string& file, int flags, std::string& error) {
  sqlite3* db = nullptr;
  // A failed open can still hand back a handle that carries the message, so the message is read
  // before the close frees it.
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = "open " + file + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyMs);
  return db;
}

}  // namespace

Result Query(const std::string& file, const std::string& sql, const std::string& null) {
  Result out;
  sqlite3* db = Open(file, SQLITE_OPEN_READONLY, out.error);
  if (!db) return out;
  sqlite3_stmt* st = nullptr;
  // The -1 length reads up to the terminating NUL, and with no tail pointer any statements after
  // the first are silently ignored.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    out.error = sqlite3_errmsg(db);
  else if (!st)
    out.error = "no statement";
  if (!out.ok()) {
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Names are copied once, before stepping, so every row lines up with them by index.
  const int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) out.columns.emplace_back(sqlite3_column_name(st, i));
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto& row = out.rows.emplace_back();
    for (int i = 0; i < n; ++i) {
      // SQL NULL comes back as a null pointer and becomes the caller's marker; the length is asked
      // for after the text so that embedded NULs are kept.
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      row.push_back(t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, i))) : null);
    }
  }
  // Rows already read stay in `out` even when a later step fails.
  if (rc != SQLITE_DONE) out.error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

Rows Select(const std::string& file, const std::string& sql, const std::string& null) {
  Result r = Query(file, sql, null);
  // On failure Select drops any partial rows, so its caller cannot tell "no rows" from "failed".
  return r.ok() ? std::move(r.rows) : Rows{};
}

std::optional<std::string> SelectValue(const std::string& file, const std::string& sql, const std::string& null) {
  Result r = Query(file, sql, null);
  if (!r.ok() || r.rows.empty() || r.rows[0].empty()) return std::nullopt;
  return std::move(r.rows[0][0]);
}

bool Exec(const std::string& file, const std::string& sql, std::string* error) {
  std::string why;
  sqlite3* db = Open(file, SQLITE_OPEN_READWRITE, why);
  if (db) {
    char* msg = nullptr;
    // sqlite3_exec runs the statements in order and stops at the first failure; under autocommit
    // the earlier ones stay applied.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) why = msg ? msg : "exec failed";
    sqlite3_free(msg);
    sqlite3_close(db);
  }
  if (error) *error = why;
  return why.empty();
}

bool ZeroMiddleLeaves(const std::string& file, const std::string& table, int pages) {
  Rows leaves = Select(file, "SELECT pageno FROM dbstat WHERE name = '" + table + "' AND pagetype = 'leaf' ORDER BY path");
  auto size = SelectValue(file, "PRAGMA page_size");
  // At least three times `pages` leaves are needed so that untouched leaves remain on both sides.
  // For example, pages=2 needs 6 leaves; with 10 leaves, first = 5 - 1 = 4, so leaves[4] and
  // leaves[5] are zeroed.
  if (!size || static_cast<int>(leaves.size()) < 3 * pages) return false;
  const long pageSize = std::stol(*size);
  std::FILE* f = std::fopen(file.c_str(), "r+b");
  if (f == nullptr) return false;
  const std::string zeros(static_cast<size_t>(pageSize), '\0');
  bool ok = true;
  const size_t first = leaves.size() / 2 - static_cast<size_t>(pages) / 2;
  for (size_t i = first; i < first + static_cast<size_t>(pages); ++i) {
    // Page numbers start at 1, so page n begins (n-1)*pageSize bytes into the file.
    const long at = (std::stol(leaves[i][0]) - 1) * pageSize;
    // After the first failed seek or write, `ok` short-circuits and nothing more is written.
    ok = ok && std::fseek(f, at, SEEK_SET) == 0 && std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size();
  }
  // fclose flushes the buffered writes, so a failed flush also counts as failure.
  return std::fclose(f) == 0 && ok;
}

ExclusiveLock::ExclusiveLock(const std::string& file) {
  std::string why;
  db_ = Open(file, SQLITE_OPEN_READWRITE, why);
  // BEGIN EXCLUSIVE takes the lock at once, waiting up to the busy timeout; held() is false if the
  // open or the BEGIN failed.
  held_ = db_ && sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

ExclusiveLock::~ExclusiveLock() {
  if (!db_) return;
  // The rollback ends the transaction and releases the lock before the handle closes.
  if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

}  // namespace veltora::test::sqlite
