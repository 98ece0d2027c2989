// Tank gauge monitor: up to 32 gauges, each read through the board of a gun.
//
// Bus contract
//   Publishes
//     "liquid.box.control"    (notification) decimal gun number whose gauge is to be read
//     "liquid.liquid.report"  (user action)  {"Liquid":[gauge, ...]|null}
//     "liquid.monitor.report" (user action)  {"data":[gauge, ...]|null,"type":"liquid"}
//   Handles
//     "init.liquid.config"    (config)       "add"/"update"/"delete": reload every gauge
//     "view.liquid.read"      (notification) "initRead": read every gauge now
//     "box.liquid.control"    (notification) decimal index (gun number - 1) of a gun gone offline
//     "box.liquid.info"       (stream)       JSON of one gun's tank reading
#pragma once

#include <array>
#include <string>

namespace veltora::liquid {

inline constexpr int kSlots = 32;

// One level channel, as texts.
struct DefineLiquid {
  std::string Num;         // "liquid_num"
  std::string Volume;      // "volume"
  std::string Margin;      // "margin"
  std::string State;       // "status"
  std::string HighLevel;   // "h_liquid"
  std::string LowLevel;    // "l_liquid"
  std::string Percentage;  // "percentage"
};

// One temperature channel, as texts.
struct DefineTemperature {
  std::string Value;  // "t_num"
  std::string State;  // "status"
};

// One gauge slot; `name` 0 = not configured.
struct DefineLiquidModel {
  bool l1online = false;
  bool t1online = false;
  bool t2online = false;
  int gunNum = 0;
  DefineLiquid ch1;
  DefineTemperature t1;
  DefineTemperature t2;
  int name = 0;
  int l1Channel = 0;
  int t1Channel = 0;
  int t2Channel = 0;
  bool powerOn = false;
  int pollingTick = 0;
  int timeoutTick = 0;
};

// Subscribes its handlers, loads the gauges and starts the report task, which
// starts the poller of each gun number once a gauge is bound to it.
void Init();
void Run();

// The {"Liquid": ...} report text of a slot table.
std::string packLiquidReportInfo(const std::array<DefineLiquidModel, kSlots>& slots, bool monitor);

// Tests: a copy of the slot table; the poller pass length (50 ms); stop and
// join every task so Init can run again.
std::array<DefineLiquidModel, kSlots> SlotsForTest();
void SetPassMsForTest(int ms);
void StopForTest();

}  // namespace veltora::liquid
