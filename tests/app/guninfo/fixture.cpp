/*
 * Records the traffic of the gun manager under test. A set of bus subscriptions, installed once
 * per process, stores every command frame sent to the box, and every monitor report, view result
 * and monitor status text, in shared vectors guarded by one mutex. Tests read copies through the
 * accessors, clear them between cases, and may install a responder whose reply frames go back on
 * the box's stream as if the box had answered. The free builders lay out status lists,
 * register-read replies and transaction replies, each closed by a CRC. SetUp gives every test a
 * fresh database in its own temp folder, seeded with gun_cfg rows before the package's Init;
 * TearDown drops the responder, stops the package and resets the database.
 */
#include "fixture.h"

#include <nlohmann/json.hpp>

#include "dataAccess/database/database.h"
#include "util/log/log.h"
#include "util/modbus/modbus.h"

namespace veltora::guninfo::test {
namespace {

std::mutex gLock;
std::vector<Sent> gSent;
std::vector<std::string> gReports, gStatus, gResults;
std::function<std::vector<Bytes>(const Bytes&)> gResponder;

// The responder is copied under the lock and called after the lock is released. Its replies are
// therefore published without gLock held, so a reply that leads back into onCommand on the same
// thread cannot block on this non-recursive mutex.
void onCommand(const eventbus::Buffer& b) {
  std::function<std::vector<Bytes>(const Bytes&)> r;
  {
    std::lock_guard<std::mutex> g(gLock);
    // Each frame is stamped with the steady clock, so tests can check the spacing between the
    // frames sent.
    gSent.push_back({*b, Clock::now()});
    r = gResponder;
  }
  // With no responder, the frame is only recorded.
  if (!r) return;
  for (auto& reply : r(*b)) eventbus::StreamBusPublish(eventbus::BoxGunInfo, eventbus::MakeBuffer(reply));
}

void keep(std::vector<std::string>& into, const std::string& s) {
  std::lock_guard<std::mutex> g(gLock);
  into.push_back(s);
}

// The subscriptions outlive each test and are never removed, so subscribing in every SetUp would
// stack handlers and record each frame several times.
void subscribeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    eventbus::CommandBusSubscribe(eventbus::GunBoxCommand, onCommand);
    eventbus::UserActionBusSubscribe(eventbus::GunMonitorReport, [](const std::string& s) { keep(gReports, s); });
    eventbus::UserActionBusSubscribe(eventbus::GunViewResult, [](const std::string& s) { keep(gResults, s); });
    eventbus::NotificationBusSubscribe(eventbus::BoxMonitorStatus, [](const std::string& s) { keep(gStatus, s); });
  });
}

}  // namespace

// The CRC covers every byte passed in and is appended low byte first: the body 01 04 00 08 00 01
// gets B0 08.
Bytes WithCrc(Bytes b) {
  const auto crc = modbus::CalculateCRC16(b, b.size());
  b.push_back(static_cast<std::uint8_t>(crc));
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  return b;
}

// The first byte packs the gun into its low 5 bits and the bus into the top 3, and the value
// follows big-endian. Gun 32 masks to 0, so Entry(32, 1, …) starts with 0x20 and Entry(1, 2, …)
// with 0x41. A bus above 7 is cut off by the byte cast.
Bytes Entry(int gun, int bus, int state, int sub, std::uint32_t value) {
  return {static_cast<std::uint8_t>((gun & 0x1F) | (bus << 5)), static_cast<std::uint8_t>(state),
          static_cast<std::uint8_t>(sub),  static_cast<std::uint8_t>(value >> 24),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value)};
}

// After the fixed four-byte head, one byte holds the entry count, truncated to 8 bits, followed by
// the entries in order.
Bytes StatusList(const std::vector<Bytes>& entries) {
  Bytes f{0x66, 0x1A, 0x00, 0x00, static_cast<std::uint8_t>(entries.size())};
  for (const auto& e : entries) f.insert(f.end(), e.begin(), e.end());
  return WithCrc(f);
}

// The register and then the four-byte value are written big-endian, after a byte count of 4.
// ReadReply(1, 8, 7000) gives 01 04 00 08 04 00 00 1B 58 plus CRC.
Bytes ReadReply(int gun, std::uint16_t reg, std::uint32_t v) {
  return WithCrc({static_cast<std::uint8_t>(gun), 0x04, static_cast<std::uint8_t>(reg >> 8),
                  static_cast<std::uint8_t>(reg), 0x04, static_cast<std::uint8_t>(v >> 24),
                  static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

// Only the low 16 bits of the record index go into the head.
Bytes DetailReply(int gun, const Record& r) {
  Bytes f{static_cast<std::uint8_t>(gun), 0x17, static_cast<std::uint8_t>(r.index >> 8),
          static_cast<std::uint8_t>(r.index), 64};
  auto rec = RecordBytes(r);
  f.insert(f.end(), rec.begin(), rec.end());
  return WithCrc(f);
}

// The subscriptions are made before the clear, so the clear also drops anything left over from the
// previous test.
void GunFixture::SetUp() {
  subscribeOnce();
  clearCaptures();
  // Init keeps the login (nothing clears it): each test starts without one.
  logInUserId.store("");
  logInUser.store("");
  cardUserId = 0;
  log::detail::SetErrorFile(dir_.path() + "/err.log");
  // Pointing both database paths into the temp folder gives each test new database files.
  database::detail::SetPathsForTest(dir_.path() + "/Veltora.dll", dir_.path() + "/backup");
  database::Init();
  // The rows come from the virtual gunCfg, so derived fixtures choose the configured guns. A
  // failed insert ends SetUp through ASSERT_TRUE.
  for (const auto& d : gunCfg()) {
    database::SysInfo row;
    row.Type = "gun_cfg";
    row.Data = d;
    ASSERT_TRUE(database::MasterDb().Insert(row).ok());
  }
}

void GunFixture::TearDown() {
  // The responder is removed before the stop, so frames sent while shutting down are only
  // recorded.
  respond(nullptr);
  StopForTest();
  database::detail::ResetForTest();
}

// Init runs before Run, and the box is reported ready only after the workers are up.
void GunFixture::start() {
  guninfo::Init();
  guninfo::Run();
  boxState("ready");
}

void GunFixture::publish(const Bytes& frame) { eventbus::StreamBusPublish(eventbus::BoxGunInfo, eventbus::MakeBuffer(frame)); }

void GunFixture::boxState(const std::string& word) { eventbus::NotificationBusPublish(eventbus::BoxGunStatus, word); }

void GunFixture::login(const std::string& id, const std::string& name) {
  nlohmann::json j = {{"id", id}, {"name", name}, {"permissions", "admin"}, {"userId", "1"}};
  // Only the id and name vary; the permissions and userId fields are fixed.
  eventbus::ConfigBusPublish(eventbus::InitGunConfig, j.dump());
}

std::vector<Sent> GunFixture::sent() {
  std::lock_guard<std::mutex> g(gLock);
  // A copy is returned, so callers can iterate while workers keep appending.
  return gSent;
}

std::vector<Sent> GunFixture::sentTo(int gun, std::uint8_t code) {
  std::vector<Sent> out;
  for (auto& s : sent())
    if (s.frame.size() > 1 && s.frame[0] == gun && s.frame[1] == code) out.push_back(s);
  return out;
}

std::vector<std::string> GunFixture::reports() {
  std::lock_guard<std::mutex> g(gLock);
  return gReports;
}

std::vector<std::string> GunFixture::monitorStatus() {
  std::lock_guard<std::mutex> g(gLock);
  return gStatus;
}

std::vector<std::string> GunFixture::results() {
  std::lock_guard<std::mutex> g(gLock);
  return gResults;
}

void GunFixture::clearCaptures() {
  std::lock_guard<std::mutex> g(gLock);
  gSent.clear();
  gReports.clear();
  gStatus.clear();
  gResults.clear();
}

void GunFixture::respond(std::function<std::vector<Bytes>(const Bytes&)> f) {
  std::lock_guard<std::mutex> g(gLock);
  // Passing nullptr turns replies off again.
  gResponder = std::move(f);
}

}  // namespace veltora::guninfo::test
