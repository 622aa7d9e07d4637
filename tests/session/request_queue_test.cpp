// The request store on its own: coalescing, the class hold-back, the in-flight limit,
// matching and expiry.
#include <gtest/gtest.h>

#include "session/request.h"

namespace tamri::session {
namespace {

using namespace std::chrono_literals;

// The id shows which request's reply handle the queue gave back.
struct Reply {
  int id;
};

// Leaves the timeout unset, so the limit given to the queue applies unless a test sets one of its
// own.
SessionRequest req(std::uint16_t word, std::uint8_t klass, std::uint8_t sub_key = 0) {
  SessionRequest r;
  r.key = make_request_key(0x001D, word);
  r.coalesce_class = static_cast<CoalesceClass>(klass);
  r.sub_key = sub_key;
  return r;
}

TEST(RequestQueue, CoalescesByClassAndSubKeyButNeverClassSeven) {
  struct Case {
    std::uint8_t klass_a, sub_a, klass_b, sub_b;
    bool superseded;
  };
  // All cases use one word, so class and sub-key alone decide. Sub-keys 1 and 2 of class 2 stay
  // apart, sub-key 3 replaces itself, and two equal class 7 requests both stay.
  for (auto c : {Case{1, 0, 1, 0, true}, Case{2, 1, 2, 2, false}, Case{2, 3, 2, 3, true}, Case{7, 0, 7, 0, false},
                 Case{1, 0, 5, 0, false}}) {
    RequestQueue<Reply> q(10s, 4);
    std::vector<int> superseded;
    // Called from within push with the reply handle of the replaced request, so its sender can be
    // told; the return value says the same as a bool.
    auto on = [&](Reply r) { superseded.push_back(r.id); };
    EXPECT_FALSE(q.push(req(0x0A03, c.klass_a, c.sub_a), Reply{1}, on));
    EXPECT_EQ(q.push(req(0x0A03, c.klass_b, c.sub_b), Reply{2}, on), c.superseded);
    EXPECT_EQ(superseded, c.superseded ? std::vector<int>{1} : std::vector<int>{});
    EXPECT_EQ(q.queued_count(), c.superseded ? 1u : 2u);
  }
}

TEST(RequestQueue, AClassInFlightHoldsBackTheFrontAndEverythingBehindIt) {
  RequestQueue<Reply> q(10s, 4);
  auto none = [](Reply) {};
  const auto now = Clock::now();
  q.push(req(0x1004, 3), Reply{1}, none);
  ASSERT_TRUE(q.next_sendable(now));
  q.push(req(0x1004, 3), Reply{2}, none);
  q.push(req(0x0E00, 7), Reply{3}, none);
  EXPECT_FALSE(q.next_sendable(now));  // class 3 in flight blocks the front, and with it class 7
  // 0x1104 is 0x1004 with the response bit 0x0100 set. Matching it takes request 1 out of flight
  // and so frees class 3.
  auto done = q.match(request_key_of(0x001D, 0x1104), [](Reply r) { EXPECT_EQ(r.id, 1); });
  ASSERT_TRUE(done);
  EXPECT_TRUE(q.next_sendable(now));
  EXPECT_TRUE(q.next_sendable(now));
  EXPECT_EQ(q.in_flight_count(), 2u);
}

TEST(RequestQueue, LimitZeroActsAsOneAndRepliesMatchOldestFirst) {
  RequestQueue<Reply> q(10s, 0);
  EXPECT_EQ(q.limit(), 1u);
  RequestQueue<Reply> q4(10s, 4);
  auto none = [](Reply) {};
  const auto now = Clock::now();
  // Class 7 never coalesces, so all five stay queued and only the limit of 4 can stop the sending
  // loop.
  for (int i = 0; i < 5; ++i) q4.push(req(0x0E00, 7), Reply{i}, none);
  int sent = 0;
  while (q4.next_sendable(now)) ++sent;
  EXPECT_EQ(sent, 4);
  std::vector<int> answered;
  // 0x0F80 is the error form of 0x0E00 (0x0E00 | 0x0180). It matches as a response would, and with
  // equal keys the oldest request is taken first.
  for (int i = 0; i < 2; ++i) q4.match(request_key_of(0x001D, 0x0F80), [&](Reply r) { answered.push_back(r.id); });
  EXPECT_EQ(answered, (std::vector<int>{0, 1}));
}

TEST(RequestQueue, ExpiryTakesEveryLateRequestOldestFirst) {
  RequestQueue<Reply> q(100ms, 4);
  auto none = [](Reply) {};
  const auto t0 = Clock::now();
  auto quick = req(0x0E00, 7);
  quick.timeout = 10ms;
  q.push(req(0x0003, 7), Reply{1}, none);
  q.push(quick, Reply{2}, none);
  q.push(req(0x0005, 7), Reply{3}, none);
  q.next_sendable(t0);
  q.next_sendable(t0 + 1ms);
  q.next_sendable(t0 + 2ms);
  // The deadlines are 100 ms, 1 + 10 = 11 ms and 2 + 100 = 102 ms after t0, so the second request
  // sets the earliest although it was not sent first.
  EXPECT_EQ(q.earliest_deadline(), t0 + 1ms + 10ms);
  std::vector<int> expired;
  // At 150 ms all three are late. The records follow the order of sending, not of deadlines:
  // 0x0003 comes first even though 0x0E00 ran out long before it.
  auto records = q.expire(t0 + 150ms, [&](Reply r) { expired.push_back(r.id); });
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].key, request_key_of(0x001D, 0x0003));
  EXPECT_EQ(records[2].key, request_key_of(0x001D, 0x0005));
  EXPECT_EQ(q.in_flight_count(), 0u);
}

// The key leaves out the type bits. 0x0A06 is feature 5 (0x0A06 >> 9) and id 6; its response adds
// 0x0100 and its error 0x0180. For the legacy vendor the reply bit is 0x8000, so 0x8300 maps back
// to 0x0300, which is 768.
TEST(RequestKey, ResponsesAndErrorsShareTheRequestsKey) {
  EXPECT_EQ(request_key_of(0x001D, 0x0A06), request_key_of(0x001D, 0x0B06));
  EXPECT_EQ(request_key_of(0x001D, 0x0A06), request_key_of(0x001D, 0x0B86));
  EXPECT_EQ(request_key_of(0x000A, 0x0300), request_key_of(0x000A, 0x8300));
  EXPECT_EQ(key_debug(request_key_of(0x001D, 0x0A06)), "V3 { vendor: 29, feature: 5, id: 6 }");
  EXPECT_EQ(key_debug(request_key_of(0x000A, 0x8300)), "Legacy { vendor: 10, command: 768 }");
}

}  // namespace
}  // namespace tamri::session
