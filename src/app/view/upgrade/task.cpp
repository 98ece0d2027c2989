// The upgrade task: the verified download, the upgrade record, the
// unpacking, the upgrade program and the hand-over to it; and at start-up
// the completion of the previous upgrade.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/view/jsonText/jsonText.h"
#include "app/view/upgrade/internal.h"
#include "dataAccess/database/database.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "util/log/log.h"
#include "util/tool/fileName.h"
#include "util/tool/newFile.h"

namespace veltora::upgrade {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> gRunning{false};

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

// The last element of a URL's path, decoded.
std::string lastElement(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  auto slash = target.find_last_of('/');
  return percentDecode(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

// Why one element of an entry's path cannot be unpacked as Windows would
void writeUpgradeLog(const std::map<std::string, std::string>& version, const std::string& user) {
  database::SysLog row;
  row.AccountId = user;
  row.AccountName = "admin";
  row.LogType = "sys_upgrade";
  row.Data1 = jsonText::EncodeJson(nlohmann::json(version));
  row.Data2 = "start";
  database::PairStatus st = database::InsertBoth(row);
  if (st.onBackup()) log::Error("备份数据库插入数据失败: {}", st.error);
  else if (!st.ok()) log::Error("数据库插入数据失败: {}", st.error);
}

// Download and verification; the verified archive is "VeltoraService.rar".
// The bytes go into a new file of an unguessable name, renamed onto the
// archive's name only once size and digest hold; any failure removes it.
bool GetUpdateFile(const UpgradeResponse& doc, const std::string& folder, const Hooks& hooks) {
  log::Info("开始下载");
  std::string err;
  std::optional<HttpUrl> url = ParseHttpUrl(doc.Download);
  if (!url) {
    log::Error(" 下载文件时出错{}", doc.Download.empty() ? std::string("no download URL") : "bad URL " + doc.Download);
    return false;
  }
  if (std::string why = VerifyDocument(doc, kUpdatePublicKey); !why.empty()) {
    log::Error("升级包校验失败: {}", why);
    return false;
  }
  if (ownFile(tool::WindowsNameKey(lastElement(url->target)))) {
    log::Error("升级包校验失败: {}", "the download names one of the service's own files");
    return false;
  }
  const std::uint64_t size = std::stoull(doc.Size);
  tool::NewFile part(folder, std::string(kReleaseArchive) + ".", ".part");
  if (!part.ok() || !downloadFileWithProgress(*url, part, size, DownloadDeadline(size), hooks, err)) {
    log::Error(" 下载文件时出错{}", part.ok() ? err : part.error());
    return false;
  }
  if (std::string why = part.Close(); !why.empty()) {
    log::Error(" 下载文件时出错{}", why);
    return false;
  }
  platform::PathType type{};
  std::int64_t stored = -1;
  if (platform::StatPath(part.path(), type, stored) != 0 || static_cast<std::uint64_t>(stored) != size) {
    log::Error("升级包校验失败: {}", "size differs from the signed size");
    return false;
  }
  if (FileSha256(part.path()) != doc.Sha256) {
    log::Error("升级包校验失败: {}", "digest differs from the signed digest");
    return false;
  }
  const std::string archivePath = folder + "/" + std::string(kReleaseArchive);
  if (std::string why = part.Commit(archivePath); !why.empty()) {
    log::Error(" 下载文件时出错{}", why);
    return false;
  }
  if (std::string why = CheckArchiveEntries(archivePath, folder); !why.empty()) {
    log::Error("升级包校验失败: {}", why);
    return false;
  }
  return true;
}

// Starts the upgrade program, then the shutdown 3 s later.
bool RunUpgradeExe(const std::string& folder, const Hooks& hooks) {
  const std::string exe = folder + "/" + std::string(kUpgradeProgram);
  // Unpacked files carry no execute bit of their own on a Windows archive.
  platform::AddExecute(exe);
  log::Info("运行更新程序");
  std::string err;
  if (platform::SpawnDetached(exe, {}, err) < 0) {
    log::Error(" 运行EXE程序时出错{}", err);
    return false;
  }
  std::thread([shutdown = hooks.shutdown] {
    log::Info("关闭原程序！！！");
    std::this_thread::sleep_for(3s);
    shutdown();
  }).detach();
  return true;
}

bool remoteUpdate(const Hooks& hooks) {
  const Offer last = LastOffer();
  const std::string folder = platform::ProgramFolder();
  if (!GetUpdateFile(last.doc, folder, hooks)) return false;
  writeUpgradeLog(last.version, hooks.user());
  // The archive carries its own upgrade program, which takes the place of any
  // found in the folder when the entries go in (and gives it back when they
  // cannot): only the archive's is ever started.
  log::Info("开始解压缩");
  int percentage = 50;
  std::string err = UnzipFile(folder + "/" + std::string(kReleaseArchive), folder, [&percentage, &hooks] {
    percentage = std::min(percentage + 1, 99);
    hooks.progress(percentage);
  });
  if (!err.empty()) {
    log::Error("{}", err);
    return false;
  }
  hooks.progress(100);
  std::this_thread::sleep_for(20ms);
  return RunUpgradeExe(folder, hooks);
}

// The task's guard: any failure ends it with the failure message.
void RemoteUpdate(const Hooks& hooks) {
  bool handedOver = false;
  try {
    handedOver = remoteUpdate(hooks);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
  if (handedOver) return;  // stays raised: the service ends in a moment
  gRunning = false;
  hooks.failed();
}


}  // namespace

bool StartRemoteUpdate(Hooks hooks) {
  bool expected = false;
  if (!gRunning.compare_exchange_strong(expected, true)) return false;
  std::thread([hooks = std::move(hooks)] { RemoteUpdate(hooks); }).detach();
  return true;
}

bool UpgradeRunning() { return gRunning; }

// ---- start-up

void getSysUpgradeStateFromSql(const std::string& folder) {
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
  std::optional<nlohmann::json> data1 = jsonText::ParseJson(row.value->Data1, err);
  if (!data1 || !data1->is_object()) {
    log::Error("解析: {}", data1 ? std::string("not an object") : err);
    return;
  }
  auto it = data1->find("BackendVersion");
  bool sameVersion = it != data1->end() && it->is_string() && it->get<std::string>() == kServiceVersion;
  if (row.value->Data2 != "ok" || !sameVersion) return;
  log::Info("有升级状态未结束，删除Upgrade.exe！");
  std::this_thread::sleep_for(20ms);
  // An upgrade program that is already gone still completes the record.
  if (platform::RemoveFile(folder + "/" + std::string(kUpgradeProgram)) != 0 && errno != ENOENT) {
    log::Error("删除文件失败: {}", std::strerror(errno));
    return;
  }
  database::SysLog values;
  values.Data2 = "successful";
  database::PairStatus st =
      database::UpdateBoth(values, {"data2"}, database::Cond("id = ? AND log_type = ?", row.value->Id, "sys_upgrade"));
  if (st.onBackup()) log::Error("备份数据库插入数据失败: {}", st.error);
  else if (!st.ok()) log::Error("数据库插入数据失败: {}", st.error);
}

void deleteUpgradeEXE(const std::string& folder) {
  const std::string exe = folder + "/" + std::string(kUpgradeProgram);
  if (platform::RemoveFile(exe) != 0 && errno != ENOENT) log::Error("删除文件失败: {}", std::strerror(errno));
}

void sysUpgradeInit() {
  const std::string folder = platform::ProgramFolder();
  // A download or an unpacking cut short by a stop leaves its files behind.
  platform::RemoveTempLeftovers(folder, std::string(kReleaseArchive) + ".", ".part");
  platform::RemoveTempLeftovers(folder, ".upgrade-", "");
  getSysUpgradeStateFromSql(folder);
  deleteUpgradeEXE(folder);
}


}  // namespace veltora::upgrade
