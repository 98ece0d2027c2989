// The API: the HTTP and WebSocket transport, the route table, one file per
// area, the reply envelope and the socket feeds. The workbook export
// (view/workbook) and the software upgrade (view/upgrade) are packages of
// their own that the areas call.
//
// Bus contract
//   Publishes
//     "view.gun.operate"    (notification) a gun operation {"data","type","seq"}; its answer comes on
//                                          "gun.view.result"
//     "view.card.operate"   (user action)  a card operation {"type","value","seq","timeout"}; its
//                                          answer comes on "card.view.result"
//     "view.import.control" (notification) {"type","value"}: "import_begin"/"import_close" as the
//                                          "import" socket comes and goes, "import", "exportUpdate"
//     "view.import.update"  (stream)       a board firmware image read from a ".bin" file
//     "view.liquid.read"    (notification) "initRead" when the "liquid" or "monitor" socket registers
//     "view.all.exit"       (notification) "exit" at the shutdown
//     "init.gun.config"     (config)       {"update_gun_config": change} or the login announcement
//     "init.card.config"    (config)       {"type": "user_id"|"precision", "value"}
//     "init.liquid.config"  (config)       "add", "update" or "delete" of a tank gauge
//   Handles
//     "gun.view.result"     (user action)  the answer to the waiting gun operation
//     "gun.monitor.report"  (user action)  the gun list of the "monitor" socket
//     "liquid.monitor.report" (user action) the tank list of the "monitor" socket
//     "box.monitor.status"  (notification) "NoGun" or "newDetail" for the "monitor" socket
//     "liquid.liquid.report" (user action) the readings of the "liquid" socket
//     "card.view.result"    (notification) the answer to the waiting card operation
//     "card.view.status"    (notification) card events of the "card" socket
//     "card.view.info"      (user action)  the card's fields for the "card" socket
//     "card.view.record"    (user action)  the answer to the waiting record read
//     "card.view.C125"      (user action)  the card after its status was reset
//     "import.view.result"  (notification) the record count of the waiting import command
//     "import.view.state"   (stream)       the import's progress for the "import" socket
//     "import.view.boardUpgrade" (stream)  the board upgrade's progress for the "upgrade" socket
//     "init.box.config"     (config)       the box's version text for the version list
//     "init.issuer.config"  (config)       the card issuer's version text for the version list
//
// Tasks (from Run): the transport's I/O threads and its worker pool; each
// socket feed has one writer task; the export run and the upgrade task run
// on tasks of their own while they last.
#pragma once

namespace veltora::view {

void Init();
// Binds the API's port on a task of its own while the other components
// start: a client that connects meanwhile waits for its answer, which Run
// gives, instead of being refused.
void Listen();
void Run();
// The orderly end of the service, as the operation "exit" runs it; never returns.
[[noreturn]] void Shutdown();

}  // namespace veltora::view
