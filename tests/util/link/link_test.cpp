// The link kit against bare pseudo-terminals: the test plays the device on
// the master side and sees exactly what the kit puts on the line.
//
// A line's sender and receiver run for the life of the process, so each test
// runs in a process of its own (as ctest runs them) and main ends it without
// tearing down what those tasks still use.
#include "util/link/link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace veltora::link {
namespace {

using namespace std::chrono_literals;

// The master side of a pseudo-terminal: the device.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    char name[128] = {};
    EXPECT_EQ(::ptsname_r(master_, name, sizeof name), 0);
    path_ = name;
    // Opened once so that the line is set up: what the device writes before
    // the kit opens the port waits there as pending input.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    ::cfmakeraw(&t);  // no echo, no line editing of what waits there
    EXPECT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
  }
  ~Pty() {
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  void write(const Bytes& b) { ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // `n` bytes the kit wrote, or fewer when `wait` passed without more.
  Bytes read(std::size_t n, std::chrono::milliseconds wait = 10s) {
    Bytes got;
    std::uint8_t buf[256];
    const auto until = std::chrono::steady_clock::now() + test::Scaled(wait);
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

const Device kDevice{.baud = 115200, .timeouts = {4, 1, 1}, .sendRoom = 0, .readSize = 64, .readIdle = 5ms};

// A device whose probe is 5A 01 and whose answer is A5 01 followed by two bytes.
const Bytes kProbeFrame = {0x5A, 0x01};
const Bytes kAnswer = {0xA5, 0x01, 0x12, 0x34};

std::optional<Bytes> findAnswer(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + kAnswer.size() <= bytes.size(); ++i)
    if (Bytes(bytes.begin() + i, bytes.begin() + i + kAnswer.size()) == kAnswer) return kAnswer;
  return std::nullopt;
}

Probe probeWithin(std::chrono::milliseconds window) {
  return {.frame = kProbeFrame, .settle = 40ms, .readSize = 64, .answer = findAnswer, .window = window};
}

bool freeAgain(const std::string& path) {
  std::string err;
  auto p = platform::SerialPort::Open(path, 115200, err);
  return p && p->Close().empty();
}

// The device answers the probe with `pieces`, each `gap` after the last
// (the first `gap` after the probe arrived).
void answerProbe(Pty& pty, std::vector<Bytes> pieces, std::chrono::milliseconds gap) {
  if (pty.read(kProbeFrame.size()) != kProbeFrame) return;
  for (const auto& p : pieces) {
    std::this_thread::sleep_for(gap);
    pty.write(p);
  }
}

TEST(LinkProbe, AnAnswerPendingBeforeTheProbeIsNotItsAnswer) {
  Pty pty;
  pty.write(kAnswer);  // left over from before: the device itself says nothing now
  std::thread device([&pty] { (void)pty.read(kProbeFrame.size()); });
  auto found = Try(kDevice, pty.path(), probeWithin(300ms));
  device.join();
  EXPECT_FALSE(found);
  EXPECT_TRUE(freeAgain(pty.path()));
}

TEST(LinkProbe, AnAnswerInPiecesWithinTheWindowIsTaken) {
  Pty pty;
  // Each piece ends a read: one read alone sees only half the answer.
  std::thread device([&pty] { answerProbe(pty, {{0xA5, 0x01}, {0x12, 0x34}}, 150ms); });
  auto found = Try(kDevice, pty.path(), probeWithin(5s));
  device.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->answer, kAnswer);
  EXPECT_TRUE(found->port->isOpen());
}

TEST(LinkProbe, AnAnswerAfterTheWindowIsNotTakenAndThePortIsClosed) {
  Pty pty;
  std::thread device([&pty] { answerProbe(pty, {kAnswer}, 2000ms); });
  auto found = Try(kDevice, pty.path(), probeWithin(300ms));
  device.join();
  EXPECT_FALSE(found);
  EXPECT_TRUE(freeAgain(pty.path()));
}

TEST(LinkSweep, TakesTheFirstPortThatAnswersAndSkipsWhatItIsTold) {
  Pty silent, skipped, answering;
  std::thread board([&answering] { answerProbe(answering, {kAnswer}, 0ms); });
  Wake wake;
  auto found = Sweep(kDevice, {silent.path(), skipped.path(), answering.path()}, probeWithin(300ms),
                     {.count = 2, .betweenPorts = 10ms}, wake, {},
                     [&skipped](const std::string& name) { return name == skipped.path(); });
  board.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port->name(), answering.path());
  EXPECT_EQ(silent.read(kProbeFrame.size()), kProbeFrame);  // probed, no answer, closed again
  EXPECT_TRUE(freeAgain(silent.path()));
  EXPECT_TRUE(skipped.read(1, 100ms).empty());  // never touched
}

// ---------------------------------------------------------------------------
// Requests and answers on a held port: requests are 5A n, answers A5 n.

struct Ask {
  std::uint8_t number = 0;
};

struct Station {
  Line line{kDevice};
  Exchange<Ask, std::uint8_t> answers{line.wake()};
  std::atomic<int> refused{0};
};

// The answers as the receiver cuts them out; `numbered`: an answer belongs
// to the request of its number, else to whichever waits.
class Answers : public Input {
 public:
  Answers(Station& s, bool numbered) : s_(s), numbered_(numbered) {}
  void Fresh() override { held_.clear(); }
  void Take(std::span<const std::uint8_t> bytes) override {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    while (held_.size() >= 2) {
      const std::uint8_t n = held_[1];
      held_.erase(held_.begin(), held_.begin() + 2);
      const bool numbered = numbered_;
      bool taken = s_.answers.Offer([n, numbered](const Ask& a) -> std::optional<std::uint8_t> {
        if (numbered && a.number != n) return std::nullopt;
        return n;
      });
      if (!taken) ++s_.refused;
    }
  }
  void Lost() override {}

 private:
  Station& s_;
  const bool numbered_;
  Bytes held_;
};

// Never destroyed: its tasks run until the process ends.
Station& station(const std::string& path, bool numbered) {
  auto* s = new Station;
  auto* in = new Answers(*s, numbered);
  std::thread([s] { s->line.RunSender(); }).detach();
  std::thread([s, in] { s->line.RunReceiver(*in); }).detach();
  std::string err;
  auto port = platform::SerialPort::Open(path, kDevice.baud, err, kDevice.timeouts);
  EXPECT_TRUE(port) << err;
  s->line.Hold(port);
  return *s;
}

// Answers each request; the first one `late` after it came, and every later
// one only after that.
void device(Pty& pty, int requests, std::chrono::milliseconds late) {
  for (int i = 0; i < requests; ++i) {
    Bytes req = pty.read(2);
    if (req.size() != 2) return;
    if (i == 0) std::this_thread::sleep_for(late);
    pty.write({0xA5, req[1]});
  }
}

TEST(LinkExchange, AnAnswerAfterItsWaitIsNotTheNextRequestsAnswer) {
  Pty pty;
  Station& s = station(pty.path(), /*numbered=*/false);
  std::thread board([&pty] { device(pty, 2, 600ms); });

  auto first = s.answers.Arm({1});  // armed before the request leaves
  s.line.Send({0x5A, 1});
  EXPECT_FALSE(s.answers.Wait(first, 100ms));
  // The late answer comes while nothing waits: nothing keeps it.
  ASSERT_TRUE(test::WaitFor([&s] { return s.refused.load() == 1; }));

  auto second = s.answers.Arm({2});
  s.line.Send({0x5A, 2});
  EXPECT_EQ(s.answers.Wait(second, test::Scaled(10s)), std::optional<std::uint8_t>(2));
  board.join();
  EXPECT_EQ(s.line.counts().framesSent.load(), 2u);
}

TEST(LinkExchange, AnAnswerThatCarriesAnotherNumberIsRefusedWhileTheRightOneIsAwaited) {
  Pty pty;
  Station& s = station(pty.path(), /*numbered=*/true);
  std::thread board([&pty] { device(pty, 2, 600ms); });

  auto first = s.answers.Arm({1});
  s.line.Send({0x5A, 1});
  EXPECT_FALSE(s.answers.Wait(first, 100ms));
  // The second request is on the line when the first one's answer comes.
  auto second = s.answers.Arm({2});
  s.line.Send({0x5A, 2});
  EXPECT_EQ(s.answers.Wait(second, test::Scaled(10s)), std::optional<std::uint8_t>(2));
  EXPECT_EQ(s.refused.load(), 1);
  board.join();
}

TEST(LinkExchange, AClaimedAnswerEndsTheWaitWhenSettledAndTakesNoOther) {
  Wake wake;
  Exchange<Ask, std::uint8_t> answers(wake);
  auto ticket = answers.Arm({7});
  auto claim = answers.Claim([](const Ask& a) { return a.number == 7; });
  ASSERT_TRUE(claim);
  EXPECT_FALSE(answers.Offer([](const Ask&) { return std::optional<std::uint8_t>(9); }));
  EXPECT_FALSE(answers.Claim([](const Ask&) { return true; }));
  std::thread settle([&answers, &claim] {
    std::this_thread::sleep_for(50ms);
    answers.Settle(*claim, 7);
  });
  // Claimed before its deadline: the wait goes on for the settlement.
  EXPECT_EQ(answers.Wait(ticket, 10ms, test::Scaled(10s)), std::optional<std::uint8_t>(7));
  settle.join();
  answers.Settle(*claim, 8);  // the wait has ended: nothing more for it
  EXPECT_FALSE(answers.Offer([](const Ask&) { return std::optional<std::uint8_t>(8); }));
}

}  // namespace
}  // namespace veltora::link

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(rc);
}
