// Command states: arm before publishing, accept only the own request's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/view/wait.h"
#include "harness/harness.h"

namespace veltora::view {
namespace {

// Wait hands the request's sequence number to the publish callback, and an Offer made inside that
// callback is accepted. So the state is already waiting for an answer before the callback runs.
TEST(CommandState, AnswerDuringThePublishIsSeen) {
  CommandState s;
  // The result handler runs on the publisher's thread, before the first poll.
  std::string got = s.Wait(1000, [&s](std::uint64_t) { EXPECT_TRUE(s.Offer("setParameterOk")); });
  EXPECT_EQ(got, "setParameterOk");
  EXPECT_EQ(s.Get(), "setParameterOk");
}

TEST(CommandState, AnswerWithoutAWaitingRequestIsDropped) {
  CommandState s;
  // With no request waiting, Offer refuses the answer and leaves the state empty.
  EXPECT_FALSE(s.Offer("resetOk"));
  EXPECT_EQ(s.Get(), "");
  // With no publisher and 10 ms to wait, Wait returns "timeout", and that word stays in the state.
  std::string got = s.Wait(10, nullptr);
  EXPECT_EQ(got, "timeout");
  // Late answer to the request that timed out.
  EXPECT_FALSE(s.Offer("resetOk"));
  EXPECT_EQ(s.Get(), "timeout");
  // The next request does not take it either.
  EXPECT_EQ(s.Wait(10, nullptr), "timeout");
}

// After the first accepted answer, further offers within the same wait are refused, whatever their
// words.
TEST(CommandState, OnlyTheFirstAnswerCounts) {
  CommandState s;
  std::string got = s.Wait(1000, [&s](std::uint64_t) {
    EXPECT_TRUE(s.Offer("presetOk"));
    EXPECT_FALSE(s.Offer("resetOk"));
    EXPECT_FALSE(s.Offer("waitResult"));
  });
  EXPECT_EQ(got, "presetOk");
}

// Each wait gets a new sequence number. Offer with a number is accepted only when that number
// belongs to the request that is waiting now.
TEST(CommandState, SequenceNumberPicksTheRequest) {
  CommandState s;
  std::uint64_t first = 0;
  EXPECT_EQ(s.Wait(10, [&first](std::uint64_t seq) { first = seq; }), "timeout");
  std::string got = s.Wait(5000, [&s, first](std::uint64_t seq) {
    EXPECT_NE(seq, first);
    // The thread is joined inside the callback, so both offers happen before Wait begins polling.
    std::thread([&s, first, seq] {
      EXPECT_FALSE(s.Offer(first, "ReadCardOK"));  // the earlier request's, late
      EXPECT_TRUE(s.Offer(seq, "WriteCardOK"));
    }).join();
  });
  EXPECT_EQ(got, "WriteCardOK");
}

TEST(CommandState, AnswerFromAnotherThreadEndsTheWait) {
  CommandState s;
  std::thread answer;
  std::string got = s.Wait(20000, [&s, &answer](std::uint64_t) {
    answer = std::thread([&s] {
      // The answering thread holds back until the state reads kWaitResult, that is until the
      // request is armed. Only then does it answer, so the wait ends through polling rather than
      // inside the callback.
      test::WaitFor([&s] { return s.Get() == kWaitResult; });
      s.Offer("gunControlDone");
    });
  });
  answer.join();
  EXPECT_EQ(got, "gunControlDone");
}

// `inside` counts callbacks whose answer has not been offered yet, and `most` keeps its peak. A
// peak of 1 shows that the second request's publish only starts after the first request has been
// answered.
TEST(CommandState, RequestsOfOneStateAreServedOneAfterTheOther) {
  CommandState s;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::vector<std::thread> answers;
  auto request = [&](const char* word) {
    return s.Wait(20000, [&, word](std::uint64_t) {
      most = std::max(most.load(), ++inside);
      std::lock_guard<std::mutex> g(mu);
      answers.emplace_back([&s, &inside, word] {
        --inside;
        s.Offer(word);
      });
    });
  };
  std::string a, b;
  std::thread ta([&] { a = request("A"); });
  std::thread tb([&] { b = request("B"); });
  ta.join();
  tb.join();
  for (auto& t : answers) t.join();
  EXPECT_EQ(a, "A");
  EXPECT_EQ(b, "B");
  EXPECT_EQ(most.load(), 1);
}

// Set writes a word straight into the state. A Set made during a wait does not end it, so only the
// later Offer does.
TEST(CommandState, IdleWordIsWrittenBackOnlyBetweenWaits) {
  CommandState s;
  s.Set("waitCmd");
  EXPECT_EQ(s.Get(), "waitCmd");
  std::string got = s.Wait(1000, [&s](std::uint64_t) {
    s.Set("waitCmd");  // another request's write-back must not end this wait
    s.Offer("resetStateErr");
  });
  EXPECT_EQ(got, "resetStateErr");
}

}  // namespace
}  // namespace veltora::view
