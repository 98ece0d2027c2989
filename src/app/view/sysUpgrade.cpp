// The software upgrade: device versions, the update check, and the upgrade
// task (verified download, unpacking, the upgrade program, the shutdown).
#include "app/view/sysUpgrade.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/view/api.h"
#include "app/view/envelope.h"
#include "app/view/hub.h"
#include "app/view/user.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "util/busyWait/busyWait.h"
#include "util/config/config.h"
#include "util/log/log.h"
#include "util/tool/fileName.h"
#include "util/tool/newFile.h"
#include "util/tool/number.h"

// Last: on Windows it brings in the whole of <windows.h>, whose macros and
// WinSock 1 must come after everything else.
#include <archive.h>
#include <archive_entry.h>

namespace veltora::view {

// Reset to 0 at the start of each download and then set from the response's Content-Length, capped
// at 2^62. It stays 0 when the response carries no length.
std::atomic<std::int64_t> upgradeFileSize{0};        // "Content-Length"; 0 when unknown
// Reset to 0 with the size above, and raised after each piece has been written to the file, so it
// never counts bytes that failed to reach disk.
std::atomic<std::int64_t> upgradeDownloadedSize{0};  // bytes received so far
// sendUpgradeMessage holds it for the whole send, so two progress or failure messages from
// different threads never go out interleaved.
busyWait::SpinLock sysUpgradeMutex;                  // held while a message goes to "sys_upgrade"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One budget for resolve, connect, write and read together: fetchDocument hands each step only
// what is left of it.
constexpr auto kCheckDeadline = 10s;  // the whole version request
// Each download step gets the smaller of this and the time left before the download's overall
// deadline.
constexpr auto kIdleDeadline = 30s;   // a download step without progress
// A version document longer than 1 MiB fails the read instead of being buffered.
constexpr std::size_t kDocumentLimit = 1 << 20;
// At most this many body bytes are taken per read; the loop reports progress and checks for a
// forced exit after each one.
constexpr std::size_t kPiece = 1024;

std::mutex gLock;  // guards the four values below
std::string gBoxVersion;
std::string gCardVersion;
UpgradeResponse UpResponse;
std::map<std::string, std::string> Version;

// Raised only by StartRemoteUpdate's compare-exchange and lowered only by RemoteUpdate on failure,
// so a second start while a task runs is refused.
std::atomic<bool> gRunning{false};

// ASCII lower-casing byte by byte; the cast to unsigned char keeps std::tolower defined for bytes
// above 0x7F.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// False for an empty string; only the ASCII digits 0 to 9 count, so signs, spaces and other
// characters are refused.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- "sys_upgrade" messages

void sendUpgradeMessage(const char* code, const char* msg, const std::string& percentage) {
  // Percentage travels as a string inside "data"; code and msg tell success from failure.
  nlohmann::json m = {{"code", code}, {"data", {{"percentage", percentage}}}, {"msg", msg}};
  std::lock_guard<busyWait::SpinLock> g(sysUpgradeMutex);
  (void)webSocketPackAndSend(m, SocketName::sysUpgrade);
}

// Code "1000" carries the progress; the number is formatted by tool::FormatLocalizedFloatNoGroup.
void ReportUpgradeProgress(double percentage) {
  sendUpgradeMessage("1000", "SUCCESS", tool::FormatLocalizedFloatNoGroup(percentage));
}

// A failure always reports "0.00" with code "1001".
void ReportUpgradeErr() { sendUpgradeMessage("1001", "UpgradeFailed", "0.00"); }

// ---- HTTP client: one connection, every step bounded in time and abortable

class Connection {
 public:
  // An empty abort function means the operation can end only by completing or by running out of
  // time.
  explicit Connection(std::function<bool()> abort = {}) : abort_(std::move(abort)) {}

  // Runs one asynchronous operation; `start` receives the completion
  // callback. False with the reason when the operation failed, ran out of
  // `limit` or was aborted.
  template <class Start>
  bool run(Start&& start, Clock::duration limit, std::string& err, beast::error_code* ecOut = nullptr) {
    // The completion callback runs only inside ioc_.run_for on this thread, so done and ec need no
    // lock.
    bool done = false;
    beast::error_code ec;
    start([&done, &ec](const beast::error_code& e) {
      ec = e;
      done = true;
    });
    // The limit counts from the call; a limit already at or below zero ends the step at the first
    // poll unless it has completed by then.
    const auto until = Clock::now() + limit;
    while (!done) {
      // restart is needed on every pass: once run_for stops, the context stays stopped and later
      // runs would return at once.
      ioc_.restart();
      ioc_.run_for(50ms);
      if (done) break;
      // An abort wins over a timeout when both hold at the same poll.
      if (abort_ && abort_()) err = "force exit download！";
      else if (Clock::now() >= until) err = "i/o timeout";
      else continue;
      // Cancelling the resolver and closing the socket makes the pending operation complete with
      // an error. The inner loop waits for that completion because the callback writes to done and
      // ec, locals of this frame that must not be gone when it runs.
      beast::error_code ignore;
      resolver_.cancel();
      sock_.close(ignore);
      while (!done) {
        ioc_.restart();
        ioc_.run_for(50ms);
      }
      return false;
    }
    // With ecOut the caller receives the error code and the result is true even when ec is set;
    // downloadFileWithProgress relies on this to accept need_buffer.
    if (ecOut != nullptr) *ecOut = ec;
    if (ec && ecOut == nullptr) {
      err = ec.message();
      return false;
    }
    return true;
  }

  // Resolves, connects and sends the GET of `url`.
  bool sendGet(const HttpUrl& url, Clock::duration limit, std::string& err) {
    // Resolve, connect and write share one deadline; each receives only the time still left.
    const auto until = Clock::now() + limit;
    // Filled by the resolve callback and read by the connect step that follows.
    tcp::resolver::results_type found;
    auto resolve = [&](auto done) {
      resolver_.async_resolve(url.host, std::to_string(url.port),
                              [done, &found](const beast::error_code& e, tcp::resolver::results_type r) {
                                found = std::move(r);
                                done(e);
                              });
    };
    if (!run(resolve, until - Clock::now(), err)) return false;
    auto connect = [&](auto done) {
      asio::async_connect(sock_, found, [done](const beast::error_code& e, const tcp::endpoint&) { done(e); });
    };
    if (!run(connect, until - Clock::now(), err)) return false;
    // An HTTP/1.1 GET; the Host field always carries the port, default or not.
    request_ = {http::verb::get, url.target, 11};
    request_.set(http::field::host, url.host + ":" + std::to_string(url.port));
    request_.set(http::field::user_agent, "VeltoraService");
    // The server is asked to close after this one response, since each Connection makes only one
    // request.
    request_.set(http::field::connection, "close");
    auto write = [&](auto done) {
      http::async_write(sock_, request_, [done](const beast::error_code& e, std::size_t) { done(e); });
    };
    return run(write, until - Clock::now(), err);
  }

  tcp::socket& socket() { return sock_; }
  beast::flat_buffer& buffer() { return buffer_; }

 private:
  std::function<bool()> abort_;
  asio::io_context ioc_;
  tcp::resolver resolver_{ioc_};
  tcp::socket sock_{ioc_};
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
};

// sendFailed and readFailed separate a failure before the request was fully sent from one while
// reading the answer; compareWithNetVersion logs them differently.
enum class Fetch { ok, sendFailed, readFailed };

// The body of a GET of `url` within the check's deadline.
Fetch fetchDocument(const HttpUrl& url, std::string& body, std::string& err) {
  // Built without an abort function: the version check ends only by completing or by running out
  // of kCheckDeadline.
  Connection c;
  // Taken before sendGet, so the read gets only what the send steps left of the 10 s.
  const auto until = Clock::now() + kCheckDeadline;
  if (!c.sendGet(url, kCheckDeadline, err)) return Fetch::sendFailed;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kDocumentLimit);
  auto read = [&](auto done) {
    http::async_read(c.socket(), c.buffer(), parser, [done](const beast::error_code& e, std::size_t) { done(e); });
  };
  // Any status code returns ok with its body; only transport, parse or size-limit errors fail
  // here.
  if (!c.run(read, until - Clock::now(), err)) return Fetch::readFailed;
  body = parser.get().body();
  return Fetch::ok;
}

// Downloads `url` into `out`, at most `maxSize` bytes, with progress, all
// within `deadline`.
bool downloadFileWithProgress(const HttpUrl& url, tool::NewFile& out, std::uint64_t maxSize, Clock::duration deadline,
                              std::string& err) {
  // Clears the force-exit flag and both counters so nothing from an earlier attempt shows in this
  // one.
  upgradeForceExit = false;
  upgradeDownloadedSize = 0;
  upgradeFileSize = 0;
  const auto until = Clock::now() + deadline;
  // Each step has the idle limit, and none may reach past the deadline.
  auto limit = [until] { return std::min<Clock::duration>(kIdleDeadline, std::max<Clock::duration>(until - Clock::now(), 0s)); };
  // exchange(false) consumes the request: a forced exit seen during a step ends that step and is
  // not seen again.
  Connection c([] { return upgradeForceExit.exchange(false); });
  if (!c.sendGet(url, limit(), err)) return false;
  // buffer_body makes the parser store body bytes straight into piece, with no copy of the whole
  // file in memory.
  http::response_parser<http::buffer_body> parser;
  // No parser limit on the body: the maxSize check below bounds what is kept.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto header = [&](auto done) {
    http::async_read_header(c.socket(), c.buffer(), parser,
                            [done](const beast::error_code& e, std::size_t) { done(e); });
  };
  if (!c.run(header, limit(), err)) return false;
  // The cap keeps the value positive in int64. Without a Content-Length the size is 0, which turns
  // off the progress reports below.
  const std::int64_t size =
      parser.content_length() ? static_cast<std::int64_t>(std::min<std::uint64_t>(*parser.content_length(), 1ULL << 62)) : 0;
  upgradeFileSize = size;
  std::uint64_t count = 0;
  char piece[kPiece];
  // is_done becomes true once the whole body has been parsed; a header-only or empty body ends the
  // loop at once.
  while (!parser.is_done()) {
    if (Clock::now() >= until) {
      err = "the download did not end within its deadline";
      return false;
    }
    // Each pass offers the whole piece; the parser lowers size by what it stored, so the bytes
    // received are sizeof piece minus the size left.
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    beast::error_code ec;
    auto read = [&](auto done) {
      http::async_read_some(c.socket(), c.buffer(), parser, [done](const beast::error_code& e, std::size_t) { done(e); });
    };
    // When the step fails because the overall deadline has passed, that is reported instead of the
    // step's own timeout.
    if (!c.run(read, limit(), err, &ec)) {
      if (Clock::now() >= until) err = "the download did not end within its deadline";
      return false;
    }
    // need_buffer only means the piece is full and more body follows.
    if (ec && ec != http::error::need_buffer) {
      err = ec.message();
      return false;
    }
    const std::size_t n = sizeof piece - parser.get().body().size;
    if (!out.Write(piece, n)) {
      err = out.error();
      return false;
    }
    count += n;
    upgradeDownloadedSize = static_cast<std::int64_t>(count);
    // Checked after the write, so at most one piece beyond maxSize reaches the file before the
    // download fails.
    if (count > maxSize) {
      err = "the archive is larger than its signed size";
      return false;
    }
    // A forced exit that arrives between steps is caught here.
    if (upgradeForceExit.exchange(false)) {
      err = "force exit download！";
      return false;
    }
    // The download fills 0 to 50 of the progress bar, in whole steps: 512 of 2048 bytes gives
    // 512*50/2048 = 12. Nothing is sent for the last piece; unpacking carries on from 50.
    if (size > 0 && static_cast<std::int64_t>(count) != size)
      ReportUpgradeProgress(static_cast<double>(static_cast<std::int64_t>(count) * 50 / size));
  }
  return true;
}

// ---- verification

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
  // Base64 text must come in whole groups of four characters; empty text is refused.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    // '=' may stand only in the last two positions, and in the second-to-last only when another
    // '=' follows: "QQ==" passes, "Q=Q=" does not.
    bool pad = ch == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' || pad)) return std::nullopt;
  }
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included, and returns that
  // count.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The padding bytes come off the end: 88 characters ending in "==" decode to 66 - 2 = 64 bytes,
  // the length of an Ed25519 signature.
  std::size_t pads = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - pads);
  return out;
}

// Verifies an Ed25519 signature with a raw 32-byte public key in one DigestVerify call, with no
// digest named as Ed25519 requires; both OpenSSL objects are freed before returning.
bool verifyEd25519(const std::array<std::uint8_t, 32>& key, const std::vector<unsigned char>& sig, const std::string& text) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(text.data()),
                             text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// A '%' followed by two hex digits becomes one byte, any other '%' is copied as it stands: "a%20b"
// gives "a b", "%zz" stays "%zz".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The service's database, log and program files in the program folder, by
// the key of their first path element (tool::WindowsNameKey).
bool ownFile(const std::string& key) {
  // The master database with its journal files.
  if (key.starts_with("veltora.dll")) return true;
  // These three names must match exactly, while the database name above also matches as a prefix
  // to cover its journal files.
  for (std::string_view own : {"err.log", "veltoraservice", "veltoraservice.exe"})
    if (key == own) return true;
  return false;
}

// What an archive entry may not name: the service's own files and the
// archive with its download names.
bool refusedTarget(const std::string& key) { return ownFile(key) || key.starts_with("veltoraservice.rar"); }

// The last element of a URL's path, decoded.
std::string lastElement(std::string_view target) {
  // Query and fragment are cut off first; a target ending in '/' gives an empty element.
  target = target.substr(0, target.find_first_of("?#"));
  auto slash = target.find_last_of('/');
  return percentDecode(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

// Why one element of an entry's path cannot be unpacked as Windows would
// take it; empty when it can.
std::string elementRefusal(const std::string& part) {
  // The checks run in this order and the first reason found is the one reported.
  if (std::string why = tool::NameElementProblem(part); !why.empty()) return why;
  if (tool::ReservedDeviceName(part)) return "a device name";
  if (tool::ShortNameForm(part)) return "a short-name form";
  return {};
}

// The entry's path inside the program folder, element by element; empty with
// the reason when it is refused.
std::vector<std::string> entryElements(std::string_view name, std::string& why) {
  std::vector<std::string> parts;
  if (name.empty()) {
    why = "an entry without a name";
    return {};
  }
  // A leading separator of either kind makes the name absolute.
  if (name.front() == '/' || name.front() == '\\') {
    why = "absolute name";
  } else if (name.find(':') != std::string_view::npos) {
    why = "drive or stream name";
  } else if (!tool::ValidUtf8(name)) {
    why = "a name that is not UTF-8";
  } else {
    // Splits on both separators and drops empty and "." elements, so "a//./b" gives {"a", "b"}.
    // The loop runs while start <= size, so a trailing separator adds only an empty element that
    // is skipped.
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t end = name.find_first_of("/\\", start);
      if (end == std::string_view::npos) end = name.size();
      std::string_view part = name.substr(start, end - start);
      if (part == "..") {
        why = "parent folder step";
        break;
      }
      if (!part.empty() && part != ".") {
        if (std::string bad = elementRefusal(std::string(part)); !bad.empty()) {
          why = bad;
          break;
        }
        parts.emplace_back(part);
      }
      start = end + 1;
    }
    // A name made only of separators and dots, such as "./", leaves no element.
    if (why.empty() && parts.empty()) why = "an entry without a name";
    // Only the first element is compared with the service's own files, by its Windows name key;
    // the same names deeper in the tree pass.
    if (why.empty() && refusedTarget(tool::WindowsNameKey(parts.front()))) why = "one of the service's own files";
  }
  if (!why.empty()) {
    // The raw entry name follows the reason in the message.
    why = fmt::format("{}: {}", why, name);
    return {};
  }
  return parts;
}

// Why an entry may not be unpacked; empty when it may.
std::string entryRefusal(archive_entry* e, std::vector<std::string>& parts) {
  // The UTF-8 form of the name is preferred; the raw form is the fallback.
  const char* name = archive_entry_pathname_utf8(e);
  if (name == nullptr) name = archive_entry_pathname(e);
  if (name == nullptr) return "an entry whose name cannot be read";
  std::string why;
  parts = entryElements(name, why);
  if (!why.empty()) return why;
  const auto type = archive_entry_filetype(e);
  // Hard and symbolic links are refused whatever their names.
  if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr || type == AE_IFLNK)
    return fmt::format("link: {}", name);
  // Only regular files and folders pass.
  if (type != AE_IFREG && type != AE_IFDIR) return fmt::format("not a file or folder: {}", name);
  return {};
}

std::string archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The archive handle is freed on every return of forEachEntry; only the RAR and RAR5 formats are
// enabled, read in 16 KiB blocks.
struct Reader {
  archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
  bool open(const std::string& path) {
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    return archive_read_open_filename(a, path.c_str(), 16384) == ARCHIVE_OK;
  }
};

using EntryVisitor =
    std::function<std::string(archive* a, archive_entry* e, const std::vector<std::string>& parts, int n)>;

// Reads the archive's entries in order, refusing any that may not be
// unpacked; `visit` takes each entry's data. Empty when every entry was read.
std::string forEachEntry(const std::string& path, const EntryVisitor& visit) {
  Reader r;
  if (!r.open(path)) return fmt::format("无法打开RAR文件 {}", archiveError(r.a));
  // n counts entries from 0 and is the entry's index in the plan that UnzipFile compares against.
  for (int n = 0;; ++n) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    // Results below ARCHIVE_WARN are failures; a warning lets the entry through.
    if (rc < ARCHIVE_WARN) return fmt::format("无法读取RAR文件头 {}", archiveError(r.a));
    std::vector<std::string> parts;
    // One refused entry refuses the whole archive, and reading stops there.
    if (std::string why = entryRefusal(e, parts); !why.empty()) return why;
    if (std::string err = visit(r.a, e, parts, n); !err.empty()) return err;
  }
}

// ---- unpacking: planned, staged, then put in place as a whole

struct PlannedEntry {
  std::vector<std::string> parts;  // elements under the program folder
  bool folder = false;
};

// Joins the first count elements with '/': {"a","b","c"} with count 2 gives "a/b".
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

std::string pathIn(const std::string& folder, const std::vector<std::string>& parts, std::size_t count) {
  return folder + "/" + joined(parts, count);
}

// The entries in archive order, each refused name with its reason.
std::string readPlan(const std::string& archivePath, std::vector<PlannedEntry>& plan) {
  plan.clear();
  // The data of each entry is skipped, so building the plan writes nothing.
  return forEachEntry(archivePath, [&plan](archive* a, archive_entry* e, const std::vector<std::string>& parts, int) {
    plan.push_back({parts, archive_entry_filetype(e) == AE_IFDIR});
    return archive_read_data_skip(a) < ARCHIVE_WARN ? fmt::format("无法读取RAR文件头 {}", archiveError(a)) : std::string();
  });
}

// Entries that would meet on Windows: one name twice, a file and a folder
// of one name, or a path through a file.
std::string entriesMeet(const std::vector<PlannedEntry>& plan) {
  // Every prefix of every entry, by its Windows name key, is recorded with whether it stands as a
  // folder.
  std::map<std::string, bool> seen;  // key path -> is a folder
  for (const PlannedEntry& p : plan) {
    std::string key;
    for (std::size_t i = 0; i < p.parts.size(); ++i) {
      key += (i ? "/" : "") + tool::WindowsNameKey(p.parts[i]);
      // An element that is not the last of its path is a folder by its position.
      const bool folderHere = p.folder || i + 1 < p.parts.size();
      auto [it, fresh] = seen.emplace(key, folderHere);
      // A new prefix, or one that is a folder both times, is fine: entries share their parent
      // folders. "a" as a file then "a/b" gives a path under a file, "a" as a file twice gives the
      // same file twice, and "a/b" then file "a" gives a file and a folder.
      if (fresh || (it->second && folderHere)) continue;
      const std::string name = joined(p.parts, p.parts.size());
      if (!it->second && i + 1 < p.parts.size()) return "a path under a file: " + name;
      if (!it->second && !folderHere) return "the same file twice: " + name;
      return "a file and a folder of one name: " + name;
    }
  }
  return {};
}

// Entries that the program folder's present files would stop or divert: a
// path through a file or a link, a file where a folder is, a name too long.
std::string folderBlocks(const std::vector<PlannedEntry>& plan, const std::string& folder) {
  for (const PlannedEntry& p : plan) {
    const std::string name = joined(p.parts, p.parts.size());
    // The full path is measured first, so an overlong name is refused before its elements are
    // looked at.
    if (!platform::PathFits(pathIn(folder, p.parts, p.parts.size()), p.folder)) return "a name too long: " + name;
    for (std::size_t i = 1; i <= p.parts.size(); ++i) {
      platform::PathType type{};
      std::int64_t size = 0;
      // A missing element means nothing deeper can exist either, so the entry is not blocked from
      // there on.
      if (platform::StatLink(pathIn(folder, p.parts, i), type, size) != 0) break;  // nothing from here on
      const bool last = i == p.parts.size();
      // Every element above the last, and the last of a folder entry, must already be a folder
      // where it exists; a file or link there would stop or divert the path.
      if ((!last || p.folder) && type != platform::PathType::folder) return "a path under a file or link: " + name;
      if (last && !p.folder && type == platform::PathType::folder) return "a folder stands at the name: " + name;
      if (last && !p.folder && type == platform::PathType::other) return "not a file at the name: " + name;
    }
  }
  return {};
}

// Reads the plan, then checks the entries against one another, then against the files already in
// the folder; the first reason found is returned.
std::string checkPlan(const std::string& archivePath, const std::string& folder, std::vector<PlannedEntry>& plan) {
  if (std::string why = readPlan(archivePath, plan); !why.empty()) return why;
  if (std::string why = entriesMeet(plan); !why.empty()) return why;
  return folderBlocks(plan, folder);
}

// What the move into place did, so that it can be undone.
struct Moved {
  // madeFolder is undone by removing its tree, placed by removing the file, replaced by removing
  // the file and renaming the aside copy back.
  enum Kind { madeFolder, placed, replaced } kind;
  std::string target;
  std::string aside;  // the file it replaced, kept in the staging folder
};

// Undone in reverse, so files come out before the folders made for them.
void undo(const std::vector<Moved>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    int rc = it->kind == Moved::madeFolder ? platform::RemoveTree(it->target) : platform::RemoveFile(it->target);
    if (rc == 0 && it->kind == Moved::replaced) rc = platform::RenameFile(it->aside, it->target);
    // The failure is logged and undo goes on with the rest.
    if (rc != 0) log::Error("恢复升级前的文件失败: {}: {}", it->target, std::strerror(errno));
  }
}

// Makes the missing folders of the first `count` elements.
bool makeFolders(const std::string& folder, const std::vector<std::string>& parts, std::size_t count,
                 std::vector<Moved>& done) {
  // From the shallowest element down; an existing folder is kept, and anything else that stands
  // there fails with ENOTDIR for the caller's message.
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string path = pathIn(folder, parts, i);
    platform::PathType type{};
    std::int64_t size = 0;
    if (platform::StatLink(path, type, size) == 0) {
      if (type == platform::PathType::folder) continue;
      errno = ENOTDIR;
      return false;
    }
    // Each folder made is recorded so undo can remove it.
    if (platform::MakeFolder(path, false) != 0) return false;
    done.push_back({Moved::madeFolder, path, {}});
  }
  return true;
}

// Moves every staged entry onto its name; on a failure everything moved is
// put back as it was.
std::string putInPlace(const std::vector<PlannedEntry>& plan, const std::string& folder, const std::string& stage) {
  // Plan index n names staged file n, written by UnzipFile under the same number.
  std::vector<Moved> done;
  for (std::size_t n = 0; n < plan.size(); ++n) {
    const PlannedEntry& p = plan[n];
    const std::string target = pathIn(folder, p.parts, p.parts.size());
    // A file needs the folders up to its parent, a folder entry all of them.
    bool ok = makeFolders(folder, p.parts, p.folder ? p.parts.size() : p.parts.size() - 1, done);
    if (ok && !p.folder) {
      platform::PathType type{};
      std::int64_t size = 0;
      const std::string staged = stage + "/" + std::to_string(n);
      // An existing file is first renamed aside into the staging folder as "old-n". If the new one
      // then cannot be moved in, the old one goes back and the rename's errno is kept for the
      // message.
      if (platform::StatLink(target, type, size) == 0) {
        const std::string aside = stage + "/old-" + std::to_string(n);
        if (platform::RenameFile(target, aside) != 0) {
          ok = false;
        } else if (platform::RenameFile(staged, target) != 0) {
          const int saved = errno;
          platform::RenameFile(aside, target);
          errno = saved;
          ok = false;
        } else {
          done.push_back({Moved::replaced, target, aside});
        }
      } else {
        ok = platform::RenameFile(staged, target) == 0;
        if (ok) done.push_back({Moved::placed, target, {}});
      }
    }
    // The message is built before undo, whose calls may change errno.
    if (!ok) {
      const std::string why = fmt::format("无法创建文件 {}: {}", target, std::strerror(errno));
      undo(done);
      return why;
    }
  }
  return {};
}

// Writes one entry's bytes into the staging folder as a new file.
std::string stageEntry(archive* a, archive_entry* e, const std::string& path) {
  // createNew makes an existing path fail instead of being overwritten.
  int fd = platform::OpenFile(path, platform::FileOpen::createNew, false);
  if (fd < 0) return fmt::format("无法创建文件 {}: {}", path, std::strerror(errno));
  char buf[65536];
  la_ssize_t got = 0;
  bool written = true;
  // Stops at the first failed write or at the end or error of the entry's data; the file is closed
  // in every case.
  while (written && (got = archive_read_data(a, buf, sizeof buf)) > 0)
    written = platform::WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(got)));
  const bool closed = platform::CloseFile(fd) == 0;
  // An archive read error is reported before a write or close error.
  if (got < 0) return fmt::format("无法解压文件 {}", archiveError(a));
  if (!written || !closed) return fmt::format("无法创建文件 {}: {}", path, std::strerror(errno));
  std::error_code ec;
  // The entry's mode is masked to 0755 and owner read and write are added: 0777 gives 0755, 0
  // gives 0600. A failure to set it is ignored.
  fs::permissions(platform::U8Path(path), static_cast<fs::perms>((archive_entry_perm(e) & 0755) | 0600), ec);
  return {};
}

// Removes the staging folder with whatever is left in it.
struct StageFolder {
  // An empty path means no folder was made and nothing is removed; otherwise the destructor
  // removes the staged files and the "old-n" copies on every return of UnzipFile.
  std::string path;
  ~StageFolder() {
    if (!path.empty() && platform::RemoveTree(path) != 0) log::Error("删除文件失败: {}", path);
  }
};

// ---- the upgrade task

bool isOlder(const UpgradeResponse& doc) { return VersionNumber(doc.BackendVersion) < VersionNumber(kServiceVersion); }

// Records the upgrade's versions in Data1 and "start" in Data2, in both databases;
// getSysUpgradeStateFromSql later reads the latest sys_upgrade record.
void writeUpgradeLog(const std::map<std::string, std::string>& version) {
  database::SysLog row;
  row.AccountId = logInUserId();
  row.AccountName = "admin";
  row.LogType = "sys_upgrade";
  row.Data1 = EncodeJson(nlohmann::json(version));
  row.Data2 = "start";
  database::PairStatus st = database::InsertBoth(row);
  // A failure on the backup database alone is logged apart from one on the main database.
  if (st.onBackup()) log::Error("备份数据库插入数据失败: {}", st.error);
  else if (!st.ok()) log::Error("数据库插入数据失败: {}", st.error);
}

// Download and verification; the verified archive is "VeltoraService.rar".
// The bytes go into a new file of an unguessable name, renamed onto the
// archive's name only once size and digest hold; any failure removes it.
bool GetUpdateFile(const UpgradeResponse& doc, const std::string& folder) {
  log::Info("开始下载");
  std::string err;
  std::optional<HttpUrl> url = ParseHttpUrl(doc.Download);
  if (!url) {
    log::Error(" 下载文件时出错{}", doc.Download.empty() ? std::string("no download URL") : "bad URL " + doc.Download);
    return false;
  }
  // The signed document is verified before any byte is downloaded.
  if (std::string why = VerifyDocument(doc, kUpdatePublicKey); !why.empty()) {
    log::Error("升级包校验失败: {}", why);
    return false;
  }
  // A download URL whose last element names one of the service's own files is refused.
  if (ownFile(tool::WindowsNameKey(lastElement(url->target)))) {
    log::Error("升级包校验失败: {}", "the download names one of the service's own files");
    return false;
  }
  // VerifyDocument has already required 1 to 15 decimal digits, so this conversion neither throws
  // nor overflows.
  const std::uint64_t size = std::stoull(doc.Size);
  // The part file's name starts with the archive's name and a dot and ends in ".part";
  // sysUpgradeInit removes leftovers of that form.
  tool::NewFile part(folder, std::string(kReleaseArchive) + ".", ".part");
  // The signed size is both the download's upper bound and the base of its deadline.
  if (!part.ok() || !downloadFileWithProgress(*url, part, size, DownloadDeadline(size), err)) {
    log::Error(" 下载文件时出错{}", part.ok() ? err : part.error());
    return false;
  }
  if (std::string why = part.Close(); !why.empty()) {
    log::Error(" 下载文件时出错{}", why);
    return false;
  }
  std::error_code ec;
  // The closed file must match the signed size exactly.
  if (fs::file_size(platform::U8Path(part.path()), ec) != size || ec) {
    log::Error("升级包校验失败: {}", "size differs from the signed size");
    return false;
  }
  // FileSha256 returns an empty string on a read failure, which never equals a verified 64-digit
  // digest.
  if (FileSha256(part.path()) != doc.Sha256) {
    log::Error("升级包校验失败: {}", "digest differs from the signed digest");
    return false;
  }
  const std::string archivePath = folder + "/" + std::string(kReleaseArchive);
  if (std::string why = part.Commit(archivePath); !why.empty()) {
    log::Error(" 下载文件时出错{}", why);
    return false;
  }
  // Checked before returning, so a bad archive fails before writeUpgradeLog and before any
  // unpacking.
  if (std::string why = CheckArchiveEntries(archivePath, folder); !why.empty()) {
    log::Error("升级包校验失败: {}", why);
    return false;
  }
  return true;
}

// Starts the upgrade program, then the shutdown 3 s later.
bool RunUpgradeExe(const std::string& folder) {
  const std::string exe = folder + "/" + std::string(kUpgradeProgram);
  // Unpacked files carry no execute bit of their own on a Windows archive.
  std::error_code ec;
  // Adds the execute bits; a failure to set them is ignored.
  fs::permissions(platform::U8Path(exe), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
  log::Info("运行更新程序");
  std::string err;
  if (platform::SpawnDetached(exe, {}, err) < 0) {
    log::Error(" 运行EXE程序时出错{}", err);
    return false;
  }
  // The detached thread ends the service 3 s later, while RunUpgradeExe returns true at once so
  // that RemoteUpdate leaves gRunning raised.
  std::thread([] {
    log::Info("关闭原程序！！！");
    std::this_thread::sleep_for(3s);
    view::exit();
  }).detach();
  return true;
}

bool remoteUpdate() {
  UpgradeResponse doc;
  std::map<std::string, std::string> version;
  {
    std::lock_guard<std::mutex> g(gLock);
    // Copied under the lock, so a new update check during the task cannot change what is
    // installed.
    doc = UpResponse;
    version = Version;
  }
  const std::string folder = platform::ProgramFolder();
  if (!GetUpdateFile(doc, folder)) return false;
  writeUpgradeLog(version);
  // The archive carries its own upgrade program, which takes the place of any
  // found in the folder when the entries go in (and gives it back when they
  // cannot): only the archive's is ever started.
  log::Info("开始解压缩");
  // Unpacking moves the bar from 50 by one per entry and stops at 99: with 60 entries it reaches
  // 99 at the 49th and stays there.
  int percentage = 50;
  std::string err = UnzipFile(folder + "/" + std::string(kReleaseArchive), folder, [&percentage] {
    percentage = std::min(percentage + 1, 99);
    ReportUpgradeProgress(percentage);
  });
  if (!err.empty()) {
    log::Error("{}", err);
    return false;
  }
  // 100 goes out, and after a short pause the upgrade program is started.
  ReportUpgradeProgress(100);
  std::this_thread::sleep_for(20ms);
  return RunUpgradeExe(folder);
}

void RemoteUpdate() {
  bool handedOver = false;
  try {
    // An exception anywhere in the task counts as a failure.
    handedOver = remoteUpdate();
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
  if (handedOver) return;  // stays raised: the service ends in a moment
  // On failure the flag comes down so a new upgrade can start, and the failure message goes to the
  // front end.
  gRunning = false;
  ReportUpgradeErr();
}

}  // namespace

// ---- device versions

void versionConfigInit() {
  // The box and card issuer versions arrive over the config bus into the two setters below.
  eventbus::ConfigBusSubscribe(eventbus::InitBoxConfig, getBoxVersion);
  eventbus::ConfigBusSubscribe(eventbus::InitIssuerConfig, getCardIssuerVersion);
}

void getBoxVersion(const std::string& version) {
  std::lock_guard<std::mutex> g(gLock);
  gBoxVersion = version;
}

void getCardIssuerVersion(const std::string& version) {
  std::lock_guard<std::mutex> g(gLock);
  gCardVersion = version;
}

std::string conBoxVersion() {
  std::lock_guard<std::mutex> g(gLock);
  return gBoxVersion;
}

std::string cardVersion() {
  std::lock_guard<std::mutex> g(gLock);
  return gCardVersion;
}

std::vector<VersionEntry> VersionEntries(std::uint32_t user, const std::string& box, const std::string& card) {
  // The user id right-aligned to ten characters: 42 gives eight spaces then "42".
  const std::string id = fmt::format("{:>10}", user);
  // The service's own version is always listed; box and card only once their versions are known.
  std::vector<VersionEntry> list = {{id, "central_control_software", "software", "yes", std::string(kServiceVersion)}};
  if (!box.empty()) list.push_back({id, "central_control_box", "box", "no", box});
  if (!card.empty()) list.push_back({id, "card_sender", "card", "no", card});
  return list;
}

// ---- update check

std::optional<HttpUrl> ParseUpdateServer(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // The scheme is optional and matched without regard to case; one trailing slash is dropped.
  if (lower(text.substr(0, 7)) == "http://") text.remove_prefix(7);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string_view host = text;
  // The port when the text names none.
  int port = 1234;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The port must be all digits from 1 to 65535: "host:8080" passes, "host:" and "host:+1" do
    // not.
    if (!allDigits(digits) || ec != std::errc{} || end != digits.data() + digits.size() || port < 1 || port > 65535)
      return std::nullopt;
  }
  // Only letters, digits, '.', '-' and '_' may form the host, so user info, brackets and spaces
  // are refused.
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
      }))
    return std::nullopt;
  return HttpUrl{std::string(host), port, "/"};
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view text) {
  // Only the http scheme is accepted, in any case.
  if (lower(text.substr(0, 7)) != "http://") return std::nullopt;
  text.remove_prefix(7);
  auto slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  // Port 80 is added when the authority names none.
  std::optional<HttpUrl> url = ParseUpdateServer(authority.find(':') == std::string_view::npos
                                                     ? std::string(authority) + ":80"
                                                     : std::string(authority));
  if (!url || authority.empty() || authority.back() == '/') return std::nullopt;
  url->target = slash == std::string_view::npos ? std::string("/") : std::string(text.substr(slash));
  // A target with a space, a control character or DEL is refused.
  for (char c : url->target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  return url;
}

// The whole text must be one decimal integer, else 0: "1.2" and "" give 0, "-5" gives -5.
std::int64_t VersionNumber(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty() ? v : 0;
}

// An update is due when either side is newer; "Must" on either side then makes it required:
// backend newer, frontend equal and FrontendType "Must" still gives NeedfulUpdate.
std::string UpdateDecision(std::string_view frontendVersion, const UpgradeResponse& doc) {
  bool newer = VersionNumber(frontendVersion) < VersionNumber(doc.FrontendVersion) ||
               VersionNumber(kServiceVersion) < VersionNumber(doc.BackendVersion);
  if (!newer) return "NoUpdate";
  return doc.FrontendType == "Must" || doc.BackendType == "Must" ? "NeedfulUpdate" : "Update";
}

bool compareWithNetVersion(const std::string& frontendVersion, const std::string& type, std::string& decision) {
  // Only the software entry is checked against the server; any other type is answered NoUpdate.
  if (type != "software") {
    decision = "NoUpdate";
    return true;
  }
  std::optional<HttpUrl> server;
  if (config::info.UpdateServer) server = ParseUpdateServer(*config::info.UpdateServer);
  if (!server) {
    log::Error("发送GET请求时出错: {}", "no valid update server in config.yml");
    return false;
  }
  server->target = "/getVersion.json";
  std::string body, err;
  switch (fetchDocument(*server, body, err)) {
    case Fetch::sendFailed: log::Error("发送GET请求时出错: {}", err); return false;
    case Fetch::readFailed: log::Error(" 读取响应失败{}", err); return false;
    case Fetch::ok: break;
  }
  std::optional<nlohmann::json> parsed = ParseJson(body, err);
  // A document that parses to a non-object gets its own error text.
  if (parsed && !parsed->is_object()) err = "the version document is not a JSON object";
  if (!parsed || !parsed->is_object()) {
    log::Error(" 解析JSON失败{}", err);
    return false;
  }
  // Values of another JSON type are not understood and stay empty.
  UpgradeResponse doc;
  auto text = [&parsed](const char* key, std::string& out) {
    auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string()) out = it->get<std::string>();
  };
  text("download", doc.Download);
  text("frontend_version", doc.FrontendVersion);
  text("frontend_type", doc.FrontendType);
  text("backend_version", doc.BackendVersion);
  text("backend_type", doc.BackendType);
  text("size", doc.Size);
  text("sha256", doc.Sha256);
  text("signature", doc.Signature);
  {
    std::lock_guard<std::mutex> g(gLock);
    // Stored whatever the decision, and read by remoteUpdate when an upgrade is started.
    UpResponse = doc;
    Version = {{"OldFrontendVersion", frontendVersion},
               {"OldBackendVersion", std::string(kServiceVersion)},
               {"FrontendVersion", doc.FrontendVersion},
               {"BackendVersion", doc.BackendVersion}};
  }
  log::Info("前端版本号本地：{},远程：{},后端版本号本地：{},远程：{}", frontendVersion, doc.FrontendVersion, kServiceVersion,
            doc.BackendVersion);
  decision = UpdateDecision(frontendVersion, doc);
  if (decision == "NeedfulUpdate") log::Info("强制升级标志前端：{},后端：{},强制升级", doc.FrontendType, doc.BackendType);
  else if (decision == "Update") log::Info("非必须更新内容，可以手动选择升级");
  else log::Info("本地版本号均大于等于远程版本号，无需升级");
  return true;
}

// ---- verification

std::string SignedText(const UpgradeResponse& doc) {
  // Four lines joined by '\n' with no trailing newline; the frontend fields and the download URL
  // are not part of the signed text.
  return fmt::format("{}\n{}\n{}\n{}", kReleaseArchive, doc.BackendVersion, doc.Size, doc.Sha256);
}

std::string VerifyDocument(const UpgradeResponse& doc, const std::array<std::uint8_t, 32>& key) {
  // At most 15 digits keeps the size well within a 64-bit number.
  if (!allDigits(doc.Size) || doc.Size.size() > 15) return "the size is not a decimal number";
  // Only lower-case hex is accepted, the form FileSha256 produces, so the two compare as plain
  // strings.
  if (doc.Sha256.size() != 64 || !std::all_of(doc.Sha256.begin(), doc.Sha256.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return "the digest is not 64 lower-case hex digits";
  auto sig = decodeBase64(doc.Signature);
  if (!sig || sig->size() != 64) return "the signature is not the Base64 of 64 bytes";
  if (!verifyEd25519(key, *sig, SignedText(doc))) return "the signature does not verify";
  // The age check comes after the signature; a release of the same backend version passes.
  if (isOlder(doc)) return "the release is older than the running service";
  return {};
}

// Empty when the file cannot be opened, read to its end or digested; eof is required so a read
// error part way fails.
std::string FileSha256(const std::string& path) {
  std::ifstream in(platform::U8Path(path), std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  char buf[65536];
  while (ok && in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(in.gcount())) == 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ok = ok && in.eof() && EVP_DigestFinal_ex(ctx, md, &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// 15 s plus one second per started 16 KiB, capped at 600 s: 1,000,000 bytes gives 15 + 62 = 77 s,
// 10,485,760 bytes gives 655 s and thus 600 s.
std::chrono::seconds DownloadDeadline(std::uint64_t size) {
  constexpr std::uint64_t kFloorRate = 16 * 1024;  // bytes per second
  constexpr std::uint64_t kConnect = 15, kCap = 600;
  return std::chrono::seconds(std::min(kCap, kConnect + (size + kFloorRate - 1) / kFloorRate));
}

std::string CheckArchiveEntries(const std::string& archivePath, const std::string& folder) {
  std::vector<PlannedEntry> plan;
  if (std::string why = checkPlan(archivePath, folder, plan); !why.empty()) return why;
  // The upgrade program must be a file at the top of the archive, with the exact name.
  for (const PlannedEntry& p : plan)
    if (!p.folder && p.parts.size() == 1 && p.parts[0] == kUpgradeProgram) return {};
  return fmt::format("the archive carries no {}", kUpgradeProgram);
}

std::string UnzipFile(const std::string& archivePath, const std::string& folder, const std::function<void()>& progress) {
  std::vector<PlannedEntry> plan;
  if (std::string why = checkPlan(archivePath, folder, plan); !why.empty()) return why;
  StageFolder stage;
  if (platform::MakeTempFolder(folder, ".upgrade-", stage.path) != 0)
    return fmt::format("无法创建目录 {}: {}", folder, std::strerror(errno));
  std::size_t count = 0;
  // The archive is read a second time; each entry must match the checked plan at the same index,
  // or unpacking stops.
  std::string err = forEachEntry(archivePath, [&](archive* a, archive_entry* e, const std::vector<std::string>& parts,
                                                  int n) {
    const auto i = static_cast<std::size_t>(n);
    if (i >= plan.size() || plan[i].parts != parts) return std::string("the archive changed while it was unpacked");
    count = i + 1;
    // Files are staged under their index; folders are made only when the entries go in.
    if (!plan[i].folder)
      if (std::string why = stageEntry(a, e, stage.path + "/" + std::to_string(i)); !why.empty()) return why;
    progress();
    return std::string();
  });
  // An archive that now has fewer entries than planned is refused too.
  if (err.empty() && count != plan.size()) err = "the archive changed while it was unpacked";
  if (!err.empty()) return err;
  return putInPlace(plan, folder, stage.path);
}

// ---- upgrade task

bool StartRemoteUpdate() {
  bool expected = false;
  // Only the caller that changes the flag from false to true starts the task.
  if (!gRunning.compare_exchange_strong(expected, true)) return false;
  std::thread(RemoteUpdate).detach();
  return true;
}

bool UpgradeRunning() { return gRunning; }

// ---- start-up

void getSysUpgradeStateFromSql(const std::string& folder) {
  // The newest sys_upgrade record, by id.
  auto row = database::MasterDb().First<database::SysLog>(
      database::Cond("log_type = ?", "sys_upgrade").OrderBy("id DESC"));
  if (!row.ok()) {
    log::Error("查询失败: {}", row.error);
    return;
  }
  if (!row.value) {
    log::Info("没有查询到升级的相关信息！");
    return;
  }
  std::string err;
  std::optional<nlohmann::json> data1 = ParseJson(row.value->Data1, err);
  if (!data1 || !data1->is_object()) {
    log::Error("解析: {}", data1 ? std::string("not an object") : err);
    return;
  }
  auto it = data1->find("BackendVersion");
  bool sameVersion = it != data1->end() && it->is_string() && it->get<std::string>() == kServiceVersion;
  // Goes on only when the record says "ok" and names the running version as its backend version.
  if (row.value->Data2 != "ok" || !sameVersion) return;
  log::Info("有升级状态未结束，删除Upgrade.exe！");
  std::this_thread::sleep_for(20ms);
  std::error_code ec;
  // An upgrade program that is already gone still completes the record.
  fs::remove(platform::U8Path(folder + "/" + std::string(kUpgradeProgram)), ec);
  // A file that is already gone gives no error here, so the record is still completed.
  if (ec) {
    log::Error("删除文件失败: {}", ec.message());
    return;
  }
  database::SysLog values;
  values.Data2 = "successful";
  // Only data2 is changed, on the record found, matched by id and log type.
  database::PairStatus st =
      database::UpdateBoth(values, {"data2"}, database::Cond("id = ? AND log_type = ?", row.value->Id, "sys_upgrade"));
  if (st.onBackup()) log::Error("备份数据库插入数据失败: {}", st.error);
  else if (!st.ok()) log::Error("数据库插入数据失败: {}", st.error);
}

void deleteUpgradeEXE(const std::string& folder) {
  const std::string exe = folder + "/" + std::string(kUpgradeProgram);
  std::error_code ec;
  // Nothing to do when the file is not there.
  if (!fs::exists(platform::U8Path(exe), ec)) return;
  fs::remove(platform::U8Path(exe), ec);
  if (ec) log::Error("删除文件失败: {}", ec.message());
}

void sysUpgradeInit() {
  const std::string folder = platform::ProgramFolder();
  // A download or an unpacking cut short by a stop leaves its files behind.
  platform::RemoveTempLeftovers(folder, std::string(kReleaseArchive) + ".", ".part");
  // Staging folders left by an unpacking cut short are removed as well.
  platform::RemoveTempLeftovers(folder, ".upgrade-", "");
  getSysUpgradeStateFromSql(folder);
  // Runs after the record check, so the upgrade program is removed even when no record asked for
  // it.
  deleteUpgradeEXE(folder);
}

}  // namespace veltora::view
