// Fuzz target of the binding of request bodies: any body through BindJSON
// into a request with text and value members, as a handler binds it. Built as
// a libFuzzer binary by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/view/envelope.h"

namespace {

struct Request {
  std::string Account, Password, Id;
  nlohmann::json Data;
  void Bind(veltora::view::Binder& b) {
    b.Text("account", Account);
    b.Text("password", Password);
    b.Text("id", Id);
    b.Value("data", Data);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltora::view;
  Context c("bind", std::string(reinterpret_cast<const char*>(data), size));
  Request req;
  std::string err;
  const bool bound = BindJSON(c, req, err);
  // Refused: status 400 with an empty body and a reason; bound: nothing written.
  if (bound != err.empty()) std::abort();
  if (!bound && (c.reply().status != 400 || !c.reply().body.empty())) std::abort();
  if (bound) (void)EncodeJson(req.Data);
  return 0;
}
