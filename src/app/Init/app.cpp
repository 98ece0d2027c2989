#include "app/Init/app.h"

#include <charconv>
#include <cstdio>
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
#include "dataAccess/language/language.h"
#include "platform/os.h"
#include "util/config/config.h"
#include "util/tool/task.h"

namespace veltora::app {
namespace {

// Tests move the listener off its fixed port so parallel stations do not meet.
int diagnosticsPort() {
  constexpr int kFixed = 6060;
  auto v = platform::EnvironmentText("VELTORA_DIAG_PORT");
  if (!v || v->empty()) return kFixed;
  int port = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
  return ec == std::errc{} && end == v->data() + v->size() && port >= 0 && port <= 65535 ? port : kFixed;
}

}  // namespace

int Init() {
  std::string err;
  if (!config::Init(err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  view::Listen();
  // The reply texts' table is built while the store starts, not by the first request.
  tool::Spawn([] { (void)language::GetMultiLanguage({}); });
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
  platform::OnStopRequest(view::Shutdown, [](void (*wait)()) { tool::Spawn(wait); });
  StartDiagnostics(diagnosticsPort());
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
