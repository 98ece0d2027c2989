// The update check: the HTTP client of the update server (one connection,
// every step bounded in time and abortable), the version document and the
// decision, and the download of a release.
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/view/jsonText/jsonText.h"
#include "app/view/upgrade/internal.h"
#include "util/config/config.h"
#include "util/log/log.h"
#include "util/tool/newFile.h"

namespace veltora::upgrade {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One budget for resolve, connect, send and read together.
constexpr auto kCheckDeadline = 10s;  // the whole version request
// Bounds each single download step; the whole download also has its own overall deadline.
constexpr auto kIdleDeadline = 30s;   // a download step without progress
// A version document body over 1 MiB makes the read fail.
constexpr std::size_t kDocumentLimit = 1 << 20;
// Each body read fills at most this many bytes.
constexpr std::size_t kPiece = 1024;

// Both counters are reset at the start of every download.
std::atomic<std::int64_t> upgradeFileSize{0};        // "Content-Length"; 0 when unknown
std::atomic<std::int64_t> upgradeDownloadedSize{0};  // bytes received so far

// compareWithNetVersion writes offer and the upgrade task reads it through LastOffer, possibly on
// another thread.
std::mutex offerLock;  // guards offer
Offer offer;

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Drives one io_context on the calling thread in 50 ms slices, so the abort hook and the deadline
// are checked between slices.
class Connection {
 public:
  explicit Connection(std::function<bool()> abort = {}) : abort_(std::move(abort)) {}

  // Runs one asynchronous operation; `start` receives the completion
  // callback. False with the reason when the operation failed, ran out of
  // `limit` or was aborted.
  template <class Start>
  bool run(Start&& start, Clock::duration limit, std::string& err, beast::error_code* ecOut = nullptr) {
    // The callback captures these locals by reference, so run must not return until it has fired.
    bool done = false;
    beast::error_code ec;
    start([&done, &ec](const beast::error_code& e) {
      ec = e;
      done = true;
    });
    const auto until = Clock::now() + limit;
    while (!done) {
      // run_for leaves the context stopped once it runs out of work, so it has to be restarted
      // before each slice.
      ioc_.restart();
      ioc_.run_for(50ms);
      if (done) break;
      // Abort is checked before the deadline, so it wins when both apply.
      if (abort_ && abort_()) err = "force exit download！";
      else if (Clock::now() >= until) err = "i/o timeout";
      else continue;
      // Cancelling the resolver and closing the socket makes the pending operation complete with
      // an error; the inner loop waits for that completion so the callback never writes to locals
      // that are gone.
      beast::error_code ignore;
      resolver_.cancel();
      sock_.close(ignore);
      while (!done) {
        ioc_.restart();
        ioc_.run_for(50ms);
      }
      return false;
    }
    // With ecOut, an operation error is handed back and the result stays true; the download uses
    // this to accept need_buffer.
    if (ecOut != nullptr) *ecOut = ec;
    if (ec && ecOut == nullptr) {
      err = ec.message();
      return false;
    }
    return true;
  }

  // Resolves, connects and sends the GET of `url`.
  bool sendGet(const HttpUrl& url, Clock::duration limit, std::string& err) {
    // The three steps share one deadline, and each step gets whatever time is left of it.
    const auto until = Clock::now() + limit;
    tcp::resolver::results_type found;
    auto resolve = [&](auto done) {
      resolver_.async_resolve(url.host, std::to_string(url.port),
                              [done, &found](const beast::error_code& e, tcp::resolver::results_type r) {
                                found = std::move(r);
                                done(e);
                              });
    };
    // If the time is already spent, the limit is negative and run gives "i/o timeout" after one 50
    // ms slice unless the step finished in it.
    if (!run(resolve, until - Clock::now(), err)) return false;
    auto connect = [&](auto done) {
      asio::async_connect(sock_, found, [done](const beast::error_code& e, const tcp::endpoint&) { done(e); });
    };
    if (!run(connect, until - Clock::now(), err)) return false;
    // HTTP/1.1 GET with an empty body.
    request_ = {http::verb::get, url.target, 11};
    // Host always carries the port, e.g. "example:1234".
    request_.set(http::field::host, url.host + ":" + std::to_string(url.port));
    request_.set(http::field::user_agent, "VeltoraService");
    // The server closes after one response; each request opens a new Connection.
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

// Separates the two failing phases so the caller can log them differently.
enum class Fetch { ok, sendFailed, readFailed };

// The body of a GET of `url` within the check's deadline.
Fetch fetchDocument(const HttpUrl& url, std::string& body, std::string& err) {
  Connection c;
  // The deadline starts before sendGet, so the read gets only what remains of the 10 s.
  const auto until = Clock::now() + kCheckDeadline;
  if (!c.sendGet(url, kCheckDeadline, err)) return Fetch::sendFailed;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kDocumentLimit);
  auto read = [&](auto done) {
    http::async_read(c.socket(), c.buffer(), parser, [done](const beast::error_code& e, std::size_t) { done(e); });
  };
  if (!c.run(read, until - Clock::now(), err)) return Fetch::readFailed;
  body = parser.get().body();
  return Fetch::ok;
}

}  // namespace

bool downloadFileWithProgress(const HttpUrl& url, tool::NewFile& out, std::uint64_t maxSize, Clock::duration deadline,
                              const Hooks& hooks, std::string& err) {
  (void)hooks.abort();  // an abort from before this download does not count
  // Clears the counters left by any earlier download.
  upgradeDownloadedSize = 0;
  upgradeFileSize = 0;
  const auto until = Clock::now() + deadline;
  // Each step has the idle limit, and none may reach past the deadline.
  auto limit = [until] { return std::min<Clock::duration>(kIdleDeadline, std::max<Clock::duration>(until - Clock::now(), 0s)); };
  // The abort hook is checked during every wait of this connection.
  Connection c([&hooks] { return hooks.abort(); });
  if (!c.sendGet(url, limit(), err)) return false;
  http::response_parser<http::buffer_body> parser;
  // The parser has no body limit here; the size check against maxSize below enforces one.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  auto header = [&](auto done) {
    http::async_read_header(c.socket(), c.buffer(), parser,
                            [done](const beast::error_code& e, std::size_t) { done(e); });
  };
  if (!c.run(header, limit(), err)) return false;
  // A missing Content-Length gives 0, which turns progress reports off; the cap at 2^62 keeps the
  // value inside int64.
  const std::int64_t size =
      parser.content_length() ? static_cast<std::int64_t>(std::min<std::uint64_t>(*parser.content_length(), 1ULL << 62)) : 0;
  upgradeFileSize = size;
  std::uint64_t count = 0;
  char piece[kPiece];
  while (!parser.is_done()) {
    if (Clock::now() >= until) {
      err = "the download did not end within its deadline";
      return false;
    }
    // buffer_body writes into piece and lowers body().size by the number of bytes it stores.
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    beast::error_code ec;
    auto read = [&](auto done) {
      http::async_read_some(c.socket(), c.buffer(), parser, [done](const beast::error_code& e, std::size_t) { done(e); });
    };
    // Because ec is passed in, run fails only on abort or timeout; the message changes when the
    // overall deadline is what ran out.
    if (!c.run(read, limit(), err, &ec)) {
      if (Clock::now() >= until) err = "the download did not end within its deadline";
      return false;
    }
    // need_buffer only means that piece is full, so it is not treated as a failure.
    if (ec && ec != http::error::need_buffer) {
      err = ec.message();
      return false;
    }
    // E.g. 24 bytes left unfilled gives n = 1024 - 24 = 1000.
    const std::size_t n = sizeof piece - parser.get().body().size;
    if (!out.Write(piece, n)) {
      err = out.error();
      return false;
    }
    count += n;
    upgradeDownloadedSize = static_cast<std::int64_t>(count);
    // Checked after writing, so a server that sends past the signed size stops the download.
    if (count > maxSize) {
      err = "the archive is larger than its signed size";
      return false;
    }
    if (hooks.abort()) {
      err = "force exit download！";
      return false;
    }
    // Integer division gives whole values from 0 to 49, e.g. 300 of 1000 bytes gives 300*50/1000 =
    // 15; nothing is reported when count equals size.
    if (size > 0 && static_cast<std::int64_t>(count) != size)
      hooks.progress(static_cast<double>(static_cast<std::int64_t>(count) * 50 / size));
  }
  return true;
}


// Returns a copy made while the lock is held.
Offer LastOffer() {
  std::lock_guard<std::mutex> g(offerLock);
  return offer;
}

std::optional<HttpUrl> ParseUpdateServer(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // The scheme is matched without regard to case.
  if (lower(text.substr(0, 7)) == "http://") text.remove_prefix(7);
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string_view host = text;
  int port = 1234;
  // The first colon splits host from port; "host:" leaves empty digits and is refused.
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!allDigits(digits) || ec != std::errc{} || end != digits.data() + digits.size() || port < 1 || port > 65535)
      return std::nullopt;
  }
  // Only letters, digits, '.', '-' and '_' are accepted, so a text with '/', '@' or a second colon
  // in the host is refused.
  if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
      }))
    return std::nullopt;
  return HttpUrl{std::string(host), port, "/"};
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view text) {
  // A scheme other than http is refused here.
  if (lower(text.substr(0, 7)) != "http://") return std::nullopt;
  text.remove_prefix(7);
  auto slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  std::optional<HttpUrl> url = ParseUpdateServer(authority.find(':') == std::string_view::npos
                                                     ? std::string(authority) + ":80"
                                                     : std::string(authority));
  if (!url || authority.empty() || authority.back() == '/') return std::nullopt;
  // Everything from the first slash on, query included, becomes the request target.
  url->target = slash == std::string_view::npos ? std::string("/") : std::string(text.substr(slash));
  // Spaces, control bytes and DEL are refused so the target cannot break the request line.
  for (char c : url->target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  return url;
}

std::int64_t VersionNumber(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must parse: "2025a", "" and out-of-range values give 0, while "-5" gives -5.
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty() ? v : 0;
}

std::string UpdateDecision(std::string_view frontendVersion, const UpgradeResponse& doc) {
  // Either a newer front end or a newer back end is enough to offer an update.
  bool newer = VersionNumber(frontendVersion) < VersionNumber(doc.FrontendVersion) ||
               VersionNumber(kServiceVersion) < VersionNumber(doc.BackendVersion);
  if (!newer) return "NoUpdate";
  // Only the exact text "Must" makes the update mandatory.
  return doc.FrontendType == "Must" || doc.BackendType == "Must" ? "NeedfulUpdate" : "Update";
}

bool compareWithNetVersion(const std::string& frontendVersion, const std::string& type, std::string& decision) {
  // Any other type returns without contacting the server.
  if (type != "software") {
    decision = "NoUpdate";
    return true;
  }
  std::optional<HttpUrl> server;
  // A missing updateServer setting and an unparsable one are treated the same.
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
  std::optional<nlohmann::json> parsed = jsonText::ParseJson(body, err);
  // Valid JSON that is not an object is also treated as a parse failure.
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
    std::lock_guard<std::mutex> g(offerLock);
    // Replaced on every successful check, "NoUpdate" included; the upgrade task downloads whatever
    // offer the last check stored.
    offer = {doc,
             {{"OldFrontendVersion", frontendVersion},
              {"OldBackendVersion", std::string(kServiceVersion)},
              {"FrontendVersion", doc.FrontendVersion},
              {"BackendVersion", doc.BackendVersion}}};
  }
  log::Info("前端版本号本地：{},远程：{},后端版本号本地：{},远程：{}", frontendVersion, doc.FrontendVersion, kServiceVersion,
            doc.BackendVersion);
  decision = UpdateDecision(frontendVersion, doc);
  if (decision == "NeedfulUpdate") log::Info("强制升级标志前端：{},后端：{},强制升级", doc.FrontendType, doc.BackendType);
  else if (decision == "Update") log::Info("非必须更新内容，可以手动选择升级");
  else log::Info("本地版本号均大于等于远程版本号，无需升级");
  return true;
}


}  // namespace veltora::upgrade
