// Test helpers of the API side: the global socket registry back to empty, and
// recorders of what is published on a topic.
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/view/hub.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "util/log/log.h"

namespace veltora::view {

// Points the data store at a fresh pair of files under `dir` (master
// "<dir>/prog/Veltora.dll", backup folder "<dir>/backup") with error lines in
// "<dir>/err.log", and opens the master and, when asked, the backup.
inline void OpenTempStore(const std::string& dir, bool withBackup = true) {
  std::filesystem::create_directories(dir + "/prog");
  log::detail::SetErrorFile(dir + "/err.log");
  database::detail::ResetForTest();
  database::detail::SetPathsForTest(dir + "/prog/Veltora.dll", dir + "/backup");
  database::MasterDbInit();
  if (withBackup) database::SecondaryDbInit();
}

// Leaves the master no room to grow, as a full drive does: SQLite then
// answers SQLITE_FULL to every write that needs a new page (a row larger than
// a page always does). False when the master could not be set so.
inline bool FillMaster() {
  database::Db& master = database::MasterDb();
  if (!master.Exec("PRAGMA max_page_count = 1").ok()) return false;  // the limit stops at the pages in use
  // Free pages left in the file are used up first.
  for (int i = 0; i < 1000 && master.Exec("INSERT INTO sys_log (notes) VALUES (?)", {std::string(3000, 'f')}).ok(); ++i) {
  }
  return true;
}
inline bool RoomInMaster() { return database::MasterDb().Exec("PRAGMA max_page_count = 1073741823").ok(); }

inline void CloseTempStore() {
  database::detail::ResetForTest();
  database::detail::SetPathsForTest("", "");
}

// A connection that takes every message at once and keeps it; a closed one
// reports each later message as failed.
class RecordingConn : public SocketConn {
 public:
  std::future<bool> Queue(std::string text) override {
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(std::move(text));
    std::promise<bool> p;
    p.set_value(!closed);
    return p.get_future();
  }
  bool Closed() const override { return closed; }
  void Close() override { closed = true; }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  std::atomic<bool> closed{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

inline void ForgetAllSockets() {
  CloseAllSockets();
  for (int i = 0; i < kSocketNames; ++i) ForgetClosed(static_cast<SocketName>(i));
}

// The texts published on one topic. Subscriptions last for the process, so
// each topic gets one recorder, made on first use.
class Recorder {
 public:
  template <eventbus::BusId B>
  static Recorder& Of(eventbus::Topic<B> topic) {
    static std::mutex mu;
    static std::map<std::string, Recorder*> made;
    std::lock_guard<std::mutex> g(mu);
    static bool init = (eventbus::Init(), true);
    (void)init;
    Recorder*& r = made[topic.name];
    if (r == nullptr) {
      r = new Recorder;
      Subscribe(topic, r);
    }
    return *r;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    texts_.clear();
  }

 private:
  void Add(const std::string& t) {
    std::lock_guard<std::mutex> g(mu_);
    texts_.push_back(t);
  }
  static void Subscribe(eventbus::NotificationTopic t, Recorder* r) {
    eventbus::NotificationBusSubscribe(t, [r](const std::string& s) { r->Add(s); });
  }
  static void Subscribe(eventbus::ConfigTopic t, Recorder* r) {
    eventbus::ConfigBusSubscribe(t, [r](const std::string& s) { r->Add(s); });
  }
  std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace veltora::view
