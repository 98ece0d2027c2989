// POST "/webapi/v1/device_data/:id": the transaction and totals lists, page by
// page with the count of every match and the sums of the page.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "app/view/envelope.h"
#include "app/view/gunInfoQuery.h"
#include "app/view/route.h"
#include "util/log/log.h"

namespace veltora::view {
namespace {

// Request body of the area; "select" may be any JSON value.
struct DataManagementReceive {
  std::string Page;
  std::string Limit;
  nlohmann::json Cfg;
  std::string Type;  // local_recovery_data only

  void Bind(Binder& b) {
    b.Text("page", Page);
    b.Text("limit", Limit);
    b.Value("select", Cfg);
    b.Text("type", Type);
  }
};

struct SelectFilter {
  dataConfigDefine& cfg;

  void Bind(Binder& b) {
    b.Text("data_type", cfg.DataType);
    b.Text("card_id", cfg.CardID);
    b.Text("card_num", cfg.CardNum);
    b.Text("dev_num", cfg.DevNum);
    b.Text("gun_num", cfg.GunNum);
    b.Text("account_id", cfg.AccountId);
    b.Text("mode", cfg.Mode);
    b.Text("start_data_time", cfg.StarTime);
    b.Text("end_data_time", cfg.EndTime);
  }
};

// The list reply: the envelope with the count and the page sums. Its "msg"
// carries the key itself, untranslated.
struct ResultTotal {
  int Code = 0;
  std::string Msg;
  std::int64_t Count = 0;
  std::string SumSale;
  std::string SumLiter;
  nlohmann::json Data = "";

  nlohmann::json convertToMapTotal() const {
    bool empty = !Data.is_array() || Data.empty();
    return nlohmann::json{{"code", Code},         {"msg", Msg},           {"count", Count},
                          {"sum_sale", SumSale}, {"sum_liter", SumLiter}, {"data", empty ? nlohmann::json("") : Data}};
  }
};

void ResultTotalApiReply(Context& c, int code, const std::string& msg, std::int64_t count, const std::string& sumSale,
                         const std::string& sumLiter, nlohmann::json data) {
  ResultTotal r{code, msg, count, sumSale, sumLiter, std::move(data)};
  c.Write(200, "application/json; charset=utf-8", EncodeJson(r.convertToMapTotal()));
}

nlohmann::json RowsJson(const std::vector<ApiRowMap>& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const ApiRowMap& row : rows) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [key, value] : row) obj[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    list.push_back(std::move(obj));
  }
  return list;
}

using Query = PageResult (*)(const dataConfigDefine&, std::string_view, std::string_view);

// Both lists: validation first, then the page; a failed read gets no envelope.
void ListReply(Context& c, const DataManagementReceive& req, const dataConfigDefine& cfg, Query query) {
  if (std::string key = ValidateDataConfig(cfg); !key.empty()) {
    ResultApiReply(c, kCodeFailure, key);
    return;
  }
  PageResult page = query(cfg, req.Page, req.Limit);
  if (!page.ok) return;
  ResultTotalApiReply(c, kCodeSuccess, "SUCCESS", page.count, page.sumSale, page.sumLiter, RowsJson(page.rows));
}

void GetFillDetailList(Context& c, const DataManagementReceive& req, const dataConfigDefine& cfg) {
  ListReply(c, req, cfg, QueryGunDetailFromSql);
}

void GetFillTotalList(Context& c, const DataManagementReceive& req, const dataConfigDefine& cfg) {
  ListReply(c, req, cfg, QueryGunTotalFromSql);
}

void LocalRecoveryData(Context& c, const DataManagementReceive& req) {
  if (req.Type == "backups" || req.Type == "recover") ResultApiReply(c, kCodeSuccess, "SUCCESS");
  else ResultApiReply(c, kCodeFailure, "OperationErr");
}

void dispatch(Context& c) {
  DataManagementReceive req;
  std::string err;
  if (!BindJSON(c, req, err)) {
    log::Error("数据查询请求解析失败: {}", err);
    return;
  }
  dataConfigDefine cfg;
  if (!req.Cfg.is_null()) {
    SelectFilter filter{cfg};
    if (!BindObject(req.Cfg, filter, err)) {
      log::Error("json.Unmarshal 失败: {}", err);
      return;
    }
  }
  const std::string& op = c.Param();
  if (op == "get_fill_detail_list") GetFillDetailList(c, req, cfg);
  else if (op == "get_fill_total_list") GetFillTotalList(c, req, cfg);
  else if (op == "local_recovery_data") LocalRecoveryData(c, req);
  else log::Error("getDataInfoAll default错误！");
}

void getDataInfoAll(Context& c) {
  try {
    dispatch(c);
  } catch (const std::exception& e) {
    log::Error("panic: {}", e.what());
    c.Empty(200);
  }
}

}  // namespace

void RegisterDeviceDataRoutes(Router& router) { router.Post("/webapi/v1/device_data/:id", getDataInfoAll); }

}  // namespace veltora::view
