// The bare anchor of the start-up benchmark: opens each database file named on
// the command line as the service does (read-write, the three connection
// settings, the schema read), closes it, and exits. 0 when every file opened.
#include <sqlite3.h>

#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(argv[i], &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    for (const char* sql : {"PRAGMA busy_timeout = 5000", "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL",
                            "SELECT COUNT(*) FROM sqlite_master"})
      ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
      std::fprintf(stderr, "%s: %s\n", argv[i], db ? sqlite3_errmsg(db) : "out of memory");
      ++failed;
    }
    sqlite3_close(db);
  }
  return failed;
}
