// Write admission called directly on a client server of a started engine: which writes the lag guard and the
// objective guards (resource ceiling, WAL queue, limiter) take or refuse, the refusal replies, the latency
// statistics of released writes, the limiter's verdicts in the log, and the rate-limited lag report. Refusals are
// driven by peers that report lagging positions to a leader (on a virtual clock), through the seams of the WAL
// queue depth and the write ceiling, or by filling the limiter; its windows run on past synthetic times, never by
// waiting on real load.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "planning/ledger_resource_ceiling.h"
#include "planning/ledger_slo_limiter.h"
#include "server/ledger_server_internal.h"
#include "server/ledger_wire_payload.h"
#include "server/server_test_support.h"
#include "support/apply_test_support.h"
#include "support/cluster_role.h"
#include "wal/wal.h"

namespace {

using servertest::EngineUnderTest;

const char* const LAG_REASON =
    "replication lag admission rejected: a quorum of voters is too far behind (write_admit_max_peer_lag)";
const char* const CEILING_REASON =
    "resource ceiling admission rejected: the node is shedding to protect its WAL ring, checkpoints or dedup tier "
    "(autotune AT-6; see autotune_resource_ceiling_*)";
const char* const DEFAULT_REASON = "write latency SLO admission rejected";

// Disarms every seam a test armed, whatever way it leaves.
struct SeamsOff {
  ~SeamsOff() {
    wal_test_set_lane_queued_batches(-1);
    rc_bucket_test_set_hook(nullptr);
  }
};

// A client server of a started engine, not listening: the admission is called directly.
struct Admission {
  EngineUnderTest t;
  LedgerServer* s = nullptr;
  SeamsOff seams;
  explicit Admission(const std::function<void(NodeConfig&)>& tweak = nullptr) : t(tweak) {
    s = server_create_mode(t.e(), 0, SERVER_MODE_CLIENT);
    EXPECT_NE(s, nullptr);
  }
  ~Admission() { server_free(s); }
  NodeConfig& cfg() { return t.e()->config; }
  WriteSloLimiter* lim() { return s->limiter; }
  void objective_on(uint32_t slo_ms = 20) {
    cfg().write_latency_slo_ms = slo_ms;
    snprintf(cfg().write_slo_mode, sizeof(cfg().write_slo_mode), "%s", "reject");
  }
  // Every lane reports enough queued batches that their sum is at least total.
  void wal_depth(uint64_t total) {
    uint32_t lanes = wal_lane_count(t.e()->wal);
    if (lanes == 0) lanes = 1;
    wal_test_set_lane_queued_batches(int64_t((total + lanes - 1) / lanes));
  }
  int enter(uint8_t id, const std::vector<uint8_t>& payload, uint16_t flags, uint8_t* admitted, const char** why) {
    WireHeader h{WIRE_MAGIC, WIRE_VERSION, id, flags, uint32_t(payload.size()), 0, 0, 0};
    return server_write_slo_try_enter(s, &h, payload.empty() ? nullptr : payload.data(), admitted, why);
  }
};

// The engine's cluster as a leader whose peers report applied positions behind its commit, read on a virtual clock
// bound to the test thread (the admission runs on it), so every answer stays fresh however slow the machine.
struct LaggingLeader {
  static constexpr uint64_t COMMIT = 1000;
  VirtualClock clock{};
  test_support::ClusterRoleScope role;
  LaggingLeader(LedgerEngine* e, const std::vector<uint32_t>& peers, uint64_t commit = COMMIT)
      : role((bind(&clock), e->runtime.cluster), RAFT_ROLE_LEADER, 3, peers) {
    role.set_commit(commit);
    for (uint32_t node : peers)
      role.set_answered(node);
  }
  ~LaggingLeader() { ledger_clock_unbind_thread(); }
  static int bind(VirtualClock* c) {
    ledger_clock_init(c);
    ledger_clock_set_ms(c, 500000);
    ledger_clock_use_virtual(c, 1);
    ledger_clock_bind_thread(c);
    return 0;
  }
  // The peer's lag behind the commit.
  void lag(uint32_t node, uint64_t lag) { role.set_applied(node, COMMIT - lag); }
};

// A batch container: the count, then count zeroed records of item_size bytes.
std::vector<uint8_t> container(uint32_t count, uint32_t item_size, uint32_t stored_count) {
  std::vector<uint8_t> p(4 + size_t(count) * item_size, 0);
  put_u32le(p.data(), stored_count);
  return p;
}
std::vector<uint8_t> container(uint32_t count, uint32_t item_size) { return container(count, item_size, count); }
std::vector<uint8_t> transfers(uint32_t count) { return container(count, WIRE_TRANSFER_RECORD_SIZE); }

TEST(WriteAdmission, GuardsApplyOnlyToTheirMessagesAndSettings) {
  Admission a;
  struct Case {
    uint32_t slo_ms;
    const char* mode;
    uint8_t id;
    uint16_t flags;
    uint8_t takes_place;  // admitted through the limiter
  } cases[] = {
      // Defaults: nothing is guarded.
      {0, "reject", MSG_TRANSFER_BATCH, 0, 0},
      {0, "reject", MSG_LEDGER_CREATE, 0, 0},
      {0, "reject", MSG_GET_BALANCE, 0, 0},
      // The objective off by mode.
      {20, "off", MSG_TRANSFER_BATCH, 0, 0},
      {20, "off", MSG_TIERED_RESERVE_BATCH, 0, 0},
      // The objective on: only the four batch writes that start work take a place.
      {20, "reject", MSG_TRANSFER_BATCH, 0, 1},
      {20, "reject", MSG_RESERVE_BATCH, 0, 1},
      {20, "reject", MSG_TIERED_TRANSFER_BATCH, 0, 1},
      {20, "reject", MSG_TIERED_RESERVE_BATCH, 0, 1},
      {20, "observe", MSG_TRANSFER_BATCH, 0, 1},
      {20, "reject", MSG_COMMIT_BATCH, 0, 0},
      {20, "reject", MSG_ROLLBACK_BATCH, 0, 0},
      {20, "reject", MSG_TIERED_COMMIT_BATCH, 0, 0},
      {20, "reject", MSG_LEDGER_CREATE, 0, 0},
      {20, "reject", MSG_CREATE_ACCOUNT_BATCH, 0, 0},
      {20, "reject", MSG_GET_BALANCE, 0, 0},
      // Internal frames are never shed.
      {20, "reject", MSG_TRANSFER_BATCH, WIRE_FLAG_FABRIC, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slo " << c.slo_ms << " mode " << c.mode << " id " << unsigned(c.id));
    a.cfg().write_latency_slo_ms = c.slo_ms;
    snprintf(a.cfg().write_slo_mode, sizeof(a.cfg().write_slo_mode), "%s", c.mode);
    uint8_t admitted = 7;
    const char* why = "stale";
    EXPECT_EQ(a.enter(c.id, transfers(2), c.flags, &admitted, &why), 1);
    EXPECT_EQ(admitted, c.takes_place);
    EXPECT_EQ(why, nullptr);
    EXPECT_EQ(a.lim()->inflight.load(), uint64_t(c.takes_place));
    if (admitted) server_write_slo_finish_elapsed(a.s, 1000);
    EXPECT_EQ(a.lim()->inflight.load(), 0u);
  }
  EXPECT_EQ(a.lim()->objective_refusals.load(), 0u);
  EXPECT_EQ(a.lim()->last_pressure_ns.load(), 0u);
  EXPECT_EQ(a.s->admit_lag_rejections.load(), 0u);
  // The bounds follow the settings of the last objective admission: auto ceiling 64 below 512 inflight batches.
  EXPECT_EQ(a.lim()->max_limit.load(), 64u);
  EXPECT_EQ(a.lim()->target_ns.load(), 20000000u);
  a.cfg().write_slo_max_inflight = 9;
  a.cfg().write_latency_slo_ms = 7;
  uint8_t admitted = 0;
  ASSERT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(1), 0, &admitted, nullptr), 1);
  EXPECT_EQ(a.lim()->max_limit.load(), 9u);
  EXPECT_EQ(a.lim()->target_ns.load(), 7000000u);
  slo_limiter_cancel(a.lim());
}

TEST(WriteAdmission, WithoutServerOrEngineEveryWriteIsAdmitted) {
  SeamsOff seams;
  wal_test_set_lane_queued_batches(1000000);
  LedgerServer* bare = server_create_mode(nullptr, 0, SERVER_MODE_CLIENT);
  ASSERT_NE(bare, nullptr);
  uint64_t last_before = bare->limiter->last_admitted_ns.load();
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_TRANSFER_BATCH, 0, 0, 0, 0, 0};
  for (LedgerServer* server : {static_cast<LedgerServer*>(nullptr), bare}) {
    uint8_t admitted = 9;
    const char* why = "stale";
    EXPECT_EQ(server_write_slo_try_enter(server, &h, nullptr, &admitted, &why), 1);
    EXPECT_EQ(admitted, 0);
    EXPECT_EQ(why, nullptr);
    server_write_slo_finish_elapsed(server, 123456789);  // nothing to release, nothing recorded
  }
  EXPECT_EQ(bare->limiter->last_admitted_ns.load(), last_before);
  EXPECT_EQ(bare->admit_lag_rejections.load(), 0u);
  server_free(bare);
}

TEST(WriteAdmission, WalQueueRefusesObjectiveWritesOnceTheBoundIsReached) {
  Admission a;
  a.objective_on();
  ASSERT_NE(a.t.e()->wal, nullptr);
  struct Case {
    uint32_t queue_max;  // 0 = auto
    uint32_t inflight_batches;
    uint64_t depth;
    int admit;
  } cases[] = {
      {0, 255, 127, 1},  {0, 255, 128, 0},   // auto: 128 below 256 inflight batches
      {0, 256, 127, 1},  {0, 256, 128, 0},   // auto: half of 256
      {0, 1024, 511, 1}, {0, 1024, 512, 0},  // auto: half of 1024
      {10, 1024, 9, 1},  {10, 1024, 10, 0}, {10, 1024, 11, 0}, {1, 256, 0, 1}, {1, 256, 1, 0},
  };
  uint64_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queue_max " << c.queue_max << " inflight " << c.inflight_batches << " depth "
                                    << c.depth);
    a.cfg().write_slo_wal_queue_max = c.queue_max;
    a.cfg().max_inflight_batches = c.inflight_batches;
    uint32_t lanes = wal_lane_count(a.t.e()->wal);
    ASSERT_EQ(c.depth % (lanes == 0 ? 1 : lanes), 0u) << "the depth must split evenly over the lanes";
    a.wal_depth(c.depth);
    uint64_t before = ledger_mono_ns();
    uint8_t admitted = 9;
    const char* why = "stale";
    EXPECT_EQ(a.enter(MSG_TIERED_TRANSFER_BATCH, container(3, WIRE_TIERED_RECORD_SIZE), 0, &admitted, &why), c.admit);
    EXPECT_EQ(admitted, c.admit);
    EXPECT_EQ(why, nullptr);  // the default text applies
    if (!c.admit) {
      refusals++;
      EXPECT_GE(a.lim()->last_pressure_ns.load(), before);
    }
    EXPECT_EQ(a.lim()->objective_refusals.load(), refusals);
    EXPECT_EQ(a.lim()->inflight.load(), uint64_t(c.admit));
    if (admitted) slo_limiter_cancel(a.lim());
  }
  // A commit and an internal transfer pass a full queue untouched.
  a.wal_depth(1000000);
  uint8_t admitted = 9;
  EXPECT_EQ(a.enter(MSG_COMMIT_BATCH, container(4, WIRE_TRANSFER_ID_SIZE), 0, &admitted, nullptr), 1);
  EXPECT_EQ(admitted, 0);
  EXPECT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(4), WIRE_FLAG_FABRIC, &admitted, nullptr), 1);
  EXPECT_EQ(admitted, 0);
  EXPECT_EQ(a.lim()->objective_refusals.load(), refusals);
  EXPECT_EQ(a.lim()->inflight.load(), 0u);
}

// Checks a refusal reply: an OK frame whose every item and result record says 38, and nothing else.
void expect_item_refusals(const uint8_t* reply, uint32_t reply_len, uint32_t count, uint32_t result_size) {
  WireHeader h;
  wire_header_decode(reply, &h);
  ASSERT_EQ(h.msg_type, MSG_REPLY_OK);
  uint32_t payload_len = 4 + count * (4 + result_size);
  ASSERT_EQ(h.payload_len, payload_len);
  ASSERT_EQ(reply_len, WIRE_HEADER_SIZE + payload_len);
  EXPECT_EQ(h.crc, wire_crc32(reply, reply + WIRE_HEADER_SIZE, payload_len));
  const uint8_t* p = reply + WIRE_HEADER_SIZE;
  EXPECT_EQ(get_u32le(p), count);
  for (uint32_t i = 0; i < count; i++)
    EXPECT_EQ(get_u32le(p + 4 + 4 * i), uint32_t(ERR_DEADLINE_EXCEEDED)) << "item " << i;
  const uint8_t* records = p + 4 + 4 * count;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* r = records + size_t(i) * result_size;
    EXPECT_EQ(get_u32le(r + 4), uint32_t(ERR_DEADLINE_EXCEEDED)) << "record " << i;
    for (uint32_t b = 0; b < result_size; b++) {
      if (b < 4 || b >= 8) {
        ASSERT_EQ(r[b], 0) << "record " << i << " byte " << b;
      }
    }
  }
}

void expect_error(const uint8_t* reply, uint32_t reply_len, const std::string& text) {
  WireHeader h;
  wire_header_decode(reply, &h);
  ASSERT_EQ(h.msg_type, MSG_REPLY_ERROR);
  ASSERT_EQ(reply_len, WIRE_HEADER_SIZE + h.payload_len);
  EXPECT_EQ(h.crc, wire_crc32(reply, reply + WIRE_HEADER_SIZE, h.payload_len));
  EXPECT_EQ(get_u32le(reply + WIRE_HEADER_SIZE), uint32_t(ERR_DEADLINE_EXCEEDED));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply) + WIRE_HEADER_SIZE + 4, h.payload_len - 4), text);
}

TEST(WriteAdmission, RefusedBatchWritesAreAnsweredItemByItem) {
  struct Case {
    uint8_t id;
    uint32_t item_size, result_size;
  } cases[] = {
      {MSG_TRANSFER_BATCH, 128, 96},      {MSG_RESERVE_BATCH, 128, 96},          {MSG_COMMIT_BATCH, 32, 96},
      {MSG_ROLLBACK_BATCH, 32, 96},       {MSG_TIERED_TRANSFER_BATCH, 160, 128}, {MSG_TIERED_RESERVE_BATCH, 160, 128},
      {MSG_TIERED_COMMIT_BATCH, 32, 128}, {MSG_TIERED_ROLLBACK_BATCH, 32, 128},
  };
  std::vector<uint8_t> reply(CONN_REPLY_BUF, 0xEE);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << unsigned(c.id));
    for (uint32_t count : {1u, 3u, 1024u}) {
      std::vector<uint8_t> p = container(count, c.item_size);
      p.resize(p.size() + 5, 0x55);  // bytes past the container are ignored
      uint32_t n = server_write_slo_reject_response(c.id, p.data(), uint32_t(p.size()), reply.data(), CONN_REPLY_BUF,
                                                    "ignored for batches");
      expect_item_refusals(reply.data(), n, count, c.result_size);
    }
    // Malformed containers get the plain refusal with the reason, or the default text.
    std::vector<std::vector<uint8_t>> malformed = {
        {},                               // no count
        {1, 0, 0},                        // short count
        container(0, c.item_size, 0),     // count 0
        container(1, c.item_size, 1025),  // count above 1024
        container(2, c.item_size, 3),     // shorter than its count
    };
    for (const std::vector<uint8_t>& p : malformed) {
      uint32_t n = server_write_slo_reject_response(c.id, p.empty() ? nullptr : p.data(), uint32_t(p.size()),
                                                    reply.data(), CONN_REPLY_BUF, nullptr);
      expect_error(reply.data(), n, DEFAULT_REASON);
      n = server_write_slo_reject_response(c.id, p.empty() ? nullptr : p.data(), uint32_t(p.size()), reply.data(),
                                           CONN_REPLY_BUF, LAG_REASON);
      expect_error(reply.data(), n, LAG_REASON);
    }
  }
  // Other writes get the plain refusal.
  std::vector<uint8_t> create(64, 0);
  uint32_t n =
      server_write_slo_reject_response(MSG_LEDGER_CREATE, create.data(), 64, reply.data(), CONN_REPLY_BUF, LAG_REASON);
  expect_error(reply.data(), n, LAG_REASON);
  n = server_write_slo_reject_response(MSG_CREATE_ACCOUNT_BATCH, create.data(), 64, reply.data(), CONN_REPLY_BUF,
                                       nullptr);
  expect_error(reply.data(), n, DEFAULT_REASON);
}

TEST(WriteAdmission, ARefusalReplyThatDoesNotFitBecomesThePlainError) {
  std::vector<uint8_t> reply(CONN_REPLY_BUF, 0);
  std::vector<uint8_t> big = transfers(1024);
  uint32_t n = server_write_slo_reject_response(MSG_TRANSFER_BATCH, big.data(), uint32_t(big.size()), reply.data(),
                                                1024, nullptr);
  expect_error(reply.data(), n, DEFAULT_REASON);
  // The item-by-item reply needs exactly 24 + 4 + count x 100 bytes.
  std::vector<uint8_t> three = transfers(3);
  const uint32_t exact = WIRE_HEADER_SIZE + 4 + 3 * 100;
  n = server_write_slo_reject_response(MSG_TRANSFER_BATCH, three.data(), uint32_t(three.size()), reply.data(), exact,
                                       nullptr);
  expect_item_refusals(reply.data(), n, 3, 96);
  n = server_write_slo_reject_response(MSG_TRANSFER_BATCH, three.data(), uint32_t(three.size()), reply.data(),
                                       exact - 1, nullptr);
  expect_error(reply.data(), n, DEFAULT_REASON);
  // A buffer too small for the whole text keeps what fits, and writes nothing past its capacity.
  std::vector<uint8_t> small(64, 0xEE);
  n = server_write_slo_reject_response(MSG_LEDGER_CREATE, nullptr, 0, small.data(), 40, LAG_REASON);
  expect_error(small.data(), n, std::string(LAG_REASON, 12));
  for (size_t i = 40; i < small.size(); i++)
    EXPECT_EQ(small[i], 0xEE) << "byte " << i;
}

std::string strip_newline(std::string s) {
  while (!s.empty() && s.back() == '\n')
    s.pop_back();
  return s;
}

TEST(WriteAdmission, LagGuardRefusesWritesAndReportsAtMostEveryFiveSeconds) {
  Admission a([](NodeConfig& c) { c.write_admit_max_peer_lag = 100; });
  a.objective_on();
  applytest::LogCapture log;
  // Two voters 150 and 120 behind: with this node at 0 the median voter lags 120.
  LaggingLeader leader(a.t.e(), {2, 3});
  leader.role.members_from_peers();
  leader.lag(2, 150);
  leader.lag(3, 120);

  std::vector<uint8_t> create(64, 0);
  for (int i = 0; i < 50; i++) {
    uint8_t admitted = 9;
    const char* why = nullptr;
    ASSERT_EQ(a.enter(MSG_LEDGER_CREATE, create, 0, &admitted, &why), 0);
    EXPECT_EQ(admitted, 0);
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, LAG_REASON);
  }
  EXPECT_EQ(a.s->admit_lag_rejections.load(), 50u);
  std::vector<applytest::LogCapture::Line> lines = log.of("write_admit_lag_rejected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(strip_newline(lines[0].message),
            "[client-server] shedding client writes: replication quorum lag 120 exceeds write_admit_max_peer_lag 100 "
            "(a majority of voters is behind; quorum_lag=120 evicted_voter_lag=0 max_voter_lag=150 voters=3). "
            "Laggard(s) past the bound: node2 lag=150, node3 lag=120. 0 more rejection(s) since the last report; "
            "total 1");

  // Five seconds later the next refusal reports the 49 held back.
  a.s->admit_lag_last_report_ns.fetch_sub(5000000000ULL);
  uint8_t admitted = 0;
  EXPECT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(1), 0, &admitted, nullptr), 0);
  lines = log.of("write_admit_lag_rejected");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].message.find(". 49 more rejection(s) since the last report; total 51"), std::string::npos)
      << lines[1].message;
  EXPECT_EQ(a.s->admit_lag_suppressed.load(), 0u);

  // Not every request is shed: reads, internal frames and a lag at the bound pass; the objective is not charged.
  struct Pass {
    uint8_t id;
    uint16_t flags;
    uint64_t lag_two;  // node 3 stays 120 behind
  } passes[] = {
      {MSG_GET_BALANCE, 0, 150},
      {MSG_LEDGER_CREATE, WIRE_FLAG_FABRIC, 150},
      {MSG_LEDGER_CREATE, 0, 100},  // the median voter exactly at the bound
  };
  for (const Pass& p : passes) {
    leader.lag(2, p.lag_two);
    const char* why = nullptr;
    EXPECT_EQ(a.enter(p.id, create, p.flags, &admitted, &why), 1) << unsigned(p.id) << " lag " << p.lag_two;
    EXPECT_EQ(why, nullptr);
  }
  EXPECT_EQ(a.s->admit_lag_rejections.load(), 51u);
  EXPECT_EQ(a.lim()->objective_refusals.load(), 0u);
  // A bound of 0 turns the guard off.
  leader.lag(2, LaggingLeader::COMMIT);
  leader.lag(3, LaggingLeader::COMMIT);
  a.cfg().write_admit_max_peer_lag = 0;
  EXPECT_EQ(a.enter(MSG_LEDGER_CREATE, create, 0, &admitted, nullptr), 1);
  EXPECT_EQ(a.s->admit_lag_rejections.load(), 51u);
}

TEST(WriteAdmission, LagReportDescribesTheViewAndBoundsItsLaggardList) {
  Admission a([](NodeConfig& c) { c.write_admit_max_peer_lag = 10; });
  applytest::LogCapture log;
  struct Case {
    const char* name;
    std::vector<uint32_t> peers;
    std::function<void(LaggingLeader&)> arrange;
    std::vector<std::string> expected;
  };
  Case cases[] = {
      {"evicted voter",
       {2, 3, 4, 5, 6},
       [](LaggingLeader& l) {
         l.role.set_learner(6, 1);
         l.role.members_from_peers();
         for (uint32_t node : {2, 3, 4, 5})
           l.lag(node, 5);
         l.lag(6, 200);
       },
       {"lag 200 exceeds write_admit_max_peer_lag 10 (an evicted voter owed its vote is behind; quorum_lag=5 "
        "evicted_voter_lag=200 max_voter_lag=200 voters=5). Laggard(s) past the bound: node6 lag=200. "}},
      {"joint, quorum unknown",
       {2, 3, 4},
       [](LaggingLeader& l) {
         // The old half is this node and two silent voters: its median is unknown, so the largest known lag counts.
         l.role.members_from_peers(1, {{2, VOTER_PHASE_NEW}, {3, VOTER_PHASE_OLD}, {4, VOTER_PHASE_OLD}});
         l.lag(2, 40);
         l.role.set_answered(3, ledger_now_ms() - 3000);
         l.role.set_answered(4, ledger_now_ms() - 3000);
       },
       {"quorum_lag=40 evicted_voter_lag=0 max_voter_lag=40 voters=4 joint quorum-unreachable). Laggard(s) past the "
        "bound: node2 lag=40. "}},
      {"twelve past the bound, eight named",
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
       [](LaggingLeader& l) {
         l.role.members_from_peers();
         for (uint32_t node = 2; node <= 13; node++)
           l.lag(node, 11);
       },
       {"past the bound: node2 lag=11, node3 lag=11, node4 lag=11, node5 lag=11, node6 lag=11, node7 lag=11, "
        "node8 lag=11, node9 lag=11. 0 more"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaggingLeader leader(a.t.e(), c.peers);
    c.arrange(leader);
    a.s->admit_lag_last_report_ns.store(0);
    size_t before = log.of("write_admit_lag_rejected").size();
    EXPECT_EQ(a.enter(MSG_SOURCE_CREATE, {}, 0, nullptr, nullptr), 0);
    std::vector<applytest::LogCapture::Line> lines = log.of("write_admit_lag_rejected");
    ASSERT_EQ(lines.size(), before + 1);
    for (const std::string& e : c.expected)
      EXPECT_NE(lines.back().message.find(e), std::string::npos) << lines.back().message;
  }
  // A list of long entries stops at 255 characters.
  {
    LaggingLeader leader(
        a.t.e(),
        {4000000000u, 4000000001u, 4000000002u, 4000000003u, 4000000004u, 4000000005u, 4000000006u, 4000000007u},
        UINT64_MAX - 1);
    for (uint32_t i = 0; i < CLUSTER_LAG_LAGGARDS_MAX; i++)
      leader.role.set_applied(4000000000u + i, i);
    leader.role.members_from_peers();
    a.s->admit_lag_last_report_ns.store(0);
    EXPECT_EQ(a.enter(MSG_SOURCE_CREATE, {}, 0, nullptr, nullptr), 0);
  }
  std::string msg = log.of("write_admit_lag_rejected").back().message;
  const std::string open = "past the bound: ";
  size_t from = msg.find(open);
  ASSERT_NE(from, std::string::npos);
  from += open.size();
  size_t to = msg.find(". 0 more rejection(s)", from);
  ASSERT_NE(to, std::string::npos);
  std::string list = msg.substr(from, to - from);
  EXPECT_EQ(list.size(), 255u);
  EXPECT_EQ(list.rfind("node4000000000 lag=18446744073709551614, node4000000001 lag=", 0), 0u) << list;
}

// A model of the ceiling's bucket for one second: what is charged stays charged until refunded.
struct BucketModel {
  static inline uint64_t charged = 0;
  static inline std::vector<std::string> calls;
  static int hook(int refund, std::atomic<uint64_t>*, uint64_t, uint32_t n, double rate) {
    calls.push_back(std::string(refund ? "refund " : "admit ") + std::to_string(n) + " at " +
                    std::to_string(uint64_t(rate)));
    if (refund) {
      charged -= n;
      return 0;
    }
    if (charged + n > uint64_t(rate)) return 0;
    charged += n;
    return 1;
  }
};

TEST(WriteAdmission, ResourceCeilingChargesItemCountsAndGetsThemBackWhenALaterGuardRefuses) {
  Admission a;
  a.objective_on();
  EngineWriteCeiling& ceiling = a.t.e()->write_ceiling;
  ceiling.rate_ops.store(1000);
  BucketModel::charged = 0;
  BucketModel::calls.clear();
  rc_bucket_test_set_hook(&BucketModel::hook);

  struct Step {
    const char* name;
    uint8_t id;
    std::vector<uint8_t> payload;
    bool wal_full;
    int admit;
    const char* reason;
    uint64_t charged_after;
    const char* calls;  // the bucket calls of this step, joined by "; "
  } steps[] = {
      {"first 600", MSG_TRANSFER_BATCH, transfers(600), false, 1, nullptr, 600, "admit 600 at 1000"},
      {"second 600", MSG_TRANSFER_BATCH, transfers(600), false, 0, CEILING_REASON, 600, "admit 600 at 1000"},
      {"malformed costs one", MSG_RESERVE_BATCH, transfers(0), false, 1, nullptr, 601, "admit 1 at 1000"},
      {"short container costs one", MSG_TRANSFER_BATCH, container(2, 128, 9), false, 1, nullptr, 602,
       "admit 1 at 1000"},
      {"tiered items", MSG_TIERED_RESERVE_BATCH, container(5, WIRE_TIERED_RECORD_SIZE), false, 1, nullptr, 607,
       "admit 5 at 1000"},
      {"queue refusal refunds", MSG_TRANSFER_BATCH, transfers(300), true, 0, nullptr, 607,
       "admit 300 at 1000; refund 300 at 1000"},
      {"commit not charged", MSG_COMMIT_BATCH, container(3, WIRE_TRANSFER_ID_SIZE), false, 1, nullptr, 607, ""},
  };
  uint64_t objective_refusals = 0, ceiling_refusals = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    BucketModel::calls.clear();
    a.wal_depth(s.wal_full ? 1000000 : 0);
    uint8_t admitted = 9;
    const char* why = "stale";
    EXPECT_EQ(a.enter(s.id, s.payload, 0, &admitted, &why), s.admit);
    if (s.reason == nullptr) {
      EXPECT_EQ(why, nullptr);
    } else {
      EXPECT_STREQ(why, s.reason);
    }
    if (!s.admit) objective_refusals++;
    if (s.reason == CEILING_REASON) ceiling_refusals++;
    EXPECT_EQ(BucketModel::charged, s.charged_after);
    std::string joined;
    for (const std::string& c : BucketModel::calls)
      joined += (joined.empty() ? "" : "; ") + c;
    EXPECT_EQ(joined, s.calls);
    EXPECT_EQ(a.lim()->objective_refusals.load(), objective_refusals);
    EXPECT_EQ(ceiling.refusals.load(), ceiling_refusals);
    if (admitted) server_write_slo_finish_elapsed(a.s, 1000);
    EXPECT_EQ(a.lim()->inflight.load(), 0u);
  }
  // Without a rate the bucket is never asked.
  ceiling.rate_ops.store(0);
  BucketModel::calls.clear();
  uint8_t admitted = 0;
  EXPECT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(900), 0, &admitted, nullptr), 1);
  EXPECT_TRUE(BucketModel::calls.empty());
  server_write_slo_finish_elapsed(a.s, 1000);
}

TEST(WriteAdmission, ReleaseRecordsLatencyStatistics) {
  Admission a;
  a.objective_on(20);
  struct Case {
    uint64_t latency_ns;
    uint32_t bucket;
    bool over_target;
  } cases[] = {
      {0, 0, false},
      {1000, 0, false},  // a latency equal to a bound counts in that bucket
      {1001, 1, false},
      {20000000, 9, false},  // at the target is not over it
      {20000001, 9, true},
      {25000000, 9, true},
      {25000001, 10, true},
      {500, 0, false},             // the maximum stays
      {30000000000ULL, 19, true},  // the 20th bound
      {30000000001ULL, 20, true},  // above every bound
      {7, 0, false},
  };
  uint64_t hist[SERVER_LATENCY_BUCKETS] = {};
  uint64_t sum = 0, max = 0, over = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "latency " << c.latency_ns);
    uint8_t admitted = 0;
    ASSERT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(1), 0, &admitted, nullptr), 1);
    ASSERT_EQ(admitted, 1);
    EXPECT_EQ(a.lim()->inflight.load(), 1u);
    server_write_slo_finish_elapsed(a.s, c.latency_ns);
    EXPECT_EQ(a.lim()->inflight.load(), 0u);
    hist[c.bucket]++;
    sum += c.latency_ns;
    max = std::max(max, c.latency_ns);
    over += c.over_target;
    for (uint32_t b = 0; b < SERVER_LATENCY_BUCKETS; b++)
      ASSERT_EQ(a.lim()->admitted_hist[b].load(), hist[b]) << "bucket " << b;
    EXPECT_EQ(a.lim()->admitted_sum_ns.load(), sum);
    EXPECT_EQ(a.lim()->last_admitted_ns.load(), c.latency_ns);
    EXPECT_EQ(a.lim()->max_admitted_ns.load(), max);
    EXPECT_EQ(a.lim()->over_target.load(), over);
  }
  // Without a target nothing is over it.
  a.cfg().write_latency_slo_ms = 0;
  server_write_slo_finish_elapsed(a.s, 99000000000ULL);
  EXPECT_EQ(a.lim()->over_target.load(), over);
  EXPECT_EQ(a.lim()->max_admitted_ns.load(), 99000000000ULL);
  // The server metrics read the same statistics.
  ServerMetrics m;
  server_get_metrics(a.s, &m);
  EXPECT_EQ(m.v[SM_SLO_MAX_NS], 99000000000ULL);
  EXPECT_EQ(m.v[SM_SLO_HIST + SERVER_LATENCY_BUCKETS - 1], std::size(cases) + 1);
}

TEST(WriteAdmission, TheLimiterRefusesWritesPastItsLimitAndEachItemIsAnswered38) {
  Admission a;
  a.objective_on(20);
  a.cfg().write_slo_max_inflight = 2;
  ledger_engine_write_ceiling(a.t.e())->rate_ops.store(1000);
  BucketModel::charged = 0;
  BucketModel::calls.clear();
  rc_bucket_test_set_hook(&BucketModel::hook);
  uint8_t admitted = 0;
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(3), 0, &admitted, nullptr), 1);
    ASSERT_EQ(admitted, 1);
  }
  // Two in flight: the third write is refused with the default reason and its ceiling tokens are given back.
  std::vector<uint8_t> third = transfers(3);
  const char* why = "stale";
  uint64_t before = ledger_mono_ns();
  EXPECT_EQ(a.enter(MSG_TRANSFER_BATCH, third, 0, &admitted, &why), 0);
  EXPECT_EQ(admitted, 0);
  EXPECT_EQ(why, nullptr);
  EXPECT_EQ(BucketModel::charged, 6u);
  EXPECT_EQ(a.lim()->refused.load(), 1u);
  EXPECT_EQ(a.lim()->objective_refusals.load(), 1u);
  EXPECT_GE(a.lim()->last_pressure_ns.load(), before);
  EXPECT_EQ(a.lim()->inflight.load(), 2u);
  std::vector<uint8_t> reply(CONN_REPLY_BUF, 0);
  uint32_t n = server_write_slo_reject_response(MSG_TRANSFER_BATCH, third.data(), uint32_t(third.size()), reply.data(),
                                                CONN_REPLY_BUF, why);
  expect_item_refusals(reply.data(), n, 3, WIRE_TRANSFER_RESULT_SIZE);
  // A malformed container is refused too, and answered with the plain error.
  std::vector<uint8_t> bad = container(2, WIRE_TIERED_RECORD_SIZE, 5);
  EXPECT_EQ(a.enter(MSG_TIERED_TRANSFER_BATCH, bad, 0, &admitted, &why), 0);
  n = server_write_slo_reject_response(MSG_TIERED_TRANSFER_BATCH, bad.data(), uint32_t(bad.size()), reply.data(),
                                       CONN_REPLY_BUF, why);
  expect_error(reply.data(), n, DEFAULT_REASON);
  EXPECT_EQ(a.lim()->refused.load(), 2u);
  // A release frees a place; commits pass the full limiter untouched.
  EXPECT_EQ(a.enter(MSG_COMMIT_BATCH, container(4, WIRE_TRANSFER_ID_SIZE), 0, &admitted, nullptr), 1);
  EXPECT_EQ(admitted, 0);
  server_write_slo_finish_elapsed(a.s, 1000);
  EXPECT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(1), 0, &admitted, nullptr), 1);
  EXPECT_EQ(admitted, 1);
  server_write_slo_finish_elapsed(a.s, 1000);
  server_write_slo_finish_elapsed(a.s, 1000);
  EXPECT_EQ(a.lim()->inflight.load(), 0u);
  EXPECT_EQ(a.lim()->objective_refusals.load(), 2u);
}

// Drives the limiter of a server with past synthetic times, under the server's own term: a first completion that
// opens the window at start, then `writes` more of latency_ns admitted at_once at a time, the i-th completing at
// start + latency + i; the window's last completion, at start + len_ns, is returned (0 len: not made).
SloLimiterOutcome synthetic_window(Admission& a, uint64_t start, bool open, uint32_t writes, uint32_t at_once,
                                   uint64_t latency_ns, uint64_t len_ns) {
  WriteSloLimiter* lim = a.lim();
  const uint64_t term = cluster_current_term(a.t.e()->runtime.cluster);
  if (open) {
    EXPECT_EQ(slo_limiter_admit(lim), 1);
    EXPECT_EQ(slo_limiter_complete(lim, start, 1000, term), SLO_NONE);
  }
  SloLimiterOutcome last = SLO_NONE;
  for (uint32_t i = 0; i < writes; i += at_once) {
    uint32_t group = std::min(at_once, writes - i);
    for (uint32_t j = 0; j < group; j++)
      EXPECT_EQ(slo_limiter_admit(lim), 1);
    for (uint32_t j = 0; j < group; j++) {
      bool closing = len_ns != 0 && i + j + 1 == writes;
      SloLimiterOutcome out =
          slo_limiter_complete(lim, closing ? start + len_ns : start + latency_ns + i + j, latency_ns, term);
      if (closing) {
        last = out;
      } else {
        EXPECT_EQ(out, SLO_NONE);
      }
    }
  }
  return last;
}

TEST(WriteAdmission, AnUndoneCutAndSlowWritesWithNothingQueuedAreLogged) {
  const uint64_t SEC = 1000000000ULL, MS = 1000000ULL;
  const uint64_t now = ledger_mono_ns();
  ASSERT_GT(now, 60 * SEC);
  // Forty writes in flight (of 64 allowed), all 30 ms against 20 ms, over 2 s: the limit is cut to 20. The next
  // window is as slow; its last write is released through the server at the real time, which undoes the cut.
  {
    Admission a;
    a.objective_on(20);
    a.cfg().write_slo_max_inflight = 64;
    applytest::LogCapture log;
    const uint64_t start = now - 10 * SEC;
    uint8_t admitted = 0;
    ASSERT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(1), 0, &admitted, nullptr), 1);  // the bounds of the settings
    slo_limiter_cancel(a.lim());
    ASSERT_EQ(synthetic_window(a, start, true, 40, 40, 30 * MS, 2 * SEC), SLO_CUT);
    ASSERT_EQ(slo_limiter_limit(a.lim()), 20u);
    EXPECT_EQ(synthetic_window(a, start + 2 * SEC, false, 39, 10, 30 * MS, 0), SLO_NONE);
    ASSERT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(1), 0, &admitted, nullptr), 1);
    ASSERT_EQ(admitted, 1);
    EXPECT_TRUE(log.of("write_slo_unreachable").empty());
    server_write_slo_finish_elapsed(a.s, 30 * MS);
    EXPECT_EQ(a.lim()->reverts.load(), 1u);
    EXPECT_EQ(a.lim()->inflight.load(), 0u);
    std::vector<applytest::LogCapture::Line> lines = log.of("write_slo_unreachable");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
    EXPECT_EQ(strip_newline(lines[0].message),
              "[admit] write_latency_slo_ms=20 is below what this node delivers: a cut did not lower the latency of "
              "the writes admitted under it, so it was undone and the limit is held at 64 in flight. Shedding cannot "
              "reach this target here (replication round trip, disk, CPU); raise write_latency_slo_ms or add "
              "capacity. See server_write_slo_unreachable");
  }
  // Writes one at a time, all over the target: there is no queue at the door to shorten, and the limit holds.
  {
    Admission a;
    a.objective_on(20);
    a.cfg().write_slo_max_inflight = 64;
    applytest::LogCapture log;
    uint8_t admitted = 0;
    ASSERT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(1), 0, &admitted, nullptr), 1);
    slo_limiter_cancel(a.lim());
    EXPECT_EQ(synthetic_window(a, now - 10 * SEC, true, 40, 1, 30 * MS, 0), SLO_NONE);
    ASSERT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(1), 0, &admitted, nullptr), 1);
    server_write_slo_finish_elapsed(a.s, 30 * MS);
    EXPECT_EQ(a.lim()->held.load(), 1u);
    EXPECT_NE(a.lim()->last_not_queueing_report_ns.load(), 0u);
    std::vector<applytest::LogCapture::Line> lines = log.of("write_slo_not_queueing");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_WARN);
    EXPECT_EQ(lines[0].message.rfind("[admit] admitted writes are over write_latency_slo_ms=20 with few in flight and "
                                     "nothing refused (limit 64): there is no admission queue to shorten.",
                                     0),
              0u)
        << lines[0].message;
    EXPECT_EQ(slo_limiter_limit(a.lim()), 64u);
  }
}

TEST(WriteAdmission, ConcurrentAdmissionsAreEachReleasedOnce) {
  Admission a;
  a.objective_on(20);
  a.cfg().write_slo_max_inflight = 1000000;
  constexpr int THREADS = 4, ROUNDS = 500;
  std::atomic<uint64_t> admitted_total{0}, finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; i++) {
        uint8_t admitted = 0;
        if (a.enter(MSG_TRANSFER_BATCH, transfers(1), 0, &admitted, nullptr) != 1 || !admitted) continue;
        admitted_total.fetch_add(1);
        // Half are answered with a latency, half abandoned (forwarded, expired) without one.
        if (i % 2 == 0) {
          server_write_slo_finish_elapsed(a.s, uint64_t(t) * 1000 + uint64_t(i));
          finished.fetch_add(1);
        } else {
          slo_limiter_cancel(a.lim());
        }
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(admitted_total.load(), uint64_t(THREADS * ROUNDS));
  EXPECT_EQ(a.lim()->inflight.load(), 0u);
  uint64_t counted = 0;
  for (uint32_t b = 0; b < SERVER_LATENCY_BUCKETS; b++)
    counted += a.lim()->admitted_hist[b].load();
  EXPECT_EQ(counted, finished.load());
  EXPECT_EQ(a.lim()->max_admitted_ns.load(), uint64_t(THREADS - 1) * 1000 + (ROUNDS - 2));
}

}  // namespace

namespace {

// The engine's own ceiling and the real bucket through a listening client port: a bucket far ahead of the clock
// refuses each item of a transfer or reserve batch with 38, and an unparsable batch with the plain 38 and the
// ceiling's reason; a commit passes. Under both ingress models.
struct WriteCeilingOverTheWire : servertest::IngressModelTest {};

TEST_P(WriteCeilingOverTheWire, OverTheCeilingEachItemIsRefusedWithDeadlineExceeded) {
  EngineUnderTest t(model([](NodeConfig& c) {
    c.unauthenticated_role = LEDGER_ROLE_LEDGER_OPERATOR;
    c.write_latency_slo_ms = 20;
  }));
  servertest::ServerUnderTest s(t.e(), SERVER_MODE_CLIENT);
  EngineWriteCeiling* ceiling = ledger_engine_write_ceiling(t.e());
  ASSERT_EQ(ceiling, &t.e()->write_ceiling);
  ceiling->rate_ops.store(100);
  ceiling->bucket_tat.store(ledger_mono_ns() + 60000000000ULL);  // a minute of writes already charged
  servertest::Client c(s.port());
  struct Case {
    uint8_t id;
    uint32_t count, item_size, result_size;
  } cases[] = {
      {MSG_TRANSFER_BATCH, 3, 128, 96}, {MSG_RESERVE_BATCH, 2, 128, 96}, {MSG_TIERED_TRANSFER_BATCH, 1, 160, 128}};
  uint64_t refusals = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(unsigned(k.id));
    servertest::Reply r = c.request(k.id, container(k.count, k.item_size));
    ASSERT_EQ(r.type, MSG_REPLY_OK) << r.status << " " << r.text;
    ASSERT_EQ(r.payload.size(), 4 + size_t(k.count) * (4 + k.result_size));
    EXPECT_EQ(get_u32le(r.payload.data()), k.count);
    for (uint32_t i = 0; i < k.count; i++)
      EXPECT_EQ(get_u32le(r.payload.data() + 4 + 4 * i), uint32_t(ERR_DEADLINE_EXCEEDED)) << "item " << i;
    EXPECT_EQ(ceiling->refusals.load(), ++refusals);
  }
  // A container shorter than its count cannot be answered item by item.
  servertest::Reply r = c.request(MSG_TRANSFER_BATCH, container(2, 128, 9));
  EXPECT_EQ(r.type, MSG_REPLY_ERROR);
  EXPECT_EQ(r.status, uint32_t(ERR_DEADLINE_EXCEEDED));
  EXPECT_EQ(r.text, CEILING_REASON);
  EXPECT_EQ(ceiling->refusals.load(), ++refusals);
  // Commits finish admitted work: never charged, never refused by the ceiling.
  r = c.request(MSG_COMMIT_BATCH, container(1, WIRE_TRANSFER_ID_SIZE));
  ASSERT_EQ(r.type, MSG_REPLY_OK);
  EXPECT_NE(get_u32le(r.payload.data() + 4), uint32_t(ERR_DEADLINE_EXCEEDED));
  EXPECT_EQ(ceiling->refusals.load(), refusals);
  // Without a ceiling the same bucket is not asked.
  ceiling->rate_ops.store(0);
  r = c.request(MSG_TRANSFER_BATCH, container(1, 128));
  ASSERT_EQ(r.type, MSG_REPLY_OK);
  EXPECT_NE(get_u32le(r.payload.data() + 4), uint32_t(ERR_DEADLINE_EXCEEDED));
  EXPECT_EQ(ceiling->refusals.load(), refusals);
}
SERVERTEST_BOTH_INGRESS_MODELS(WriteCeilingOverTheWire);

// The real bucket at 100 ops/s: 600 items stand 6 s ahead, so another 600 at once are refused (6 s is more than the
// 10.34 s tolerance minus their own 6 s); a write the WAL queue then refuses gets its tokens back.
TEST(WriteAdmission, TheEngineCeilingPacesWithTheRealBucketAndRefundsALaterRefusal) {
  Admission a;
  a.objective_on();
  EngineWriteCeiling& ceiling = a.t.e()->write_ceiling;
  ceiling.rate_ops.store(100);
  uint8_t admitted = 0;
  const char* why = nullptr;
  const uint64_t t0 = ledger_mono_ns();
  ASSERT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(600), 0, &admitted, &why), 1);
  const uint64_t charged = ceiling.bucket_tat.load();
  EXPECT_GE(charged, t0 + 6000000000ULL);
  EXPECT_LE(charged, ledger_mono_ns() + 6000000000ULL);
  server_write_slo_finish_elapsed(a.s, 1000);
  EXPECT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(600), 0, &admitted, &why), 0);
  EXPECT_STREQ(why, CEILING_REASON);
  EXPECT_EQ(ceiling.bucket_tat.load(), charged) << "a refusal charges nothing";
  EXPECT_EQ(ceiling.refusals.load(), 1u);
  // Room for 300 more, but the WAL queue is full: the 3 s taken are given back.
  a.wal_depth(1000000);
  why = "stale";
  EXPECT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(300), 0, &admitted, &why), 0);
  EXPECT_EQ(why, nullptr);
  EXPECT_EQ(ceiling.bucket_tat.load(), charged);
  EXPECT_EQ(ceiling.refusals.load(), 1u);
  a.wal_depth(0);
  EXPECT_EQ(a.enter(MSG_TRANSFER_BATCH, transfers(300), 0, &admitted, &why), 1);
  EXPECT_EQ(ceiling.bucket_tat.load(), charged + 3000000000ULL);
  slo_limiter_cancel(a.lim());
}

}  // namespace
