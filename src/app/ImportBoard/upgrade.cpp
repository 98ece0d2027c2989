// The board firmware upgrade: the request with the image's length and
// checks, the blocks the board asks for, and the report of its final check.
#include <algorithm>
#include <chrono>

#include "app/ImportBoard/internal.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::ImportBoard {
namespace {

using namespace std::chrono_literals;

// A board that asks for nothing more for this long has ended the upgrade.
constexpr auto kUpgradeSilence = 20s;

}  // namespace

// The image stays until its check is reported.
void resetUpgrade(Upgrade& u) {
  u.needReportUpdateCheckState = false;
  // A reset ends a running upgrade, and with it the wait for the board's word.
  u.upgradeRunning = false;
  u.waitDone = false;
}

void onExportUpdate(Board& b, std::uint32_t length) {
  b.upgrade.updateDataLen = length;
  if (b.step == Step::ready) {
    // Connected for an import: close and search again in upgrade mode.
    b.pendingMode = WorkMode::exportUpdate;
    b.step = Step::Init;
    return;
  }
  requestMode(b, WorkMode::exportUpdate);
}

void viewUpdateControl(const eventbus::Buffer& image) {
  if (!image) return;
  Guard g(stateLock());
  board().upgrade.updateData = image;
}

void onUpgradeFrame(const Bytes& f) {
  Guard g(stateLock());
  Upgrade& u = board().upgrade;
  u.upgradeSeen = Clock::now();
  if (!u.waitDone) {
    u.waitDone = true;  // the acknowledgement
    return;
  }
  const UpgradeCheck c = DecodeUpgradeCheck(f);
  u.updateCheck = c.length == u.updateDataLen && c.checks.xorCheck == u.checks.xorCheck &&
                  c.checks.addCheck == u.checks.addCheck;
  u.waitDone = false;
  u.needReportUpdateCheckState = true;
}

// The board chooses the blocks; one past the image or larger than a frame
// holds is cut to what the image has.
void onBlockRequest(const Bytes& f) {
  const BlockRequest r = DecodeBlockRequest(f);
  Guard g(stateLock());
  auto& b = board();
  Upgrade& u = b.upgrade;
  if (!u.updateData) return;
  u.upgradeSeen = Clock::now();
  const std::size_t size = u.updateData->size();
  if (r.start >= size) {
    log::Error("升级数据请求地址超出范围:{},{}", r.start, r.count);
    return;
  }
  const std::size_t count = std::min<std::size_t>({r.count, kMaxBlock, size - r.start});
  u.upgradesSendAdd = r.start;
  u.upgradesSendLen = static_cast<std::uint16_t>(count);
  b.nextCommandType = Cmd::SendUpData;
}

void upRequest() {
  auto& b = board();
  Bytes frame;
  {
    Guard g(stateLock());
    Upgrade& u = b.upgrade;
    if (!u.updateData || u.updateData->empty()) {
      log::Error("升级文件为空，不升级");
      b.step = Step::Init;
      return;
    }
    const std::size_t n = std::min<std::size_t>(u.updateDataLen, u.updateData->size());
    u.checks = Checks({u.updateData->data(), n});
    u.waitDone = false;
    u.upgradeRunning = true;
    u.upgradeSeen = Clock::now();
    frame = UpRequest(u.updateDataLen, u.checks);
  }
  send(std::move(frame));
  sleepFor(500ms);
}

void sendUpData() {
  Bytes frame;
  std::uint32_t start = 0, length = 0;
  {
    Guard g(stateLock());
    const Upgrade& u = board().upgrade;
    if (!u.updateData) return;
    start = u.upgradesSendAdd;
    length = u.updateDataLen;
    frame = SendUpData(*u.updateData, start, u.upgradesSendLen);
  }
  send(std::move(frame));
  double p = length == 0 ? 0 : static_cast<double>(start) / length * 100;
  if (p > 99) p = 100;
  publishStream(eventbus::ImportViewBoardUpgrade, success({{"percentage", tool::FormatLocalizedFloatNoGroup(p)}}));
}

void reportCheck() {
  bool report = false, ok = false;
  {
    Guard g(stateLock());
    auto& b = board();
    Upgrade& u = b.upgrade;
    if (!u.needReportUpdateCheckState && u.upgradeRunning && Clock::now() - u.upgradeSeen > kUpgradeSilence) {
      log::Error("导数据小板升级超时");
      u.updateCheck = false;
      u.needReportUpdateCheckState = true;
    }
    if (u.needReportUpdateCheckState) {
      report = true;
      ok = u.updateCheck;
      u = Upgrade{};
      b.step = Step::Init;
    }
  }
  if (report)
    publishStream(eventbus::ImportViewBoardUpgrade,
                  success({{"check", ok ? "Checked successfully" : "Checked failed"}}));
}

}  // namespace veltora::ImportBoard
