// Card model: the card in the issuer, its checks against the station, and
// the card operations of the API side, one at a time.
//
// Publishes:
//   "card.issuer.command" command       inner card commands (read, write, delete, reset, recharge,
//                                       consumption)
//   "card.issuer.record"  command       record-read requests
//   "card.view.info"      user action   {"code","data","msg"}: the card read, "With card", "Init card",
//                                       "Reissue card" or "Lock card"
//   "card.view.C125"      user action   {"code":"","data":card,"msg":""} after a status reset
//   "card.view.record"    user action   {"data": JSON array of up to 10 records {"money","type","time",
//                                       "terminal"}, "seq": the record read's "seq" (0 without one)}
//   "card.view.status"    notification  "NoCard", "IllegalCard", "CardUserErr", "CardStateErr"
//   "card.view.result"    notification  result word of an operation, followed by a blank and the
//                                       operation's "seq" when it carried one ("WriteCardOK 7");
//                                       "ReadCardOK" of a read after insertion or operation has none;
//                                       "NotApplied <seq>": not carried out, or its answer was lost and
//                                       the card read again shows no change (a change it shows is
//                                       answered with the operation's own word)
// Handles:
//   "issuer.card.info"    stream        the unscrambled reply to a card command
//   "issuer.card.record"  stream        a record reply
//   "issuer.card.status"  notification  card and issuer events
//   "view.card.operate"   user action   {"type","value",...,"seq","timeout"}: one card operation; "seq"
//                                       (optional, a positive number) is echoed with its result;
//                                       "timeout" (optional, ms): not begun by then, it is dropped;
//                                       "read_card" reads the card again ("ReadCardOK <seq>")
//   "init.card.config"    config        {"type":"user_id"|"precision","value":"<n>"}
#pragma once

namespace veltora::card {

void Init();
void Run();

}  // namespace veltora::card
