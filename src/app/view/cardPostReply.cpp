// POST "/webapi/v1/card/:id": the card-management area. Its request record
// and dispatch, and the reading of the card's own records.
#include <exception>
#include <memory>
#include <string>

#include "app/view/cardList.h"
#include "app/view/cardState.h"
#include "app/view/envelope.h"
#include "app/view/route.h"
#include "app/view/wait.h"
#include "util/log/log.h"

namespace veltora::view {
namespace {

// `CardReceive`: every member a text but "select".
struct CardReceive {
  std::string Time, Id, Type, PwEn, Pw, LicensePlate, Holder, HolderInfo, Money, Num, User, State, Page, Limit,
      Precision;
  nlohmann::json Cfg;

  void Bind(Binder& b) {
    b.Text("time", Time);
    b.Text("card_id", Id);
    b.Text("card_type", Type);
    b.Text("card_pw_en", PwEn);
    b.Text("card_pw", Pw);
    b.Text("card_license_plate", LicensePlate);
    b.Text("card_holder", Holder);
    b.Text("card_holder_info", HolderInfo);
    b.Text("card_money", Money);
    b.Text("card_num", Num);
    b.Text("card_user", User);
    b.Text("card_state", State);
    b.Text("page", Page);
    b.Text("limit", Limit);
    b.Text("card_precision", Precision);
    b.Value("select", Cfg);
  }
};

constexpr int kRecordTimeoutMs = 5000;

void QueryConsumptionRecordCard(Context& c) {
  if (!isCardOnline.load()) return ResultApiReply(c, kCodeFailure, "RecordNoCard");
  auto request = std::make_shared<RecordRequest>(c);
  SetRecordContext(request);
  std::string r = CardOperate(kRecordTimeoutMs, "read_record", "", nlohmann::json::object(),
                              {"ReadRecordOK", "ReadRecordErr", "UnplugCard", "UnplugCardReader"});
  // Detached before answering: records that come later answer nothing.
  bool unanswered = request->Detach();
  SetRecordContext(nullptr);
  if (!unanswered) {
    cardCommandState.Set("waitCmd");
    return;
  }
  ResultApiReply(c, kCodeFailure, "OperationTimeOut");
}

void getOrSetCard(Context& c) {
  try {
    CardReceive req;
    std::string err;
    if (!BindJSON(c, req, err)) {
      log::Error("获取API 卡信息失败: {}", err);
      return;
    }
    CardConfigDefine cfg;
    if (!req.Cfg.is_null() && !BindObject(req.Cfg, cfg, err)) {
      log::Error("获取API 卡筛选条件失败: {}", err);
      return;
    }
    if (c.Param() == "consumption_record") QueryConsumptionRecordCard(c);
    else if (c.Param() == "get_card_list") QueryCardFromSql(c, req.Page, req.Limit, cfg);
    else if (c.Param() == "get_card_recharge_list") QueryCardRechargeFromSql(c, req.Page, req.Limit, cfg);
    else if (c.Param() == "get_card_realtime_list") QueryRealtimeCardInfoFromSql(c, req.Page, req.Limit, cfg);
    else if (c.Param() == "get_card_recharge_total") QueryCardRechargeTotalFromSql(c, cfg);
    else log::Error("getOrSetCard default错误！");
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    c.Empty(200);
  }
}

}  // namespace

void RegisterCardRoutes(Router& router) { router.Post("/webapi/v1/card/:id", getOrSetCard); }

}  // namespace veltora::view
