// The one list of the API's POST routes, in the order of the route table.
// Each area file registers its full literal paths; add an area's call at its
// place: user, card, sys, par, liquid, device_data, uart, sys_upgrade,
// networking.
#include "app/view/route.h"

namespace veltora::view {

void RegisterRoutes(Router& router) {
  RegisterUserRoutes(router);
  RegisterCardRoutes(router);
  RegisterGunConfigRoutes(router);
  RegisterParRoutes(router);
  RegisterLiquidRoutes(router);
  RegisterDeviceDataRoutes(router);
  RegisterUartRoutes(router);
  RegisterSysUpgradeRoutes(router);
  RegisterNetworkingRoutes(router);
}

}  // namespace veltora::view
