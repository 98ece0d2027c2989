// The "import" socket: the record count the import board link announces, and
// its progress and failure texts forwarded to the front end.
//
// Feed texts of the link (import and board upgrade) are sent by one task in
// the order they were published, so the link never waits for a socket and a
// percentage never goes backwards on the front end.
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "app/view/api.h"
#include "app/view/envelope.h"
#include "app/view/hub.h"
#include "app/view/wait.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/log/log.h"
#include "util/tool/task.h"

namespace veltora::view {

std::atomic<std::int64_t> needImportLength{0};

namespace {

// Beyond this many unsent texts the newest are dropped.
constexpr std::size_t kMaxQueued = 256;

struct FeedQueue {
  std::mutex mu;
  std::condition_variable queued;
  std::deque<std::pair<SocketName, std::string>> texts;
};
FeedQueue& feedQueue() {
  static FeedQueue* q = new FeedQueue;  // lives as long as its task
  return *q;
}

// `ImportStateAnalyze` and `boardUpgradeStateAnalyze`: the text as a map,
// written again with sorted keys.
void forward(SocketName name, const std::string& text) {
  std::string err;
  auto map = ParseJson(text, err);
  if (!map || !map->is_object()) {
    log::Error("{}", err.empty() ? std::string("json: not an object") : err);
    return;
  }
  webSocketPackAndSend(*map, name);
}

void feedTask() {
  FeedQueue& q = feedQueue();
  for (;;) {
    std::pair<SocketName, std::string> next;
    {
      std::unique_lock<std::mutex> g(q.mu);
      q.queued.wait(g, [&q] { return !q.texts.empty(); });
      next = std::move(q.texts.front());
      q.texts.pop_front();
    }
    try {
      forward(next.first, next.second);
    } catch (const std::exception& e) {
      log::Error("panic: {}", e.what());
    }
  }
}

void importStateUnpack(const eventbus::Buffer& buf) {
  if (buf) ForwardFeedText(SocketName::import, std::string(buf->begin(), buf->end()));
}

std::int64_t decimalOrZero(const std::string& s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size() ? v : 0;
}

}  // namespace

void ForwardFeedText(SocketName name, std::string text) {
  static std::once_flag started;
  std::call_once(started, [] { tool::Spawn(feedTask); });
  FeedQueue& q = feedQueue();
  std::lock_guard<std::mutex> g(q.mu);
  if (q.texts.size() >= kMaxQueued) {
    log::Debug("{} 消息积压，丢弃", NameOf(name));
    return;
  }
  q.texts.emplace_back(name, std::move(text));
  q.queued.notify_one();
}

void importResultAnalysis(const std::string& payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_object() || !doc.contains("type") || doc["type"] != "import_length") return;
  const auto value = doc.value("value", nlohmann::json(""));
  needImportLength = value.is_string() ? decimalOrZero(value.get<std::string>()) : 0;
  importCommand.Offer("getImportDataLengthOk");
}

void importEventBusInit() {
  eventbus::StreamBusSubscribe(eventbus::ImportViewState, importStateUnpack);
  eventbus::NotificationBusSubscribe(eventbus::ImportViewResult, importResultAnalysis);
}

}  // namespace veltora::view
