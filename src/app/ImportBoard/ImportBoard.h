// Data-import board link: the serial port of the data-import board (a CH340
// adapter), the offline transaction import and the board firmware upgrade.
// Idle until the API side commands it.
//
// Publishes:
//   "import.view.result"       notification  {"type":"import_length","value": record count}
//   "import.view.state"        stream        JSON of the import progress or failure
//   "import.view.boardUpgrade" stream        JSON of the upgrade progress or check result
//   "import.gun.info"          stream        one record (first layout) + 4-byte sequence number
//   "import.gun.infoKx3"       stream        one record (Kx3 layout) + 4-byte sequence number
// Handles:
//   "view.import.control"      notification  {"type","value"}: "import", "exportUpdate",
//                                            "import_begin", "import_close"
//   "view.import.update"       stream        the firmware image
//   "init.import.config"       config        {"type":"ccUart"|"cardUart","value": port name}
//   "info.import.control"      notification  {"result","seq","type":"writeOk"}: a record handled
//
// Tasks (from Run): the state machine, the event task, the sender and the
// receiver; each restarts after a failure.
#pragma once

#include <cstdint>

namespace veltora::ImportBoard {

// Resets the link state and subscribes the four handlers.
void Init();
// Starts the link's tasks and returns.
void Run();

// What the link has seen since start; read by tests.
struct Counters {
  std::uint64_t framesReceived = 0;  // whole frames cut from the board's bytes
  std::uint64_t framesSent = 0;
  std::uint64_t crcErrors = 0;
  std::uint64_t readErrors = 0;
  std::uint64_t timeouts = 0;        // reads and confirmations left unanswered
  std::uint64_t lateDropped = 0;     // read answers nothing waited for
  std::uint64_t reconnects = 0;      // port failures that reset the link
};
Counters GetCounters();

}  // namespace veltora::ImportBoard
