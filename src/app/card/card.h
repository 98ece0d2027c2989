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
//   "card.view.record"    user action   {"complete": false when the read stopped part way, "data": JSON array of up to 10 records {"money","type","time",
//                                       "terminal"} (those newer than the sale, above 0), "raw": every
//                                       record read, in index order, {"amount": card units, "type",
//                                       "terminal", "time": board time}, "seq": the record read's "seq"
//                                       (0 without one)}
//   "card.view.status"    notification  "NoCard", "IllegalCard", "CardUserErr", "CardStateErr"
//   "card.view.result"    notification  result word of an operation, followed by a blank and the
//                                       operation's "seq" when it carried one ("WriteCardOK 7");
//                                       "ReadCardOK" of a read after insertion or operation has none;
//                                       "NotApplied <seq>": not carried out, or its answer was lost and
//                                       the card read again shows no change (a change it shows is
//                                       answered with the operation's own word); for money the card's
//                                       records decide (a record of the type, amount and board time),
//                                       the balance only when they cannot be read;
//                                       "chargeRepeat <seq>": a remote top-up the card's records show
//                                       it held already (the issuer's event, or the same remote time
//                                       again); never without a number
// Handles:
//   "issuer.card.info"    stream        the unscrambled reply to a card command; taken only by the
//                                       wait for that command's code
//   "issuer.card.record"  stream        a record reply and the index it answers, or the index alone
//                                       (no answer); taken only by the wait for that index
//   "issuer.card.status"  notification  card and issuer events; "chargeRepeat" counts only while a
//                                       remote top-up waits, and only once the records show it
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
