// The "upgrade" socket: the board upgrade's progress and check result, as the
// import board link publishes them.
#include <string>

#include "app/view/api.h"
#include "app/view/hub.h"
#include "dataAccess/eventbus/eventbus.h"

namespace veltora::view {
namespace {

void boardUpgradeStateUnpack(const eventbus::Buffer& buf) {
  if (buf) ForwardFeedText(SocketName::upgrade, std::string(buf->begin(), buf->end()));
}

}  // namespace

void boardUpgradeEventBusInit() { eventbus::StreamBusSubscribe(eventbus::ImportViewBoardUpgrade, boardUpgradeStateUnpack); }

}  // namespace veltora::view
