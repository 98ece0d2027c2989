// The login lets the gun manager go past its price reads: with an operator
// announced, an idle gun with stored transactions on the board starts its
// synchronisation, and the box sees the first transaction read (0x17).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/client.h"
#include "client/sign.h"
#include "harness/harness.h"
#include "harness/sqlite.h"
#include "sim/box_sim.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;

TEST(UserLogin, StartsTheTransactionSynchronisationOfAnIdleGun) {
  test::Station station;
  auto serving = [&station] {
    return test::WaitFor(
        [&station] { return test::Post(station.apiPorts()[0], "/webapi/v1/user/get_user", "{}").status == 200; });
  };
  // First start makes the database; then gun 1 is configured.
  station.start();
  ASSERT_TRUE(serving()) << station.err();
  station.stop();
  ASSERT_TRUE(test::sqlite::Exec(station.file("Veltora.dll"),
                   "INSERT INTO sys_info (type, data, created_at, updated_at) "
                   "VALUES ('gun_cfg', '1', '2024-01-01 00:00:00', '2024-01-01 00:00:00')"));

  sim::BoxSim box(station.portsFile());
  box.Edit(1, [](sim::Gun& g) {
    g.present = true;
    g.state = 1;
    g.value = 5;  // the newest transaction on the board
    g.price = 7000;
  });
  box.SetStatusInterval(200ms);
  station.start();
  ASSERT_TRUE(serving()) << station.err();
  ASSERT_TRUE(test::WaitFor([&box] { return box.Count(1, 0x04) >= 1; }, 30s)) << station.err();  // price read
  EXPECT_EQ(box.Count(1, 0x17), 0u);  // the gun manager's own tests show it waits for a login

  const std::string body = R"({"app_id":"front","time":"1","nonce_str":"n","sign":")" + test::Sign("front", "1", "n") +
                           R"(","account":"admin","password":"plunk"})";
  ASSERT_EQ(test::Post(station.apiPorts()[0], "/webapi/v1/user/log_in", body).body,
            R"({"code":1000,"data":"","msg":"成功"})");
  EXPECT_TRUE(test::WaitFor([&box] { return box.Count(1, 0x17) >= 1; }, 30s)) << station.err();
}

}  // namespace
}  // namespace veltora
