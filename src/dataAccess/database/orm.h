// The data-access layer over SQLite: a record type per table with a field
// table, generic writes and reads on one database handle, and a raw query API
// with bound parameters.
//
// Rules every caller relies on:
// - An insert writes every column of the record ('' and 0 for empty fields,
//   deleted_at NULL); the database sets `Id`, which is given back.
// - created_at and updated_at are set by the layer (UTC text); updated_at by
//   every update. Times read back as instants (`tool::TimeToLocalStrTime`
//   shows them in local time).
// - Every read, update and delete through the layer skips soft-deleted rows.
//   Plain SQL through Query/Exec adds nothing.
// - A record passed as a condition adds "column = value" for each of its
//   non-empty, non-zero fields.
// - Every value reaches SQL as a bound parameter. SQL text comes only from
//   string literals (`SqlText`) and from the built-in field tables; column
//   names given at run time are checked against the record's field table.
// - Failures are values: `Status`/`Result` carry SQLite's message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/tool/time.h"

struct sqlite3;

namespace veltora::database {

using Time = tool::Time;

// NULL, integer, real or text: what a parameter or a result column holds.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

// Reading a result column: numbers from texts where they parse, 0 / "" for NULL.
std::int64_t AsInt(const Value& v);
double AsReal(const Value& v);
std::string AsText(const Value& v);
bool IsNull(const Value& v);

template <class A>
Value ToValue(A&& a) {
  using D = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<D, Value>) {
    return std::forward<A>(a);
  } else if constexpr (std::is_same_v<D, std::nullptr_t> || std::is_same_v<D, std::monostate>) {
    return std::monostate{};
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    return static_cast<std::int64_t>(a);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(a);
  } else if constexpr (std::is_same_v<D, Time>) {
    return tool::TimeToUTCStrTime(a);  // stored times are UTC text
  } else {
    static_assert(std::is_convertible_v<const D&, std::string_view>, "no SQL form for this type");
    return std::string(std::string_view(a));
  }
}

// SQL written in the program's own source. Only a string literal converts, so
// outside text can never become SQL.
class SqlText {
 public:
  template <std::size_t N>
  consteval SqlText(const char (&text)[N]) : text_(text, N - 1) {}
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// Column kinds and their declared SQL types.
enum class ColumnType { key, integer, real, text, created, updated, deleted };
std::string_view SqlType(ColumnType t);  // "INTEGER", "REAL", "TEXT", "DATETIME"

// One column of a record: name, kind and type-erased access to its member.
struct Field {
  std::string_view column;
  ColumnType type;
  Value (*get)(const void* record);
  void (*set)(void* record, Value&& v);
  bool (*isZero)(const void* record);
};

// An index the layer keeps in both files; `columns` is fixed SQL text.
struct Index {
  std::string_view name;
  std::string_view columns;
};

struct Table {
  std::string_view name;
  std::span<const Field> fields;
  std::span<const Index> indexes;
  const Field* find(std::string_view column) const;
};

// The table's name and column list as the layer creates it, `"name" (...)`:
// SQLite keeps "CREATE TABLE " and this text as the table's SQL, and an
// ADD COLUMN appends to it.
std::string TableDefinition(const Table& t);

template <class T>
concept Record = requires(T t) {
  { T::table() } -> std::same_as<const Table&>;
  { t.Id } -> std::convertible_to<std::int64_t>;
};

namespace detail {
template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

ColumnType kindOf(std::string_view column, ColumnType byType);

template <class M>
constexpr ColumnType typeOf() {
  if constexpr (std::is_same_v<M, std::string>) return ColumnType::text;
  else if constexpr (std::is_floating_point_v<M>) return ColumnType::real;
  else if constexpr (std::is_same_v<M, Time> || std::is_same_v<M, std::optional<Time>>) return ColumnType::created;
  else {
    static_assert(std::is_integral_v<M>, "unsupported member type");
    return ColumnType::integer;
  }
}

Value toValue(const std::string& m);
Value toValue(double m);
Value toValue(Time m);
Value toValue(const std::optional<Time>& m);
template <class I>
  requires std::is_integral_v<I>
Value toValue(I m) {
  return static_cast<std::int64_t>(m);
}

void fromValue(std::string& m, Value&& v);
void fromValue(double& m, Value&& v);
void fromValue(Time& m, Value&& v);
void fromValue(std::optional<Time>& m, Value&& v);
template <class I>
  requires std::is_integral_v<I>
void fromValue(I& m, Value&& v) {
  m = static_cast<I>(AsInt(v));
}

inline bool isZero(const std::string& m) { return m.empty(); }
inline bool isZero(double m) { return m == 0; }
inline bool isZero(Time m) { return m == Time{}; }
inline bool isZero(const std::optional<Time>& m) { return !m.has_value(); }
template <class I>
  requires std::is_integral_v<I>
bool isZero(I m) {
  return m == 0;
}
}  // namespace detail

// The field of member M, stored in `column`. "id", "created_at", "updated_at"
// and "deleted_at" get their automatic behaviour from the name.
template <auto M>
Field Col(std::string_view column) {
  using C = typename detail::MemberOf<decltype(M)>::Class;
  using T = typename detail::MemberOf<decltype(M)>::Type;
  return Field{column, detail::kindOf(column, detail::typeOf<T>()),
               [](const void* r) { return detail::toValue(static_cast<const C*>(r)->*M); },
               [](void* r, Value&& v) { detail::fromValue(static_cast<C*>(r)->*M, std::move(v)); },
               [](const void* r) { return detail::isZero(static_cast<const C*>(r)->*M); }};
}

struct Status {
  std::string error;  // empty on success
  bool ok() const noexcept { return error.empty(); }
};

template <class T>
struct Result {
  T value{};
  std::string error;  // empty on success
  bool ok() const noexcept { return error.empty(); }
};

// Column names of an update, checked against the record.
using Columns = std::vector<std::string>;

namespace detail {
struct CondReader;
// The clock of the automatic times; tests may replace it (nullptr: the system clock).
Time Now();
void SetClockForTest(Time (*clock)());
// While one lives on a thread, Now() there keeps the time it was made: both
// files of a pair get the same automatic times, also across a second's edge.
class FrozenClock {
 public:
  FrozenClock();
  ~FrozenClock();
  FrozenClock(const FrozenClock&) = delete;
  FrozenClock& operator=(const FrozenClock&) = delete;

 private:
  bool outer_;
};
// Called when a statement of any handle finds its file locked by another
// connection, before it waits (up to the busy time-out) for it.
void SetBusyListener(void (*listener)());
// Benchmarks: sees every statement a handle runs, with its values, before it runs.
void SetStatementHookForTest(void (*hook)(std::string_view sql, const std::vector<Value>& args));
}  // namespace detail

// Conditions (ANDed), order and paging of a read; the condition part of an
// update or delete.
class Cond {
 public:
  Cond() = default;
  template <class... A>
  explicit Cond(SqlText expr, A&&... args) {
    And(expr, std::forward<A>(args)...);
  }

  // A condition in SQL with one "?" per argument: And("gun_num = ? AND device_id = ?", 3, "12").
  template <class... A>
  Cond& And(SqlText expr, A&&... args) {
    parts_.push_back(Part{Part::raw, std::string(expr.view()), {ToValue(std::forward<A>(args))...}});
    return *this;
  }
  // Conditions on a column named at run time (checked against the record).
  Cond& Eq(std::string column, Value v);
  Cond& Like(std::string column, std::string_view part);  // column LIKE '%part%'
  Cond& In(std::string column, std::vector<Value> values);  // an empty list matches no row
  Cond& Range(std::string column, Value low, Value high);  // low <= column <= high

  Cond& OrderBy(SqlText order);  // "fill_time DESC"
  Cond& OrderBy(std::string column, bool descending);
  // At most `limit` rows (all rows when negative), after skipping `offset`.
  Cond& Limit(std::int64_t limit, std::int64_t offset = 0);

  bool hasCondition() const { return !parts_.empty(); }

 private:
  friend struct detail::CondReader;
  struct Part {
    enum Kind { raw, eq, like, in, range } kind;
    std::string text;  // SQL for raw, the column otherwise
    std::vector<Value> args;
  };
  std::vector<Part> parts_;
  std::string order_;
  std::string orderColumn_;
  bool orderDesc_ = false;
  std::optional<std::int64_t> limit_;
  std::int64_t offset_ = 0;
};

// Result rows of a raw query.
struct Rows {
  std::vector<std::string> columns;  // named by the first row; empty when no row came back
  std::vector<std::vector<Value>> rows;
};

// The tables, columns and indexes a file holds, as read at one schema version
// of the file (SQLite's schema cookie, which every change of the schema moves).
struct SchemaPicture {
  std::int64_t version = -1;
  std::vector<std::string> tables;
  // Of the columns the layer's tables name, those the file has.
  std::vector<std::pair<std::string, std::string>> columns;  // table, column
  std::vector<std::pair<std::string, std::string>> indexes;  // table, index
};

// SQLite's LIKE (ASCII case ignored) of `text` against `pattern` with
// `escape` as its ESCAPE character.
bool Like(const std::string& pattern, const std::string& text, char escape);

// One database file with its single connection; statements on it run one at a
// time. After Close every use fails with an error instead of touching the file.
class Db {
 public:
  explicit Db(std::string name);  // "master" or "backup": names the handle in errors
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens an existing file (never creates one) with the connection settings
  // and checks that it is a database.
  Status Open(const std::string& path);
  // Takes over a connection that is open read-write on `path` and has read
  // its schema (a start check's), with the connection settings of Open, so
  // the file is not opened and its schema not read a second time; `seen` is
  // what the check saw of the schema, used by SyncTables while the file's
  // schema version is still the picture's. The connection is the handle's
  // from here, also when this fails (it is then closed).
  Status Adopt(sqlite3* conn, const std::string& path, SchemaPicture seen = {});
  Status Close();
  bool IsOpen() const;
  std::string Path() const;

  // Creates the table when missing, adds missing columns at the end, creates
  // missing indexes. Never drops or changes anything.
  Status SyncTable(const Table& t);
  // SyncTable for each table, the file's columns and indexes read once for
  // all of them: one Status per table, in their order.
  std::vector<Status> SyncTables(std::span<const Table* const> tables);

  template <Record T>
  Status Insert(T& row) {
    return insertRow(T::table(), &row);
  }
  // Writes exactly `cols` (also empty or zero values) and updated_at on the
  // rows matching `where`; the number of rows changed.
  template <Record T>
  Result<std::int64_t> Update(const T& values, const Columns& cols, const Cond& where) {
    return updateRows(T::table(), &values, &cols, where);
  }
  // Writes the non-empty, non-zero fields of `values` and updated_at.
  template <Record T>
  Result<std::int64_t> UpdateNonEmpty(const T& values, const Cond& where) {
    return updateRows(T::table(), &values, nullptr, where);
  }

  template <Record T>
  Result<std::vector<T>> Find(const Cond& where = {}) {
    return findRows<T>(nullptr, where);
  }
  template <Record T>
  Result<std::vector<T>> Find(const T& match, const Cond& where = {}) {
    return findRows<T>(&match, where);
  }
  template <Record T>
  Result<std::optional<T>> First(const Cond& where = {}) {
    return firstRow<T>(nullptr, where);
  }
  template <Record T>
  Result<std::optional<T>> First(const T& match, const Cond& where = {}) {
    return firstRow<T>(&match, where);
  }
  // Reads the matching rows one at a time into one record that serves every
  // row (its texts keep their buffers), so a page costs no container per row
  // or per value. `visit(const T&)` sees each row in select order; it runs
  // while the handle is held, so it must not use this database.
  template <Record T, class F>
  Status Each(const Cond& where, F&& visit) {
    T row{};
    return eachRow(T::table(), where, &row, [&visit, &row] { visit(std::as_const(row)); });
  }
  template <Record T>
  Result<std::int64_t> Count(const Cond& where = {}) {
    return countRows(T::table(), nullptr, where, false);
  }
  template <Record T>
  Result<std::int64_t> Count(const T& match, const Cond& where = {}) {
    return countRows(T::table(), &match, where, false);
  }
  template <Record T>
  Result<bool> Exists(const Cond& where = {}) {
    return asBool(countRows(T::table(), nullptr, where, true));
  }
  template <Record T>
  Result<bool> Exists(const T& match, const Cond& where = {}) {
    return asBool(countRows(T::table(), &match, where, true));
  }
  // Sets deleted_at to now on the matching rows; the number of rows changed.
  template <Record T>
  Result<std::int64_t> SoftDelete(const Cond& where) {
    return softDelete(T::table(), nullptr, where);
  }
  template <Record T>
  Result<std::int64_t> SoftDelete(const T& match, const Cond& where = {}) {
    return softDelete(T::table(), &match, where);
  }
  // One row of aggregates over the matching rows: Aggregate<FillDetail>("MAX(dev_num)", cond).
  template <Record T>
  Result<std::vector<Value>> Aggregate(SqlText exprs, const Cond& where = {}) {
    return aggregate(T::table(), exprs, where);
  }

  // A transaction on this connection (BEGIN IMMEDIATE, COMMIT, ROLLBACK),
  // owned by the task that began it: statements of other tasks on the handle
  // wait until it ends, so they never see changes that may be rolled back.
  // Only a holder of database::WriteLock opens one.
  Status Begin();
  Status Commit();
  void Rollback();
  bool InTransaction() const;
  // The file's user_version header field.
  Result<std::int64_t> UserVersion();
  Status SetUserVersion(std::int64_t v);
  // False when the file could only be opened for reading (a read-only drive).
  bool Writable() const;
  // SQLite's extended result code of the last statement that failed on the
  // handle, 0 before any failure.
  int LastFailureCode() const;
  // Puts another file in place under the handle: `replace` runs with the
  // connection closed while every other use of the handle waits, then the
  // same path is opened again. `replace` answers empty on success.
  Status Reopen(const std::function<std::string()>& replace);
  // Changes each time the handle takes a file (Open, Adopt, Reopen): what
  // was read of the file before may no longer hold.
  std::uint64_t Generation() const;

  // Plain SQL with one bound value per "?"; no soft-delete condition is added.
  Result<Rows> Query(SqlText sql, const std::vector<Value>& args = {});
  // The number of rows changed.
  Result<std::int64_t> Exec(SqlText sql, const std::vector<Value>& args = {});

 private:
  using RowSink = std::function<void(std::vector<Value>&)>;
  Status insertRow(const Table& t, void* row);
  Result<std::int64_t> updateRows(const Table& t, const void* values, const Columns* cols, const Cond& where);
  Status selectRows(const Table& t, const void* match, const Cond& where, bool one, const RowSink& sink);
  Status eachRow(const Table& t, const Cond& where, void* row, const std::function<void()>& each);
  Result<std::int64_t> countRows(const Table& t, const void* match, const Cond& where, bool existsOnly);
  Result<std::int64_t> softDelete(const Table& t, const void* match, const Cond& where);
  Result<std::vector<Value>> aggregate(const Table& t, SqlText exprs, const Cond& where);
  static Result<bool> asBool(Result<std::int64_t> r) { return {r.value != 0, std::move(r.error)}; }

  template <class T>
  static T fromRow(std::vector<Value>& vals) {
    T row{};
    const auto& fields = T::table().fields;
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i].set(&row, std::move(vals[i]));
    return row;
  }
  template <class T>
  Result<std::vector<T>> findRows(const T* match, const Cond& where) {
    Result<std::vector<T>> r;
    Status st = selectRows(T::table(), match, where, false, [&r](std::vector<Value>& v) { r.value.push_back(fromRow<T>(v)); });
    if (!st.ok()) return {{}, std::move(st.error)};
    return r;
  }
  template <class T>
  Result<std::optional<T>> firstRow(const T* match, const Cond& where) {
    Result<std::optional<T>> r;
    Status st = selectRows(T::table(), match, where, true, [&r](std::vector<Value>& v) { r.value = fromRow<T>(v); });
    if (!st.ok()) return {std::nullopt, std::move(st.error)};
    return r;
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltora::database
