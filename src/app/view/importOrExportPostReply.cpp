// POST "/webapi/v1/uart/:id": the serial-port area, dispatching on the
// operation name.
#include <exception>

#include "app/view/exportExcel.h"
#include "app/view/route.h"
#include "util/log/log.h"

namespace veltora::view {
namespace {

void importOrExportAndUpdate(Context& c) {
  try {
    const std::string& op = c.Param();
    if (op == "export") DataExport(c);
    else log::Error("importOrExportAndUpdate default错误！");
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
  }
}

}  // namespace

void RegisterUartRoutes(Router& router) { router.Post("/webapi/v1/uart/:id", importOrExportAndUpdate); }

}  // namespace veltora::view
