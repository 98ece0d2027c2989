// POST "/webapi/v1/card/:id": the card-management area: its request record,
// checks and dispatch, and the card operations. Each operation that changes
// the card runs under an intent of the card ledger (cardBooking.h), which
// alone writes the ledger.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "app/card/data.h"
#include "app/view/api.h"
#include "app/view/cardBooking.h"
#include "app/view/cardList.h"
#include "app/view/cardReceive.h"
#include "app/view/cardSession.h"
#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/user.h"
#include "app/view/wait.h"
#include "dataAccess/cardLedger/cardLedger.h"
#include "util/log/log.h"
#include "util/tool/tool.h"

namespace veltora::view {
namespace {

using nlohmann::json;
using cardLedger::Intent;
using cardLedger::Kind;

// Used twice: as the time QueryConsumptionRecordCard gives ReadCardRecords, and as how long
// consumption_record waits for the card-operation lock in the dispatch table.
constexpr int kRecordTimeoutMs = 15000;
// A card operation waits this long for the one before it (its card's read
// again and the settling of what it left open included).
constexpr int kQueueMs = 10000;

// ---------------------------------------------------------------------------
// Validation

// Text set A (`allowBlank` false) or B: none of the reserved characters; an
// empty text passes.
bool inTextSet(std::string_view t, bool allowBlank) {
  static constexpr std::string_view kReserved = "!=%^&*()+{}|:<>?~[]\\;',/\"`";
  // Any reserved character fails both sets. An empty text passes, because find_first_of on it
  // returns npos.
  if (t.find_first_of(kReserved) != std::string_view::npos) return false;
  // Set A, asked for with allowBlank false, also refuses a space and the three-byte sequence given
  // here. regexValidate only ever asks for set A.
  return allowBlank || (t.find(' ') == std::string_view::npos && t.find("\xE2\x80\xA2") == std::string_view::npos);
}

// `regexValidate`: the first failing check's key, empty when all pass.
std::string regexValidate(std::string_view op, const CardReceive& r, const card::InfoDefine& card) {
  // Only set_info and modify_info carry the editable fields, so only they get the password, text,
  // length and precision checks.
  const bool edit = op == "set_info" || op == "modify_info";
  if (edit) {
    // The password must be exactly six digits for both edit operations.
    if (!ValidateWithRegex(r.Pw, "^[0-9]{6}$")) return "CardPwInputError";
    if (!inTextSet(r.Holder, false)) return "CardHolderInputError";
    if (!inTextSet(r.HolderInfo, false)) return "CardHolderInfoInputError";
    if (!inTextSet(r.LicensePlate, false)) return "CardLicensePlateInputError";
    // Lengths are counted in bytes by size(), not in characters. Because they are checked after
    // the character checks, a long text that also holds a reserved character gets the input-error
    // key, not the length key.
    if (r.Holder.size() > 24) return "CardHolderLenErr";
    if (r.HolderInfo.size() > 24) return "CardHolderInfoLenErr";
    if (r.LicensePlate.size() > 24) return "CardLicensePlateLenErr";
    if (!ValidateWithRegex(r.Precision, "^[1-3]{1}$")) return "CardPrecision";
  }
  // These operations act on the card that is present, so the id in the request must equal the id
  // just read from it. Example: a recharge sent for one id while another card sits on the issuer
  // gets CardIdErr.
  if ((edit || op == "recharge" || op == "modify_card" || op == "del_info") && r.Id != card.Id) return "CardIdErr";
  // ReissueCard parses this number with from_chars. Ten digits at most always fit in std::int64_t.
  if (op == "modify_card" && !ValidateWithRegex(r.Num, "^[0-9]{1,10}$")) return "CardNumInputError";
  return {};
}

// Ledger status S of the card on the issuer, as the refusal key of `op`
// (empty: go on). A lookup that failed is an error to retry, never an
// answer about the card.
std::string ledgerRefusal(std::string_view op, const std::string& id, std::int64_t num) {
  // nullopt means the lookup itself failed. That case is kept apart from any status the ledger
  // returns.
  std::optional<std::string> s = cardLedger::CardStatus(id, num);
  const bool del = op == "del_info";
  if (!s) return "OperationErr";
  if (s == cardLedger::kNormal) return {};
  // Only a delete is stopped by a remote recharge still open. For example, a recharge of a card in
  // kRemoteRecharging gets an empty key and goes on.
  if (s == cardLedger::kRemoteRecharging) return del ? "CardRemoteRecharging" : "";
  if (s == cardLedger::kLose) return "CardLosing";
  if (s != cardLedger::kNoRow) return "CardStatusErr";
  // A card with no ledger row may only be deleted, and only when IsCardByReplace says it came by
  // replacement.
  if (!del) return "NoCardSalesRecord";
  std::optional<bool> replaced = cardLedger::IsCardByReplace(id);
  if (!replaced) return "OperationErr";
  return *replaced ? "" : "NoCardSalesRecord";
}

// ---------------------------------------------------------------------------
// The operations. Each runs with the card-operation lock held, after the
// card's fresh read, with the card on the issuer as it stood then (`card`).

struct Operation {
  // Every member is a reference. It holds the request bound in getOrSetCard and the card copy made
  // in runOperation, so an Operation is valid only during op.run.
  Context& c;
  std::string_view name;
  const CardReceive& req;
  const card::InfoDefine& card;
  const LoginState& who;
};

// The request record in the order of its table.
nlohmann::ordered_json requestObject(const CardReceive& r) {
  // ordered_json keeps insertion order, so the keys come out in this order.
  nlohmann::ordered_json j;
  j["time"] = r.Time;
  j["card_id"] = r.Id;
  j["card_type"] = r.Type;
  j["card_pw_en"] = r.PwEn;
  j["card_pw"] = r.Pw;
  j["card_license_plate"] = r.LicensePlate;
  j["card_holder"] = r.Holder;
  j["card_holder_info"] = r.HolderInfo;
  j["card_money"] = r.Money;
  j["card_num"] = r.Num;
  j["card_user"] = r.User;
  j["card_state"] = r.State;
  j["page"] = r.Page;
  j["limit"] = r.Limit;
  j["card_precision"] = r.Precision;
  j["select"] = r.Cfg;
  return j;
}

cardLedger::Request ledgerRequest(const CardReceive& r) {
  // Built by position, so the order of these values must follow the order of the members of
  // cardLedger::Request.
  return {r.Id, r.Type, r.PwEn, r.Pw, r.LicensePlate, r.Holder, r.HolderInfo, r.Precision, r.Num};
}

card::PackTexts packTexts(const CardReceive& r) {
  return {r.Type, r.Pw, r.LicensePlate, r.Precision, r.PwEn, r.Holder, r.HolderInfo};
}

// An intent for the card on the issuer as it stands.
Intent intentFor(Kind kind, const Operation& o) {
  Intent i;
  i.kind = kind;
  i.cardId = o.card.Id;
  i.cardNum = o.card.Num;
  i.who = LedgerOperator(o.who);
  i.card = LedgerCard(o.card);
  // before and after start equal, giving an intent that moves no money. Recharge alone sets amount
  // and after.
  i.before = i.after = i.card.money;
  i.request = ledgerRequest(o.req);
  // The station precision is taken at the moment the intent is built. Callers that call
  // readCardPrecision first get the freshly read value.
  i.stationPrecision = cardPrecision.load();
  return i;
}

void succeed(Context& c) {
  // The reply is written first, and the command state goes back to waitCmd after it.
  ResultApiReply(c, kCodeSuccess, "SUCCESS", cardInfoCoverToMap());
  cardCommandState.Set("waitCmd");
}

void GetCardInfo(Context& c) {
  // The precision is re-read before the check. An online card with precision 0 is refused; with no
  // card online, the info is returned whatever the precision.
  readCardPrecision();
  if (isCardOnline.load() && cardPrecision.load() == 0) return ResultApiReply(c, kCodeFailure, "cardPrecisionIsNone");
  ResultApiReplyJson(c, kCodeSuccess, "SUCCESS", cardInfoText());
}

void SetCardInfo(const Operation& o) {
  // nullopt is a failed lookup and gives OperationErr; false gives NotNewCard.
  std::optional<bool> fresh = cardLedger::IsCardNewOrLogOff(o.req.Id);
  if (!fresh) return ResultApiReply(o.c, kCodeFailure, "OperationErr");
  if (!*fresh) return ResultApiReply(o.c, kCodeFailure, "NotNewCard");
  if (o.req.Pw == "0" || o.req.Pw == "000000") return ResultApiReply(o.c, kCodeFailure, "passwordIsZero");
  readCardPrecision();
  // Only precisions 1 to 3 are accepted for a sale.
  if (int p = cardPrecision.load(); p < 1 || p > 3) return ResultApiReply(o.c, kCodeFailure, "cardPrecisionIsNone");
  bool reuse = false;
  // SellCardNum reports through reuse whether the number is reused. A result of 0 means no number
  // is left.
  std::optional<std::int64_t> num = cardLedger::SellCardNum(reuse);
  if (!num) return ResultApiReply(o.c, kCodeFailure, "OperationErr");
  if (*num == 0) return ResultApiReply(o.c, kCodeFailure, "CardNumExhausted");
  std::string why;
  // The card image is built and checked before any intent exists. A refusal therefore leaves no
  // trace in the ledger and sends nothing to the card.
  auto image = card::SetCardPackInfo(0, packTexts(o.req), static_cast<std::uint32_t>(*num), cardUserId.load(),
                                     cardPrecision.load(), o.card, why);
  if (!image) {
    // The card model would refuse it too: nothing is sent.
    log::Info("{}", why);
    return ResultApiReply(o.c, kCodeFailure, "OperationErr");
  }
  Intent i = intentFor(Kind::sale, o);
  // The intent carries the newly sold number, not the number the blank card holds.
  i.cardNum = *num;
  i.reuse = reuse;
  // expected holds the card as the image would leave it, read over the card that is present.
  i.expected = LedgerCard(card::CardOfImage(*image, o.card));
  // Only WriteCardOK counts as the card's answer here. SettleRun then returns an empty key on
  // success and a refusal key otherwise.
  CardRun run = RunUnderIntent(i, "sell_card", requestObject(o.req), json{{"num", std::to_string(*num)}}, {"WriteCardOK"});
  if (std::string key = SettleRun(run, i); !key.empty()) return ResultApiReply(o.c, kCodeFailure, key);
  succeed(o.c);
}

// The change as written onto the card: an empty field keeps the card's value,
// so the card and the ledger agree.
CardReceive withCardValues(CardReceive r, const card::InfoDefine& c) {
  auto keep = [](std::string& field, std::string value) {
    // Only empty fields are filled. A field the request sets is written as sent.
    if (field.empty()) field = std::move(value);
  };
  keep(r.Type, std::to_string(c.Type));
  // Any PwEn other than 1 is written as "0".
  keep(r.PwEn, c.PwEn == 1 ? "1" : "0");
  keep(r.Pw, c.Pw);
  keep(r.LicensePlate, c.LicensePlate);
  keep(r.Holder, c.Holder);
  keep(r.HolderInfo, c.HolderInfo);
  keep(r.Precision, std::to_string(c.Precision));
  return r;
}

void ChangeCardInfo(const Operation& o) {
  if (o.req.Pw == "0" || o.req.Pw == "000000") return ResultApiReply(o.c, kCodeFailure, "passwordIsZero");
  if (auto key = ledgerRefusal("modify_info", o.req.Id, o.card.Num); !key.empty())
    return ResultApiReply(o.c, kCodeFailure, key);
  // The filled-in request feeds both the image and the request record, so the record shows what
  // was written onto the card.
  const CardReceive written = withCardValues(o.req, o.card);
  std::string why;
  auto image =
      card::SetCardPackInfo(1, packTexts(written), 0, cardUserId.load(), cardPrecision.load(), o.card, why);
  if (!image) {
    log::Info("{}", why);
    return ResultApiReply(o.c, kCodeFailure, "OperationErr");
  }
  Intent i = intentFor(Kind::change, o);
  i.expected = LedgerCard(card::CardOfImage(*image, o.card));
  CardRun run = RunUnderIntent(i, "update_card", requestObject(written), json::object(), {"WriteCardOK"});
  if (std::string key = SettleRun(run, i); !key.empty()) return ResultApiReply(o.c, kCodeFailure, key);
  ResultApiReply(o.c, kCodeSuccess, "SUCCESS", cardInfoCoverToMap());
  isCardOffline();
  cardCommandState.Set("waitCmd");
}

void ReissueCard(const Operation& o) {
  // The status is looked up by the number in the request, that of the card being replaced, not by
  // the card that is present.
  std::optional<std::string> s = cardLedger::SqlCardRecord(o.req.Id, o.req.Num);
  if (!s) return ResultApiReply(o.c, kCodeFailure, "OperationErr");
  if (s == cardLedger::kOldLose) return ResultApiReply(o.c, kCodeFailure, "CardLosing");
  if (s == cardLedger::kNoOldCard) return ResultApiReply(o.c, kCodeFailure, "NoCardSalesRecord");
  if (s == cardLedger::kRemoteRecharging) return ResultApiReply(o.c, kCodeFailure, "CardRemoteRecharging");
  if (s != cardLedger::kNormal) return ResultApiReply(o.c, kCodeFailure, "CardStatusErr");
  std::int64_t old = 0;
  // The parse result is not checked, and old stays 0 if nothing parses.
  std::from_chars(o.req.Num.data(), o.req.Num.data() + o.req.Num.size(), old);
  auto row = cardLedger::NormalRowOfNumber(old);
  if (!row.ok()) return ResultApiReply(o.c, kCodeFailure, "OperationErr");
  if (!row.value) return ResultApiReply(o.c, kCodeFailure, "NoCardSalesRecord");
  Intent i = intentFor(Kind::reissue, o);
  i.cardNum = old;
  // The reissued card's modify count is one more than that of the number's normal row.
  i.modify = row.value->CardModifyNum + 1;
  i.expected = LedgerCard(card::CardOfImage(card::ReissueCardPackInfo(*row.value), o.card));
  // The text sent with reissue_card is the old number itself.
  CardRun run = RunUnderIntent(i, "reissue_card", o.req.Num, json::object(), {"WriteCardOK"});
  if (std::string key = SettleRun(run, i); !key.empty()) return ResultApiReply(o.c, kCodeFailure, key);
  succeed(o.c);
}

void Recharge(const Operation& o) {
  if (auto key = ledgerRefusal("recharge", o.req.Id, o.card.Num); !key.empty())
    return ResultApiReply(o.c, kCodeFailure, key);
  readCardPrecision();
  const int p = cardPrecision.load();
  // The station precision is re-read, and a card written for another precision is refused before
  // any amount is parsed.
  if (p != o.card.Precision) return ResultApiReply(o.c, kCodeFailure, "CardPrecisionDifferent");
  auto amount = tool::ParseDecimal(o.req.Money);
  if (!amount || amount->isZero()) return ResultApiReply(o.c, kCodeFailure, "operateCardMoneyIsZero");
  // Precision 3 gets no extra fit check here; precisions 2 and 1 must fit their digits.
  if (p == 2 && !tool::FitsCardPrecision(*amount, 2)) return ResultApiReply(o.c, kCodeFailure, "precisionValueErr2");
  if (p == 1 && !tool::FitsCardPrecision(*amount, 1)) return ResultApiReply(o.c, kCodeFailure, "precisionValueErr1");
  Intent i = intentFor(Kind::charge, o);
  // What the card applies: the amount cut to its units.
  i.amount = tool::Thousandths(*amount, tool::Round::down);
  // Cutting down to thousandths can turn a nonzero text into 0, which is refused like a zero
  // amount.
  if (i.amount == 0) return ResultApiReply(o.c, kCodeFailure, "operateCardMoneyIsZero");
  i.after = i.before + i.amount;
  if (i.after < 0) return ResultApiReply(o.c, kCodeFailure, "RechargeMoneyErr");
  auto units = tool::ThousandthsToCardUnits(i.after, p);
  // The new balance must convert to card units at precision p and stay within kMaxCardUnits. A
  // failed conversion is refused the same way.
  if (!units || *units > tool::kMaxCardUnits) return ResultApiReply(o.c, kCodeFailure, "ChargeMoneyOverFlow");
  // The board time is taken from the card id and the local time as an MCU timestamp.
  i.boardTime = cardLedger::NextBoardTime(i.cardId, tool::GetLocalTimeToMcuTimestamp());
  // doCharge is true only while the charge runs and is cleared before the run is settled.
  doCharge = true;
  CardRun run = RunUnderIntent(i, "charge_card", tool::ThousandthsText(i.amount), json{{"board_time", i.boardTime}},
                               {"RechargeCardOK", "ConsumptionOK"});
  doCharge = false;
  if (run.outcome == Outcome::unplugged) log::Info("充值中断: {}", run.word);
  std::string key = SettleRun(run, i);
  if (key.empty()) {
    ResultApiReply(o.c, kCodeSuccess, "SUCCESS", cardInfoCoverToMap());
    isCardOffline();
    cardCommandState.Set("waitCmd");
    return;
  }
  // The card taken away meanwhile: what it holds is booked when it is read again.
  if (run.outcome == Outcome::unplugged || isNoCardFlag.exchange(false)) key = "IllegalOperation";
  ResultApiReply(o.c, kCodeFailure, key);
}

void DeleteCardInfo(const Operation& o) {
  if (auto key = ledgerRefusal("del_info", o.req.Id, o.card.Num); !key.empty())
    return ResultApiReply(o.c, kCodeFailure, key);
  Intent i = intentFor(Kind::cancel, o);
  // The request's id is used, which regexValidate has already required to equal the card's.
  i.cardId = o.req.Id;
  CardRun run = RunUnderIntent(i, "delete_card", "", json::object(), {"DeleteCardOK"});
  if (std::string key = SettleRun(run, i); !key.empty()) return ResultApiReply(o.c, kCodeFailure, key);
  succeed(o.c);
}

// A card in status C125 is not reported as a card, only by its id; the
// card as reset comes with the answer.
void resetCardState(const Operation& o) {
  Intent i = intentFor(Kind::reset, o);
  // The card in status C125 is addressed by C125CardId and number 0, not by the card read.
  i.cardId = C125CardId();
  i.cardNum = 0;
  CardRun run = RunUnderIntent(i, "init_card", "", json::object(), {"InitCardOK"});
  const card::InfoDefine reset = CardInfoC125();
  // The held C125 card is cleared whatever the outcome, after it has been copied into reset.
  SetCardInfoC125(card::InfoDefine{});
  std::string key;
  if (run.outcome != Outcome::done) key = SettleRun(run, i);
  else if (!cardLedger::Book(i, LedgerCard(reset))) key = "OperationTimeOut";
  if (!key.empty()) return ResultApiReply(o.c, kCodeFailure, key);
  ResultApiReply(o.c, kCodeSuccess, "SUCCESS", "");
  cardCommandState.Set("waitCmd");
}

void QueryConsumptionRecordCard(const Operation& o) {
  // Records are read only from a card on the issuer; without one, nothing is waited for.
  if (!isCardOnline.load()) return ResultApiReply(o.c, kCodeFailure, "RecordNoCard");
  RecordRead r = ReadCardRecords(kRecordTimeoutMs);
  if (!r.read) return ResultApiReply(o.c, kCodeFailure, "OperationTimeOut");
  // shown is passed on as JSON text, written into data without re-encoding.
  CardResultApiReplyJson(o.c, kCodeSuccess, "SUCCESS", r.count, r.shown);
  cardCommandState.Set("waitCmd");
}

// A card operation and what it needs to run; the list operations go
// without the card lock.
struct CardOperation {
  std::string_view name;
  void (*run)(const Operation&);
  int timeoutMs;     // of waiting for the card-operation lock
  bool changesCard;  // needs a login, the fresh card and its intents settled
};

void runOperation(Context& c, const CardOperation& op, const CardReceive& req) {
  LoginState who = CurrentLogin();
  if (op.changesCard && who.logInUserId.empty())
    return ResultApiReply(c, kCodeFailure, "InsufficientAccountAuthority");
  auto lock = LockCardOperation(op.timeoutMs);
  // A lock not won within timeoutMs answers OperationTimeOut, and nothing else runs.
  if (!lock.owns_lock()) return ResultApiReply(c, kCodeFailure, "OperationTimeOut");
  if (op.changesCard)
    if (std::string key = PrepareCard(); !key.empty()) return ResultApiReply(c, kCodeFailure, key);
  // A copy, so the card the operation sees stays fixed even if the shared card state changes
  // during the run.
  const card::InfoDefine card = CardInfo();
  if (std::string key = regexValidate(op.name, req, card); !key.empty())
    return ResultApiReply(c, kCodeFailure, key);
  op.run(Operation{c, op.name, req, card, who});
}

// ---- The dispatch table.

template <void (*Run)(const Operation&), int TimeoutMs, bool ChangesCard>
void locked(Context& c, const CardReceive& req, const CardConfigDefine&) {
  // The route's :id parameter becomes the operation name that regexValidate compares against.
  runOperation(c, CardOperation{c.Param(), Run, TimeoutMs, ChangesCard}, req);
}

// get_info takes no lock and runs no checks.
void CardInfoOf(Context& c, const CardReceive&, const CardConfigDefine&) { GetCardInfo(c); }

// Each list checks its own filter.
void CardList(Context& c, const CardReceive& r, const CardConfigDefine& f) { QueryCardFromSql(c, r.Page, r.Limit, f); }
void CardRechargeList(Context& c, const CardReceive& r, const CardConfigDefine& f) {
  QueryCardRechargeFromSql(c, r.Page, r.Limit, f);
}
void CardRealtimeList(Context& c, const CardReceive& r, const CardConfigDefine& f) {
  QueryRealtimeCardInfoFromSql(c, r.Page, r.Limit, f);
}
void CardRechargeTotal(Context& c, const CardReceive&, const CardConfigDefine& f) { QueryCardRechargeTotalFromSql(c, f); }

// Only the entries built with locked take the card-operation lock. consumption_record takes it
// without needing a login or a fresh read.
constexpr IdRoute<CardReceive, CardConfigDefine> kOperations[] = {
    {"get_info", CardInfoOf},
    {"set_info", locked<SetCardInfo, kQueueMs, true>},
    {"modify_info", locked<ChangeCardInfo, kQueueMs, true>},
    {"modify_card", locked<ReissueCard, kQueueMs, true>},
    {"recharge", locked<Recharge, kQueueMs, true>},
    {"del_info", locked<DeleteCardInfo, kQueueMs, true>},
    {"reset_state", locked<resetCardState, kQueueMs, true>},
    {"consumption_record", locked<QueryConsumptionRecordCard, kRecordTimeoutMs, false>},
    {"get_card_list", CardList},
    {"get_card_recharge_list", CardRechargeList},
    {"get_card_realtime_list", CardRealtimeList},
    {"get_card_recharge_total", CardRechargeTotal},
};

void getOrSetCard(Context& c) {
  CardReceive req;
  std::string err;
  if (!BindJSON(c, req, err)) {
    log::Error("获取API 卡信息失败: {}", err);
    return;
  }
  CardConfigDefine cfg;
  // A filter is optional: a null select leaves cfg at its defaults, and only one that is present
  // must bind.
  if (!req.Cfg.is_null() && !BindObject(req.Cfg, cfg, err)) {
    log::Error("获取API 卡筛选条件失败: {}", err);
    return;
  }
  // A false result from RunIdRoute is only logged here.
  if (!RunIdRoute(c, kOperations, req, cfg)) log::Error("getOrSetCard default错误！");
}

}  // namespace

// The :id segment of the path chooses the entry in kOperations.
void RegisterCardRoutes(Router& router) { router.Post("/webapi/v1/card/:id", getOrSetCard); }

}  // namespace veltora::view
