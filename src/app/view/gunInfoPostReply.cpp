// POST "/webapi/v1/device_data/:id": the transaction and totals lists, page by
// page with the count of every match and the sums of the page.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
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
// carries the key itself, untranslated. `Data` is the rows as JSON text, an
// array written by JsonWriter; no row at all is sent as the empty text.
struct ResultTotal {
  int Code = 0;
  std::string Msg;
  std::int64_t Count = 0;
  std::string SumSale;
  std::string SumLiter;
  std::string Data;

  std::string convertToMapTotal() const {
    std::string out;
    out.reserve(Data.size() + 160);
    JsonWriter w(out);
    w.BeginObject().Key("code").Int(Code).Key("count").Int(Count).Key("data");
    if (Data.empty()) w.String("");
    else w.Raw(Data);
    w.Key("msg").String(Msg).Key("sum_liter").String(SumLiter).Key("sum_sale").String(SumSale).EndObject();
    return out;
  }
};

void ResultTotalApiReply(Context& c, int code, const std::string& msg, std::int64_t count, const std::string& sumSale,
                         const std::string& sumLiter, std::string data) {
  ResultTotal r{code, msg, count, sumSale, sumLiter, std::move(data)};
  c.Write(200, "application/json; charset=utf-8", r.convertToMapTotal());
}

// The rows of a page written as they are read: one JSON array, or nothing
// when the page holds no row.
class RowsWriter {
 public:
  RowsWriter() = default;
  RowsWriter(const RowsWriter&) = delete;  // the writer and the sink point into this one
  RowsWriter& operator=(const RowsWriter&) = delete;

  template <class T>
  void Add(const T& row, void (*members)(const T&, RowForm, const MemberSink&)) {
    if (text_.empty()) {
      text_.reserve(16 * 1024);
      w_.BeginArray();
    }
    w_.BeginObject();
    members(row, RowForm::listed, put_);
    w_.EndObject();
  }
  std::string Take() {
    if (!text_.empty()) w_.EndArray();
    return std::move(text_);
  }

 private:
  std::string text_;
  JsonWriter w_{text_};
  MemberSink put_ = [this](std::string_view key, std::optional<std::string_view> text) {
    w_.Key(key);
    if (text) w_.String(*text);
    else w_.Null();
  };
};

// Both lists: validation first, then the page; a failed read gets no envelope.
template <class T>
void ListReply(Context& c, const DataManagementReceive& req, const dataConfigDefine& cfg,
               PageResult (*scan)(const dataConfigDefine&, std::string_view, std::string_view,
                                  const std::function<void(const T&)>&),
               void (*members)(const T&, RowForm, const MemberSink&)) {
  if (std::string key = ValidateDataConfig(cfg); !key.empty()) {
    ResultApiReply(c, kCodeFailure, key);
    return;
  }
  RowsWriter rows;
  PageResult page = scan(cfg, req.Page, req.Limit, [&rows, members](const T& row) { rows.Add(row, members); });
  if (!page.ok) return;
  ResultTotalApiReply(c, kCodeSuccess, "SUCCESS", page.count, page.sumSale, page.sumLiter, rows.Take());
}

void GetFillDetailList(Context& c, const DataManagementReceive& req, const dataConfigDefine& cfg) {
  ListReply<database::FillDetail>(c, req, cfg, ScanGunDetailPage, DetailMembers);
}

void GetFillTotalList(Context& c, const DataManagementReceive& req, const dataConfigDefine& cfg) {
  ListReply<database::FillTotal>(c, req, cfg, ScanGunTotalPage, TotalMembers);
}

void LocalRecoveryData(Context& c, const DataManagementReceive& req, const dataConfigDefine&) {
  if (req.Type == "backups" || req.Type == "recover") ResultApiReply(c, kCodeSuccess, "SUCCESS");
  else ResultApiReply(c, kCodeFailure, "OperationErr");
}

constexpr IdRoute<DataManagementReceive, dataConfigDefine> kOperations[] = {
    {"get_fill_detail_list", GetFillDetailList},
    {"get_fill_total_list", GetFillTotalList},
    {"local_recovery_data", LocalRecoveryData},
};

void getDataInfoAll(Context& c) {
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
  if (!RunIdRoute(c, kOperations, req, cfg)) log::Error("getDataInfoAll default错误！");
}

}  // namespace

void RegisterDeviceDataRoutes(Router& router) { router.Post("/webapi/v1/device_data/:id", getDataInfoAll); }

}  // namespace veltora::view
