#include "app/Init/app.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/ImportBoard/ImportBoard.h"
#include "app/card/card.h"
#include "app/cardIssuer/cardIssuer.h"
#include "app/ccbox/ccbox.h"
#include "app/guninfo/guninfo.h"
#include "app/liquid/liquid.h"
#include "app/view/view.h"
#include "dataAccess/database/database.h"
#include "dataAccess/eventbus/eventbus.h"
#include "platform/os.h"
#include "util/config/config.h"

namespace veltora::app {

int Init() {
  std::string err;
  if (!config::Init(err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  eventbus::Init();
  database::Init();
  view::Init();
  liquid::Init();  // starts its tasks here
  ccbox::Init();
  guninfo::Init();
  cardIssuer::Init();
  card::Init();
  ImportBoard::Init();
  // From here a stop request of the system ends the service as "exit" does.
  platform::OnStopRequest(view::Shutdown);
  // Tests move the listener off its fixed port so parallel stations do not meet.
  const char* diag = std::getenv("VELTORA_DIAG_PORT");
  StartDiagnostics(diag && *diag ? std::atoi(diag) : 6060);
  return -1;
}

void Run() {
  ccbox::Run();
  guninfo::Run();
  cardIssuer::Run();
  card::Run();
  ImportBoard::Run();
  view::Run();
}

}  // namespace veltora::app
