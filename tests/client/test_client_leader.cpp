// The leader-following client: node-list parsing, the delay draw, the retry decision as a table, the leader search over
// live, closed and follower nodes, the policies against a scripted node that answers chosen statuses, and exactly-once
// delivery through a real node restarted mid-run on the same port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "client/kavrin_leader_internal.h"
#include "client_fake_node.h"
#include "client_node_support.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"

using namespace clientfake;

namespace {

std::string node_list(std::initializer_list<uint16_t> ports) {
  std::string out;
  for (uint16_t port : ports)
    out += (out.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
  return out;
}

struct Smart {
  KavrinSmartHandle h;
  Smart() { memset(&h, 0, sizeof(h)); }
  ~Smart() { kavrin_smart_client_close(&h); }
  std::string error() const { return kavrin_smart_client_last_error(&h); }
};

KavrinClientOptions loopback_options() {
  KavrinClientOptions o;
  kavrin_client_options_defaults(&o);
  o.connect_timeout_ms = FAKE_IO_TIMEOUT_MS;
  o.read_timeout_ms = FAKE_IO_TIMEOUT_MS;
  o.write_timeout_ms = FAKE_IO_TIMEOUT_MS;
  return o;
}

KavrinTransfer a_transfer(const char* txn) {
  KavrinTransfer t;
  memset(&t, 0, sizeof(t));
  t.source_id = 1;
  t.ledger_id = 1;
  t.currency = 840;
  t.debit_account_id = kavrin_u128(0, 1);
  t.credit_account_id = kavrin_u128(0, 2);
  t.amount = 5;
  snprintf(t.txn_id, sizeof(t.txn_id), "%s", txn);
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Node list.

TEST(SmartNodeList, ParsesAndRefusesAsDocumented) {
  struct Case {
    const char* text;
    int rc;
    std::vector<std::pair<std::string, uint16_t>> nodes;
  } cases[] = {
      {"ledger://a:7700,b:7700", 0, {{"a", 7700}, {"b", 7700}}},
      {"a:7700, b:7700", 0, {{"a", 7700}, {"b", 7700}}},
      {"a:7700,\t b:7701", 0, {{"a", 7700}, {"b", 7701}}},
      {"a:7700,,b:7700", 0, {{"a", 7700}, {"b", 7700}}},
      {"::1:7700", 0, {{"::1", 7700}}},
      {"a:1,b:65535", 0, {{"a", 1}, {"b", 65535}}},
      {":7700", -1, {}},
      {"a:", -1, {}},
      {"a:0", -1, {}},
      {"a:65536", -1, {}},
      {"a:77x", -1, {}},
      {"a:7700 ", -1, {}},
      {"a", -1, {}},
      {"a:7700,b", -1, {}},
      {"a:99999999999999999999", -1, {}},
      {"", -1, {}},
      {"ledger://", -1, {}},
      {" , ,", -1, {}},
  };
  for (const Case& k : cases) {
    KavrinClusterNode nodes[KAVRIN_SMART_MAX_NODES];
    size_t count = 99;
    EXPECT_EQ(kavrin_parse_cluster_nodes(k.text, nodes, KAVRIN_SMART_MAX_NODES, &count), k.rc) << k.text;
    ASSERT_EQ(count, k.nodes.size()) << k.text;
    for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(std::string(nodes[i].host), k.nodes[i].first) << k.text;
      EXPECT_EQ(nodes[i].port, k.nodes[i].second) << k.text;
    }
  }
}

TEST(SmartNodeList, CapacityNullArgumentsAndLongHosts) {
  std::string sixteen, seventeen;
  for (int i = 0; i < 17; i++) {
    std::string entry = "h" + std::to_string(i) + ":" + std::to_string(7000 + i);
    if (i < 16) sixteen += (i ? "," : "") + entry;
    seventeen += (i ? "," : "") + entry;
  }
  KavrinClusterNode nodes[KAVRIN_SMART_MAX_NODES];
  size_t count = 0;
  EXPECT_EQ(kavrin_parse_cluster_nodes(sixteen.c_str(), nodes, 16, &count), 0);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(kavrin_parse_cluster_nodes(seventeen.c_str(), nodes, 16, &count), -1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(kavrin_parse_cluster_nodes("a:1", nodes, 0, &count), -1);
  EXPECT_EQ(kavrin_parse_cluster_nodes(nullptr, nodes, 16, &count), -1);
  EXPECT_EQ(kavrin_parse_cluster_nodes("a:1", nullptr, 16, &count), -1);
  EXPECT_EQ(kavrin_parse_cluster_nodes("a:1", nodes, 16, nullptr), -1);
  std::string long_host(300, 'x');
  EXPECT_EQ(kavrin_parse_cluster_nodes((long_host + ":7700").c_str(), nodes, 16, &count), 0);
  EXPECT_EQ(std::string(nodes[0].host), long_host.substr(0, 255));
}

// ---------------------------------------------------------------------------------------------------------------
// Delay draw.

TEST(SmartRetryDelay, FullJitterUnderTheCeilingAndCap) {
  Smart s;
  kavrin_smart_set_retry_backoff(&s.h, 50, 2000, 15000);
  s.h.jitter_state = 0;  // seeded at the first draw
  const uint32_t ceilings[] = {50, 100, 200, 400, 800, 1600, 2000, 2000, 2000};
  for (uint32_t attempt = 0; attempt < 9; attempt++) {
    uint32_t top = 0;
    for (int i = 0; i < 2000; i++) {
      uint32_t d = kavrin_smart_retry_delay_ms(&s.h, attempt);
      EXPECT_LE(d, ceilings[attempt]) << attempt;
      top = std::max(top, d);
    }
    EXPECT_GT(top, ceilings[attempt] / 2) << "draws spread over the whole range, attempt " << attempt;
  }
  EXPECT_NE(s.h.jitter_state, 0u);
  for (uint32_t attempt : {32u, 40u, 1000u}) {
    uint32_t top = 0;
    for (int i = 0; i < 2000; i++)
      top = std::max(top, kavrin_smart_retry_delay_ms(&s.h, attempt));
    EXPECT_LE(top, 2000u);
    EXPECT_GT(top, 1600u) << "attempt " << attempt << " uses the cap";
  }
}

TEST(SmartRetryDelay, ZeroBaseOrCapGivesZeroWithoutTouchingTheGenerator) {
  Smart s;
  s.h.jitter_state = 12345;
  for (auto [base, cap] : {std::pair<uint32_t, uint32_t>{0, 2000}, {50, 0}, {0, 0}}) {
    kavrin_smart_set_retry_backoff(&s.h, base, cap, 0);
    for (uint32_t attempt : {0u, 5u, 40u})
      EXPECT_EQ(kavrin_smart_retry_delay_ms(&s.h, attempt), 0u) << base << "/" << cap << " attempt " << attempt;
  }
  EXPECT_EQ(s.h.jitter_state, 12345u);
  EXPECT_EQ(kavrin_smart_retry_delay_ms(nullptr, 3), 0u);
}

TEST(SmartRetryDelay, TwoHandlesDrawDifferentSequences) {
  // Init seeds from the handle's address and the clock; an empty list fails the parse but the seed stays.
  Smart a, b;
  EXPECT_EQ(kavrin_smart_client_init(&a.h, "", nullptr), -1);
  EXPECT_EQ(kavrin_smart_client_init(&b.h, "", nullptr), -1);
  EXPECT_EQ(a.error(), "invalid cluster connection string");
  EXPECT_NE(a.h.jitter_state, b.h.jitter_state);
  std::vector<uint32_t> da, db;
  for (int i = 0; i < 8; i++) {
    da.push_back(kavrin_smart_retry_delay_ms(&a.h, 10));
    db.push_back(kavrin_smart_retry_delay_ms(&b.h, 10));
  }
  EXPECT_NE(da, db);
}

TEST(SmartRetrySettings, DefaultsSettersAndNullHandles) {
  Smart s;
  EXPECT_EQ(kavrin_smart_client_init(&s.h, "a:", nullptr), -1);
  EXPECT_EQ(kavrin_smart_retry_attempts(&s.h), 1u);
  uint32_t base = 0, cap = 0, budget = 0;
  EXPECT_EQ(kavrin_smart_retry_backoff(&s.h, &base, &cap, &budget), 0);
  EXPECT_EQ(base, 50u);
  EXPECT_EQ(cap, 2000u);
  EXPECT_EQ(budget, 15000u);
  EXPECT_EQ(kavrin_smart_set_retry_attempts(&s.h, 7), 0);
  EXPECT_EQ(kavrin_smart_retry_attempts(&s.h), 7u);
  EXPECT_EQ(kavrin_smart_set_retry_backoff(&s.h, 0, 1, 2), 0);
  EXPECT_EQ(kavrin_smart_retry_backoff(&s.h, nullptr, &cap, nullptr), 0);
  EXPECT_EQ(cap, 1u);
  EXPECT_EQ(kavrin_smart_set_retry_attempts(nullptr, 1), -1);
  EXPECT_EQ(kavrin_smart_retry_attempts(nullptr), 0u);
  EXPECT_EQ(kavrin_smart_set_retry_backoff(nullptr, 1, 1, 1), -1);
  EXPECT_EQ(kavrin_smart_retry_backoff(nullptr, &base, &cap, &budget), -1);
  EXPECT_EQ(kavrin_smart_client_init(nullptr, "a:1", nullptr), -1);
  EXPECT_EQ(std::string(kavrin_smart_client_last_error(nullptr)), "no error");
  EXPECT_EQ(kavrin_smart_refresh_leader(nullptr), -1);
}

// ---------------------------------------------------------------------------------------------------------------
// The retry decision, step by step with a chosen clock.

TEST(SmartRetryDecision, PoliciesAgainstFinalRetryableAmbiguousAndOtherStatuses) {
  constexpr SmartRetryAction G = SMART_RETRY_GIVE_UP, Q = SMART_RETRY_QUICK, B = SMART_RETRY_BACKOFF;
  constexpr SmartRetryPolicy N = SMART_POLICY_NOT_FINAL, S = SMART_POLICY_SAFE_REPEAT, L = SMART_POLICY_LEDGER_AUTO;
  struct Case {
    SmartRetryPolicy policy;
    int32_t status;
    SmartRetryAction action;
  } cases[] = {
      // Final statuses end every policy.
      {N, 1, G},
      {N, 2, G},
      {N, 3, G},
      {N, 5, G},
      {N, 6, G},
      {N, 7, G},
      {N, 8, G},
      {N, 11, G},
      {N, 22, G},
      {N, 35, G},
      {N, 36, G},
      {N, 41, G},
      {N, 42, G},
      {N, 44, G},
      {S, 2, G},
      {S, 41, G},
      {L, 2, G},
      // N: a transport failure is repeated at once, any other status that is not final after a delay.
      {N, -1, Q},
      {N, 0, B},
      {N, 9, B},
      {N, 12, B},
      {N, 4, B},
      {N, 45, B},
      {N, 19, B},
      // S: transport at once; retryable and the quorum time-out after a delay; anything else gives up.
      {S, -1, Q},
      {S, 12, B},
      {S, 4, B},
      {S, 10, B},
      {S, 13, B},
      {S, 14, B},
      {S, 18, B},
      {S, 21, B},
      {S, 38, B},
      {S, 48, B},
      {S, 9, G},
      {S, 19, G},
      {S, 0, G},
      {S, 45, G},
      // L with an automatic id: only a retryable status, never a transport failure or the quorum time-out.
      {L, -1, G},
      {L, 12, G},
      {L, 9, G},
      {L, 4, B},
      {L, 48, B},
  };
  for (const Case& k : cases) {
    Smart s;
    s.h.retry_attempts = 1;
    s.h.backoff_base_ms = 50;
    s.h.backoff_cap_ms = 2000;
    s.h.budget_ms = 15000;
    s.h.jitter_state = 99;
    SmartCallState call;
    call.start_ms = 1000;
    uint32_t delay = 7777;
    EXPECT_EQ(smart_retry_decide(&s.h, k.policy, k.status, &call, 1000, &delay), k.action)
        << "policy " << int(k.policy) << " status " << k.status;
    if (k.action == B) {
      EXPECT_LE(delay, 50u);
      EXPECT_EQ(call.exponent, 1u);
    }
    EXPECT_EQ(call.retries_done, k.action == G ? 0u : 1u);
  }
}

TEST(SmartRetryDecision, AttemptsQuickRetryOnceAndTheBackoffCeilings) {
  Smart s;
  s.h.backoff_base_ms = 50;
  s.h.backoff_cap_ms = 2000;
  s.h.budget_ms = 0;  // bounded by the attempts alone
  s.h.jitter_state = 7;
  uint32_t delay = 0;
  // Default attempts 1: one quick retry after a transport failure, then the second failure gives up.
  s.h.retry_attempts = 1;
  SmartCallState call;
  EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_SAFE_REPEAT, -1, &call, 0, &delay), SMART_RETRY_QUICK);
  EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_SAFE_REPEAT, -1, &call, 0, &delay), SMART_RETRY_GIVE_UP);
  // Attempts 3 with the quorum time-out: delays from 0..50, 0..100, 0..200, then give up.
  s.h.retry_attempts = 3;
  call = SmartCallState();
  for (uint32_t ceiling : {50u, 100u, 200u}) {
    ASSERT_EQ(smart_retry_decide(&s.h, SMART_POLICY_SAFE_REPEAT, 12, &call, 0, &delay), SMART_RETRY_BACKOFF);
    EXPECT_LE(delay, ceiling);
  }
  EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_SAFE_REPEAT, 12, &call, 0, &delay), SMART_RETRY_GIVE_UP);
  // A second transport failure in one call backs off (the quick retry is used once per call).
  call = SmartCallState();
  EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_NOT_FINAL, -1, &call, 0, &delay), SMART_RETRY_QUICK);
  EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_NOT_FINAL, -1, &call, 0, &delay), SMART_RETRY_BACKOFF);
  EXPECT_EQ(call.exponent, 1u);
  // Attempts 0: nothing is ever repeated.
  s.h.retry_attempts = 0;
  for (int32_t status : {-1, 4, 12}) {
    call = SmartCallState();
    EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_NOT_FINAL, status, &call, 0, &delay), SMART_RETRY_GIVE_UP);
  }
  // Budget 0 and a clock far past the start: still bounded by the attempts only.
  s.h.retry_attempts = 4;
  call = SmartCallState();
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_NOT_FINAL, 4, &call, 1000000000, &delay), SMART_RETRY_BACKOFF);
  EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_NOT_FINAL, 4, &call, 1000000000, &delay), SMART_RETRY_GIVE_UP);
}

TEST(SmartRetryDecision, NoRetryStartsPastTheTimeBudget) {
  Smart s;
  s.h.retry_attempts = 10;
  s.h.backoff_base_ms = 50;
  s.h.backoff_cap_ms = 2000;
  s.h.budget_ms = 100;
  s.h.jitter_state = 3;
  uint32_t delay = 0;
  // Many calls at many points of the budget: a backoff is granted only when spent + delay stays within 100 ms.
  for (uint64_t spent = 0; spent <= 120; spent += 5) {
    for (int run = 0; run < 20; run++) {
      SmartCallState call;
      call.start_ms = 5000;
      uint64_t jitter_before = s.h.jitter_state;
      SmartRetryAction a = smart_retry_decide(&s.h, SMART_POLICY_NOT_FINAL, 4, &call, 5000 + spent, &delay);
      EXPECT_NE(s.h.jitter_state, jitter_before) << "the delay is drawn also when the retry is refused";
      EXPECT_EQ(call.exponent, 1u);
      if (a == SMART_RETRY_BACKOFF) {
        EXPECT_LE(spent + delay, 100u);
      } else {
        EXPECT_EQ(a, SMART_RETRY_GIVE_UP);
        EXPECT_GT(spent, 50u) << "below 50 ms spent, a delay of at most 50 always fits";
      }
    }
  }
  // The quick retry is refused once the spent time alone passes the budget; a clock behind the start counts 0.
  SmartCallState call;
  call.start_ms = 5000;
  EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_NOT_FINAL, -1, &call, 5101, &delay), SMART_RETRY_GIVE_UP);
  call = SmartCallState();
  call.start_ms = 5000;
  EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_NOT_FINAL, -1, &call, 5100, &delay), SMART_RETRY_QUICK);
  call = SmartCallState();
  call.start_ms = 5000;
  EXPECT_EQ(smart_retry_decide(&s.h, SMART_POLICY_NOT_FINAL, 4, &call, 10, &delay), SMART_RETRY_BACKOFF);
}

// ---------------------------------------------------------------------------------------------------------------
// Leader search against scripted nodes.

TEST(SmartLeaderSearch, FollowerIsClosedTheLeaderKeptAndLaterNodesNeverContacted) {
  auto unused = [](uint8_t, const std::vector<uint8_t>&) { return error_reply(19, "unexpected"); };
  FakeNode follower(node_answer(1, 2, unused));
  FakeNode leader(node_answer(2, 2, [](uint8_t type, const std::vector<uint8_t>&) {
    return type == MSG_PING ? reply_frame(MSG_REPLY_OK, {}) : error_reply(19, "unexpected");
  }));
  FakeNode third(node_answer(3, 2, unused));
  Smart s;
  KavrinClientOptions o = loopback_options();
  ASSERT_EQ(kavrin_smart_client_init(&s.h, node_list({follower.port, leader.port, third.port}).c_str(), &o), 0)
      << s.error();
  EXPECT_EQ(s.h.leader_known, 1u);
  EXPECT_EQ(s.h.leader_node.port, leader.port);
  EXPECT_EQ(s.h.leader_status.node_id, 2u);
  EXPECT_EQ(s.h.leader.saved.valid, 0u) << "the leader connection keeps no copy of the options";
  EXPECT_EQ(kavrin_smart_ping(&s.h), 0) << s.error();
  EXPECT_EQ(follower.connections.load(), 1);
  EXPECT_EQ(leader.connections.load(), 1) << "a known leader is reused without another search";
  EXPECT_EQ(third.connections.load(), 0);
  // After close the next call searches again and reconnects by itself.
  kavrin_smart_client_close(&s.h);
  EXPECT_EQ(s.h.leader_known, 0u);
  EXPECT_EQ(kavrin_smart_ping(&s.h), 0) << s.error();
  EXPECT_EQ(leader.connections.load(), 2);
  EXPECT_EQ(third.connections.load(), 0);
}

TEST(SmartLeaderSearch, NoLeaderAmongReachableNodesAndAllNodesDown) {
  auto unused = [](uint8_t, const std::vector<uint8_t>&) { return error_reply(19, "unexpected"); };
  {
    FakeNode a(node_answer(1, 0, unused)), b(node_answer(2, 0, unused));  // an election in progress
    Smart s;
    KavrinClientOptions o = loopback_options();
    EXPECT_EQ(kavrin_smart_client_init(&s.h, node_list({a.port, b.port}).c_str(), &o), -1);
    EXPECT_EQ(s.error(), "leader not found in configured node list");
  }
  {
    // A node whose status reply is short counts as failed.
    FakeNode shortie(
        [](uint8_t, const std::vector<uint8_t>&) { return reply_frame(MSG_REPLY_OK, std::vector<uint8_t>(40, 0)); });
    Smart s;
    KavrinClientOptions o = loopback_options();
    EXPECT_EQ(kavrin_smart_client_init(&s.h, node_list({shortie.port}).c_str(), &o), -1);
    EXPECT_EQ(s.error(),
              "leader not found in configured node list: short "
              "cluster status response");
  }
  uint16_t down1 = closed_port(), down2 = closed_port();
  Smart s;
  KavrinClientOptions o = loopback_options();
  EXPECT_EQ(kavrin_smart_client_init(&s.h, node_list({down1, down2}).c_str(), &o), -1);
  const std::string prefix = "leader not found in configured node list: connect failed: ";
  EXPECT_EQ(s.error().substr(0, prefix.size()), prefix) << s.error();
  EXPECT_EQ(s.h.node_count, 2u) << "the handle keeps its list";
  // Every later call searches again, and contacts nothing for a key that cannot be derived.
  EXPECT_EQ(kavrin_smart_ping(&s.h), -1);
  EXPECT_EQ(s.error().substr(0, prefix.size()), prefix);
  KavrinTransferResult r;
  EXPECT_EQ(kavrin_smart_commit_by_key(&s.h, 1, 1, 840, "", &r), -1);
  EXPECT_EQ(s.error(), "failed to derive transfer_id from source/currency/txn_id");
}

TEST(SmartLeaderSearch, InvalidListAndEmptyKeyContactNothing) {
  {
    Smart bad;
    EXPECT_EQ(kavrin_smart_client_init(&bad.h, "127.0.0.1:0", nullptr), -1);
    EXPECT_EQ(bad.error(), "invalid cluster connection string");
  }
  FakeNode leader(node_answer(5, 5, [](uint8_t, const std::vector<uint8_t>&) { return single_item_reply(0); }));
  Smart s;  // closed before the node stops
  KavrinClientOptions o = loopback_options();
  ASSERT_EQ(kavrin_smart_client_init(&s.h, node_list({leader.port}).c_str(), &o), 0);
  int before = leader.requests.load();
  KavrinTransferResult r;
  EXPECT_EQ(kavrin_smart_commit_by_key(&s.h, 1, 1, 840, "", &r), -1);
  EXPECT_EQ(s.error(), "failed to derive transfer_id from source/currency/txn_id");
  EXPECT_EQ(leader.requests.load(), before);
}

// ---------------------------------------------------------------------------------------------------------------
// Policies end to end against a scripted leader.

namespace {

// A leader that answers each transfer-like request with the next status of a script (an error reply), counting the
// writes it saw; past the script's end it answers OK.
struct ScriptedLeader {
  std::vector<uint32_t> statuses;
  std::atomic<size_t> writes{0};
  std::unique_ptr<FakeNode> node;
  explicit ScriptedLeader(std::vector<uint32_t> script) : statuses(std::move(script)) {
    node = std::make_unique<FakeNode>(node_answer(9, 9, [this](uint8_t type, const std::vector<uint8_t>&) {
      if (type == MSG_PING) return reply_frame(MSG_REPLY_OK, {});
      size_t i = writes++;
      if (i < statuses.size()) return error_reply(statuses[i], "scripted");
      return type == MSG_LEDGER_CREATE ? reply_frame(MSG_REPLY_OK, std::vector<uint8_t>(40, 0)) : single_item_reply(0);
    }));
  }
};

}  // namespace

TEST(SmartRetryPolicy, QuorumTimeoutIsRepeatedAndFinallyReportedAmbiguous) {
  ScriptedLeader leader({12, 12, 12, 12});
  Smart s;
  KavrinClientOptions o = loopback_options();
  ASSERT_EQ(kavrin_smart_client_init(&s.h, node_list({leader.node->port}).c_str(), &o), 0);
  kavrin_smart_set_retry_attempts(&s.h, 3);
  kavrin_smart_set_retry_backoff(&s.h, 0, 0, 0);  // no sleeping in the test
  KavrinTransfer t = a_transfer("q-1");
  KavrinTransferResult r;
  EXPECT_EQ(kavrin_smart_transfer(&s.h, &t, &r), -1);
  EXPECT_EQ(leader.writes.load(), 4u) << "one attempt and three repetitions";
  EXPECT_EQ(s.error(), "server error 12: scripted" + AMBIGUITY);
  // Attempts 0: never repeated, the text still says the outcome is open.
  ScriptedLeader once({12});
  Smart z;
  ASSERT_EQ(kavrin_smart_client_init(&z.h, node_list({once.node->port}).c_str(), &o), 0);
  kavrin_smart_set_retry_attempts(&z.h, 0);
  EXPECT_EQ(kavrin_smart_transfer(&z.h, &t, &r), -1);
  EXPECT_EQ(once.writes.load(), 1u);
  EXPECT_EQ(z.error(), "server error 12: scripted" + AMBIGUITY);
}

TEST(SmartRetryPolicy, NotFoundEndsASingleTransferButACommitIsRepeated) {
  KavrinClientOptions o = loopback_options();
  KavrinTransferResult r;
  {
    ScriptedLeader leader({9});
    Smart s;
    ASSERT_EQ(kavrin_smart_client_init(&s.h, node_list({leader.node->port}).c_str(), &o), 0);
    kavrin_smart_set_retry_backoff(&s.h, 0, 0, 0);
    KavrinTransfer t = a_transfer("nf-1");
    EXPECT_EQ(kavrin_smart_transfer(&s.h, &t, &r), -1);
    EXPECT_EQ(leader.writes.load(), 1u);
    EXPECT_EQ(s.error(), "server error 9: scripted");
  }
  {
    ScriptedLeader leader({9});
    Smart s;
    ASSERT_EQ(kavrin_smart_client_init(&s.h, node_list({leader.node->port}).c_str(), &o), 0);
    kavrin_smart_set_retry_backoff(&s.h, 0, 0, 0);
    uint8_t id[KAVRIN_TRANSFER_ID_BYTES] = {1};
    EXPECT_EQ(kavrin_smart_commit(&s.h, id, &r), 0) << s.error();
    EXPECT_EQ(leader.writes.load(), 2u);
  }
  {
    // A final status is reported at once with the plain client's text.
    ScriptedLeader leader({2});
    Smart s;
    ASSERT_EQ(kavrin_smart_client_init(&s.h, node_list({leader.node->port}).c_str(), &o), 0);
    uint8_t id[KAVRIN_TRANSFER_ID_BYTES] = {1};
    EXPECT_EQ(kavrin_smart_commit(&s.h, id, &r), -1);
    EXPECT_EQ(leader.writes.load(), 1u);
    EXPECT_EQ(s.error(), "server error 2: scripted");
  }
}

TEST(SmartRetryPolicy, RejectKeyFormsRefuseALongTxnIdAndTheirArgumentOrder) {
  ScriptedLeader leader({});
  Smart s;
  KavrinClientOptions o = loopback_options();
  ASSERT_EQ(kavrin_smart_client_init(&s.h, node_list({leader.node->port}).c_str(), &o), 0);
  KavrinTransferResult r;
  std::string long_txn(37, 'x');
  EXPECT_EQ(kavrin_smart_reject_by_key(&s.h, 1, 1, 840, long_txn.c_str(), 5, 7, 0, &r), -1);
  EXPECT_EQ(s.error(), "txn_id must be NUL-terminated within 36 bytes");
  EXPECT_EQ(kavrin_smart_reject_by_key_ex(&s.h, 1, 1, 840, long_txn.c_str(), 5, 0, 1, 0, 2, 7, 0, &r), -1);
  EXPECT_EQ(s.error(), "txn_id must be NUL-terminated within 36 bytes");
  EXPECT_EQ(leader.writes.load(), 0u) << "nothing was sent";
}

// A transport failure: repeated once at once for a transfer (policy S) and for a ledger with a given id, never for an
// automatically numbered ledger; a second transport failure of a transfer gives up with default settings.
TEST(SmartRetryPolicy, TransportFailuresAndTheLedgerCreationPolicy) {
  struct Case {
    const char* what;
    int drops;  // writes answered by closing the connection before the OK ones
    int rc;
    size_t writes;
  } cases[] = {
      {"transfer", 1, 0, 2},
      {"transfer", 2, -1, 2},
      {"ledger 0", 1, -1, 1},
      {"ledger 5", 1, 0, 2},
  };
  for (const Case& k : cases) {
    std::atomic<int> writes{0};
    FakeNode fake(node_answer(4, 4, [&](uint8_t type, const std::vector<uint8_t>&) {
      if (writes++ < k.drops) return std::vector<uint8_t>();  // closes the connection
      return type == MSG_LEDGER_CREATE ? reply_frame(MSG_REPLY_OK, std::vector<uint8_t>(40, 0)) : single_item_reply(0);
    }));
    Smart s;
    KavrinClientOptions o = loopback_options();
    ASSERT_EQ(kavrin_smart_client_init(&s.h, node_list({fake.port}).c_str(), &o), 0);
    int rc;
    if (std::string(k.what) == "transfer") {
      KavrinTransfer t = a_transfer("tr-1");
      KavrinTransferResult r;
      rc = kavrin_smart_transfer(&s.h, &t, &r);
    } else {
      uint8_t record[40] = {}, out[40];
      put_u32le(record, std::string(k.what) == "ledger 0" ? 0 : 5);
      rc = kavrin_smart_create_ledger(&s.h, record, out);
    }
    EXPECT_EQ(rc, k.rc) << k.what << " " << s.error();
    EXPECT_EQ(size_t(writes.load()), k.writes) << k.what;
    if (rc != 0) {
      EXPECT_EQ(s.error().find("outcome unknown"), std::string::npos) << s.error();
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// A real node among nodes that are down, restarted mid-run on the same port.

TEST(SmartClient, FindsTheLiveNodeAmongDownOnesAndDeliversExactlyOnceAcrossARestart) {
  RestartableNode node;
  create_test_accounts(node.port, 1, 2);
  uint16_t down1 = closed_port(), down2 = closed_port();
  Smart s;
  KavrinClientOptions o = clienttest::node_options(node.port);
  ASSERT_EQ(kavrin_smart_client_init(&s.h, node_list({down1, node.port, down2}).c_str(), &o), 0) << s.error();
  EXPECT_EQ(s.h.leader_node.port, node.port);
  EXPECT_EQ(s.h.leader_status.node_id, s.h.leader_status.leader_id);
  constexpr int TOTAL = 40, FIRST = 20, RESENT = 3;
  std::vector<int> posted(TOTAL, 0), duplicate(TOTAL, 0);
  auto deliver = [&](int first, int last) {
    for (int i = first; i < last; i++) {
      KavrinTransfer t = test_transfer("s-" + std::to_string(i), 1, 2, i + 1);
      KavrinTransferResult r;
      ASSERT_EQ(kavrin_smart_transfer(&s.h, &t, &r), 0) << i << ": " << s.error();
      (r.status == 0 ? posted : duplicate)[i]++;
    }
  };
  deliver(0, FIRST);
  node.restart();  // the handle still holds the old leader connection
  deliver(FIRST - RESENT, TOTAL);
  for (int i = 0; i < TOTAL; i++) {
    EXPECT_EQ(posted[i], 1) << i;
    EXPECT_EQ(duplicate[i], i >= FIRST - RESENT && i < FIRST ? 1 : 0) << i;
  }
  KavrinBalance balance;
  ASSERT_EQ(kavrin_smart_get_balance(&s.h, &balance, test_key(2)), 0) << s.error();
  EXPECT_EQ(balance.credits_posted, TOTAL * (TOTAL + 1) / 2);
  // The node down for good: the next call searches, finds nothing and says why.
  node.stop();
  EXPECT_EQ(kavrin_smart_ping(&s.h), -1);
  EXPECT_EQ(s.error().rfind("leader not found in configured node list: ", 0), 0u) << s.error();
}
