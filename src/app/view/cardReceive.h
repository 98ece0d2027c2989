// The request record of "/webapi/v1/card/:id" and the filter of its lists,
// shared by the card operations and the card lists. Only view's .cpp files
// include this header.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/view/envelope.h"

namespace veltora::view {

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

// `CardConfigDefine`: the filter of the lists.
struct CardConfigDefine {
  std::string AccountID, CardID, CardNum, StartTime, EndTime, Type, Status, CardType, CardHolder, CardHolderInfo;

  void Bind(Binder& b) {
    b.Text("account_id", AccountID);
    b.Text("card_id", CardID);
    b.Text("card_num", CardNum);
    b.Text("start_time", StartTime);
    b.Text("end_time", EndTime);
    b.Text("type", Type);
    b.Text("status", Status);
    b.Text("card_type", CardType);
    b.Text("cardholder", CardHolder);
    b.Text("cardholder_info", CardHolderInfo);
  }
};

// A list operation of the card area: (request, its request record, its filter).
using CardListHandler = void (*)(Context&, const CardReceive&, const CardConfigDefine&);

}  // namespace veltora::view
