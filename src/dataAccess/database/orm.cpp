/*
 * Maps plain records onto SQLite tables through Table descriptions of their fields, and runs
 * statements on one connection held by Db::Impl. A Cond collects filter parts, and CondReader
 * turns them, plus any non-zero fields of a match record, into a WHERE clause with bound values.
 * The Db methods join that clause to column lists and hand the SQL to Impl::run. Impl lets one
 * statement run at a time under a single mutex, caches up to 128 prepared statements, and holds
 * other threads back while one thread owns an open transaction. Times are stored as "YYYY-MM-DD
 * hh:mm:ss" UTC text, and the table-based reads, counts and updates leave out rows whose
 * deleted_at is set.
 */
#include "dataAccess/database/orm.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

namespace veltora::database {

// ---------------------------------------------------------------------------
// Values

bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// An integer is returned as is and a real is truncated toward zero. A text is parsed whole as a
// base-10 integer, or else re-read as a real and truncated, so "42" gives 42 and "3.9" gives 3.
// Null gives 0.
std::int64_t AsInt(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), i);
    // A parse counts only if it consumes the whole text. "12abc" stops after "12" and falls
    // through to AsReal, which accepts the leading 12 because it does not check the end.
    if (ec == std::errc() && p == s->data() + s->size()) return i;
    return static_cast<std::int64_t>(AsReal(v));
  }
  return 0;
}

// An integer widens, and a text yields the number from_chars accepts at its start. Null and text
// that does not parse give 0.
double AsReal(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v)) {
    double d = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), d);
    // Trailing characters are ignored here, unlike the whole-text check on the integer path.
    if (ec == std::errc()) return d;
  }
  return 0;
}

// Integers print in decimal and reals in fmt's shortest round-trip form, so 2.5 gives "2.5". Null
// gives empty text.
std::string AsText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

// key and integer share INTEGER. Any kind without a case of its own, such as created, updated and
// deleted, falls to DATETIME.
std::string_view SqlType(ColumnType t) {
  switch (t) {
    case ColumnType::key:
    case ColumnType::integer:
      return "INTEGER";
    case ColumnType::real:
      return "REAL";
    case ColumnType::text:
      return "TEXT";
    default:
      return "DATETIME";
  }
}

// Scans the fields in order. The pointer points into fields and is null when no column matches.
const Field* Table::find(std::string_view column) const {
  for (const Field& f : fields)
    if (f.column == column) return &f;
  return nullptr;
}

namespace detail {

namespace {
// Process-wide hooks read by atomic loads, so a test can swap them while other threads run; null
// means unset.
std::atomic<Time (*)()> gClock{nullptr};
std::atomic<void (*)()> gBusyListener{nullptr};
std::atomic<void (*)(std::string_view, const std::vector<Value>&)> gStatementHook{nullptr};
// Zero time as text. parseStored and the soft-delete terms treat a value starting with it as no
// time.
constexpr std::string_view kZeroTime = "0001-01-01 00:00:00";
}  // namespace

// Each thread has its own frozen instant, so a FrozenClock scope fixes the time only on its own
// thread.
thread_local std::optional<Time> tFrozen;

// Precedence is a frozen time on this thread, then the test clock, then the system clock rounded
// down to whole seconds, which matches the seconds-only stored form.
Time Now() {
  if (tFrozen) return *tFrozen;
  if (auto c = gClock.load()) return c();
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Only the outermost FrozenClock on a thread captures Now() and later clears it. Nested ones find
// tFrozen already set, leave it alone, and so share the outer instant.
FrozenClock::FrozenClock() : outer_(!tFrozen) {
  if (outer_) tFrozen = Now();
}
FrozenClock::~FrozenClock() {
  if (outer_) tFrozen.reset();
}
void SetClockForTest(Time (*clock)()) { gClock = clock; }
void SetBusyListener(void (*listener)()) { gBusyListener = listener; }
void SetStatementHookForTest(void (*hook)(std::string_view, const std::vector<Value>&)) { gStatementHook = hook; }

// SQLite's own busy time-out of 5000 ms, step for step, that first tells the
// listener that a statement is waiting.
int busyWait(void*, int count) {
  // Milliseconds to sleep at each retry; retries past the end of the table repeat the last entry.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTimeoutMs = 5000;
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  // The listener runs only on the first busy callback of a wait, when count is 0.
  if (count == 0)
    if (auto listener = gBusyListener.load()) listener();
  int waited = 0;
  // Sum of what has already been slept. At count 12 it is 1+2+5+10+15+20+25+25+25+50+50+100 = 328
  // ms, and each later retry adds 100, so count 13 has waited 428.
  for (int i = 0; i < count && i < kSteps; ++i) waited += kDelays[i];
  if (count > kSteps) waited += (count - kSteps) * kDelays[kSteps - 1];
  // The next sleep is capped so the total stays within 5000 ms. At count 58 the wait so far is 328
  // + 46*100 = 4928, so the sleep is 72. At count 59 it is 5028, so the delay goes negative.
  int delay = std::min(kDelays[std::min(count, kSteps - 1)], kTimeoutMs - waited);
  // Returning 0 tells SQLite to stop retrying, and the statement then fails with SQLITE_BUSY.
  if (delay <= 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

// The columns id, created_at, updated_at and deleted_at get their special kinds whatever their
// declared type; any other column keeps byType.
ColumnType kindOf(std::string_view column, ColumnType byType) {
  if (column == "id") return ColumnType::key;
  if (column == "created_at") return ColumnType::created;
  if (column == "updated_at") return ColumnType::updated;
  if (column == "deleted_at") return ColumnType::deleted;
  return byType;
}

Value toValue(const std::string& m) { return m; }
Value toValue(double m) { return m; }
// A default-constructed Time is stored as NULL rather than as a date.
Value toValue(Time m) {
  if (m == Time{}) return std::monostate{};
  return tool::TimeToUTCStrTime(m);
}
Value toValue(const std::optional<Time>& m) {
  if (!m) return std::monostate{};
  return toValue(*m);
}

// Moves the text out when the value holds one, and otherwise converts through AsText, so an
// integer 7 becomes "7" and null becomes empty.
void fromValue(std::string& m, Value&& v) {
  if (auto* s = std::get_if<std::string>(&v))
    m = std::move(*s);
  else
    m = AsText(v);
}
void fromValue(double& m, Value&& v) { m = AsReal(v); }

namespace {
// Stored times are "YYYY-MM-DD hh:mm:ss" UTC; anything after the seconds is ignored.
std::optional<Time> parseStored(const Value& v) {
  // Anything other than a text at least as long as the zero time, null included, reads as no time.
  auto* s = std::get_if<std::string>(&v);
  if (s == nullptr || s->size() < kZeroTime.size()) return std::nullopt;
  // Only the first kZeroTime.size() characters are parsed, so a fraction or suffix after the
  // seconds is dropped.
  std::string_view text(s->data(), kZeroTime.size());
  // The zero time is the marker for an unset time and maps back to nullopt.
  if (text == kZeroTime) return std::nullopt;
  return tool::ParseUTCStrTime(text);
}
}  // namespace

// A missing or zero time becomes the default Time, which toValue writes back as NULL.
void fromValue(Time& m, Value&& v) { m = parseStored(v).value_or(Time{}); }
void fromValue(std::optional<Time>& m, Value&& v) { m = parseStored(v); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Conditions

Cond& Cond::Eq(std::string column, Value v) {
  // Each builder call appends one part. CondReader later joins all parts with AND in the order
  // they were added, and each part's values line up with the placeholders it writes.
  parts_.push_back(Part{Part::eq, std::move(column), {std::move(v)}});
  return *this;
}

Cond& Cond::Like(std::string column, std::string_view part) {
  // Wraps the text in % on both sides for a substring match; any % or _ inside part still act as
  // wildcards.
  parts_.push_back(Part{Part::like, std::move(column), {"%" + std::string(part) + "%"}});
  return *this;
}

Cond& Cond::In(std::string column, std::vector<Value> values) {
  // An empty list is kept, and CondReader renders it as a term that matches no row.
  parts_.push_back(Part{Part::in, std::move(column), std::move(values)});
  return *this;
}

Cond& Cond::Range(std::string column, Value low, Value high) {
  // Both bounds are inclusive and are rendered as >= and <=, low value first.
  parts_.push_back(Part{Part::range, std::move(column), {std::move(low), std::move(high)}});
  return *this;
}

// Raw ordering text replaces any column ordering set before; only the last OrderBy call counts.
Cond& Cond::OrderBy(SqlText order) {
  order_ = std::string(order.view());
  orderColumn_.clear();
  return *this;
}

// Column ordering replaces any raw text. The name is checked against the table when the query is
// built, and an unknown name becomes an error.
Cond& Cond::OrderBy(std::string column, bool descending) {
  order_.clear();
  orderColumn_ = std::move(column);
  orderDesc_ = descending;
  return *this;
}

// A negative limit becomes -1, which SQLite reads as no limit, and a negative offset becomes 0.
// Limit(-5, -3) thus gives LIMIT -1 OFFSET 0.
Cond& Cond::Limit(std::int64_t limit, std::int64_t offset) {
  limit_ = limit < 0 ? -1 : limit;
  offset_ = offset < 0 ? 0 : offset;
  return *this;
}

namespace detail {

std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

// Renders a Cond (and a record condition) for one table.
struct CondReader {
  // Every column name is checked against this table. It is held by reference, so the reader must
  // not outlive it.
  const Table& table;
  std::string sql;  // WHERE clause, empty when there is no term
  std::vector<Value> args;
  int terms = 0;  // conditions of the caller, soft-delete excluded
  // Holds only the first unknown-column message; later ones are dropped, so the caller reports the
  // earliest.
  std::string error;

  // Terms are added in a fixed order: the soft-delete filter, then the match-record fields, then
  // the Cond parts. args follows the same order, so each ? gets its own value.
  CondReader(const Table& t, const void* match, const Cond& c, bool skipDeleted) : table(t) {
    // Nearly every row passes this term, so no index may be searched by it:
    // the unary plus keeps the planner on the indexes of the real conditions.
    if (skipDeleted && t.find("deleted_at") != nullptr)
      add("(+\"deleted_at\" IS NULL OR +\"deleted_at\" = '0001-01-01 00:00:00')", false);
    // A match record adds one equality for each field whose value is non-zero, so a record with a
    // single field set yields a single term.
    if (match != nullptr) {
      for (const Field& f : t.fields) {
        if (f.isZero(match)) continue;
        add(quoted(f.column) + " = ?", true);
        args.push_back(f.get(match));
      }
    }
    for (const Cond::Part& p : c.parts_) part(p);
  }

  // The first term opens with WHERE and later ones join with AND. counts is false only for the
  // soft-delete term, so terms tells whether the caller asked for any filter.
  void add(const std::string& term, bool counts) {
    sql += sql.empty() ? " WHERE " : " AND ";
    sql += term;
    if (counts) ++terms;
  }

  // Returns null for an unknown name and records the error, so callers skip the part instead of
  // writing bad SQL.
  const Field* column(const std::string& name) {
    const Field* f = table.find(name);
    if (f == nullptr && error.empty()) error = fmt::format("no such column: {}.{}", table.name, name);
    return f;
  }

  void part(const Cond::Part& p) {
    // A raw part is wrapped in parentheses, so an OR inside it stays within its own term of the
    // AND chain. Its values are appended as given.
    if (p.kind == Cond::Part::raw) {
      add("(" + p.text + ")", true);
      args.insert(args.end(), p.args.begin(), p.args.end());
      return;
    }
    const Field* f = column(p.text);
    // An unknown column drops the whole part, values included, so args stays aligned with the
    // placeholders.
    if (f == nullptr) return;
    std::string c = quoted(f->column);
    switch (p.kind) {
      case Cond::Part::eq:
        add(c + " = ?", true);
        break;
      case Cond::Part::like:
        add(c + " LIKE ?", true);
        break;
      case Cond::Part::range:
        add("(" + c + " >= ? AND " + c + " <= ?)", true);
        break;
      case Cond::Part::in: {
        if (p.args.empty()) {
          // An empty list becomes the constant term 0, so no row matches.
          add("0", true);
          break;
        }
        std::string marks;
        // Writes one placeholder per value; three values give "?, ?, ?".
        for (std::size_t i = 0; i < p.args.size(); ++i) marks += i ? ", ?" : "?";
        add(c + " IN (" + marks + ")", true);
        break;
      }
      default:
        break;
    }
    // Values are appended after the term so they follow its placeholders; a range gives low, then
    // high.
    args.insert(args.end(), p.args.begin(), p.args.end());
  }

  // " ORDER BY ... LIMIT ? OFFSET ?" of a read.
  std::string tail(const Cond& c, bool one) {
    // Raw order text takes precedence over a column order. An unknown order column records an
    // error and adds no ORDER BY.
    std::string out;
    if (!c.order_.empty()) {
      out += " ORDER BY " + c.order_;
    } else if (!c.orderColumn_.empty()) {
      if (const Field* f = column(c.orderColumn_)) out += " ORDER BY " + quoted(f->column) + (c.orderDesc_ ? " DESC" : " ASC");
    }
    // A single-row read always gets LIMIT 1; otherwise a limit appears only if Limit was called.
    // Limit(10, 20) binds 10 and then 20 after the WHERE values.
    if (one || c.limit_) {
      out += " LIMIT ? OFFSET ?";
      args.push_back(std::int64_t{one ? 1 : *c.limit_});
      args.push_back(c.offset_);
    }
    return out;
  }
};

}  // namespace detail

// Columns follow field order with types from SqlType. The key column gets PRIMARY KEY
// AUTOINCREMENT, so ids of deleted rows are not reused. The text has no CREATE TABLE prefix;
// SyncTables adds it.
std::string TableDefinition(const Table& t) {
  std::string sql = detail::quoted(t.name) + " (";
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const Field& f = t.fields[i];
    sql += (i ? ", " : "") + detail::quoted(f.column) + " " + std::string(SqlType(f.type));
    if (f.type == ColumnType::key) sql += " PRIMARY KEY AUTOINCREMENT";
  }
  return sql + ")";
}

// ---------------------------------------------------------------------------
// The connection

struct Db::Impl {
  // Label used only in error messages.
  std::string name;
  mutable std::mutex mu;  // one statement at a time: the only guard of conn and its statements
  // The task whose transaction is open. Another task's statement waits for
  // its end: run inside it, a lookup would see changes that may still be
  // rolled back, and fail or answer for them.
  std::optional<std::thread::id> txOwner;
  // Signalled when a transaction ends, so threads waiting in use() check txOwner again.
  std::condition_variable txEnded;
  sqlite3* conn = nullptr;
  std::string path;
  // Atomic so IsOpen can read it without the mutex. It stays true while conn is null inside
  // Reopen.
  std::atomic<bool> open{false};
  // Prepared statements keyed by their exact SQL text. They are owned here and finalised by
  // dropCache.
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  // INSERT text per Table address, built on the first insert and cleared on close.
  std::unordered_map<const Table*, std::string> insertSql;
  // Extended SQLite error code of the latest failure; Begin resets it to 0.
  std::atomic<int> lastFailure{0};
  SchemaPicture seen;  // of an adopted connection, until the schema changes
  // Bumped each time a connection is settled, so callers can tell a reopened file from the one
  // they saw before.
  std::atomic<std::uint64_t> generation{0};

  std::string notOpen() const { return fmt::format("{} database is not open", name); }

  // The handle for one statement of the calling task.
  std::unique_lock<std::mutex> use() {
    // Waits while another thread owns an open transaction. The owner itself passes, so its
    // statements run inside its transaction.
    std::unique_lock<std::mutex> l(mu);
    txEnded.wait(l, [this] { return !txOwner || *txOwner == std::this_thread::get_id(); });
    return l;
  }

  // Callers hold mu. notify_all wakes every waiter, since any of them may be the one to run next.
  void endTransaction() {
    txOwner.reset();
    txEnded.notify_all();
  }

  // Finalises every cached statement, which has to happen before sqlite3_close can succeed.
  void dropCache() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    cache.clear();
  }

  sqlite3_stmt* prepare(std::string_view sql, std::string& err) {
    std::string key(sql);
    // A hit returns the cached statement; run resets it on every exit, so it is ready to use
    // again.
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // At 128 entries the whole cache is dropped instead of one entry, so varied ad-hoc SQL cannot
    // grow it without bound.
    if (cache.size() >= 128) dropCache();
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be reused many times.
    int rc = sqlite3_prepare_v3(conn, key.c_str(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) {
      err = sqlite3_errmsg(conn);
      lastFailure = sqlite3_extended_errcode(conn);
      sqlite3_finalize(st);
      return nullptr;
    }
    // Text holding only whitespace or comments prepares to a null statement while still returning
    // SQLITE_OK.
    if (st == nullptr) {
      err = "empty statement";
      return nullptr;
    }
    // Anything after the first statement except spaces, newlines, tabs and semicolons is rejected.
    // "SELECT 1; SELECT 2" fails, while "SELECT 1;" passes.
    for (; tail != nullptr && *tail != '\0'; ++tail) {
      if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != ';') {
        sqlite3_finalize(st);
        err = "one statement at a time";
        return nullptr;
      }
    }
    cache.emplace(std::move(key), st);
    return st;
  }

  // Parameters are numbered from 1. Texts use SQLITE_TRANSIENT, so SQLite copies them and the
  // Value need not outlive the binding. Null binds NULL.
  static void bind(sqlite3_stmt* st, int i, const Value& v) {
    if (auto* n = std::get_if<std::int64_t>(&v))
      sqlite3_bind_int64(st, i, *n);
    else if (auto* d = std::get_if<double>(&v))
      sqlite3_bind_double(st, i, *d);
    else if (auto* s = std::get_if<std::string>(&v))
      sqlite3_bind_text64(st, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else
      sqlite3_bind_null(st, i);
  }

  // Returns a fresh value on each call, for callers such as Query that keep the rows.
  static Value column(sqlite3_stmt* st, int i) {
    Value v;
    columnInto(st, i, v);
    return v;
  }

  // A result column, into a value that may be reused from row to row: a
  // text keeps the buffer it holds.
  static void columnInto(sqlite3_stmt* st, int i, Value& v) {
    // The column's storage class in the current row picks the alternative. A blob goes to the
    // default branch and is read as text.
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        v = std::int64_t{sqlite3_column_int64(st, i)};
        break;
      case SQLITE_FLOAT:
        v = sqlite3_column_double(st, i);
        break;
      case SQLITE_NULL:
        v = std::monostate{};
        break;
      default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        // A null pointer from column_text gives an empty view. The length comes from column_bytes,
        // so zero bytes inside the text are kept.
        std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
        // assign reuses the string's existing capacity when it is large enough.
        if (auto* s = std::get_if<std::string>(&v)) s->assign(text);
        else v = std::string(text);
      }
    }
  }

  // Runs one statement; `onRow` sees each result row. Caller holds mu.
  std::string run(std::string_view sql, const std::vector<Value>& args, const std::function<void(sqlite3_stmt*)>& onRow,
                  std::int64_t* changes = nullptr) {
    // The statement hook sees the SQL and values before prepare, so it also sees statements that
    // go on to fail.
    if (conn == nullptr) return notOpen();
    if (auto hook = detail::gStatementHook.load()) hook(sql, args);
    std::string err;
    sqlite3_stmt* st = prepare(sql, err);
    if (st == nullptr) return err;
    int want = sqlite3_bind_parameter_count(st);
    // A count mismatch fails before anything is bound or stepped; two ? with one value gives
    // "statement takes 2 values, 1 given".
    if (want != static_cast<int>(args.size())) return fmt::format("statement takes {} values, {} given", want, args.size());
    // Reset on every way out, so a cached statement never keeps its read lock.
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reset{st};
    // Values bind to parameters 1..n in the order of args.
    for (std::size_t i = 0; i < args.size(); ++i) bind(st, static_cast<int>(i + 1), args[i]);
    // Steps until the statement is done or fails. Each row goes to onRow while the statement sits
    // on it, so its column data is valid only inside the callback.
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        if (onRow) onRow(st);
        continue;
      }
      // SQLITE_DONE ends without an error. Any other code records the message and extended code,
      // and rows already passed to onRow stay delivered.
      if (rc != SQLITE_DONE) {
        err = sqlite3_errmsg(conn);
        lastFailure = sqlite3_extended_errcode(conn);
      }
      break;
    }
    // sqlite3_changes64 reports the most recent completed INSERT, UPDATE or DELETE on the
    // connection, so for a read it repeats the last write's count.
    if (changes != nullptr) *changes = sqlite3_changes64(conn);
    return err;
  }

  // Opens `path` on the handle; the caller holds its lock and no connection is open.
  Status openLocked(const std::string& path) {
    sqlite3* c = nullptr;
    // The handle's own lock already runs one statement at a time; SQLite's
    // would be taken again for every column of every row read.
    int rc = sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // When open fails before a handle exists, the message comes from the result code alone.
      std::string err = c != nullptr ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
      // sqlite3_close_v2 on a null handle does nothing.
      sqlite3_close_v2(c);
      open = false;
      return {fmt::format("{}: {}", path, err)};
    }
    // The last statement reads the schema, so a file that is not a database fails here.
    return settleLocked(c, path, true);
  }

  // Gives an open connection the handle's settings and makes it the handle's;
  // closes it on failure.
  Status settleLocked(sqlite3* c, const std::string& path, bool readSchema) {
    // exec does nothing once err is set, so the first failing statement stops the rest and only
    // its message is kept.
    std::string err;
    auto exec = [&err, c, this](const char* sql) {
      if (!err.empty() || sqlite3_exec(c, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return;
      err = sqlite3_errmsg(c);
      lastFailure = sqlite3_extended_errcode(c);
    };
    // The busy handler installed below replaces this busy_timeout. NORMAL locking releases file
    // locks after each transaction, and NORMAL sync syncs less often than FULL.
    for (const char* sql : {"PRAGMA busy_timeout = 5000", "PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL"}) exec(sql);
    // An adopted connection skips this read, because its caller supplies the schema picture.
    if (readSchema) exec("SELECT COUNT(*) FROM sqlite_master");
    if (!err.empty()) {
      sqlite3_close_v2(c);
      open = false;
      return {fmt::format("{}: {}", path, err)};
    }
    // The same 5000 ms wait, also telling a background check to step aside.
    sqlite3_busy_handler(c, detail::busyWait, nullptr);
    // conn and path change only after every setting has succeeded.
    conn = c;
    this->path = path;
    open = true;
    // Incremented even when the same path is opened again.
    ++generation;
    return {};
  }

  // `keepOpenFlag`: the handle still counts as open (a file being put in place).
  Status closeLocked(bool keepOpenFlag = false) {
      Impl& d = *this;
    // Closing with no connection succeeds and leaves the open flag untouched.
    if (d.conn == nullptr) return {};
    // Cached statements are finalised first, so sqlite3_close can succeed.
    d.dropCache();
    d.insertSql.clear();
    d.seen = {};
    std::string err;
    // If sqlite3_close still fails, its message is kept and close_v2 defers the freeing. Either
    // way conn becomes null.
    if (sqlite3_close(d.conn) != SQLITE_OK) {
      err = sqlite3_errmsg(d.conn);
      sqlite3_close_v2(d.conn);  // freed once its last statement ends
    }
    d.conn = nullptr;
    if (!keepOpenFlag) d.open = false;
    // Releases threads waiting behind the transaction, since closing ended it.
    d.endTransaction();  // closing rolled it back
    return {err};
  }

  // Rows of values in select order.
  std::string rows(std::string_view sql, const std::vector<Value>& args, const std::function<void(std::vector<Value>&)>& sink) {
    // One vector is reused for every row. The sink gets it by reference and must copy anything it
    // keeps, because the next row clears it.
    std::vector<Value> vals;
    return run(sql, args, [&](sqlite3_stmt* st) {
      int n = sqlite3_column_count(st);
      vals.clear();
      for (int i = 0; i < n; ++i) vals.push_back(column(st, i));
      sink(vals);
    });
  }
};

// Starts closed; Open or Adopt attaches a connection.
Db::Db(std::string name) : impl_(std::make_unique<Impl>()) { impl_->name = std::move(name); }

// Closes on destruction and discards the close status.
Db::~Db() { (void)Close(); }

bool Db::IsOpen() const { return impl_->open.load(); }

// Takes the mutex without waiting for a transaction, so it answers even while another thread holds
// one.
std::string Db::Path() const {
  std::lock_guard l(impl_->mu);
  return impl_->path;
}

Status Db::Open(const std::string& path) {
  std::lock_guard l(impl_->mu);
  // A second Open fails instead of replacing the live connection.
  if (impl_->conn != nullptr) return {fmt::format("{} database is already open", impl_->name)};
  return impl_->openLocked(path);
}

// Takes ownership of conn: it is closed here if a connection is already open, and by settleLocked
// if its settings fail.
Status Db::Adopt(sqlite3* conn, const std::string& path, SchemaPicture seen) {
  std::lock_guard l(impl_->mu);
  if (impl_->conn != nullptr) {
    sqlite3_close_v2(conn);
    return {fmt::format("{} database is already open", impl_->name)};
  }
  Status st = impl_->settleLocked(conn, path, false);
  // The picture is kept only on success. SyncTables relies on it while schema_version still
  // matches.
  if (st.ok()) impl_->seen = std::move(seen);
  return st;
}

std::uint64_t Db::Generation() const { return impl_->generation.load(); }

// Applies SQLite's case-insensitive LIKE outside any statement, with escape marking a literal
// character. sqlite3_strlike returns 0 on a match, hence the comparison.
bool Like(const std::string& pattern, const std::string& text, char escape) {
  return sqlite3_strlike(pattern.c_str(), text.c_str(), static_cast<unsigned char>(escape)) == 0;
}

Status Db::Close() {
  std::lock_guard l(impl_->mu);
  return impl_->closeLocked();
}

// Waits out other threads' transactions through use(), then closes while keeping the open flag. It
// runs replace, then reopens the same path. Meanwhile readers waiting on mu still see IsOpen as
// true.
Status Db::Reopen(const std::function<std::string()>& replace) {
  auto l = impl_->use();
  if (impl_->conn == nullptr) return {impl_->notOpen()};
  const std::string path = impl_->path;
  // Readers keep seeing an open handle and wait here instead of failing.
  Status closed = impl_->closeLocked(true);
  if (!closed.ok()) return closed;
  // replace returns error text. The file is reopened even when replace fails, so the handle is not
  // left closed, and replace's error is reported ahead of the open result.
  std::string err = replace();
  Status opened = impl_->openLocked(path);
  if (!err.empty()) return {err};
  return opened;
}

Status Db::SyncTable(const Table& t) {
  const Table* one[] = {&t};
  return SyncTables(one)[0];
}

// Brings each table in line with its description: a missing table is created, missing columns are
// added and missing indexes are made. Each table gets its own Status, in input order. Columns are
// not dropped or retyped.
std::vector<Status> Db::SyncTables(std::span<const Table* const> tables) {
  auto l = impl_->use();
  Impl& d = *impl_;
  // What the file has: the columns of each table, and the index names; the
  // picture an adopted connection came with while the schema is unchanged.
  SchemaPicture now = std::exchange(d.seen, {});
  std::int64_t version = -1;
  std::string err = d.run("PRAGMA schema_version", {}, [&version](sqlite3_stmt* st) { version = sqlite3_column_int64(st, 0); });
  // The schema is read again only when the file's schema_version differs from the picture's; an
  // adopted picture with the current version spares both reads.
  if (err.empty() && now.version != version) {
    now = {};
    err = d.rows("SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table'", {},
                 [&now](std::vector<Value>& v) {
                   // A table name is added when it differs from the previous row's. Rows (a,id),
                   // (a,x), (b,id) give the tables a and b.
                   if (now.tables.empty() || now.tables.back() != AsText(v[0])) now.tables.push_back(AsText(v[0]));
                   now.columns.emplace_back(AsText(v[0]), AsText(v[1]));
                 });
    if (err.empty())
      err = d.rows("SELECT tbl_name, name FROM sqlite_master WHERE type = 'index'", {},
                   [&now](std::vector<Value>& v) { now.indexes.emplace_back(AsText(v[0]), AsText(v[1])); });
  }
  // Sorted views, so that a start looks each of its columns up at once.
  using Names = std::vector<std::pair<std::string_view, std::string_view>>;
  // The views point into now's strings, so now must outlive columns and indexes.
  auto sorted = [](const std::vector<std::pair<std::string, std::string>>& pairs) {
    Names v(pairs.begin(), pairs.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  const Names columns = sorted(now.columns);
  const Names indexes = sorted(now.indexes);
  // A failure while reading the schema gives every table that same error.
  std::vector<Status> out(tables.size(), Status{err});
  if (!err.empty()) return out;
  // Binary search over pairs sorted first by table, then by name.
  auto has = [](const auto& pairs, std::string_view table, std::string_view name) {
    auto at = std::lower_bound(pairs.begin(), pairs.end(), table, [name](const auto& p, std::string_view t) {
      return p.first != t ? p.first < t : p.second < name;
    });
    return at != pairs.end() && at->first == table && at->second == name;
  };
  for (std::size_t n = 0; n < tables.size(); ++n) {
    const Table& t = *tables[n];
    std::string table = detail::quoted(t.name);
    // Whether a table exists is taken from the table list, not from the column pairs.
    const bool exists = std::find(now.tables.begin(), now.tables.end(), t.name) != now.tables.end();
    if (!exists) {
      // IF NOT EXISTS covers a table created since the schema was read.
      err = d.run("CREATE TABLE IF NOT EXISTS " + TableDefinition(t), {}, nullptr);
    } else {
      for (const Field& f : t.fields) {
        if (has(columns, t.name, f.column)) continue;
        std::string sql = "ALTER TABLE " + table + " ADD COLUMN " + detail::quoted(f.column) + " " + std::string(SqlType(f.type));
        // The first failing column stops this table's remaining columns and, through the check
        // below, its indexes.
        if (err = d.run(sql, {}, nullptr); !err.empty()) break;
      }
    }
    // Each start: only the indexes the file lacks are made (a statement each).
    for (const Index& ix : t.indexes) {
      if (!err.empty()) break;
      if (has(indexes, t.name, ix.name)) continue;
      std::string sql = "CREATE INDEX IF NOT EXISTS " + detail::quoted(ix.name) + " ON " + table + " (" + std::string(ix.columns) + ")";
      err = d.run(sql, {}, nullptr);
    }
    // The error moves into this table's status and err is cleared, so the next table starts clean.
    out[n] = Status{std::exchange(err, {})};
  }
  return out;
}

// Writes back what the database chose: the new rowid goes into the key field, the insert time into
// created and updated fields, and null into deleted fields.
Status Db::insertRow(const Table& t, void* row) {
  // One timestamp serves both created and updated, so a new row has them equal.
  std::string now = tool::TimeToUTCStrTime(detail::Now());
  std::vector<Value> args;
  args.reserve(t.fields.size());
  for (const Field& f : t.fields) {
    // Values follow field order without the key, matching the column list built below.
    switch (f.type) {
      case ColumnType::key:
        break;
      case ColumnType::created:
      case ColumnType::updated:
        args.emplace_back(now);
        break;
      case ColumnType::deleted:
        args.emplace_back(std::monostate{});
        break;
      default:
        args.push_back(f.get(row));
    }
  }
  // Values are gathered before taking the lock, so only the statement runs under it.
  auto l = impl_->use();
  Impl& d = *impl_;
  // The SQL is cached by Table address, so a Table must stay at one address while in use. The
  // cache is cleared on close.
  std::string& sql = d.insertSql[&t];
  if (sql.empty()) {
    std::string cols, marks;
    for (const Field& f : t.fields) {
      if (f.type == ColumnType::key) continue;
      cols += (cols.empty() ? "" : ", ") + detail::quoted(f.column);
      marks += marks.empty() ? "?" : ", ?";
    }
    sql = "INSERT INTO " + detail::quoted(t.name) + " (" + cols + ") VALUES (" + marks + ")";
  }
  if (std::string err = d.run(sql, args, nullptr); !err.empty()) return {err};
  // Read under the same lock as the insert, so no other thread's insert can come in between.
  std::int64_t id = sqlite3_last_insert_rowid(d.conn);
  for (const Field& f : t.fields) {
    if (f.type == ColumnType::key) f.set(row, id);
    if (f.type == ColumnType::created || f.type == ColumnType::updated) f.set(row, now);
    if (f.type == ColumnType::deleted) f.set(row, std::monostate{});
  }
  return {};
}

// Updates matching live rows and returns how many changed. With cols, exactly those columns are
// set from values; without it, every plain integer, real or text field that is non-zero in values
// is set. updated_at is set to now whenever the table has it.
Result<std::int64_t> Db::updateRows(const Table& t, const void* values, const Columns* cols, const Cond& where) {
  std::string set;
  std::vector<Value> args;
  auto assign = [&](const Field& f, Value v) {
    set += (set.empty() ? "" : ", ") + detail::quoted(f.column) + " = ?";
    args.push_back(std::move(v));
  };
  if (cols != nullptr) {
    std::vector<const Field*> chosen;
    for (const std::string& c : *cols) {
      const Field* f = t.find(c);
      if (f == nullptr) return {0, fmt::format("no such column: {}.{}", t.name, c)};
      if (f->type == ColumnType::key) return {0, "the id of a row cannot be updated"};
      // An updated_at named by the caller is skipped because it is set below, and a column named
      // twice is set once.
      if (f->type == ColumnType::updated || std::find(chosen.begin(), chosen.end(), f) != chosen.end()) continue;
      chosen.push_back(f);
      assign(*f, f->get(values));
    }
  } else {
    for (const Field& f : t.fields) {
      bool plain = f.type == ColumnType::integer || f.type == ColumnType::real || f.type == ColumnType::text;
      // Zero fields are not written, so this form cannot set a column to 0 or empty; naming the
      // column in cols does that.
      if (plain && !f.isZero(values)) assign(f, f.get(values));
    }
  }
  if (const Field* u = t.find("updated_at")) assign(*u, tool::TimeToUTCStrTime(detail::Now()));
  // Reached only when nothing was chosen and the table has no updated_at.
  if (set.empty()) return {0, "no column to update"};

  detail::CondReader w(t, nullptr, where, true);
  if (!w.error.empty()) return {0, w.error};
  // The soft-delete term does not count, so a call without conditions fails instead of touching
  // the whole table.
  if (w.terms == 0) return {0, "refusing to update every row"};
  // SET values come first and WHERE values after, matching the placeholder order in the statement.
  args.insert(args.end(), w.args.begin(), w.args.end());
  std::string sql = "UPDATE " + detail::quoted(t.name) + " SET " + set + w.sql;
  auto l = impl_->use();
  std::int64_t changed = 0;
  if (std::string err = impl_->run(sql, args, nullptr, &changed); !err.empty()) return {0, err};
  return {changed, {}};
}

// tail appends LIMIT and OFFSET values to w.args after the constructor's, so they follow the WHERE
// values.
Status Db::selectRows(const Table& t, const void* match, const Cond& where, bool one, const RowSink& sink) {
  detail::CondReader w(t, match, where, true);
  // tail is built before the error check because it can record an unknown order column itself.
  std::string tail = w.tail(where, one);
  if (!w.error.empty()) return {w.error};
  std::string cols;
  // Columns are selected in field order, so the sink's value i belongs to t.fields[i].
  for (const Field& f : t.fields) cols += (cols.empty() ? "" : ", ") + detail::quoted(f.column);
  std::string sql = "SELECT " + cols + " FROM " + detail::quoted(t.name) + w.sql + tail;
  auto l = impl_->use();
  return {impl_->rows(sql, w.args, sink)};
}

// Each row overwrites the fields of the caller's single record and then each runs, so the record
// only ever holds the current row.
Status Db::eachRow(const Table& t, const Cond& where, void* row, const std::function<void()>& each) {
  detail::CondReader w(t, nullptr, where, true);
  std::string tail = w.tail(where, false);
  if (!w.error.empty()) return {w.error};
  std::string cols;
  for (const Field& f : t.fields) cols += (cols.empty() ? "" : ", ") + detail::quoted(f.column);
  std::string sql = "SELECT " + cols + " FROM " + detail::quoted(t.name) + w.sql + tail;
  // One value per column for the whole read; moving a text into the record
  // hands the record's old buffer back (libstdc++), so steady rows allocate nothing.
  std::vector<Value> vals(t.fields.size());
  auto l = impl_->use();
  return {impl_->run(sql, w.args, [&](sqlite3_stmt* st) {
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      Impl::columnInto(st, static_cast<int>(i), vals[i]);
      t.fields[i].set(row, std::move(vals[i]));
    }
    // each runs while mu is held, so it must not call other methods of this Db.
    each();
  })};
}

// With existsOnly the inner select stops at the first match, so the count is 1 or 0.
Result<std::int64_t> Db::countRows(const Table& t, const void* match, const Cond& where, bool existsOnly) {
  detail::CondReader w(t, match, where, true);
  if (!w.error.empty()) return {0, w.error};
  const std::string table = detail::quoted(t.name);
  std::string sql;
  if (existsOnly) {
    sql = "SELECT COUNT(*) FROM (SELECT 1 FROM " + table + w.sql + " LIMIT 1)";
  } else if (w.terms == 0 && t.find("deleted_at") != nullptr) {
    // Every row less the deleted ones: the first count walks the smallest
    // index without reading a row, the second only the deleted rows.
    sql = "SELECT (SELECT COUNT(*) FROM " + table + ") - (SELECT COUNT(*) FROM " + table +
          " WHERE \"deleted_at\" IS NOT NULL AND \"deleted_at\" <> '0001-01-01 00:00:00')";
  } else {
    // The general case counts what the WHERE clause passes, soft-delete filter included.
    sql = "SELECT COUNT(*) FROM " + table + w.sql;
  }
  std::int64_t n = 0;
  auto l = impl_->use();
  // The result is a single row, and AsInt turns whatever type COUNT returns into the count.
  std::string err = impl_->rows(sql, w.args, [&n](std::vector<Value>& v) { n = AsInt(v[0]); });
  return {err.empty() ? n : 0, err};
}

// Sets deleted_at to now on matching live rows and returns how many changed. Rows already deleted
// do not match again, so their time is kept.
Result<std::int64_t> Db::softDelete(const Table& t, const void* match, const Cond& where) {
  detail::CondReader w(t, match, where, true);
  if (!w.error.empty()) return {0, w.error};
  if (w.terms == 0) return {0, "refusing to delete every row"};
  if (t.find("deleted_at") == nullptr) return {0, fmt::format("{} has no deleted_at", t.name)};
  // The time leads args because its placeholder comes before the WHERE placeholders.
  std::vector<Value> args{tool::TimeToUTCStrTime(detail::Now())};
  args.insert(args.end(), w.args.begin(), w.args.end());
  std::string sql = "UPDATE " + detail::quoted(t.name) + " SET \"deleted_at\" = ?" + w.sql;
  auto l = impl_->use();
  std::int64_t changed = 0;
  if (std::string err = impl_->run(sql, args, nullptr, &changed); !err.empty()) return {0, err};
  return {changed, {}};
}

// Runs caller-given expressions over live matching rows and keeps only the first result row; an
// aggregate such as COUNT(*) yields exactly one.
Result<std::vector<Value>> Db::aggregate(const Table& t, SqlText exprs, const Cond& where) {
  detail::CondReader w(t, nullptr, where, true);
  if (!w.error.empty()) return {{}, w.error};
  std::string sql = "SELECT " + std::string(exprs.view()) + " FROM " + detail::quoted(t.name) + w.sql;
  Result<std::vector<Value>> r;
  auto l = impl_->use();
  r.error = impl_->rows(sql, w.args, [&r](std::vector<Value>& v) {
    if (r.value.empty()) r.value = v;
  });
  // On error, any row already read is dropped.
  if (!r.error.empty()) r.value.clear();
  return r;
}

// IMMEDIATE takes the write lock at BEGIN, so a conflict shows up here rather than at the first
// write. Only on success does this thread become the owner.
Status Db::Begin() {
  auto l = impl_->use();
  std::string err = impl_->run("BEGIN IMMEDIATE", {}, nullptr);
  if (err.empty()) {
    impl_->txOwner = std::this_thread::get_id();
    impl_->lastFailure = 0;  // what fails from here on belongs to this transaction
  }
  return {err};
}

Status Db::Commit() {
  auto l = impl_->use();
  std::string err = impl_->run("COMMIT", {}, nullptr);
  // Ownership ends only once SQLite is back in autocommit. A failed COMMIT that leaves the
  // transaction open keeps this thread as owner, so it can retry or roll back.
  if (impl_->conn == nullptr || sqlite3_get_autocommit(impl_->conn) != 0) impl_->endTransaction();
  return {err};
}

// Rolls back only if a transaction is open, and always releases ownership so waiting threads can
// run.
void Db::Rollback() {
  auto l = impl_->use();
  if (impl_->conn != nullptr && sqlite3_get_autocommit(impl_->conn) == 0)
    (void)sqlite3_exec(impl_->conn, "ROLLBACK", nullptr, nullptr, nullptr);
  impl_->endTransaction();
}

// Goes through use(), so a thread other than the owner waits for the open transaction to end
// before it gets an answer.
bool Db::InTransaction() const {
  auto l = impl_->use();
  return impl_->conn != nullptr && sqlite3_get_autocommit(impl_->conn) == 0;
}

// Goes through Query, which takes the lock itself. An empty result is reported as an error.
Result<std::int64_t> Db::UserVersion() {
  Result<Rows> r = Query("PRAGMA user_version");
  if (!r.ok()) return {0, r.error};
  if (r.value.rows.empty() || r.value.rows[0].empty()) return {0, "no user_version"};
  return {AsInt(r.value.rows[0][0]), {}};
}

Status Db::SetUserVersion(std::int64_t v) {
  auto l = impl_->use();
  if (impl_->conn == nullptr) return {impl_->notOpen()};
  // A pragma takes no bound value; the number is formatted, never outside text.
  std::string sql = fmt::format("PRAGMA user_version = {}", v);
  if (sqlite3_exec(impl_->conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    impl_->lastFailure = sqlite3_extended_errcode(impl_->conn);
    return {sqlite3_errmsg(impl_->conn)};
  }
  return {};
}

// Read without the lock, so it may reflect another thread's failure.
int Db::LastFailureCode() const { return impl_->lastFailure.load(); }

// Takes the mutex without waiting for a transaction. Answers false when no connection is open or
// the main database is read-only.
bool Db::Writable() const {
  std::lock_guard l(impl_->mu);
  return impl_->conn != nullptr && sqlite3_db_readonly(impl_->conn, "main") == 0;
}

// Column names are taken from the first row, so a query that returns no rows also returns no
// names.
Result<Rows> Db::Query(SqlText sql, const std::vector<Value>& args) {
  Result<Rows> r;
  auto l = impl_->use();
  r.error = impl_->run(sql.view(), args, [&r](sqlite3_stmt* st) {
    int n = sqlite3_column_count(st);
    if (r.value.columns.empty())
      for (int i = 0; i < n; ++i) r.value.columns.emplace_back(sqlite3_column_name(st, i));
    std::vector<Value> row;
    row.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(Impl::column(st, i));
    r.value.rows.push_back(std::move(row));
  });
  // On error, rows already collected are discarded.
  if (!r.error.empty()) r.value = {};
  return r;
}

// The count comes from sqlite3_changes64, so it is this statement's only when the statement itself
// writes rows.
Result<std::int64_t> Db::Exec(SqlText sql, const std::vector<Value>& args) {
  auto l = impl_->use();
  std::int64_t changed = 0;
  std::string err = impl_->run(sql.view(), args, nullptr, &changed);
  return {err.empty() ? changed : 0, err};
}

}  // namespace veltora::database
