// A station with the simulated box and card issuer, for the card tests: the
// service started with a card user number, logged in and linked to the
// issuer, cards put on and taken off, and the rows of both database files.
#pragma once

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"
#include "sim/card_sim.h"

namespace veltora::test {

using namespace std::chrono_literals;
using sqlite::Rows;

inline std::string Refusal(const std::string& text) { return R"({"code":1001,"data":"","msg":")" + text + R"("})"; }
inline constexpr const char* kOkStart = R"({"code":1000,"data":{)";
// The start of a reply, to tell success from failure.
inline std::string Head(const std::string& reply) { return reply.substr(0, 21); }

class CardStation {
 public:
  // Starts the service with card user number 12345; `precision` (when not 0)
  // is stored as the station's card precision.
  void Start(int precision) {
    WriteFile(station_.file("config.yml"), "cardUserId: 12345\n");
    station_.start();
    ASSERT_TRUE(WaitFor([this] { return Api("/webapi/v1/user/get_user", "{}").status == 200; })) << station_.err();
    ASSERT_TRUE(WaitFor([this] { return FileExists(Backup()); })) << station_.err();
    if (precision != 0) Both(fmt::format("INSERT INTO sys_info(type, data) VALUES('precision', '{}');", precision));
  }

  std::string Master() const { return station_.file("Veltora.dll"); }
  std::string Backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

  void Both(const std::string& sql) {
    std::string err;
    ASSERT_TRUE(sqlite::Exec(Master(), sql, &err)) << err;
    ASSERT_TRUE(sqlite::Exec(Backup(), sql, &err)) << err;
  }
  // The same rows in both files.
  Rows Select(const std::string& sql) {
    Rows m = sqlite::Select(Master(), sql, "");
    EXPECT_EQ(sqlite::Select(Backup(), sql, ""), m) << "backup differs: " << sql;
    return m;
  }
  // Whether both files show `rows`: for a wait, which may look between the
  // two sides of a paired write.
  bool BothShow(const std::string& sql, const Rows& rows) {
    return sqlite::Select(Master(), sql, "") == rows && sqlite::Select(Backup(), sql, "") == rows;
  }

  HttpReply Api(const std::string& target, const std::string& body) {
    HttpOptions o;
    o.headers = {{"Accept-Language", "US"}, {"Accept-Separator", "."}};
    return Post(station_.apiPorts()[0], target, body, o);
  }
  std::string Card(const std::string& op, const std::string& body) { return Api("/webapi/v1/card/" + op, body).body; }

  // Logs in with the given decimal separator and waits for the issuer link.
  void LoginAndLink(const std::string& separator = ".") {
    const std::string body = R"({"app_id":"front","time":"1","nonce_str":"n","sign":")" + Sign("front", "1", "n") +
                             R"(","account":"admin","password":"plunk"})";
    HttpOptions o;
    o.headers = {{"Accept-Language", "US"}, {"Accept-Separator", separator}};
    ASSERT_EQ(Post(station_.apiPorts()[0], "/webapi/v1/user/log_in", body, o).body,
              R"({"code":1000,"data":"","msg":"SUCCESS"})");
    ASSERT_TRUE(WaitFor([this] { return issuer_.Count(0x50) >= 1 && issuer_.Count(0x3E) >= 3; }, 30s))
        << station_.err();
    ws_ = std::make_unique<WsClient>(station_.apiPorts()[0]);
    ASSERT_TRUE(ws_->connected()) << ws_->error();
    ws_->Register("card");
  }

  // Puts the card on the issuer and waits until the service shows it.
  void Put(const sim::IcCard& c, const std::string& shows) {
    if (issuer_.CardCopy()) Take();
    issuer_.Insert(c);
    ASSERT_TRUE(WaitFor([&] { return Card("get_info", "{}").find(shows) != std::string::npos; }))
        << Card("get_info", "{}") << station_.err();
  }
  void Take() {
    issuer_.Remove();
    ASSERT_TRUE(WaitFor([&] { return Card("get_info", "{}").find(R"("card_id":"")") != std::string::npos; }));
  }

  // Forwarded commands of the given code since the log was cleared (without the sequence byte).
  std::vector<sim::Bytes> Commands(std::uint8_t code) {
    std::vector<sim::Bytes> out;
    for (const auto& c : issuer_.Commands())
      if (c.size() > 2 && c[2] == code) out.emplace_back(c.begin() + 1, c.end());
    return out;
  }

  std::string Dump() {
    std::string o;
    for (const auto& f : issuer_.Frames()) {
      o += fmt::format("\n{} ", std::chrono::duration_cast<std::chrono::milliseconds>(f.at.time_since_epoch()).count() % 100000);
      for (auto b : f.bytes) o += fmt::format("{:02X}", b);
    }
    o += "\ncommands:";
    for (const auto& c : issuer_.Commands()) {
      o += "\n";
      for (auto b : c) o += fmt::format("{:02X}", b);
    }
    return o;
  }

  Station station_;
  sim::BoxSim box_{station_.portsFile()};  // listed first: the box link stops at it
  sim::CardIssuerSim issuer_{station_.portsFile()};
  std::unique_ptr<WsClient> ws_;
};

inline sim::IcCard BlankCard(std::array<std::uint8_t, 4> id) {
  sim::IcCard c;
  c.id = id;
  c.user = 0;
  c.number = 0;
  c.pin = 0x05;
  return c;
}

// A sold card of the station: number, balance in card units, precision.
inline sim::IcCard SoldCard(std::uint32_t number, std::uint32_t balance, std::uint8_t precision = 3,
                            std::array<std::uint8_t, 4> id = {0x12, 0x34, 0x56, 0x78}) {
  sim::IcCard c;
  c.id = id;
  c.user = 12345;
  c.number = number;
  c.balance = balance;
  c.precision = precision;
  c.pw = 654321;
  c.pin = 0x15;
  c.plate = "ABC123";
  c.holder = "A";
  c.holderInfo = "Fleet";
  return c;
}

// The ledger row of a sold card.
inline std::string SoldRow(int number, const std::string& id, const std::string& money, int precision = 3) {
  return fmt::format(
      "INSERT INTO card_info(status, card_id, card_money, card_user, card_num, card_status, card_type, card_pw_en, "
      "card_pw_num, card_pw, card_license_plate, card_holder, card_holder_info, data3) VALUES('normal', '{}', '{}', "
      "'12345', {}, 1, 1, 1, 5, '654321', 'ABC123', 'A', 'Fleet', '{}');",
      id, money, number, precision);
}

inline std::string SaleBody(const std::string& id, const std::string& holder = "LiLei") {
  return R"({"card_id":")" + id + R"(","card_type":"1","card_pw_en":"1","card_pw":"123456",)"
         R"("card_license_plate":"ABC123","card_holder":")" + holder + R"(","card_holder_info":"Fleet",)"
         R"("card_precision":""})";
}

}  // namespace veltora::test
