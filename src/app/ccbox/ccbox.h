// Box link: the one serial port to the central-control box.
//
// Publishes:
//   "box.gun.info"        stream        each gun frame (address 1..32) and each status list with
//                                       at least one entry; one CRC-checked frame per buffer
//   "box.gun.status"      notification  "init", "ready", "uartErr", "allOffline"
//   "box.monitor.status"  notification  "NoGun" (port failed, empty status list, no version answer)
//   "init.box.config"     config        "" when the link restarts, the version text once read
//   "init.import.config"  config        {"type":"ccUart","value":port name}; "" as value when the port failed
// Handles:
//   "gun.box.command"     command       one complete box frame to queue for the port
//   "view.all.exit"       notification  closes the port
//
// Tasks (from Run): the state machine, the port watcher, the sender, the
// receiver and the offline and heartbeat watcher; each restarts after a failure.
#pragma once

#include <cstdint>

namespace veltora::ccbox {

// Resets the link state and subscribes the two handlers.
void Init();
// Starts the link's tasks and returns.
void Run();

// What the link has seen since Init; read by tests.
struct Counters {
  std::uint64_t framesReceived = 0;  // frames taken from the box's pieces
  std::uint64_t framesSent = 0;      // frames written to the port
  std::uint64_t badPieces = 0;       // pieces that did not decode or held no frame
  std::uint64_t crcErrors = 0;       // pieces whose frame had a wrong CRC
  std::uint64_t overflows = 0;       // pending bytes thrown away
  std::uint64_t readErrors = 0;
  std::uint64_t writeErrors = 0;
  std::uint64_t timeouts = 0;        // version reads and heartbeats left unanswered
  std::uint64_t reconnects = 0;      // port failures that restarted the link
};
Counters GetCounters();

}  // namespace veltora::ccbox
