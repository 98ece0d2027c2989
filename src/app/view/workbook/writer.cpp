// The run of an export: the reading task that streams the rows into cells,
// the constant-memory workbook they are written into, the progress reporter,
// and the save under a temporary name.
//
// The count comes first, so a selection above the limit is refused before a
// row is read; rows are then read in chunks and written straight into a
// constant-memory workbook, so memory does not grow with the table. The file
// is written under a hidden temporary name in the target folder and renamed
// once it is complete: a failed save leaves nothing behind.
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/view/workbook/internal.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "util/log/log.h"
#include "util/tool/newFile.h"

namespace veltora::workbook {
namespace {

std::atomic<bool> running{false};

// Reading the rows of a kind newest first, one chunk at a time. Each chunk
// starts after the last row of the one before (by the order column, then
// by id), so rows stored meanwhile neither shift nor repeat a chunk.

constexpr std::int64_t kChunk = 2000;

struct DetailSource {
  using Row = database::FillDetail;
  static void After(database::Cond& c, const Row& r) {
    c.And("(fill_time < ? OR (fill_time = ? AND id < ?))", r.FillTime, r.FillTime, r.Id);
  }
  static void Order(database::Cond& c) { c.OrderBy("fill_time DESC, id DESC"); }
  static RowMap Map(const Hooks& h, const Row& r) { return h.detailRow(r); }
};

struct TotalSource {
  using Row = database::FillTotal;
  static void After(database::Cond& c, const Row& r) {
    c.And("(data_time < ? OR (data_time = ? AND id < ?))", r.DataTime, r.DataTime, r.Id);
  }
  static void Order(database::Cond& c) { c.OrderBy("data_time DESC, id DESC"); }
  static RowMap Map(const Hooks& h, const Row& r) { return h.totalRow(r); }
};

struct CardSource {
  using Row = database::CardLog;
  static void After(database::Cond& c, const Row& r) {
    c.And("(created_at < ? OR (created_at = ? AND id < ?))", r.CreatedAt, r.CreatedAt, r.Id);
  }
  static void Order(database::Cond& c) { c.OrderBy("created_at DESC, id DESC"); }
  static RowMap Map(const Hooks&, const Row& r) { return cardLogCoverToExcelMap(r); }
};

// At most `max` rows, chunk by chunk, to `batch`, which returns false to
// stop; false when a read failed (logged).
template <class Src, class Batch>
bool StreamRows(const database::Cond& base, std::int64_t max, Batch&& batch) {
  std::optional<typename Src::Row> last;
  std::int64_t done = 0;
  while (done < max) {
    database::Cond c = base;
    if (last) Src::After(c, *last);
    Src::Order(c);
    std::int64_t want = std::min(kChunk, max - done);
    c.Limit(want);
    auto r = database::MasterDb().Find<typename Src::Row>(c);
    if (!r.ok()) {
      log::Error("查询导出数据失败: {}", r.error);
      return false;
    }
    auto got = static_cast<std::int64_t>(r.value.size());
    if (got > 0) last = r.value.back();
    if (got > 0 && !batch(std::move(r.value))) return true;
    done += got;
    if (got < want) break;
  }
  return true;
}


using ExcelStyleSet = std::map<std::string, lxw_format*, std::less<>>;

struct ExcelColumn {
  const char* key;
  double width;
  lxw_format* format;
};
using ColumnTable = std::vector<ExcelColumn>;

lxw_format* NewStyle(lxw_workbook* wb, bool wrap) {
  lxw_format* f = workbook_add_format(wb);
  format_set_align(f, LXW_ALIGN_CENTER);
  format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  if (wrap) format_set_text_wrap(f);
  return f;
}

ExcelStyleSet ExcelStyle(lxw_workbook* wb) {
  ExcelStyleSet s;
  lxw_format* title = NewStyle(wb, false);
  format_set_bold(title);
  format_set_font_size(title, 20);
  format_set_font_color(title, LXW_COLOR_BLACK);
  s["title"] = title;

  lxw_format* header = NewStyle(wb, true);
  format_set_font_size(header, 14);
  format_set_font_color(header, 0xFFFFFF);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0x2798FF);
  s["header"] = header;

  lxw_format* integer = NewStyle(wb, true);
  format_set_num_format_index(integer, 0);
  s["integer"] = integer;
  lxw_format* decimal3 = NewStyle(wb, true);
  format_set_num_format(decimal3, "0.000");
  s["decimal3"] = decimal3;
  lxw_format* time = NewStyle(wb, true);
  format_set_num_format(time, "yyyy-mm-dd hh:mm:ss");
  s["time"] = time;
  lxw_format* text = NewStyle(wb, true);
  format_set_num_format_index(text, 49);
  s["text"] = text;

  lxw_format* total = NewStyle(wb, true);
  format_set_num_format(total, "0.000");
  format_set_bold(total);
  format_set_font_size(total, 12);
  format_set_font_color(total, 0x2798FF);
  s["total"] = total;
  return s;
}

ColumnTable TableOf(ExportKind kind, const ExcelStyleSet& styles) {
  ColumnTable t;
  for (const ColumnDef& c : ColumnsOf(kind)) t.push_back({c.key, c.width, styles.find(c.style)->second});
  return t;
}

// Text as the sheet's XML must carry it: a byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD, so one bad stored byte cannot
// make the whole workbook unreadable.
std::string WellFormed(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool Ascii(const std::string& s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

void WriteText(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const std::string& text, lxw_format* f) {
  lxw_error e = Ascii(text) ? worksheet_write_string(ws, row, col, text.c_str(), f)
                            : worksheet_write_string(ws, row, col, WellFormed(text).c_str(), f);
  if (e != LXW_NO_ERROR) log::Error("写入单元格失败: {}", lxw_strerror(e));
}

void WriteCell(lxw_worksheet* ws, lxw_row_t row, lxw_col_t col, const ExcelCell& cell, lxw_format* f) {
  switch (cell.kind) {
    case ExcelCell::blank: worksheet_write_blank(ws, row, col, f); break;
    case ExcelCell::numeric: worksheet_write_number(ws, row, col, cell.number, f); break;
    case ExcelCell::textual: WriteText(ws, row, col, cell.text, f); break;
  }
}

void ExcelSetTitle(lxw_worksheet* ws, const ColumnTable& cols, const ExcelStyleSet& styles, const ExportReceive& req,
                   const ExportConfigDefine& cfg) {
  std::string title = cfg.StartTime + " - " + cfg.EndTime + kBlanks + NameOrDefault(req);
  auto last = static_cast<lxw_col_t>(cols.size() - 1);
  worksheet_merge_range(ws, 0, 0, 0, last, WellFormed(title).c_str(), styles.find("title")->second);
}

void ExcelSetHeader(lxw_worksheet* ws, const ColumnTable& cols, const ExcelStyleSet& styles) {
  lxw_format* header = styles.find("header")->second;
  worksheet_set_row(ws, 1, 40, nullptr);
  for (std::size_t i = 0; i < cols.size(); ++i) {
    auto col = static_cast<lxw_col_t>(i);
    WriteText(ws, 1, col, T(cols[i].key), header);
    worksheet_set_column(ws, col, col, cols[i].width, nullptr);
  }
  worksheet_freeze_panes(ws, 2, 0);
  lxw_error e = worksheet_autofilter(ws, 1, 0, 1, static_cast<lxw_col_t>(cols.size() - 1));
  if (e != LXW_NO_ERROR) log::Error("  添加筛选错误{}", lxw_strerror(e));
}

enum class Content { written, refused, failed };

struct SheetRun {
  const Hooks& hooks;
  lxw_worksheet* ws;
  ExportKind kind;
  const ColumnTable& cols;
  const ExcelStyleSet& styles;
  ExportProgress& progress;
  std::thread& reporter;
};

// Rows travel from the reading thread to the writer in chunks: reading,
// converting and writing a row cost about the same, so the three overlap
// (each chunk read is converted in a task of its own while the next is
// read). At most two converted chunks wait, which bounds the memory.
using CellRows = std::vector<std::vector<ExcelCell>>;

class CellQueue {
 public:
  // False when the writer has gone (the reader then stops).
  bool Push(CellRows rows) {
    std::unique_lock<std::mutex> l(mu_);
    changed_.wait(l, [this] { return cancelled_ || chunks_.size() < 2; });
    if (cancelled_) return false;
    chunks_.push_back(std::move(rows));
    changed_.notify_all();
    return true;
  }
  void Finish(bool ok) {
    std::lock_guard<std::mutex> l(mu_);
    finished_ = true;
    ok_ = ok;
    changed_.notify_all();
  }
  // False once every chunk is taken and the reader has finished.
  bool Pop(CellRows& out) {
    std::unique_lock<std::mutex> l(mu_);
    changed_.wait(l, [this] { return !chunks_.empty() || finished_; });
    if (chunks_.empty()) return false;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    changed_.notify_all();
    return true;
  }
  void Cancel() {
    std::lock_guard<std::mutex> l(mu_);
    cancelled_ = true;
    changed_.notify_all();
  }
  bool Succeeded() {
    std::lock_guard<std::mutex> l(mu_);
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<CellRows> chunks_;
  bool finished_ = false;
  bool cancelled_ = false;
  bool ok_ = false;
};

template <class Src>
bool ReadCellsOf(CellQueue& queue, const Hooks& hooks, ExportKind kind, const database::Cond& cond, std::int64_t count) {
  using Rows = std::vector<typename Src::Row>;
  auto convert = [&queue, &hooks, kind](Rows rows, std::int64_t from) {
    CellRows out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(ExportRowCells(kind, Src::Map(hooks, row), from++));
    return queue.Push(std::move(out));
  };
  std::future<bool> converting;
  std::int64_t next = 0;
  bool open = true;
  bool read = StreamRows<Src>(cond, count, [&](Rows&& rows) {
    if (converting.valid() && !converting.get()) return open = false;
    std::int64_t from = next;
    next += static_cast<std::int64_t>(rows.size());
    converting = std::async(std::launch::async, convert, std::move(rows), from);
    return true;
  });
  if (converting.valid()) open = converting.get() && open;
  return read && open;
}

void ReadCells(CellQueue& queue, const Hooks& hooks, ExportKind kind, const database::Cond& cond, std::int64_t count) {
  bool ok = false;
  try {
    switch (kind) {
      case ExportKind::detail: ok = ReadCellsOf<DetailSource>(queue, hooks, kind, cond, count); break;
      case ExportKind::total: ok = ReadCellsOf<TotalSource>(queue, hooks, kind, cond, count); break;
      default: ok = ReadCellsOf<CardSource>(queue, hooks, kind, cond, count); break;
    }
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    ok = false;
  }
  queue.Finish(ok);
}

// Count, limits, then the rows as they are read, the styled empty row and,
// for details and totals, the sums.
Content ExcelSetContent(const SheetRun& s, const ExportConfigDefine& cfg) {
  std::int64_t count = 0;
  database::Cond cond;
  switch (s.kind) {
    case ExportKind::detail: cond = ExportDetailConditions(cfg); break;
    case ExportKind::total: cond = ExportTotalConditions(cfg); break;
    case ExportKind::cardSale: cond = ExportCardConditions(cfg, "sell"); break;
    case ExportKind::cardRecharge: cond = ExportCardConditions(cfg, "recharge"); break;
  }
  if (s.kind == ExportKind::detail) count = CountOf<database::FillDetail>(cond);
  else if (s.kind == ExportKind::total) count = CountOf<database::FillTotal>(cond);
  else count = CountOf<database::CardLog>(cond);
  log::Debug("查询到{}条数据", count);
  if (count == 0) {
    s.hooks.failed("ExportErrorNoData");
    return Content::refused;
  }
  if (count > kExportMaxRows) {
    s.hooks.failed("ExceedMaximumLimit");
    return Content::refused;
  }
  s.reporter = std::thread([&progress = s.progress, &hooks = s.hooks, count] { ExportReport(progress, count, hooks.progress); });

  CellQueue queue;
  std::thread reader([&queue, &hooks = s.hooks, kind = s.kind, &cond, count] { ReadCells(queue, hooks, kind, cond, count); });
  struct Join {
    CellQueue& q;
    std::thread& t;
    ~Join() {
      q.Cancel();
      t.join();
    }
  } join{queue, reader};

  std::int64_t n = 0;
  double sumSale = 0;
  double sumLiter = 0;
  const bool sums = s.kind == ExportKind::detail || s.kind == ExportKind::total;
  CellRows chunk;
  while (queue.Pop(chunk)) {
    for (const std::vector<ExcelCell>& cells : chunk) {
      auto r = static_cast<lxw_row_t>(n + 2);
      for (std::size_t j = 0; j < cells.size(); ++j)
        WriteCell(s.ws, r, static_cast<lxw_col_t>(j), cells[j], s.cols[j].format);
      if (sums) {
        sumSale += cells[5].number;
        sumLiter += cells[6].number;
      }
      s.progress.exportSchedule.store(n);
      ++n;
    }
  }
  bool ok = queue.Succeeded();
  if (!ok || n == 0) return Content::failed;

  auto empty = static_cast<lxw_row_t>(n + 2);
  for (std::size_t j = 0; j < s.cols.size(); ++j) worksheet_write_blank(s.ws, empty, static_cast<lxw_col_t>(j), s.cols[j].format);
  if (sums) {
    lxw_format* total = s.styles.find("total")->second;
    auto r = static_cast<lxw_row_t>(n + 3);
    std::string last = std::to_string(n + 2);
    WriteText(s.ws, r, 4, T("dataTotal"), total);
    worksheet_write_formula_num(s.ws, r, 5, ("SUM(F3:F" + last + ")").c_str(), total, sumSale);
    worksheet_write_formula_num(s.ws, r, 6, ("SUM(G3:G" + last + ")").c_str(), total, sumLiter);
  }
  return Content::written;
}

// Ends the reporter with the run: it sees the run's outcome, and no message
// of it follows the run's failure message.
struct ReporterGuard {
  ExportProgress& progress;
  std::thread& reporter;
  ~ReporterGuard() { finish(ExportProgress::failed); }
  void finish(int phase) {
    int writing = ExportProgress::writing;
    progress.phase.compare_exchange_strong(writing, phase);
    if (reporter.joinable()) reporter.join();
  }
};

// The writer opens its output by name, following links: it writes into a
// folder of its own that nobody else can enter, in the program folder, for
// one made in the export folder could be swapped for a link there while the
// rows are written. What it wrote is then copied
// into a new file in the export folder, created there exclusively under an
// unguessable name and renamed onto the workbook's name once it is whole.
// Both go away on every way out but success.
struct WorkbookFiles {
  std::string privateFolder;
  std::string scratch;  // the writer's output, inside privateFolder
  ~WorkbookFiles() {
    if (!privateFolder.empty()) platform::RemoveTree(privateFolder);
  }
  // Empty on success, else the reason.
  std::string make(const std::string& folder) {
    if (platform::MakeTempFolder(folder, ".export-", privateFolder) != 0) {
      privateFolder.clear();
      return "创建临时文件夹失败: " + folder + ": " + std::strerror(errno);
    }
    scratch = privateFolder + "/book.xlsx";
    int fd = platform::OpenFile(scratch, platform::FileOpen::createNew, false);
    if (fd < 0) return "创建临时文件失败: " + scratch + ": " + std::strerror(errno);
    platform::CloseFile(fd);
    return {};
  }
  std::string save(const std::string& folder, const std::string& path) const {
    tool::NewFile out(folder, ".export-", ".xlsx.part");
    if (!out.ok()) return out.error();
    int in = platform::OpenFile(scratch, platform::FileOpen::read, false);
    if (in < 0) return "读取工作簿失败: " + scratch + ": " + std::strerror(errno);
    char buf[65536];
    std::int64_t got = 0;
    while ((got = platform::ReadFd(in, buf, sizeof buf)) > 0 && out.Write(buf, static_cast<std::size_t>(got))) {
    }
    const int readErrno = errno;
    platform::CloseFile(in);
    if (got < 0) return "读取工作簿失败: " + scratch + ": " + std::strerror(readErrno);
    if (!out.ok()) return out.error();
    return out.Commit(path);
  }
};

void ExcelExport(const ExportReceive& req, const ExportConfigDefine& cfg, const Hooks& hooks) {
  if (!ExportNameAllowed(req.Name)) {
    log::Error("导出文件名不合法: {}", req.Name);
    hooks.failed("InputErrorNoSpecial");
    return;
  }
  if (std::string why = ExportFolderProblem(req.Path); !why.empty()) {
    log::Error("导出路径不合法: {}: {}", why, req.Path);
    hooks.failed("OperationErr");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  ExportProgress progress;
  std::thread reporter;
  ReporterGuard guard{progress, reporter};
  auto fail = [&](const std::string& why) {
    log::Error("  {}", why);
    guard.finish(ExportProgress::failed);
    hooks.failed("OperationErr");
  };
  WorkbookFiles files;
  // One run at a time: a folder of the writer's found now is what a run cut
  // short by a stop left.
  platform::RemoveTempLeftovers(platform::ProgramFolder(), ".export-", "");
  if (std::string why = files.make(platform::ProgramFolder()); !why.empty()) {
    fail(why);
    return;
  }

  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  // Freed on every way out but the save, which frees it itself.
  std::unique_ptr<lxw_workbook, void (*)(lxw_workbook*)> book(workbook_new_opt(files.scratch.c_str(), &options),
                                                              lxw_workbook_free);
  lxw_workbook* wb = book.get();
  lxw_worksheet* ws = wb ? workbook_add_worksheet(wb, "Sheet1") : nullptr;
  if (ws == nullptr) {
    fail("创建工作簿失败");
    return;
  }
  ExcelStyleSet styles = ExcelStyle(wb);
  if (auto kind = KindOf(req.DataType)) {
    ColumnTable cols = TableOf(*kind, styles);
    ExcelSetTitle(ws, cols, styles, req, cfg);
    ExcelSetHeader(ws, cols, styles);
    Content content = ExcelSetContent({hooks, ws, *kind, cols, styles, progress, reporter}, cfg);
    if (content != Content::written) {
      book.reset();
      if (content == Content::refused) return;
      fail("读取导出数据失败");
      return;
    }
  } else {
    log::Error("错误  {}", req.DataType);
  }

  const std::string path = ExportFilePath(req, ExportTimeText());
  if (lxw_error e = workbook_close(book.release()); e != LXW_NO_ERROR) {
    fail(std::string("保存工作簿失败: ") + lxw_strerror(e));
    return;
  }
  if (std::string why = files.save(req.Path, path); !why.empty()) {
    fail("保存工作簿失败: " + why);
    return;
  }
  guard.finish(ExportProgress::saved);
}

constexpr auto kReportPeriod = std::chrono::milliseconds(50);
// Below 100 % while the file is not saved yet: 59999 of 60000 rows would
// otherwise read 100.00 before the save has run.
constexpr double kBeforeSaved = 99.99;

double Percentage(std::int64_t done, std::int64_t total) {
  return total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100 : 0;
}

void exportTask(const ExportReceive& req, const ExportConfigDefine& cfg, const Hooks& hooks) {
  RunExport(req, cfg, hooks);
  running.store(false);
}

}  // namespace

// The reporter is a task of its own: its guard is here.
void ExportReport(ExportProgress& run, std::int64_t dataLen, const std::function<void(double)>& progress) {
  try {
    if (dataLen < 10000) {
      std::int64_t shown = 0;
      const std::int64_t step = dataLen / 100;
      for (int k = 0; k < 20; ++k) {
        if (run.phase.load() == ExportProgress::failed) return;
        shown = std::min(shown + step, run.exportSchedule.load());
        progress(Percentage(shown, dataLen));
        if (k < 19) std::this_thread::sleep_for(kReportPeriod);
      }
    }
    for (;;) {
      int phase = run.phase.load();
      if (phase == ExportProgress::failed) return;
      if (phase == ExportProgress::saved) {
        progress(Percentage(dataLen, dataLen));
        return;
      }
      std::int64_t done = std::min(run.exportSchedule.load() + 1, dataLen);
      progress(std::min(Percentage(done, dataLen), kBeforeSaved));
      std::this_thread::sleep_for(kReportPeriod);
    }
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

void RunExport(const ExportReceive& req, const ExportConfigDefine& cfg, const Hooks& hooks) {
  try {
    ExcelExport(req, cfg, hooks);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    hooks.failed("OperationErr");
  } catch (...) {
    log::Error("panic: {}", "unknown");
    hooks.failed("OperationErr");
  }
}

bool StartExport(ExportReceive req, ExportConfigDefine cfg, Hooks hooks) {
  bool idle = false;
  if (!running.compare_exchange_strong(idle, true)) return false;
  std::thread([req = std::move(req), cfg = std::move(cfg), hooks = std::move(hooks)] { exportTask(req, cfg, hooks); })
      .detach();
  return true;
}

bool ExportRunning() { return running.load(); }

}  // namespace veltora::workbook
