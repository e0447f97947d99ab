// Heartbeat commit advance and the apply wake on a follower built by hand (cluster_init over a temporary
// directory, a real WAL holding the frames the follower appended): the cap at the durable tail and at what this
// follower appended from that leader in that term, stale mails, merging mails, the thread and the inline path, the
// heartbeat handler's posting, and the wake's registration rules.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_status.h"

namespace {

using namespace ctrltest;
using clustertest::LogCapture;

constexpr uint64_t T0 = 1000000;
constexpr int SAFETY_MS = 10000;  // the bound on every poll below; none is expected to reach it

std::vector<PeerSpec> peers_of(uint32_t self) {
  std::vector<PeerSpec> out;
  for (uint32_t id = 1; id <= 3; id++)
    if (id != self) out.push_back(PeerSpec{id, "127.0.0.1:" + std::to_string(19850 + id)});
  return out;
}

void make_follower(ClusterState* c, uint64_t term, uint32_t leader) {
  cluster_config_lock(c);
  c->current_term.store(term);
  c->role.store(RAFT_ROLE_FOLLOWER);
  c->leader_id.store(leader);
  cluster_config_unlock(c);
}

// What the follower handler records of an accepted AppendEntries.
void appended_from(ClusterState* c, uint32_t leader, uint64_t term, uint64_t seq) {
  c->follower_appended_leader.store(leader);
  c->follower_appended_term.store(term);
  c->follower_appended_seq[0].store(seq);
}

int drop_frame(void*, uint32_t, const uint8_t*, uint32_t) { return 0; }

struct Wakes {
  std::atomic<int> calls{0};
  static void fn(void* ctx) { static_cast<Wakes*>(ctx)->calls.fetch_add(1); }
};

class HbCommit : public ::testing::Test {
 protected:
  VirtualClock clock;
  std::unique_ptr<Node> node;
  Wakes wakes;
  void SetUp() override {
    cluster_set_build_features(BUILD_FEATURES);
    ledger_clock_init(&clock);
    ledger_clock_bind_thread(&clock);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, T0);
  }
  void TearDown() override {
    node.reset();
    ledger_clock_unbind_thread();
  }
  // Node 1, a follower, whose one-lane WAL holds frames 1..terms.size() of those terms (one batch, one sync).
  ClusterState* build(const std::vector<uint64_t>& terms) {
    node.reset(new Node(1, peers_of(1)));
    node->attach_engine(1);
    std::vector<WalFrameHeader> headers(terms.size());
    std::vector<const uint8_t*> payloads(terms.size(), nullptr);
    std::vector<uint32_t> lengths(terms.size(), 0);
    for (size_t i = 0; i < terms.size(); i++) {
      WalFrameHeader& h = headers[i];
      h.magic = WAL_FRAME_MAGIC;
      h.version = WAL_FORMAT_VERSION;
      h.frame_type = WAL_FRAME_TYPE_DATA;
      h.lane = 0;
      h.batch_seq = i + 1;
      h.global_seq = i + 1;
      h.ledger_id = 7;
      h.count = 1;
      h.term = terms[i];
    }
    if (!terms.empty()) {
      EXPECT_EQ(wal_append_replica_frames_batch(node->wal.get(), headers.data(), payloads.data(), lengths.data(),
                                                uint32_t(terms.size()), 0),
                0);
    }
    ClusterState* c = node->get();
    cluster_set_ctrl_send_hook(c, &drop_frame, nullptr);  // acknowledgements go nowhere
    cluster_register_apply_wake(c, &Wakes::fn, &wakes);
    return c;
  }
  static std::vector<uint64_t> terms(uint64_t n, uint64_t term) { return std::vector<uint64_t>(n, term); }
};

TEST_F(HbCommit, ACommitIsCappedAtTheDurableTailAndAtWhatThatLeaderAppended) {
  struct Case {
    const char* name;
    uint64_t wanted, appended;
    uint32_t appended_leader;
    uint64_t appended_term;
    uint64_t commit;
    int wakes;
  } cases[] = {
      {"beyond the durable tail", 500, 500, 3, 2, 480, 1},
      {"within it", 200, 480, 3, 2, 200, 1},
      {"beyond what that leader appended", 480, 300, 3, 2, 300, 1},
      {"appended from another leader", 480, 480, 2, 2, 0, 0},
      {"appended in an earlier term", 480, 480, 3, 1, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClusterState* c = build(terms(480, 2));
    ASSERT_EQ(wal_lane_durable_seq(c->wal, 0), 480u);
    make_follower(c, 2, 3);
    appended_from(c, k.appended_leader, k.appended_term, k.appended);
    uint64_t commits[1] = {k.wanted};
    EXPECT_EQ(cluster_hb_commit_advance(c, commits, 1, 2, 3, 1), k.commit != 0 ? 1 : 0);
    EXPECT_EQ(cluster_lane_commit_position(c, 0), k.commit);
    EXPECT_EQ(wakes.calls.load(), k.wakes);
    if (k.commit != 0) {
      uint64_t term = 0;
      EXPECT_EQ(cluster_commit_index_term(c, &term), k.commit);
      EXPECT_EQ(term, 2u) << "the frame's own term";
    }
    wakes.calls.store(0);
  }
}

TEST_F(HbCommit, ANewLeadersHeartbeatNeverCommitsTheOlderTermsSuffix) {
  // Frames 1..5 committed under leader 2 in term 1, 6..10 an uncommitted suffix of term 1 the new leader may
  // truncate. Leader 3 of term 2 announces commit 10 before any of its appends arrived here.
  ClusterState* c = build(terms(10, 1));
  make_follower(c, 1, 2);
  appended_from(c, 2, 1, 10);
  cluster_store_commit_lane(c, 0, 5, 1);
  make_follower(c, 2, 3);
  uint64_t commits[1] = {10};
  LogCapture logs;
  EXPECT_EQ(cluster_hb_commit_advance(c, commits, 1, 2, 3, 1), 0);
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 5u) << "nothing stale committed";
  EXPECT_EQ(wakes.calls.load(), 0) << "nothing to apply";
  EXPECT_TRUE(logs.of("engine_halted").empty());
  // Once the new leader's append (here through 7, matching the log) arrived, its commit counts up to it.
  appended_from(c, 3, 2, 7);
  EXPECT_EQ(cluster_hb_commit_advance(c, commits, 1, 2, 3, 1), 1);
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 7u);
  EXPECT_EQ(wakes.calls.load(), 1);
}

TEST_F(HbCommit, AMailFromALeaderThatIsNoLongerCurrentIsCountedStale) {
  ClusterState* c = build(terms(10, 2));
  make_follower(c, 3, 3);  // leader 3 of term 3 was adopted
  appended_from(c, 2, 2, 10);
  uint64_t commits[1] = {10};
  ClusterCommitCounters before, after;
  cluster_commit_counters(c, &before);
  cluster_hb_commit_post(c, commits, 1, 2, 2);  // the previous leader's, handled inline (no thread)
  EXPECT_EQ(cluster_hb_commit_advance(c, commits, 1, 2, 2, 0), 0);
  cluster_commit_counters(c, &after);
  EXPECT_EQ(after.hb_stale, before.hb_stale + 2);
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 0u);
}

TEST_F(HbCommit, MailsOfTheSameTermAndLeaderMergeAndAnotherReplacesThem) {
  ClusterState* c = build({});
  // The mailbox as a running thread that has not yet taken anything leaves it.
  pthread_mutex_lock(&c->hb_mail_mutex);
  c->hb_mail_running = 1;
  pthread_mutex_unlock(&c->hb_mail_mutex);
  struct Post {
    uint64_t term;
    uint32_t leader;
    std::vector<uint64_t> commits;
  };
  struct Case {
    const char* name;
    std::vector<Post> posts;
    uint64_t term;
    uint32_t leader;
    std::vector<uint64_t> mailbox;
  } cases[] = {
      {"same term and leader", {{2, 3, {10, 4}}, {2, 3, {7, 9}}}, 2, 3, {10, 9}},
      {"another leader", {{2, 3, {10, 4}}, {2, 2, {7, 1}}}, 2, 2, {7, 1}},
      {"another term", {{2, 3, {10, 4}}, {3, 3, {5, 0}}}, 3, 3, {5, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c->hb_mail_pending = 0;
    for (const Post& p : k.posts)
      cluster_hb_commit_post(c, p.commits.data(), 2, p.term, p.leader);
    pthread_mutex_lock(&c->hb_mail_mutex);
    EXPECT_EQ(c->hb_mail_pending, 1u);
    EXPECT_EQ(c->hb_mail_term, k.term);
    EXPECT_EQ(c->hb_mail_leader, k.leader);
    EXPECT_EQ(std::vector<uint64_t>(c->hb_mail_commits, c->hb_mail_commits + 2), k.mailbox);
    pthread_mutex_unlock(&c->hb_mail_mutex);
  }
  pthread_mutex_lock(&c->hb_mail_mutex);
  c->hb_mail_running = 0;
  pthread_mutex_unlock(&c->hb_mail_mutex);
}

TEST_F(HbCommit, TheThreadAdvancesFromTheMailboxAndStopsOnce) {
  ClusterState* c = build(terms(20, 2));
  make_follower(c, 2, 3);
  appended_from(c, 3, 2, 20);
  ASSERT_EQ(cluster_sim_hb_commit_worker_start(c), 0);
  uint64_t commits[1] = {12};
  cluster_hb_commit_post(c, commits, 1, 2, 3);
  uint64_t stale_commits[1] = {20};
  for (int i = 0; i < SAFETY_MS && cluster_lane_commit_position(c, 0) < 12; i++)
    usleep(1000);
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 12u);
  for (int i = 0; i < SAFETY_MS && wakes.calls.load() == 0; i++)
    usleep(1000);
  EXPECT_GE(wakes.calls.load(), 1);
  // A mail of a leader this node does not follow is dropped by the thread.
  ClusterCommitCounters before, after;
  cluster_commit_counters(c, &before);
  cluster_hb_commit_post(c, stale_commits, 1, 2, 2);
  for (int i = 0; i < SAFETY_MS; i++) {
    cluster_commit_counters(c, &after);
    if (after.hb_stale > before.hb_stale) break;
    usleep(1000);
  }
  EXPECT_EQ(after.hb_stale, before.hb_stale + 1);
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 12u);
  cluster_sim_hb_commit_worker_stop(c);
  cluster_sim_hb_commit_worker_stop(c);  // safe twice
  EXPECT_EQ(c->hb_commit_thread_started, 0u);
  // Stopped: posts are dropped, nothing advances inline any more.
  cluster_hb_commit_post(c, stale_commits, 1, 2, 3);
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 12u);
  EXPECT_EQ(cluster_sim_hb_commit_worker_start(nullptr), -1);
}

TEST_F(HbCommit, TheHeartbeatHandlerAdvancesTheLeadersLaneCommitsInline) {
  ClusterState* c = build(terms(8, 4));
  make_follower(c, 4, 2);
  appended_from(c, 2, 4, 8);
  Frame f(CLUSTER_CTRL_MSG_SIZE, 0);
  ASSERT_EQ(cluster_build_heartbeat(f.data(), uint32_t(f.size()), 2, 2, 4, 6), CLUSTER_CTRL_MSG_SIZE);
  put_u64le(&f[M::LANE_POSITIONS], 6);
  cluster_handle_heartbeat(c, f.data());
  EXPECT_EQ(cluster_lane_commit_position(c, 0), 6u);
  EXPECT_EQ(wakes.calls.load(), 1);
}

TEST_F(HbCommit, TheApplyWakeCallsOneCallbackAndUnregistersOnlyItsOwnContext) {
  ClusterState* c = build({});
  Wakes other;
  EXPECT_EQ(cluster_call_apply_wake(nullptr), 0);
  EXPECT_EQ(cluster_call_apply_wake(c), 1);
  EXPECT_EQ(wakes.calls.load(), 1);
  cluster_unregister_apply_wake_ctx(c, &other);  // another context: the callback stays
  EXPECT_EQ(cluster_call_apply_wake(c), 1);
  EXPECT_EQ(wakes.calls.load(), 2);
  cluster_unregister_apply_wake_ctx(c, &wakes);
  EXPECT_EQ(cluster_call_apply_wake(c), 0);
  EXPECT_EQ(wakes.calls.load(), 2);
  cluster_register_apply_wake(c, &Wakes::fn, &other);
  EXPECT_EQ(cluster_call_apply_wake(c), 1);
  EXPECT_EQ(other.calls.load(), 1);
}

TEST_F(HbCommit, UnregisteringWaitsForACallInProgress) {
  ClusterState* c = build({});
  struct Slow {
    std::atomic<int> entered{0}, release{0}, finished{0};
    static void fn(void* ctx) {
      Slow* s = static_cast<Slow*>(ctx);
      s->entered.store(1);
      for (int i = 0; i < SAFETY_MS && s->release.load() == 0; i++)
        usleep(1000);
      s->finished.store(1);
    }
  } slow;
  cluster_register_apply_wake(c, &Slow::fn, &slow);
  std::thread caller([&] { (void)cluster_call_apply_wake(c); });
  for (int i = 0; i < SAFETY_MS && slow.entered.load() == 0; i++)
    usleep(1000);
  ASSERT_EQ(slow.entered.load(), 1);
  std::atomic<int> unregistered{0};
  std::thread remover([&] {
    cluster_unregister_apply_wake_ctx(c, &slow);
    EXPECT_EQ(slow.finished.load(), 1) << "returned while the callback still ran";
    unregistered.store(1);
  });
  slow.release.store(1);
  caller.join();
  remover.join();
  EXPECT_EQ(unregistered.load(), 1);
  EXPECT_EQ(cluster_call_apply_wake(c), 0);
}

}  // namespace
