// Card issuer link: the serial port to the IC-card reader and writer.
//
// Publishes:
//   "issuer.card.status"  notification  "issuerNotReady" (each Init), "issuerReady" (port found),
//                                       "NoCard", "InCard", "IllegalCard" (card state of a heartbeat
//                                       reply changed), "UnplugCard" (event 0x3D), "NoCard" (port lost)
//   "card.view.result"    notification  "chargeRepeat" (event 0x3E), "UnplugCardReader" (port lost)
//   "init.issuer.config"  config        "" at each Init, the version text once read
//   "init.import.config"  config        {"type":"cardUart","value":port name}; "" as value when lost
//   "issuer.card.info"    stream        the unscrambled payload of a forward reply (sequence byte
//                                       first, then the inner reply frame)
//   "issuer.card.record"  stream        the whole 27-byte record reply
// Handles:
//   "card.issuer.command" command       one inner card command: scrambled and forwarded
//   "card.issuer.record"  command       one record-read request: sent unchanged
//   "view.all.exit"       notification  closes the port
//   "init.card.config"    config        {"type":"user_id","value":"<n>"}: the card user number
//
// The port search starts only once the card user number is known (after the
// first login). Tasks (from Run): the state machine, the event task, the
// sender and the receiver; each restarts after a failure.
#pragma once

#include <cstdint>

namespace veltora::cardIssuer {

void Init();
void Run();

// What the link has seen since start; read by tests.
struct Counters {
  std::uint64_t framesReceived = 0;  // frames taken and parsed
  std::uint64_t framesSent = 0;
  std::uint64_t crcErrors = 0;
  std::uint64_t noHeader = 0;        // held bytes without a frame start
  std::uint64_t overflows = 0;       // receive buffer would overflow
  std::uint64_t readErrors = 0;
  std::uint64_t writeErrors = 0;
  std::uint64_t timeouts = 0;        // version, key, heartbeat and forward waits that ran out
  std::uint64_t reconnects = 0;      // port losses that restarted the link
  std::uint64_t forwardsDropped = 0; // commands that found no link to carry them
};
Counters GetCounters();

}  // namespace veltora::cardIssuer
