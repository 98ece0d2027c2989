// Card issuer link: the serial port to the IC-card reader and writer.
//
// Publishes:
//   "issuer.card.status"  notification  "issuerNotReady" (each Init), "issuerReady" (port found),
//                                       "NoCard", "InCard", "IllegalCard" (card state of a heartbeat
//                                       reply changed), "UnplugCard" (event 0x3D), "NoCard" (port lost),
//                                       "chargeRepeat" (event 0x3E: the issuer says it holds this remote
//                                       recharge already; the card model checks the card)
//   "card.view.result"    notification  "UnplugCardReader" (port lost)
//   "init.issuer.config"  config        "" at each Init, the version text once read
//   "init.import.config"  config        {"type":"cardUart","value":port name}; "" as value when lost
//   "issuer.card.info"    stream        answer: the unscrambled payload of the forward reply to the
//                                       command on the line (sequence byte first, then the inner reply
//                                       frame); only with that command's code and sequence byte
//   "issuer.card.record"  stream        answer: the 27-byte record reply, then the 2 index bytes of the
//                                       record read it answers (big-endian, as sent); the 2 index bytes
//                                       alone when the link got no answer to that read
//
// Each command is answered once, while it is on the line: a reply after its
// wait, a repeated one and one under another sequence byte are dropped and
// counted (`lateAnswersDropped`).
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
  // Forward and record replies that answered no waiting command: after its
  // wait, for another command, or under a sequence byte not the command's.
  std::uint64_t lateAnswersDropped = 0;
};
Counters GetCounters();

}  // namespace veltora::cardIssuer
