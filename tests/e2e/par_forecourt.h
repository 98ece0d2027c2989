// A small forecourt for end-to-end tests of the gun operations and the
// monitor feed: the real service in a temporary program folder, the simulated
// box with gun 1 on line, the administrator logged in, gun 1 configured
// through the API, and helpers to read the "monitor" socket.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"

namespace veltora::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr const char* kAdminPassword = "e2e-Admin1";

// One number of `sql` in a database file; -1 when it cannot be read.
inline long long countOf(const std::string& file, const char* sql) {
  std::optional<std::string> v = sqlite::SelectValue(file, sql);
  return v ? std::atoll(v->c_str()) : -1;
}

// The writes the box received for one gun and register.
inline std::vector<sim::Received> writesTo(const sim::BoxSim& box, std::uint8_t gun, std::uint16_t reg) {
  std::vector<sim::Received> out;
  for (const auto& f : box.Frames(gun, 0x11))
    if (f.bytes.size() > 3 && ((f.bytes[2] << 8) | f.bytes[3]) == reg) out.push_back(f);
  return out;
}

// The first gun of a monitor gun report, or null.
inline json firstGun(const json& report) {
  if (!report.is_object() || report.value("type", "") != "online" || !report["data"].is_array() ||
      report["data"].empty())
    return nullptr;
  return report["data"][0];
}

class Forecourt : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(station_.file("config.yml"), std::string("defaultAdminPassword: ") + kAdminPassword + "\n");
    box_.Edit(1, [](sim::Gun& g) {
      g.present = true;
      g.price = 7250;
    });
    box_.SetStatusInterval(200ms);
    station_.start();
    http_ = std::make_unique<HttpClient>(port());
    ASSERT_TRUE(WaitFor([this] { return post("/webapi/v1/sys/get_cfg_info", "{}").status == 200 || !station_.running(); }));
    ASSERT_TRUE(station_.running()) << station_.err();
    ASSERT_EQ(logIn("admin", kAdminPassword).value("code", 0), 1000);
    ASSERT_EQ(call("sys", "add_gun_info", {{"gun_num", "1"}, {"oil_type", "92#"}, {"color", "red"}}).value("code", 0), 1000);
    // The gun is ready once the gun manager has set its clock.
    ASSERT_TRUE(WaitFor([this] { return !writesTo(box_, 1, 150).empty(); }, 60s)) << station_.err();
  }

  int port() const { return station_.apiPorts()[0]; }
  std::string master() const { return station_.file("Veltora.dll"); }
  std::string backup() const { return station_.driveD() + "/Program Files/PordaneServiceBackup/Veltora.dll"; }

  HttpReply post(const std::string& target, const std::string& body, HttpOptions o = {}) {
    return http_->Post(target, body, o);
  }
  json call(const std::string& area, const std::string& op, const json& body, HttpOptions o = {}) {
    HttpReply r = post("/webapi/v1/" + area + "/" + op, body.dump(), std::move(o));
    EXPECT_EQ(r.status, 200) << area << "/" << op << " " << r.error;
    return json::parse(r.body, nullptr, false);
  }
  json par(const std::string& op, const json& body) { return call("par", op, body); }
  // A login with the given headers (language, separator).
  json logIn(const std::string& account, const std::string& password, std::map<std::string, std::string> headers = {}) {
    std::string nonce = "n" + std::to_string(++nonce_);
    json body = {{"app_id", "e2e"}, {"time", "1"}, {"nonce_str", nonce}, {"account", account}, {"password", password}};
    body["sign"] = Sign("e2e", "1", nonce);
    HttpOptions o;
    o.headers = std::move(headers);
    return call("user", "log_in", body, o);
  }

  // Reads the socket until a message satisfies `pred`; null when none did in time.
  static json readUntil(WsClient& ws, const std::function<bool(const json&)>& pred,
                        std::chrono::milliseconds deadline = 30s) {
    auto end = std::chrono::steady_clock::now() + test::Scaled(deadline);
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto text = ws.Read(left);
      if (!text) break;
      json m = json::parse(*text, nullptr, false);
      if (pred(m)) return m;
    }
    return nullptr;
  }
  std::unique_ptr<WsClient> monitor() {
    auto ws = std::make_unique<WsClient>(port());
    EXPECT_TRUE(ws->connected()) << ws->error();
    EXPECT_TRUE(ws->Register("monitor"));
    return ws;
  }

  Station station_;
  sim::BoxSim box_{station_.portsFile()};
  std::unique_ptr<HttpClient> http_;
  int nonce_ = 0;
};

}  // namespace veltora::test
