// The command executor against a stand-in board: synchronisation, catch-up,
// storage of each transaction once, and the front-end operations.
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <thread>

#include "dataAccess/database/database.h"
#include "fixture.h"
#include "util/tool/tool.h"

namespace veltora::guninfo::test {
namespace {

using namespace std::chrono_literals;
using database::Cond;
using database::FillDetail;
using veltora::test::WaitFor;

// The board id stamped on every generated record.
constexpr std::uint32_t kBoard = 4660;

// Every field derives from n, so each transaction is distinct and can be rebuilt. For n = 5:
// amount 1005, volume 1435, and time 1719769502 + 300.
Record makeRecord(std::uint32_t n, std::uint32_t price = 7000) {
  Record r;
  r.index = n;
  r.amount = 1000 + n;  // precision 2
  r.volume = 1430 + n;
  r.price = price;
  r.time = 1719769502 + n * 60;
  r.devId = 1;
  r.boardId = kBoard;
  return r;
}

// The gun boards behind the box: answers price reads, acknowledges writes and
// serves its transaction store; can drop or delay chosen transaction replies.
class Board {
 public:
  // newest is the highest transaction number the board holds; 0 means it holds none.
  explicit Board(std::uint32_t newest) : newest_(newest) {}
  // Joins the threads that publish late replies, so none outlives the board.
  ~Board() {
    for (auto& t : late_) t.join();
  }
  void dropOnce(std::uint32_t n) { std::lock_guard<std::mutex> g(m_); drop_.insert(n); }
  void delayOnce(std::uint32_t n, std::chrono::milliseconds d) { std::lock_guard<std::mutex> g(m_); delay_[n] = d; }
  // After this, transaction reads (0x17) go unanswered, while reads and writes of other codes
  // still get answers.
  void silenceTransactions() { silent_ = true; }
  void setPrice(std::uint32_t n, std::uint32_t price) { std::lock_guard<std::mutex> g(m_); prices_[n] = price; }
  // Served for register 164; 12500 thousandths come back as "12.500" in the operations test.
  std::atomic<std::uint32_t> preset{12500};

  // Returns the replies for one request: price or preset reads, write acknowledgements echoing
  // address and register, and transaction records. Unknown codes get no reply.
  std::vector<Bytes> answer(const Bytes& q) {
    const int gun = q[0];
    const std::uint16_t reg = static_cast<std::uint16_t>((q[2] << 8) | q[3]);
    if (q[1] == 0x04) return {ReadReply(gun, reg, reg == 8 ? 7000 : reg == 164 ? preset.load() : 42)};
    if (q[1] == 0x11) return {WithCrc({q[0], 0x11, q[2], q[3], 0x00, 0x01})};
    if (q[1] != 0x17 || silent_) return {};
    std::lock_guard<std::mutex> g(m_);
    // The board answers the newest of its numbers with these low 16 bits.
    std::uint32_t n = newest_ - ((newest_ - reg) & 0xFFFF);
    // An exception reply for register 0, for a board holding nothing, or for a number the board
    // does not have yet.
    if (reg == 0 || n == 0 || n > newest_) return {WithCrc({q[0], 0x97, 0x22})};
    // Built before the drop and delay checks, so a price set by setPrice also applies to late
    // replies.
    Bytes reply = DetailReply(gun, makeRecord(n, prices_.count(n) ? prices_[n] : 7000));
    if (drop_.erase(n)) return {};
    if (auto d = delay_.find(n); d != delay_.end()) {
      auto wait = d->second;
      delay_.erase(d);
      // Publishes the reply on the stream bus after the wait, the way a reply arriving late would
      // reach the executor. The read itself gets nothing now.
      late_.emplace_back([reply, wait] {
        std::this_thread::sleep_for(wait);
        eventbus::StreamBusPublish(eventbus::BoxGunInfo, eventbus::MakeBuffer(reply));
      });
      return {};
    }
    return {reply};
  }

 private:
  // Guards drop_, delay_, prices_ and late_, which the responder and the test threads share.
  std::mutex m_;
  std::uint32_t newest_;
  std::set<std::uint32_t> drop_;
  std::map<std::uint32_t, std::chrono::milliseconds> delay_;
  std::map<std::uint32_t, std::uint32_t> prices_;
  std::vector<std::thread> late_;
  std::atomic<bool> silent_{false};
};

// The record for n as the executor decodes it, for comparing with what gets stored.
GunDetailDefine decoded(std::uint32_t n, std::uint32_t price = 7000) {
  auto bytes = RecordBytes(makeRecord(n, price));
  return decodeDetailRecord(bytes.data(), 1);
}

class Executor : public GunFixture {
 protected:
  // The responder holds a raw pointer to the board, so the board is released only after the
  // fixture's own teardown.
  void TearDown() override {
    GunFixture::TearDown();
    board_.reset();
  }
  // The responder is installed before start so the first requests are answered. The status list
  // then reports newest as the board's newest transaction number.
  void bringUp(std::uint32_t newest) {
    board_ = std::make_unique<Board>(newest);
    respond([b = board_.get()](const Bytes& q) { return b->answer(q); });
    start();
    publish(StatusList({Entry(1, 0, 1, 0, newest)}));
    login();
  }
  bool ready() { return WaitFor([] { return gunInfo[0].runState.load() == "ready"; }, 15s); }
  std::vector<FillDetail> rows(bool master) {
    auto r = (master ? database::MasterDb() : database::SecondaryDb()).Find<FillDetail>(Cond().OrderBy("detail_num ASC"));
    return r.value;
  }
  // Both databases must hold exactly n rows, so a duplicate fails as surely as a loss.
  bool stored(std::size_t n) {
    return WaitFor([this, n] { return rows(true).size() == n && rows(false).size() == n; }, 30s);
  }
  // Transaction numbers asked for, in order (low 16 bits).
  std::vector<int> reads() {
    std::vector<int> out;
    // Bytes 2–3 of a 0x17 request carry the transaction number's low 16 bits.
    for (auto& s : sentTo(1, 0x17)) out.push_back((s.frame[2] << 8) | s.frame[3]);
    return out;
  }
  // Sets gun 0's generation counter before storing, so the seeded rows belong to that generation.
  void seed(std::uint32_t from, std::uint32_t to, int generation, std::uint32_t price = 7000) {
    gunDetailCoverCount[0] = generation;
    for (std::uint32_t n = from; n <= to; ++n) ASSERT_TRUE(storeDetail(decoded(n, price)));
  }
  std::unique_ptr<Board> board_;
};

TEST_F(Executor, FirstStartReadsSetsTheClockThenStoresTheOneTransaction) {
  bringUp(1);
  ASSERT_TRUE(stored(1));
  auto s = sent();
  std::vector<std::pair<int, int>> order;  // code, register / number
  for (auto& f : s) order.push_back({f.frame[1], (f.frame[2] << 8) | f.frame[3]});
  ASSERT_GE(order.size(), 4u);
  // The order: price read (register 8), the newest transaction, the clock write (register 150),
  // then the one transaction to store.
  EXPECT_EQ(order[0], std::make_pair(0x04, 8));
  EXPECT_EQ(order[1], std::make_pair(0x17, 1));
  EXPECT_EQ(order[2], std::make_pair(0x11, 150));
  EXPECT_EQ(order[3], std::make_pair(0x17, 1));
  const Bytes& clock = s[2].frame;
  // Bytes 7–10 of the write hold the time big-endian, within 5 of the clock's own reading.
  const std::uint32_t written = (clock[7] << 24) | (clock[8] << 16) | (clock[9] << 8) | clock[10];
  EXPECT_NEAR(static_cast<double>(written), tool::GetLocalTimeToMcuTimestamp(), 5);
  EXPECT_EQ(rows(true)[0].DevNum, 1);
  EXPECT_EQ(rows(false)[0].Md5, getMd5string(decoded(1)));
  ASSERT_TRUE(WaitFor([this] { return !monitorStatus().empty(); }, 5s));
  EXPECT_EQ(monitorStatus()[0], "newDetail");
}

TEST_F(Executor, RestartWithTheSameStoreReadsTheNewestOnceAndStoresNothing) {
  seed(1, 1, 1);
  bringUp(1);
  ASSERT_TRUE(ready());
  // Leaves time for any unwanted extra reads to show up before counting them.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reads(), std::vector<int>{1});
  EXPECT_EQ(rows(true).size(), 1u);
  EXPECT_EQ(rows(false).size(), 1u);
  // The next number to read is one past the stored newest.
  EXPECT_EQ(gunInfo[0].currentIndex.load(), 2u);
}

struct RestartCase {
  // The board's newest number and the first number the catch-up must read.
  std::uint32_t newest, first;
};
class Restart : public Executor, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, EmptyStoreStartsTheCatchUpAtTheRestartNumber) {
  bringUp(GetParam().newest);
  ASSERT_TRUE(WaitFor([this] { return reads().size() >= 2; }, 15s));
  EXPECT_EQ(reads()[0], static_cast<int>(GetParam().newest & 0xFFFF));
  EXPECT_EQ(reads()[1], static_cast<int>(GetParam().first & 0xFFFF));
  ASSERT_TRUE(WaitFor([this] { return !rows(false).empty(); }, 15s));
  EXPECT_EQ(rows(true)[0].DetailNum, GetParam().first);
}
// The restart number is newest − 9999, at least 1. The 70000 case also checks the low-16-bit
// reads: 70000 is read as 4464, and 60001 as is.
INSTANTIATE_TEST_SUITE_P(Numbers, Restart,
                         ::testing::Values(RestartCase{25000, 15001}, RestartCase{70000, 60001}, RestartCase{8000, 1}));

TEST_F(Executor, DroppedAndLateRepliesLoseAndDuplicateNothing) {
  // Number 3 is dropped once and read again. Number 5's reply comes 6.5 s late, after its read has
  // moved on.
  seed(1, 1, 1);  // stored newest 1: the catch-up reads 2..8
  board_ = nullptr;
  bringUp(8);
  board_->dropOnce(3);
  board_->delayOnce(5, 6500ms);
  ASSERT_TRUE(stored(8));
  // The late reply has come: it, or the second answer to its read, found no waiting read.
  ASSERT_TRUE(WaitFor([] { return ReadCounters().lateDropped >= 1; }, 30s));
  auto m = rows(true);
  ASSERT_EQ(m.size(), 8u);
  // Each number appears once and in order, despite the drop and the late reply.
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(m[n - 1].DetailNum, n);
  EXPECT_EQ(rows(false).size(), 8u);
  // The last row's totals may still be on their way.
  EXPECT_TRUE(WaitFor([] {
    auto t = database::MasterDb().First<database::FillTotal>(Cond("data_type = 4"));
    return t.ok() && t.value && t.value->FillNum == 8u;
  }, 10s));
}

TEST_F(Executor, SecondStageContinuesAfterAMatchingStoredNewest) {
  seed(1, 3, 1);
  bringUp(6);
  ASSERT_TRUE(stored(6));
  auto r = reads();
  r.resize(5);
  // First the newest (6), then the stored newest (3) to check it matches, then 4, 5 and 6.
  EXPECT_EQ(r, (std::vector<int>{6, 3, 4, 5, 6}));
  for (auto& r : rows(true)) EXPECT_EQ(r.DevNum, 1);
}

TEST_F(Executor, SecondStageStartsANewGenerationWhenTheStoredNewestDiffers) {
  // Price 6500 makes the stored #3 differ from the board's #3, which has 7000.
  seed(3, 3, 1, 6500);  // the store's #3 is not the board's #3
  bringUp(6);
  // The old row plus six new rows in generation 2: 1–6 read from restartNumber(6) = 1.
  ASSERT_TRUE(stored(7));
  int gen2 = 0;
  for (auto& r : rows(true)) gen2 += r.DevNum == 2;
  EXPECT_EQ(gen2, 6);
  EXPECT_EQ(reads()[2], 1);  // from the restart number
}

TEST_F(Executor, FarAheadBoardContinuesFromTheRestartNumberInTheSameGeneration) {
  seed(1, 2, 1);
  bringUp(20000);
  ASSERT_TRUE(WaitFor([this] { return reads().size() >= 3; }, 15s));
  EXPECT_EQ(reads()[1], 2);
  // 20000 − 9999: the gap beyond the stored 2 is skipped rather than read.
  EXPECT_EQ(reads()[2], 10001);
  EXPECT_TRUE(gunInfo[0].online.load());
  ASSERT_TRUE(WaitFor([this] { return rows(true).size() >= 3; }, 15s));
  EXPECT_EQ(rows(true)[2].DetailNum, 10001);
  EXPECT_EQ(rows(true)[2].DevNum, 1);
}

TEST_F(Executor, ThreeFailedSynchronisationReadsRestartWithPendingGeneration) {
  bringUp(25000);
  board_->silenceTransactions();
  ASSERT_TRUE(WaitFor([] { return gunInfo[0].isDetailSyncOk.load(); }, 30s));
  // With no transaction answers, synchronisation still ends after three reads. It ends at the
  // restart number, with the generation left pending.
  EXPECT_EQ(gunDetailCoverCount[0].load(), kGenerationPending);
  EXPECT_EQ(gunInfo[0].currentIndex.load(), 15001u);
  EXPECT_EQ(reads().size(), 3u);
}

TEST_F(Executor, OperationsRunToTheirResults) {
  // Newest 0: every transaction read gets the exception reply, so operations run against an empty
  // store.
  bringUp(0);
  ASSERT_TRUE(ready());
  ASSERT_TRUE(WaitFor([this] { return !sentTo(1, 0x11).empty(); }, 5s));  // the clock set
  clearCaptures();
  auto op = [](const std::string& type, nlohmann::json data, int seq) {
    nlohmann::json j = {{"type", type}, {"data", data}, {"seq", seq}};
    eventbus::NotificationBusPublish(eventbus::ViewGunOperate, j.dump());
  };
  op("set_parameter", {{"gun_num", "1"}, {"par_add", "8"}, {"par_num", "8.03"}}, 5);
  ASSERT_TRUE(WaitFor([this] { return !results().empty(); }, 10s));
  EXPECT_EQ(results()[0], R"({"data":"","seq":5,"type":"setParameterOk"})");
  Bytes w = sentTo(1, 0x11).at(0).frame;
  // "8.03" is written as 8030 thousandths.
  EXPECT_EQ((w[7] << 24) | (w[8] << 16) | (w[9] << 8) | w[10], 8030);
  ASSERT_TRUE(WaitFor([this] { return !sentTo(1, 0x04).empty(); }, 5s));  // the price read again

  op("read_parameter", {{"gun_num", "1"}, {"par_add", "164"}}, 6);
  ASSERT_TRUE(WaitFor([this] { return results().size() == 2; }, 10s));
  EXPECT_EQ(results()[1], R"({"data":"12.500","seq":6,"type":"readParameterOk"})");

  op("gun_preset", {{"gun_num", "1"}, {"type", "2"}, {"num", "20.0005"}}, 7);
  ASSERT_TRUE(WaitFor([this] { return results().size() == 3; }, 10s));
  EXPECT_EQ(results()[2], R"({"data":"","seq":7,"type":"presetOk"})");
  w = sentTo(1, 0x11).back().frame;
  EXPECT_EQ(w[3], 0xCC);
  // Digits past the third decimal are cut, not rounded: 20.0005 becomes 20000. The write goes to
  // register low byte 0xCC.
  EXPECT_EQ((w[7] << 24) | (w[8] << 16) | (w[9] << 8) | w[10], 20000);

  // State 2 (fuelling): both operations are refused with state errors, and no write goes out.
  publish(StatusList({Entry(1, 0, 2, 0, 100)}));  // fuelling
  ASSERT_TRUE(WaitFor([] { return gunInfo[0].state.load() == 2; }, 5s));
  const auto writes = sentTo(1, 0x11).size();
  op("set_parameter", {{"gun_num", "1"}, {"par_add", "8"}, {"par_num", "7"}}, 8);
  op("gun_reset", {{"gun_num", "1"}, {"rst_time", "5"}}, 9);
  ASSERT_TRUE(WaitFor([this] { return results().size() == 5; }, 10s));
  EXPECT_EQ(results()[3], R"({"data":"","seq":8,"type":"setParameterStateErr"})");
  EXPECT_EQ(results()[4], R"({"data":"","seq":9,"type":"resetStateErr"})");
  EXPECT_EQ(sentTo(1, 0x11).size(), writes);
}

// The API side waits for one operation at a time and drops a result with
// another number; an operation accepted while an earlier one of its kind still
// waits for its acknowledgement must not lend that result its number.
TEST_F(Executor, AResultCarriesTheNumberOfTheOperationThatWasSent) {
  bringUp(0);
  ASSERT_TRUE(ready());
  ASSERT_TRUE(WaitFor([this] { return !sentTo(1, 0x11).empty(); }, 5s));  // the clock set
  auto hold = std::make_shared<std::atomic<bool>>(true);
  // Swallows writes while hold is set, so the first control stays unacknowledged.
  respond([b = board_.get(), hold](const Bytes& q) {
    return q[1] == 0x11 && hold->load() ? std::vector<Bytes>{} : b->answer(q);
  });
  clearCaptures();
  auto control = [](int seq) {
    nlohmann::json j = {{"type", "gun_control"}, {"data", {{"gun_num", "1"}, {"gun_status", "2"}}}, {"seq", seq}};
    eventbus::NotificationBusPublish(eventbus::ViewGunOperate, j.dump());
  };
  control(1);
  ASSERT_TRUE(WaitFor([this] { return sentTo(1, 0x11).size() == 1; }, 5s));
  control(2);
  *hold = false;
  // The acknowledgement is published by hand for the write that was held back. Only then may the
  // second control be sent, carrying its own number.
  publish(WithCrc({0x01, 0x11, 0x00, 0xC8, 0x00, 0x01}));  // the first one's acknowledgement
  ASSERT_TRUE(WaitFor([this] { return results().size() == 2; }, 10s));
  EXPECT_EQ(results()[0], R"({"data":"","seq":1,"type":"gunControlDone"})");
  EXPECT_EQ(results()[1], R"({"data":"","seq":2,"type":"gunControlDone"})");
  EXPECT_EQ(sentTo(1, 0x11).size(), 2u);
}

TEST(Values, DecimalTextToThousandthsIsExact) {
  // Signs and a bare leading or trailing dot are accepted, and a comma counts as the decimal
  // point. Exponents, extra dots, empty text and letters give 0, and digits past the third decimal
  // are cut.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"8.03", 8030},  {"6.5", 6500},   {"20.0005", 20000}, {"7", 7000},    {"0.001", 1},  {"1.9999", 1999},
      {"-2.5", -2500}, {"+3", 3000},    {"1e3", 0},         {"2.5E-1", 0},   {".5", 500},  {"5.", 5000},
      {"", 0},         {"abc", 0},      {"1.2.3", 0},       {"8,03", 8030},    {"1e", 0},     {"0.0001", 0},
      {"4294967.295", 4294967295}};
  for (const auto& [text, want] : cases) EXPECT_EQ(decimalToThousandths(text), want) << text;
}

TEST(Values, RestartNumber) {
  // newest − 9999, never below 1.
  EXPECT_EQ(restartNumber(0), 1u);
  EXPECT_EQ(restartNumber(10000), 1u);
  EXPECT_EQ(restartNumber(10001), 2u);
  EXPECT_EQ(restartNumber(25000), 15001u);
}

class Wait : public GunFixture {
 protected:
  void SetUp() override {
    GunFixture::SetUp();
    // Initialises the module without a board or start, so sendAndWait runs with no executor tasks
    // answering.
    guninfo::Init();
  }
};

TEST_F(Wait, AnAnswerThatComesAtOnceIsNotLost) {
  // The action delivers the reply before the wait begins, and the wait must still see it.
  const auto res = sendAndWait(0, ReplyKind::read, 8, [] { AnalyzeBoard(ReadReply(1, 8, 7000)); });
  EXPECT_EQ(res, "readPriceOK");
}

TEST_F(Wait, GoingOfflineEndsTheWaitAtOnce) {
  const auto t0 = Clock::now();
  // Going offline 200 ms into the wait must end it with "offlineQuit" well before any reply
  // timeout.
  std::thread reset([] {
    std::this_thread::sleep_for(200ms);
    resetGun(0);
  });
  EXPECT_EQ(sendAndWait(0, ReplyKind::read, 8, [] {}), "offlineQuit");
  reset.join();
  EXPECT_LT(Clock::now() - t0, 2s);
}

}  // namespace
}  // namespace veltora::guninfo::test
