// The write admission gates: each recovery latch refuses a solo node's writes (every item of a batch answers
// ERR_QUORUM_TIMEOUT) and lowering it admits again; the term a thread pins, adopts and stamps; the idempotency
// gate's nesting; the readiness wait's budget.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_recovery_latch.h"
#include "engine/transfer_test_support.h"
#include "support/apply_test_support.h"
#include "support/cluster_role.h"

namespace {

using applytest::LogCapture;
using xfertest::TransferEngine;

enum class Latch { ReplayHole, MissingIdentities, UncoveredSolo };

// Raises the latch the way its owner does.
void raise(LedgerEngine* e, Latch latch) {
  switch (latch) {
    case Latch::ReplayHole:
      ASSERT_EQ(engine_replay_hole_latch(e, 7, int(ERR_NOT_FOUND)), 0);
      break;
    case Latch::MissingIdentities:
      ASSERT_EQ(engine_dedup_rebuild_missing_latch(e, 2, 9, "the test rebuild"), 0);
      break;
    case Latch::UncoveredSolo:
      ASSERT_EQ(engine_dedup_latch_uncovered(e, 5), 0);
      break;
  }
}

// Lowers it the way its named event does: an install covering the seq (then coverage is proven again), or, for the
// uncovered solo node, the operator accepting the risk.
void lower(LedgerEngine* e, Latch latch) {
  switch (latch) {
    case Latch::ReplayHole:
    case Latch::MissingIdentities:
      engine_install_clears_latches(e, 100, 0);
      engine_dedup_coverage_mark_ok(e);
      break;
    case Latch::UncoveredSolo:
      e->config.leader_require_dedup_coverage = 0;
      break;
  }
}

TEST(AdmitGate, EachLatchRefusesEveryWriteOfASoloNodeUntilLowered) {
  struct Case {
    const char* what;
    Latch latch;
    bool counted_latched;  // else counted not ready
  } cases[] = {
      {"replay hole", Latch::ReplayHole, true},
      {"missing identities", Latch::MissingIdentities, true},
      {"uncovered, coverage required", Latch::UncoveredSolo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferEngine t;
    t.account(1);
    t.account(2);
    LedgerEngine* e = t.e();
    ASSERT_EQ(engine_leader_admission_ready(e), 1);
    raise(e, c.latch);
    LogCapture logs;
    EXPECT_EQ(engine_leader_admission_ready(e), 0);
    TransferRequest reqs[3] = {xfertest::req("a", 1, 2, 5), xfertest::req("b", 2, 1, 5), xfertest::req("c", 1, 2, 1)};
    TransferResult results[3] = {};
    uint32_t statuses[3] = {99, 99, 99};
    EXPECT_EQ(engine_transfer_batch(e, reqs, 3, results, statuses), ERR_QUORUM_TIMEOUT);
    for (uint32_t s : statuses)
      EXPECT_EQ(s, ERR_QUORUM_TIMEOUT);
    EXPECT_EQ(t.frames(), 0u) << "nothing was written";
    const AdmissionGates& g = e->write.admission;
    EXPECT_EQ(g.leader_latched_refused_total.load(), c.counted_latched ? 2u : 0u);
    EXPECT_EQ(g.leader_not_ready_refused_total.load(), c.counted_latched ? 0u : 2u);
    EXPECT_EQ(logs.of("dedup_uncovered_solo_refusing").size(), c.latch == Latch::UncoveredSolo ? 1u : 0u)
        << "warned once per engine";
    lower(e, c.latch);
    EXPECT_EQ(engine_leader_admission_ready(e), 1);
    EXPECT_EQ(engine_transfer_batch(e, reqs, 3, results, statuses), OK);
    for (uint32_t s : statuses)
      EXPECT_EQ(s, OK);
    EXPECT_EQ(t.net(2), 1);
  }
}

// Without the coverage requirement an uncovered solo node admits; with a configured peer a latched node is no
// longer solo, but standalone it still leads, and a latched leader is refused.
TEST(AdmitGate, CoverageRequirementAndLeadershipDecide) {
  TransferEngine t;
  LedgerEngine* e = t.e();
  raise(e, Latch::UncoveredSolo);
  e->config.leader_require_dedup_coverage = 0;
  EXPECT_EQ(engine_leader_admission_ready(e), 1);
  e->config.leader_require_dedup_coverage = 1;
  EXPECT_EQ(engine_leader_admission_ready(e), 0);
  e->latches.dedup_coverage_ok.store(1);
  raise(e, Latch::MissingIdentities);
  e->config.peer_count = 2;
  EXPECT_EQ(engine_is_solo_now_pub(e), 0);
  EXPECT_EQ(engine_leader_admission_ready(e), 0) << "the node leads (no cluster): a latched leader refuses";
  EXPECT_EQ(e->write.admission.leader_latched_refused_total.load(), 1u);
  e->config.peer_count = 0;
  EXPECT_EQ(engine_is_solo_now_pub(e), 1);
  EXPECT_EQ(engine_is_solo_now_pub(nullptr), 0);
  EXPECT_EQ(engine_leader_admission_ready(nullptr), 1);
}

// A clustered leader whose barrier is pending refuses every write, and each refusal is counted where the
// leader-ready line reads it; a refusal for another reason (a latch) is not.
TEST(AdmitGate, ALeaderBeforeItsBarrierRefusesAndCountsEachWrite) {
  TransferEngine t;
  LedgerEngine* e = t.e();
  ClusterState* c = e->runtime.cluster;
  ASSERT_NE(c, nullptr);
  {
    test_support::ClusterRoleScope leader(c, RAFT_ROLE_LEADER, 4, 2, false);
    uint64_t refused = e->write.admission.leader_not_ready_refused_total.load();
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(engine_leader_admission_ready(e), 0);
    EXPECT_EQ(c->writes_refused_not_ready.load(), 3u);
    EXPECT_EQ(e->write.admission.leader_not_ready_refused_total.load() - refused, 3u);
    raise(e, Latch::MissingIdentities);
    EXPECT_EQ(engine_leader_admission_ready(e), 0);
    EXPECT_EQ(c->writes_refused_not_ready.load(), 3u) << "a latched leader is refused before the barrier is asked";
    lower(e, Latch::MissingIdentities);
  }
  {
    test_support::ClusterRoleScope leader(c, RAFT_ROLE_LEADER, 5, 2, true);
    EXPECT_EQ(engine_leader_admission_ready(e), 1);
    EXPECT_EQ(engine_admission_term(e), 5u);
  }
}

// The term a write is stamped with: the pinned one for its engine, a changed term never, else the cluster's.
TEST(AdmitGate, AdmissionTermPinsAdoptsAndClears) {
  TransferEngine a;
  TransferEngine b;
  engine_admission_term_adopt(7);
  EXPECT_EQ(engine_admission_term_capture(), 7u);
  EXPECT_EQ(engine_admission_term(a.e()), 7u) << "an adopted term is pinned to no engine";
  EXPECT_EQ(engine_admission_term(b.e()), 7u);
  engine_admission_term_adopt(ADMISSION_TERM_CHANGED);
  EXPECT_EQ(engine_admission_term_capture(), ADMISSION_TERM_CHANGED);
  EXPECT_EQ(engine_admission_term(a.e()), 0u) << "a term that changed while the gate ran is never stamped";
  // A refusal leaves no term behind.
  engine_admission_term_adopt(7);
  raise(a.e(), Latch::ReplayHole);
  EXPECT_EQ(engine_leader_admission_ready(a.e()), 0);
  EXPECT_EQ(engine_admission_term_capture(), 0u);
  // A standalone node admits in its own term 1, and the stricter re-check pins that term.
  EXPECT_EQ(engine_leader_admission_ready(b.e()), 1);
  EXPECT_EQ(engine_admission_term(b.e()), 1u);
  engine_admission_term_adopt(7);
  EXPECT_EQ(engine_leader_admission_term_pin(b.e()), 1);
  EXPECT_EQ(engine_admission_term_capture(), 1u);
  EXPECT_EQ(engine_leader_admission_term_pin(nullptr), 0);
  EXPECT_EQ(engine_admission_term(nullptr), 0u);
  // The term is per thread.
  engine_admission_term_adopt(9);
  uint64_t other = 1;
  std::thread([&] { other = engine_admission_term_capture(); }).join();
  EXPECT_EQ(other, 0u);
  engine_admission_term_adopt(0);
}

TEST(AdmitGate, ReadinessWaitIsBoundedToThreeSeconds) {
  struct Case {
    uint32_t quorum_ack_timeout_ms, want;
  } cases[] = {{0, 1000}, {1, 1}, {500, 500}, {3000, 3000}, {3001, 3000}, {10000, 3000}, {UINT32_MAX, 3000}};
  for (const Case& c : cases)
    EXPECT_EQ(engine_admission_wait_budget_ms(c.quorum_ack_timeout_ms), c.want) << c.quorum_ack_timeout_ms;
}

// Enter and exit nest per engine; the admitted term lives until the thread's last exit; a ninth engine is refused
// and leaves the cut barrier it entered.
TEST(AdmitGate, IdempotencyGateNestsUpToEightEngines) {
  std::vector<std::unique_ptr<LedgerEngine>> engines;
  for (int i = 0; i < 9; i++)
    engines.push_back(std::make_unique<LedgerEngine>());
  LedgerEngine* first = engines[0].get();
  engine_admission_term_adopt(5);
  ASSERT_EQ(engine_idem_admission_enter(first), 0);
  ASSERT_EQ(engine_idem_admission_enter(first), 0);
  EXPECT_EQ(first->write.cut.writers_inside.load(), 2u);
  engine_idem_admission_exit(first);
  EXPECT_EQ(engine_admission_term_capture(), 5u) << "one exit of two leaves the slot held";
  engine_idem_admission_exit(first);
  EXPECT_EQ(engine_admission_term_capture(), 0u) << "the last exit clears the term";
  EXPECT_EQ(first->write.cut.writers_inside.load(), 0u);
  LogCapture logs;
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(engine_idem_admission_enter(engines[i].get()), 0) << i;
  LedgerEngine* ninth = engines[8].get();
  EXPECT_EQ(engine_idem_admission_enter(ninth), -1);
  EXPECT_EQ(ninth->write.cut.writers_inside.load(), 0u) << "the barrier entered is left again";
  EXPECT_EQ(logs.of("idem_gate_slots").size(), 1u);
  for (int i = 0; i < 8; i++)
    engine_idem_admission_exit(engines[i].get());
  EXPECT_EQ(engine_idem_admission_enter(ninth), 0) << "slots free again";
  engine_idem_admission_exit(ninth);
  EXPECT_EQ(engine_idem_admission_enter(nullptr), 0);
}

TEST(AdmitGate, FramePositionFallsBackOutsideAnApply) {
  EXPECT_EQ(engine_idem_frame_pos(11), 11u);
  engine_idem_frame_pos_set(40);
  EXPECT_EQ(engine_idem_frame_pos(11), 40u);
  uint64_t other = 0;
  std::thread([&] { other = engine_idem_frame_pos(3); }).join();
  EXPECT_EQ(other, 3u) << "per thread";
  engine_idem_frame_pos_set(0);
  EXPECT_EQ(engine_idem_frame_pos(11), 11u);
}

}  // namespace
