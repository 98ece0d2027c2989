// Card money against the real service and the simulated issuer: the card and
// the ledger agree after kills at any moment, with a master that cannot be
// written, after an operation that changed the card right before, and for
// amounts written in either decimal form.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "e2e/card_station.h"

namespace veltora {
namespace {

using namespace std::chrono_literals;
using test::CardStation;
using test::Rows;

// Drives the card service against a simulated issuer and checks that the card and the ledger agree
// afterwards. KillRun restarts the service at a card's precision and presents the card until no
// open intent of it is left. It then compares the ledger with its Wallet, kills the service during
// one request and learns from the issuer what the card now holds. Fixtures built on CardStation
// cover a master on a full or immutable drive, operations that arrive while a top-up runs, and
// amount texts written with a point or a comma. Card ids are the four id bytes as upper-case hex.
std::string hexId(const sim::IcCard& c) { return fmt::format("{:02X}{:02X}{:02X}{:02X}", c.id[0], c.id[1], c.id[2], c.id[3]); }

// Card units as the ledger's money text.
std::string moneyOf(std::uint32_t units, int precision) {
  // Scales card units to thousandths: precision 3 keeps them, precision 2 multiplies by 10, and
  // any other precision by 1000. For example, 1250 units at precision 2 give 12500, that is
  // "12.500", and 12 units at precision 1 give "12.000".
  std::uint64_t per = precision == 3 ? 1 : precision == 2 ? 10 : 1000;
  // per is 64-bit, so the product is taken in 64 bits and a large 32-bit balance does not wrap.
  std::uint64_t t = units * per;
  return fmt::format("{}.{:03}", t / 1000, t % 1000);
}

// Counts every open card intent; Present narrows it to one card by adding a data1 condition.
constexpr const char* kOpenIntents = "SELECT COUNT(*) FROM sys_info WHERE type = 'card_intent'";

// ---------------------------------------------------------------------------
// Kills

// The cards of one kill run and what each has held: the ledger must show
// exactly that.
struct Wallet {
  // One physical card and the tally the ledger must match; runKills updates it only through Learn,
  // or by hand when it cancels a card before selling it again.
  struct Entry {
    sim::IcCard card;
    int precision = 3;     // the station precision this card is used with
    bool replaced = false;  // its number was moved to another card
    // A set, so a record the card shows again after several kills is counted once; times of remote
    // top-ups are kept out by Learn.
    std::set<std::uint32_t> moneyTimes;  // local recharges and charges it held
    // Raised by Learn when the number goes from 0 to set (sale), or to 0 with no user (cancel).
    int sales = 0, cancels = 0;
  };
  std::vector<Entry> cards;
};

// Shares one random generator between the kill timing, the amounts and the card choice, so a seed
// decides a whole run.
class KillRun : public CardStation {
 public:
  explicit KillRun(unsigned seed) : gen_(seed) {}

  // Must run before each round and each final check, since every round ends with the service
  // killed.
  void Restart(int precision) {
    // On later starts the precision row already exists in both databases, so it is only updated
    // before the service reads it.
    if (started_) {
      Both(fmt::format("UPDATE sys_info SET data = '{}' WHERE type = 'precision';", precision));
    } else {
      // The very first start has no database yet; the precision row is written after the backup
      // file appears.
      test::WriteFile(station_.file("config.yml"), "cardUserId: 12345\n");
    }
    issuer_.ClearLog();  // the new link's key and heartbeats are waited for
    station_.start();
    // The service counts as up once get_user answers 200; up to 60 s are allowed after a kill.
    ASSERT_TRUE(test::WaitFor([this] { return Api("/webapi/v1/user/get_user", "{}").status == 200; }, 60s))
        << station_.err();
    if (!started_) {
      // Inserting before the backup exists would leave one of the two databases without the row.
      ASSERT_TRUE(test::WaitFor([this] { return test::FileExists(Backup()); })) << station_.err();
      Both(fmt::format("INSERT INTO sys_info(type, data) VALUES('precision', '{}');", precision));
      started_ = true;
    }
    LoginAndLink();
  }

  // The card on the issuer, read and every open intent of it settled.
  void Present(Wallet::Entry& e) {
    // Presents the card to the issuer with its id as the read field, which lets the service settle
    // what it left open at the kill.
    Put(e.card, R"("card_id":")" + hexId(e.card) + "\"");
    const std::string open = std::string(kOpenIntents) + " AND data1 = '" + hexId(e.card) + "'";
    // Waits on the master itself, up to 60 s, until the card has no open intent; ExpectAgrees
    // relies on this.
    ASSERT_TRUE(test::WaitFor([&] { return test::sqlite::Select(Master(), open, "") == Rows{{"0"}}; }, 60s))
        << station_.err() << Dump();
  }

  // What the ledger says of the card is what the card holds.
  void ExpectAgrees(const Wallet::Entry& e, const std::string& when) {
    // Each check in this call is reported with the round and operation passed in as when.
    SCOPED_TRACE(when);
    const sim::IcCard& c = e.card;
    const std::string id = hexId(c);
    // Only normal rows count: a cancelled or replaced card must leave none.
    Rows normal = Select("SELECT card_num, card_money FROM card_info WHERE status = 'normal' AND card_id = '" + id + "'");
    // A card with a number that was not moved to a new card must have exactly one normal row, with
    // its balance in ledger text at the card's precision.
    if (c.number != 0 && !e.replaced) {
      EXPECT_EQ(normal, (Rows{{std::to_string(c.number), moneyOf(c.balance, e.precision)}}));
    } else {
      EXPECT_EQ(normal, Rows{});
    }
    // The number of local recharge rows, charges included, must equal the number of distinct money
    // records the card showed.
    EXPECT_EQ(Select("SELECT COUNT(*) FROM card_log WHERE log_type = 'recharge' AND card_id = '" + id + "'"),
              (Rows{{std::to_string(e.moneyTimes.size())}}));
    EXPECT_EQ(Select("SELECT COUNT(*) FROM card_log WHERE log_type = 'sell' AND card_id = '" + id + "'"),
              (Rows{{std::to_string(e.sales)}}));
    EXPECT_EQ(Select("SELECT COUNT(*) FROM card_log WHERE log_type = 'delete' AND card_id = '" + id + "'"),
              (Rows{{std::to_string(e.cancels)}}));
    // A top-up is booked exactly when the card holds its record.
    Rows topUps = Select(
        "SELECT CAST(strftime('%s', created_at) AS INTEGER), data4 FROM card_log WHERE log_type = 'remote_recharge' AND "
        "card_id = '" + id + "'");
    // A remote top-up row is compared by its creation time in whole seconds with every record time
    // on the card: a match must read success, no match must read wait.
    for (const auto& r : topUps) {
      bool held = false;
      for (const auto& rec : c.records) held = held || std::to_string(rec.time) == r[0];
      EXPECT_EQ(r[1], held ? "success" : "wait") << "top-up of " << r[0];
    }
  }

  // After the service ended: what the card now holds.
  void Learn(Wallet::Entry& e, const std::set<std::uint32_t>& remoteTimes) {
    // Reads the card as the issuer now holds it; it fails if no card is inserted.
    auto now = issuer_.CardCopy();
    ASSERT_TRUE(now);
    // Sale and cancel are inferred from the change of number alone, so a reissue counts as a sale
    // here and runKills undoes that afterwards.
    if (e.card.number == 0 && now->number != 0) ++e.sales;
    if (e.card.number != 0 && now->number == 0 && now->user == 0) ++e.cancels;
    // Record times not booked as remote top-ups are taken as local recharges or charges that
    // reached the card.
    for (const auto& r : now->records)
      if (!remoteTimes.count(r.time)) e.moneyTimes.insert(r.time);
    e.card = *now;
  }

  // Sends the request and kills the service: some moment after it was sent,
  // or 0 to 10 ms after the card carried the command out.
  void KillDuring(const std::function<void()>& request) {
    // Takes the issuer's applied count first, so the wait below can tell when a command of this
    // request has been carried out.
    const std::uint64_t applied = issuer_.Applied();
    // The request runs on its own thread; it returns once the kill breaks its connection.
    auto pending = std::async(std::launch::async, request);
    // A fair coin chooses the kill moment: up to 10 ms after the card carried a command out
    // (waiting at most 5 s for that), or at any time up to 1.5 s after the request was sent.
    if (std::uniform_int_distribution<int>(0, 1)(gen_) == 0) {
      issuer_.WaitApplied(applied, 5s);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 10000)(gen_)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(gen_)));
    }
    station_.kill();
    // Waits for the request to return, so no request thread outlives the round.
    pending.wait();
    // Each round calls this once, which is why the tests expect at least as many kills as rounds.
    ++kills_;
  }

  // Amounts from 1 to 20 with as many decimals as the precision allows, for example 7, 7.50 or
  // 7.125; the charge flag only adds a minus sign.
  std::string Amount(int precision, bool charge) {
    int whole = std::uniform_int_distribution<int>(1, 20)(gen_);
    std::string text = precision == 1 ? std::to_string(whole) : precision == 2 ? fmt::format("{}.50", whole)
                                                                               : fmt::format("{}.125", whole);
    return charge ? "-" + text : text;
  }

  std::mt19937 gen_;
  bool started_ = false;
  int kills_ = 0;
  // Creation times, in seconds, of every remote top-up booked so far; Learn leaves card records
  // with these times out of the local money count.
  std::set<std::uint32_t> remoteTimes_;
};

// Each run: sales, recharges, charges, cancels, reissues and top-ups of cards
// of precision 1, 2 and 3, the service killed during each.
void runKills(KillRun& run, Wallet& w, int rounds, const std::vector<std::string>& ops) {
  for (int round = 0; round < rounds; ++round) {
    // The operations are taken in turn, cycling through the list, while the card is chosen at
    // random.
    const std::string op = ops[round % ops.size()];
    std::size_t k = std::uniform_int_distribution<std::size_t>(0, w.cards.size() - 1)(run.gen_);
    while (w.cards[k].replaced) k = (k + 1) % w.cards.size();
    Wallet::Entry& e = w.cards[k];
    run.Restart(e.precision);
    // A fatal failure in Restart or Present leaves nothing to compare, so the run stops.
    if (::testing::Test::HasFatalFailure()) return;
    run.Present(e);
    if (::testing::Test::HasFatalFailure()) return;
    run.ExpectAgrees(e, fmt::format("round {} before {}", round, op));
    const std::string id = hexId(e.card);
    // A blank card is always sold, whatever the operation; a sold card is only resold when the
    // operation is sell.
    if (e.card.number == 0 || op == "sell") {
      // The cancel runs without a kill, and the tally is updated by hand because Learn would only
      // see the final sale.
      if (e.card.number != 0) {  // cancel it first, then sell it again
        EXPECT_EQ(test::Head(run.Card("del_info", R"({"card_id":")" + id + "\"}")), test::kOkStart);
        ++e.cancels;
        e.card = *run.issuer_.CardCopy();
        // The cancelled card is presented again with number 0, so the sale starts from a blank
        // card.
        run.Put(e.card, R"("card_num":0)");
      }
      run.KillDuring([&run, id] { run.Card("set_info", test::SaleBody(id)); });
    } else if (op == "recharge" || op == "charge") {
      // A charge takes at most what the card holds, now and then all of it.
      const bool charge = op == "charge" && e.card.balance > 0;
      std::string amount = run.Amount(e.precision, false);
      if (charge) {
        // Units between 1 and the balance, written with moneyOf, so an amount can take everything
        // the card holds.
        std::uint32_t units = std::uniform_int_distribution<std::uint32_t>(1, e.card.balance)(run.gen_);
        amount = "-" + moneyOf(units, e.precision);
      }
      run.KillDuring([&run, id, amount] {
        run.Card("recharge", R"({"card_id":")" + id + R"(","card_money":")" + amount + "\"}");
      });
    } else if (op == "cancel") {
      run.KillDuring([&run, id] { run.Card("del_info", R"({"card_id":")" + id + "\"}"); });
    } else if (op == "topup") {
      std::string amount = run.Amount(e.precision, false);
      // Books the top-up at the service without a kill; either answer shows it was booked.
      std::string booked = run.Api("/webapi/v1/networking/remote_recharge",
                                   R"({"card_id":")" + id + R"(","money":")" + amount + R"(","state":"recharge"})").body;
      EXPECT_TRUE(booked.find("SUCCESS") != std::string::npos || booked.find("not complete") != std::string::npos) << booked;
      // Collects the times of every remote top-up row, not only this card's, before the kill, so
      // Learn can tell them from local money records.
      for (const auto& r : run.Select("SELECT CAST(strftime('%s', created_at) AS INTEGER) FROM card_log WHERE "
                                      "log_type = 'remote_recharge'"))
        run.remoteTimes_.insert(static_cast<std::uint32_t>(std::stoul(r[0])));
      // The recharge list request is what carries a waiting top-up to the card, so the kill falls
      // during that write.
      run.KillDuring([&run] { run.Card("get_card_recharge_list", R"({"page":"1","limit":"10"})"); });
    } else if (op == "reissue") {
      // A new blank card takes over this card's number.
      Wallet::Entry fresh;
      // The third id byte is the wallet's size, so each reissued card gets a new id.
      fresh.card = test::BlankCard({0xC0, 0x00, static_cast<std::uint8_t>(w.cards.size()), 0x01});
      fresh.precision = e.precision;
      const std::string num = std::to_string(e.card.number);
      const std::string newId = hexId(fresh.card);
      run.Put(fresh.card, R"("card_id":")" + newId + "\"");
      run.KillDuring([&run, newId, num] {
        run.Card("modify_card", R"({"card_id":")" + newId + R"(","card_num":")" + num + "\"}");
      });
      // Learns the new card, which is now on the issuer; the old card is not learned here.
      run.Learn(fresh, run.remoteTimes_);
      if (fresh.card.number != 0) {
        e.replaced = true;
        // Learn counted the number it got as a sale.
        fresh.sales = 0;  // a reissue is no sale
      }
      // The new card joins the wallet, and continue skips the Learn of e, which is no longer the
      // card on the issuer.
      w.cards.push_back(fresh);
      continue;
    }
    run.Learn(e, run.remoteTimes_);
  }
  // The last state, settled once more.
  for (auto& e : w.cards) {
    // Prints each card's final state, so a failed run can be followed in the log.
    std::printf("card %s: number %u, balance %u, changes held %zu, sales %d, cancels %d%s\n", hexId(e.card).c_str(),
                e.card.number, e.card.balance, e.moneyTimes.size(), e.sales, e.cancels, e.replaced ? ", replaced" : "");
    if (e.replaced) continue;
    run.Restart(e.precision);
    run.Present(e);
    run.ExpectAgrees(e, "at the end");
    run.station_.kill();
  }
}

Wallet threeCards() {
  Wallet w;
  for (int p : {1, 2, 3}) {
    Wallet::Entry e;
    // Ids A0 00 00 01 to 03, one blank card for each precision.
    e.card = test::BlankCard({0xA0, 0x00, 0x00, static_cast<std::uint8_t>(p)});
    e.precision = p;
    w.cards.push_back(e);
  }
  return w;
}

TEST(CardMoneyKills, SalesRechargesAndCharges) {
  // Seeded from random_device, so every run times its kills and picks its amounts anew.
  KillRun run(std::random_device{}());
  Wallet w = threeCards();
  runKills(run, w, 14, {"recharge", "charge", "recharge", "sell"});
  EXPECT_GE(run.kills_, 14);
}

TEST(CardMoneyKills, CancelsAndSalesAgain) {
  KillRun run(std::random_device{}());
  Wallet w = threeCards();
  runKills(run, w, 10, {"sell", "cancel", "recharge"});
  EXPECT_GE(run.kills_, 10);
}

TEST(CardMoneyKills, TopUpsAtTheIssuer) {
  KillRun run(std::random_device{}());
  Wallet w = threeCards();
  runKills(run, w, 10, {"topup", "charge", "topup"});
  EXPECT_GE(run.kills_, 10);
}

TEST(CardMoneyKills, Reissues) {
  KillRun run(std::random_device{}());
  Wallet w = threeCards();
  runKills(run, w, 8, {"recharge", "reissue"});
  EXPECT_GE(run.kills_, 8);
}

// ---------------------------------------------------------------------------
// A master that cannot be written

// The program folder on a small file system of its own, which the test fills
// up and empties again.
class SmallDrive {
 public:
  // Lazy unmount, so the tmpfs comes off even if a file on it is still open; nothing is unmounted
  // if Mount failed.
  ~SmallDrive() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  // Moves the folder's files onto a file system mounted over it; false where
  // mounts are not allowed.
  bool Mount(const std::string& folder) {
    namespace fs = std::filesystem;
    // Adds up the sizes of the regular files, which gives the tmpfs their size plus 16 MiB of
    // room.
    std::uintmax_t used = 0;
    for (const auto& f : fs::recursive_directory_iterator(folder))
      if (f.is_regular_file()) used += f.file_size();
    const std::string aside = keep_.path() + "/files";
    // The files are copied aside first because the mount hides what the folder held.
    fs::copy(folder, aside, fs::copy_options::recursive);
    const std::string size = "size=" + std::to_string(used + (16 << 20));
    // Returns false without copying back, so the caller skips the test.
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0) return false;
    mounted_ = folder;
    // The copy is put back onto the tmpfs so the service starts with its own files.
    fs::copy(aside, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return true;
  }
  // Writes a filler until not one block is left.
  void Fill() {
    int fd = ::open((mounted_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(1 << 20, 'f');
    // Writes 1 MiB pieces until one is short or fails, then halves the piece down to 512 bytes,
    // which also uses up the last partial space.
    for (std::size_t n = block.size(); n >= 512; n /= 2)
      while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
      }
    ::close(fd);
    struct statvfs v {};
    ::statvfs(mounted_.c_str(), &v);
    // Fails unless the drive is completely full.
    ASSERT_EQ(v.f_bavail, 0u);
  }
  void Free() { std::filesystem::remove(mounted_ + "/filler"); }

 private:
  // Holds the copy made aside for as long as the drive exists.
  test::TempDir keep_{"vt-drive"};
  std::string mounted_;
};

class CardMoneyDrive : public ::testing::Test, public CardStation {
 protected:
  // Every card-changing operation is refused before its command leaves, and
  // the card stays as it was.
  void expectEveryOperationRefused(const std::string& when) {
    SCOPED_TRACE(when);
    // Every card-changing request must give this refusal.
    const std::string refused = test::Refusal("Operation Err");
    Put(test::SoldCard(7, 50000), R"("card_money":"50.000")");
    // A snapshot of the card before the refused requests; the log is cleared so that any command
    // they send shows up in Commands.
    const sim::IcCard card = *issuer_.CardCopy();
    issuer_.ClearLog();
    EXPECT_EQ(Card("recharge", R"({"card_id":"12345678","card_money":"5"})"), refused);
    EXPECT_EQ(Card("recharge", R"({"card_id":"12345678","card_money":"-5"})"), refused);
    EXPECT_EQ(Card("modify_info", R"({"card_id":"12345678","card_holder":"B"})"), refused);
    EXPECT_EQ(Card("del_info", R"({"card_id":"12345678"})"), refused);
    // None of these command codes may have been sent: a refusal has to come before the card is
    // touched.
    EXPECT_TRUE(Commands(0x42).empty() && Commands(0x41).empty() && Commands(0x3B).empty() && Commands(0x40).empty());
    EXPECT_EQ(issuer_.CardCopy()->balance, card.balance);
    EXPECT_EQ(issuer_.CardCopy()->holder, card.holder);
    // Card 8 and its waiting top-up.
    Put(test::SoldCard(8, 10000, 3, {0x88, 0, 0, 8}), R"("card_money":"10.000")");
    Card("get_card_recharge_list", R"({"page":"1","limit":"10"})");
    // The recharge list request must not start the waiting top-up within 3 s, and the card keeps
    // its 10.000.
    EXPECT_FALSE(test::WaitFor([this] { return !Commands(0x42).empty(); }, 3s));
    EXPECT_EQ(issuer_.CardCopy()->balance, 10000u);
    // Nor is a remote recharge booked or cancelled.
    const std::string remote = "/webapi/v1/networking/remote_recharge";
    EXPECT_EQ(Api(remote, R"({"card_id":"12345678","money":"5","state":"recharge"})").body, test::Refusal("Recharge Err"));
    EXPECT_EQ(Api(remote, R"({"card_id":"88000008","state":"cancel"})").body, test::Refusal("Recharge Err"));

    Put(test::BlankCard({0x1A, 0x2B, 0x3C, 0x4D}), R"("card_id":"1A2B3C4D")");
    EXPECT_EQ(Card("set_info", test::SaleBody("1A2B3C4D")), refused);
    EXPECT_EQ(Card("modify_card", R"({"card_id":"1A2B3C4D","card_num":"9"})"), refused);
    // A card with status 4 is the case reset_state handles; the reset must be refused as well.
    sim::IcCard c125 = test::SoldCard(77, 1000, 3, {0x77, 0, 0, 77});
    c125.status = 4;
    issuer_.Remove();
    issuer_.Insert(c125);
    // Polls, since the service may first need to read the newly inserted card.
    ASSERT_TRUE(test::WaitFor([this] { return Card("reset_state", "{}") == test::Refusal("Operation Err"); }));
    EXPECT_TRUE(Commands(0x3B).empty() && Commands(0x43).empty()) << Dump();
    EXPECT_EQ(issuer_.CardCopy()->status, 4);
  }
};

TEST_F(CardMoneyDrive, AFullThenReadOnlyMasterRefusesEveryCardChangeBeforeTheCard) {
  SmallDrive drive;
  // Without mount rights the test is skipped instead of failed.
  if (!drive.Mount(station_.programDir())) GTEST_SKIP() << "no mounts here";
  Start(3);
  LoginAndLink();
  // Seeds the ledger with four sold cards and, for card 8, a top-up that is waiting.
  Both(test::SoldRow(7, "12345678", "50.000") + test::SoldRow(9, "99999999", "0.000") +
       test::SoldRow(8, "88000008", "10.000") + test::SoldRow(77, "7700004D", "1.000") +
       "UPDATE card_info SET data1 = 'remote_recharging', updated_at = '2024-06-01 00:00:00' WHERE card_num = 8;"
       "INSERT INTO card_log(log_type, card_num, card_id, card_type, data1, data4, data5, created_at, updated_at) "
       "VALUES('remote_recharge', 8, '88000008', '1', '20.000', 'wait', '3', '2024-06-01 00:00:00', "
       "'2024-06-01 00:00:00');");
  // Snapshots the ledger; after the refusals the master must still hold exactly these rows.
  const Rows ledger = Select("SELECT * FROM card_info ORDER BY id");
  const Rows log = Select("SELECT * FROM card_log ORDER BY id");

  drive.Fill();
  expectEveryOperationRefused("the master's drive full");
  drive.Free();
  EXPECT_EQ(test::sqlite::Select(Master(), "SELECT * FROM card_info ORDER BY id", ""), ledger);
  EXPECT_EQ(test::sqlite::Select(Master(), "SELECT * FROM card_log ORDER BY id", ""), log);

  // Both the database file and the program folder are made immutable, and they are released in the
  // opposite order.
  ASSERT_TRUE(test::SetImmutable(Master(), true));
  ASSERT_TRUE(test::SetImmutable(station_.programDir(), true));
  expectEveryOperationRefused("the master read-only");
  ASSERT_TRUE(test::SetImmutable(station_.programDir(), false));
  ASSERT_TRUE(test::SetImmutable(Master(), false));

  // Writable again: the next operation is carried out and booked whole.
  Put(test::SoldCard(7, 50000), R"("card_money":"50.000")");
  EXPECT_EQ(test::Head(Card("recharge", R"({"card_id":"12345678","card_money":"5"})")), test::kOkStart);
  EXPECT_EQ(issuer_.CardCopy()->balance, 55000u);
  EXPECT_EQ(Select("SELECT card_money FROM card_info WHERE card_num = 7"), (Rows{{"55.000"}}));
  // The recharge row holds the amount, the balance before and after, and its state.
  EXPECT_EQ(Select("SELECT data1, data2, data3, data4 FROM card_log WHERE log_type = 'recharge'"),
            (Rows{{"5.000", "50.000", "55.000", "success"}}));
  EXPECT_EQ(Select(kOpenIntents), (Rows{{"0"}}));
  station_.stop();
}

// ---------------------------------------------------------------------------
// Each booking from the card as it is

class CardMoneyFresh : public ::testing::Test, public CardStation {
 protected:
  // Each test starts from card 7 with 50.000 on both the card and the ledger, plus a waiting
  // top-up of 20.
  void SetUp() override {
    Start(3);
    LoginAndLink();
    // Card 7 holds 50.000 and waits for a remote top-up of 20.
    Both(test::SoldRow(7, "12345678", "50.000") +
         "UPDATE card_info SET data1 = 'remote_recharging';"
         "INSERT INTO card_log(log_type, card_num, card_id, card_type, data1, data4, data5, created_at, updated_at) "
         "VALUES('remote_recharge', 7, '12345678', '1', '20.000', 'wait', '3', '2024-06-01 00:00:00', "
         "'2024-06-01 00:00:00');");
    Put(test::SoldCard(7, 50000), R"("card_money":"50.000")");
    // Clears the issuer log, so Commands shows only what the test itself causes.
    issuer_.ClearLog();
  }
  // The recharge list request is what starts the waiting top-up.
  void topUp() { Card("get_card_recharge_list", R"({"page":"1","limit":"10"})"); }
  // The balance before and after the top-up, and its state.
  Rows topUpRow() { return Select("SELECT data2, data3, data4 FROM card_log WHERE log_type = 'remote_recharge'"); }
};

TEST_F(CardMoneyFresh, AChargeAndAtOnceTheTopUp) {
  EXPECT_EQ(test::Head(Card("recharge", R"({"card_id":"12345678","card_money":"-5"})")), test::kOkStart);
  topUp();
  // The top-up starts from the 45.000 the charge left on the card, not from the 50.000 in its row,
  // and the card's top-up flag is cleared.
  ASSERT_TRUE(test::WaitFor([this] { return topUpRow() == Rows{{"45.000", "65.000", "success"}}; })) << Dump();
  EXPECT_EQ(issuer_.CardCopy()->balance, 65000u);
  EXPECT_EQ(Select("SELECT card_money, data1 FROM card_info"), (Rows{{"65.000", ""}}));
  EXPECT_EQ(Select("SELECT data2, data3 FROM card_log WHERE log_type = 'recharge'"), (Rows{{"50.000", "45.000"}}));
}

TEST_F(CardMoneyFresh, ATopUpAndAtOnceARecharge) {
  // The delayed answer keeps the top-up running while the recharge arrives.
  issuer_.SetAnswerDelay(0x42, 300ms);  // the recharge comes while the top-up runs
  topUp();
  ASSERT_TRUE(test::WaitFor([this] { return !Commands(0x42).empty(); }));
  EXPECT_EQ(test::Head(Card("recharge", R"({"card_id":"12345678","card_money":"5"})")), test::kOkStart);
  EXPECT_EQ(issuer_.CardCopy()->balance, 75000u);
  // The top-up goes from 50 to 70, and the recharge then starts from 70, so neither booking misses
  // the other's change.
  EXPECT_EQ(topUpRow(), (Rows{{"50.000", "70.000", "success"}}));
  EXPECT_EQ(Select("SELECT data2, data3 FROM card_log WHERE log_type = 'recharge'"), (Rows{{"70.000", "75.000"}}));
  EXPECT_EQ(Select("SELECT card_money FROM card_info"), (Rows{{"75.000"}}));
}

TEST_F(CardMoneyFresh, ATopUpAndAtOnceAChange) {
  issuer_.SetAnswerDelay(0x42, 300ms);
  topUp();
  ASSERT_TRUE(test::WaitFor([this] { return !Commands(0x42).empty(); }));
  EXPECT_EQ(test::Head(Card("modify_info", R"({"card_id":"12345678","card_holder":"B"})")), test::kOkStart);
  // The holder change leaves the 70.000 from the top-up on the card.
  EXPECT_EQ(issuer_.CardCopy()->balance, 70000u);
  EXPECT_EQ(issuer_.CardCopy()->holder, "B");
  EXPECT_EQ(topUpRow(), (Rows{{"50.000", "70.000", "success"}}));
  EXPECT_EQ(Select("SELECT card_money, card_holder FROM card_info"), (Rows{{"70.000", "B"}}));
}

// ---------------------------------------------------------------------------
// Amounts in either decimal form

class CardMoneyTexts : public ::testing::Test, public CardStation {};

TEST_F(CardMoneyTexts, RemoteAmountsAreDecimalNumbersAndKeepTheDecimalPlaces) {
  Start(2);
  LoginAndLink();
  Both(test::SoldRow(7, "12345678", "5.000", 2));
  auto remote = [this](const std::string& money) {
    return Api("/webapi/v1/networking/remote_recharge",
               R"({"card_id":"12345678","money":")" + money + R"(","state":"recharge"})").body;
  };
  // None of these texts is a plain decimal number, so each is refused as a zero amount.
  for (const char* money : {"NaN", "1e400", "abc", "0x10", "", "12345678901234567890", "1,000.5"})
    EXPECT_EQ(remote(money), test::Refusal("The recharge amount is 0")) << money;
  // A nonzero third decimal is refused at precision 2.
  EXPECT_EQ(remote("10,005"),
            test::Refusal("The card precision is 2, and it only supports values with two decimal places that are not zero."));
  // A refused amount books nothing and does not mark the card as waiting.
  EXPECT_EQ(Select("SELECT COUNT(*) FROM card_log"), (Rows{{"0"}}));
  EXPECT_EQ(Select("SELECT data1 FROM card_info"), (Rows{{""}}));
  // A comma is read as the decimal point: 10,05 is booked as 10.050 and waits for the card.
  EXPECT_EQ(remote("10,05"), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  EXPECT_EQ(Select("SELECT data1, data4 FROM card_log"), (Rows{{"10.050", "wait"}}));

  // At precision 1 the first three decimals must be 0, "," or ".".
  Both("DELETE FROM card_log; UPDATE card_info SET data1 = '', data3 = '1';");
  ASSERT_EQ(Api("/webapi/v1/networking/card_precision", R"({"type":"write","card_precision":"1"})").body,
            R"({"code":1000,"data":"","msg":"SUCCESS"})");
  EXPECT_EQ(remote("10,5"),
            test::Refusal("The card precision is 0,  and it only supports values with a non-zero integer part."));
  EXPECT_EQ(Select("SELECT COUNT(*) FROM card_log"), (Rows{{"0"}}));
  // At precision 1, ten with three zero decimals is accepted.
  EXPECT_EQ(remote("10,000"), R"({"code":1000,"data":"","msg":"SUCCESS"})");
  EXPECT_EQ(Select("SELECT data1 FROM card_log"), (Rows{{"10.000"}}));
}

// The reset of a C125 card after a login that chose the decimal comma: the
// "init" row keeps the balance with a point, and the list shows it with the
// login's comma; a row that earlier versions wrote with a comma shows its value.
TEST_F(CardMoneyTexts, AResetAfterACommaLoginAndStoredCommaAmounts) {
  Start(3);
  // The login chooses the comma as decimal mark for what the service shows.
  LoginAndLink(",");
  Both(test::SoldRow(7, "12345678", "12.345"));
  sim::IcCard c125 = test::SoldCard(7, 12345);
  c125.status = 4;
  issuer_.Insert(c125);
  // Polls until the service has read the card and the reset succeeds.
  ASSERT_TRUE(test::WaitFor([this] { return Card("reset_state", "{}") == R"({"code":1000,"data":"","msg":"SUCCESS"})"; }))
      << Dump();
  // The reset brings the card from status 4 to 1.
  EXPECT_EQ(issuer_.CardCopy()->status, 1);
  EXPECT_EQ(Select("SELECT log_type, card_num, card_id, data1 FROM card_log"), (Rows{{"init", "7", "12345678", "12.345"}}));
  const std::string before = "balance before fill:";
  std::string list = Card("get_card_list", R"({"page":"1","limit":"10"})");
  EXPECT_NE(list.find(before + "12,345\""), std::string::npos) << list;

  // A row written with a comma and no card type; after a login with a point it must list as
  // 12.500.
  Both("INSERT INTO card_log(log_type, card_num, card_id, data1) VALUES('init', 8, '88888888', '12,5');");
  LoginAndLink(".");
  list = Card("get_card_list", R"({"page":"1","limit":"10","select":{"card_num":"8"}})");
  EXPECT_NE(list.find(before + "12.500\""), std::string::npos) << list;
}

}  // namespace
}  // namespace veltora
