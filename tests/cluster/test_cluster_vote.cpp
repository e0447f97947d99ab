// Vote granting: the vote fence and its bounds, term adoption only outside the fence (or for an ordered transfer),
// log freshness over snapshot, commit and WAL lane tails (fail-closed when a tail above its commit is unreadable),
// one vote per term, persist-before-answer with the fault latch, a leader's refusals and step-down, abstention after
// lost synced frames and its lifting, the feature gate, the term file after a grant, and the vote counters.
// Each test drives an engine-less cluster state with two peers, a send hook capturing answers and a virtual clock.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cluster/cluster_ctrl_test_support.h"
#include "foundation/ledger_clock.h"
#include "wal/wal_test_support.h"

namespace {

using namespace ctrltest;
using clustertest::LogCapture;

// Far from zero, so subtracting a contact age from the current time cannot wrap below 0.
constexpr uint64_t T0 = 1000000;  // virtual time at cluster_init
// Node ids start above 0 because 0 stands for "no leader" and "no vote" in the state and in the
// term file.
constexpr uint32_t SELF = 1, LEADER = 2, CANDIDATE = 3;

struct Sent {
  uint32_t to;
  Frame frame;
};

// The frame is copied into the vector, so the tests can read it after the handler has returned and
// its buffer is gone.
int capture_send(void* ctx, uint32_t node, const uint8_t* frame, uint32_t len) {
  static_cast<std::vector<Sent>*>(ctx)->push_back(Sent{node, Frame(frame, frame + len)});
  return 0;
}
// Stands for a transport that refuses the frame; the tests use it to reach the send-failure
// counters.
int failing_send(void*, uint32_t, const uint8_t*, uint32_t) { return -1; }

// The tests fill this by position, as in {CANDIDATE, 6, 0, 0, true, LEADER, 5}, so the order of
// the fields matters. The default term 6 is one above the term 5 that make_node sets.
struct VoteRequestSpec {
  uint32_t sender = CANDIDATE;
  uint64_t term = 6, last_index = 0, last_term = 0;
  bool transfer = false;
  uint32_t ordered_by = 0;
  uint64_t prior_term = 0;
};

Frame request(bool pre_vote, const VoteRequestSpec& s) {
  Frame f(CLUSTER_CTRL_MSG_SIZE, 0);
  // The frame comes from the real builder, and the transfer fields are then written over it. With
  // the defaults these writes put zeros there, so the result is an ordinary request.
  EXPECT_EQ(cluster_build_vote_request(f.data(), uint32_t(f.size()), pre_vote ? 1 : 0, s.sender, s.term, s.last_index,
                                       s.last_term),
            CLUSTER_CTRL_MSG_SIZE);
  if (s.transfer) f[M::CTRL_FLAGS] = CLUSTER_CTRL_FLAG_TRANSFER;
  // For a request, the leader field carries the node that ordered the election.
  put_u32le(f.data() + M::LEADER_ID, s.ordered_by);
  put_u64le(f.data() + M::PRIOR_TERM, s.prior_term);
  return f;
}

struct RaftFile {
  uint64_t magic = 0, term = 0, span = 0;
  uint32_t vote = 0, reserved = 0;
  bool read = false;
};
RaftFile read_raft_file(const char* path) {
  RaftFile r;
  uint8_t b[CLUSTER_RAFT_META_SIZE];
  int fd = open(path, O_RDONLY);
  // With no file the result keeps its zeros and read stays false, so a caller can tell a missing
  // file from one holding term 0.
  if (fd < 0) return r;
  r.read = ::read(fd, b, sizeof(b)) == ssize_t(sizeof(b));
  close(fd);
  // Decodes the record by fixed little-endian offsets: magic at 0, term at 8, vote at 16, reserved
  // at 20, fence span at 24.
  r.magic = get_u64le(b);
  r.term = get_u64le(b + 8);
  r.vote = get_u32le(b + 16);
  r.reserved = get_u32le(b + 20);
  r.span = get_u64le(b + 24);
  return r;
}

using waltest::append_term;

// Lane tails a test dictates (the seam's answers).
struct Tails {
  int rc[CLUSTER_LANES] = {};
  uint64_t durable[CLUSTER_LANES] = {}, index[CLUSTER_LANES] = {}, term[CLUSTER_LANES] = {};
  ClusterVoteTailSeam seam{};
  // A lane with a non-zero rc still reports its durable position but gives 0 for index and term.
  // That is the case the voter must notice: frames are known to exist, but what they hold is not.
  static int read(void* ctx, uint32_t lane, uint64_t* durable, uint64_t* index, uint64_t* term) {
    Tails* t = static_cast<Tails*>(ctx);
    *durable = t->durable[lane];
    *index = t->rc[lane] == 0 ? t->index[lane] : 0;
    *term = t->rc[lane] == 0 ? t->term[lane] : 0;
    return t->rc[lane];
  }
  // The seam stores a pointer to this object, so the object must stay in place while installed.
  // The tests uninstall the seam before it goes out of scope.
  explicit Tails(uint32_t lanes) { seam = ClusterVoteTailSeam{lanes, &Tails::read, this}; }
};

// Reads through the context on every call, so the test sets the answer by changing its own
// variable.
uint64_t activated_mask_of(void* ctx) { return *static_cast<uint64_t*>(ctx); }

class VoteTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  std::vector<Sent> sent;
  std::unique_ptr<Node> node;

  void SetUp() override {
    // The clock must be virtual and bound to this thread before a node is built, so that
    // everything measured from cluster_init starts at T0.
    ledger_clock_init(&clock);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, T0);
    ledger_clock_bind_thread(&clock);
    cluster_set_build_features(BUILD_FEATURES);
  }
  void TearDown() override {
    // Clears the injected write failure even when a test stopped early, so it cannot reach the
    // next test. The node is then destroyed while the virtual clock is still bound.
    cluster_test_set_raft_meta_fail(0);
    node.reset();
    ledger_clock_unbind_thread();
  }
  // A follower at term (no leader, the boot fence passed) with peers LEADER and CANDIDATE.
  void make_node(uint64_t term = 5, uint32_t heartbeat_ms = 50) {
    // Loops call this once per case: the previous node is replaced, which also resets counters,
    // vote and latches. The clock and the sent vector are shared, so time runs on and the tests
    // clear sent themselves where needed.
    node.reset(new Node(SELF, {{LEADER, heartbeat_addr(9)}, {CANDIDATE, heartbeat_addr(10)}},
                        [&](NodeConfig* c) { c->raft_heartbeat_ms = heartbeat_ms; }));
    cluster_set_ctrl_send_hook(s(), capture_send, &sent);
    // Sets the term in memory only; the term file is not written here.
    s()->current_term.store(term);
    ledger_clock_advance_ms(&clock, 1000);  // past the boot fence
  }
  ClusterState* s() { return node->get(); }
  uint64_t now() { return ledger_now_ms(); }
  // A follower that last heard its leader ago_ms back.
  void follow(uint32_t leader, uint64_t ago_ms) {
    s()->leader_id.store(leader);
    s()->last_leader_contact_ms = now() - ago_ms;
  }
  // Delivers a request and answers the response sent back (empty when none).
  Frame ask(bool pre_vote, const VoteRequestSpec& spec) {
    Frame f = request(pre_vote, spec);
    // Comparing the count before and after separates "no answer" from an answer, and also catches
    // a handler that sends more than one.
    size_t before = sent.size();
    if (pre_vote)
      cluster_handle_pre_vote_request(s(), f.data());
    else
      cluster_handle_vote_request(s(), f.data());
    if (sent.size() == before) return {};
    EXPECT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().to, spec.sender);
    return sent.back().frame;
  }
  // 99 is neither a grant nor a refusal, so a missing answer fails both checks instead of passing
  // as a refusal.
  static uint32_t granted(const Frame& f) { return f.empty() ? 99 : get_u32le(f.data() + M::GRANTED); }
  static uint64_t term_of(const Frame& f) { return f.empty() ? 0 : get_u64le(f.data() + M::CTRL_TERM); }
};

TEST_F(VoteTest, FenceHoldsForRecentLeaderAndPlausibleFenceEndOnly) {
  make_node();
  // A known leader fences for less than 100 ms: 99 holds, 100 does not. A stored fence end counts
  // only if it is plausibly near: within 100 plus the skew (125 holds, 126 is ignored), or within
  // the fence span, which is capped at 60000, or within a span seen earlier, which may exceed that
  // cap (70000 holds). An end further away is ignored, so a bogus value cannot silence the voter.
  struct Case {
    const char* name;
    uint32_t heartbeat_ms, leader;
    uint64_t contact_ago, until_ahead, span, seen;
    uint32_t skew;
    int fenced;
  } cases[] = {
      {"leader heard 99 ms ago", 50, LEADER, 99, 0, 0, 0, 25, 1},
      {"leader heard 100 ms ago", 50, LEADER, 100, 0, 0, 0, 25, 0},
      {"heartbeats off: 100 ms window", 0, LEADER, 99, 0, 0, 0, 25, 1},
      {"heartbeats off: window passed", 0, LEADER, 100, 0, 0, 0, 25, 0},
      {"no leader known", 50, 0, 0, 0, 0, 0, 25, 0},
      {"fence end at 125 ms", 50, 0, 0, 125, 0, 0, 25, 1},
      {"fence end at 126 ms is bogus", 50, 0, 0, 126, 0, 0, 25, 0},
      {"no skew, heartbeats off: 100", 0, 0, 0, 100, 0, 0, 0, 1},
      {"no skew, heartbeats off: 101 bogus", 0, 0, 0, 101, 0, 0, 0, 0},
      {"span 5000 covers its end", 50, 0, 0, 5000, 5000, 0, 25, 1},
      {"beyond span 5000", 50, 0, 0, 5001, 5000, 0, 25, 0},
      {"span capped at 60000", 50, 0, 0, 60000, 90000, 0, 25, 1},
      {"beyond the cap", 50, 0, 0, 60001, 90000, 0, 25, 0},
      {"span seen earlier", 50, 0, 0, 70000, 0, 70000, 25, 1},
      {"far bogus end", 50, 0, 0, 10000000, 0, 0, 25, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The fence check expects the caller to hold the state lock, and the inputs are set under the
    // same lock.
    node->with_lock([&](ClusterState* c) {
      c->raft_heartbeat_ms = k.heartbeat_ms;
      c->cluster_clock_skew_max_ms = k.skew;
      c->leader_id.store(k.leader);
      c->last_leader_contact_ms = now() - k.contact_ago;
      // Zero is stored as it is, meaning no fence end, not as an end that falls right now.
      c->fence_until_ms.store(k.until_ahead != 0 ? now() + k.until_ahead : 0);
      c->vote_fence_span_ms = k.span;
      c->fence_span_seen_ms = k.seen;
      EXPECT_EQ(cluster_vote_fenced_locked(c, now()), k.fenced);
    });
  }
}

// A follower inside the fence neither grants nor adopts the higher term, unless its own leader ordered the election.
TEST_F(VoteTest, HigherTermAdoptedOnlyOutsideTheFenceOrForAnOrderedTransfer) {
  // Contact 40 ms ago is inside the 100 ms window. A transfer gets past it only if the ordering
  // node is the voter's own leader, the prior term equals the voter's term 5, and the new term is
  // exactly one higher. Each refused transfer row breaks one of these, and the term then stays 5.
  struct Case {
    const char* name;
    uint64_t contact_ago;
    VoteRequestSpec req;
    uint32_t granted;
    uint64_t term_after;
    uint64_t deny_recent, deny_stale;
  } cases[] = {
      {"inside the fence", 40, {CANDIDATE, 6}, 0, 5, 1, 0},
      {"ordered by own leader", 40, {CANDIDATE, 6, 0, 0, true, LEADER, 5}, 1, 6, 0, 0},
      {"ordered by another node", 40, {CANDIDATE, 6, 0, 0, true, CANDIDATE, 5}, 0, 5, 1, 0},
      {"transfer with a wrong prior term", 40, {CANDIDATE, 6, 0, 0, true, LEADER, 4}, 0, 5, 1, 0},
      {"transfer skipping a term", 40, {CANDIDATE, 7, 0, 0, true, LEADER, 5}, 0, 5, 1, 0},
      {"leader silent past the fence", 100, {CANDIDATE, 6}, 1, 6, 0, 0},
      {"stale term", 100, {CANDIDATE, 4}, 0, 5, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // make_node hooks the same vector again, so answers from the previous case must go first.
    sent.clear();
    make_node();
    follow(LEADER, k.contact_ago);
    Frame resp = ask(false, k.req);
    ASSERT_FALSE(resp.empty());
    EXPECT_EQ(resp[M::CTRL_TYPE], CTRL_VOTE_RESPONSE);
    EXPECT_EQ(granted(resp), k.granted);
    EXPECT_EQ(term_of(resp), k.term_after);
    EXPECT_EQ(get_u32le(resp.data() + M::LEADER_ID), LEADER);  // the leader known when the request arrived
    EXPECT_EQ(s()->current_term.load(), k.term_after);
    // A refusal leaves the vote at 0, so the voter stays free to vote once the fence has passed.
    EXPECT_EQ(s()->voted_for, k.granted != 0 ? CANDIDATE : 0u);
    EXPECT_EQ(s()->vote_deny_recent_leader.load(), k.deny_recent);
    EXPECT_EQ(s()->vote_deny_stale_term.load(), k.deny_stale);
    EXPECT_EQ(s()->vote_resp_sent_total.load(), 1u);
    if (k.granted != 0) {
      // Granting at a higher term drops the known leader: it belonged to term 5, and nobody has
      // won term 6 yet.
      EXPECT_EQ(s()->leader_id.load(), 0u);
      EXPECT_EQ(s()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
      EXPECT_EQ(read_raft_file(s()->raft_meta_path).vote, CANDIDATE);
    }
  }
}

// A node restarted with a leader's fence span on disk refuses until that span has passed.
TEST_F(VoteTest, RestartInsideTheFenceRefusesUntilTheSpanPasses) {
  test_support::TempDir dir{"cvote"};
  {
    uint8_t b[CLUSTER_RAFT_META_SIZE] = {};
    // Writes the file a former run would have left: term 7, no vote, and a fence span of 3000 ms
    // at offset 24.
    put_u64le(b, CLUSTER_RAFT_META_MAGIC_V2);
    put_u64le(b + 8, 7);
    put_u64le(b + 24, 3000);
    std::string path = dir.path + "/" + CLUSTER_RAFT_META_FILE;
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(b, 1, sizeof(b), f), sizeof(b));
    fclose(f);
  }
  std::unique_ptr<NodeConfig> config =
      node_config(dir.path, SELF, {{LEADER, heartbeat_addr(9)}, {CANDIDATE, heartbeat_addr(10)}});
  // Built directly, not through make_node, because that would move the clock 1000 ms on and use up
  // part of the fence under test.
  StatePtr state(cluster_state_alloc());
  ASSERT_EQ(cluster_init(state.get(), config.get()), 0);
  cluster_set_ctrl_send_hook(state.get(), capture_send, &sent);
  ASSERT_EQ(state->current_term.load(), 7u);
  Frame f = request(false, {CANDIDATE, 8});
  // Initialization happened at T0, so this is the last millisecond inside the 3000 ms span. The
  // refused request must not raise the term either, or the candidate could disturb a leader that
  // is still alive.
  ledger_clock_advance_ms(&clock, 2999);
  cluster_handle_vote_request(state.get(), f.data());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(granted(sent[0].frame), 0u);
  EXPECT_EQ(state->current_term.load(), 7u);
  // Exactly 3000 ms have passed now, and the same frame that was refused is granted, so elapsed
  // time is the only difference.
  ledger_clock_advance_ms(&clock, 1);
  cluster_handle_vote_request(state.get(), f.data());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(granted(sent[1].frame), 1u);
  EXPECT_EQ(state->current_term.load(), 8u);
}

TEST(VoteRule, CandidateFreshnessByTermThenIndex) {
  // The term decides first: 1/5 beats 10/4, and 100/3 loses to it despite the longer log. At equal
  // terms the index must be at least the voter's own, so an identical position counts as fresh,
  // and so do two empty logs.
  struct Case {
    uint64_t ci, ct, oi, ot;
    int fresh;
  } cases[] = {{10, 4, 10, 4, 1}, {11, 4, 10, 4, 1},  {9, 4, 10, 4, 0},
               {1, 5, 10, 4, 1},  {100, 3, 10, 4, 0}, {0, 0, 0, 0, 1}};
  for (const Case& k : cases) {
    EXPECT_EQ(cluster_candidate_log_fresh(k.ci, k.ct, k.oi, k.ot), k.fresh)
        << k.ci << "/" << k.ct << " vs " << k.oi << "/" << k.ot;
  }
}

// An older last term loses even with the higher request term, which the voter still adopts (persisted, no vote).
TEST_F(VoteTest, OlderLastTermRefusedWhileTheTermIsAdopted) {
  make_node();
  // The voter's position is 10/4. The candidate claims 20/3: a higher index but an older last
  // term, so it loses.
  s()->commit_index.store(10);
  s()->commit_term.store(4);
  s()->snapshot_index = 8;
  s()->snapshot_term = 4;
  Frame resp = ask(false, {CANDIDATE, 9, 20, 3});
  EXPECT_EQ(granted(resp), 0u);
  EXPECT_EQ(term_of(resp), 9u);
  EXPECT_EQ(s()->current_term.load(), 9u);
  EXPECT_EQ(s()->vote_deny_log_behind.load(), 1u);
  // Adopting the term is itself a durable step, even when no vote follows: the file holds term 9
  // and vote 0.
  RaftFile file = read_raft_file(s()->raft_meta_path);
  EXPECT_EQ(file.term, 9u);
  EXPECT_EQ(file.vote, 0u);
  // The snapshot position counts too when it is ahead of the commit.
  s()->snapshot_index = 12;
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 9, 11, 4})), 0u);
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 9, 12, 4})), 1u);
}

// The lane tails of a real WAL raise the local position: the last frame's index and term.
TEST_F(VoteTest, WalLaneTailDecidesFreshness) {
  make_node();
  auto wal_config = waltest::make_config(node->dir.path);
  node->wal = waltest::open_wal(wal_config.get());
  ASSERT_NE(node->wal, nullptr);
  // Three frames with terms 3, 3 and 6. The third append must return seq 3, since the checks below
  // rely on that position.
  ASSERT_NE(append_term(node->wal.get(), 3), 0u);
  ASSERT_NE(append_term(node->wal.get(), 3), 0u);
  ASSERT_EQ(append_term(node->wal.get(), 6), 3u);
  cluster_attach_wal(s(), node->wal.get());
  // Commit stays behind at 2/3, so a voter that looked only at its commit would report 2/3 instead
  // of the tail's 3/6.
  s()->commit_index.store(2);
  s()->commit_term.store(3);
  uint64_t index = 0, term = 0;
  node->with_lock([&](ClusterState* c) { cluster_local_log_freshness(c, &index, &term, 1); });
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(term, 6u);
  // 9/5 is longer but older than 3/6 and loses; 2/7 is shorter but newer and wins. These are
  // pre-votes, so the vote of term 6 is still free for the real requests that follow.
  EXPECT_EQ(granted(ask(true, {CANDIDATE, 6, 9, 5})), 0u);
  EXPECT_EQ(granted(ask(true, {CANDIDATE, 6, 2, 7})), 1u);
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 6, 3, 5})), 0u);
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 6, 3, 6})), 1u);
}

// An unreadable lane tail above its commit refuses every vote until it reads again; one at or below its commit is
// covered by the commit position.
TEST_F(VoteTest, UnreadableTailAboveCommitFailsClosed) {
  LogCapture logs;
  make_node();
  // A tail is measured against its own lane's commit: 12 over 10 refuses, 10 over 10 is covered. A
  // single lane with no lane commit is measured against the cluster commit: 12 over 11 refuses, 12
  // over 12 does not.
  struct Case {
    const char* name;
    uint32_t lanes;
    uint64_t durable, lane_commit, commit;
    bool closed;
  } cases[] = {
      {"lane 1 above its commit", 2, 12, 10, 20, true},
      {"lane 1 at its commit", 2, 10, 10, 20, false},
      {"single lane without lane commit: the cluster commit", 1, 12, 0, 11, true},
      {"single lane at the cluster commit", 1, 12, 0, 12, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Tails tails(k.lanes);
    // The last lane is the unreadable one; with two lanes, lane 0 reads fine, which shows that one
    // bad lane is enough.
    uint32_t bad = k.lanes - 1;
    tails.rc[bad] = -1;
    tails.durable[bad] = k.durable;
    s()->lane_commit[bad].store(k.lane_commit);
    s()->commit_index.store(k.commit);
    s()->commit_term.store(2);
    cluster_test_set_vote_tail_seam(s(), &tails.seam);
    // The node is shared by all cases, so the counter is compared by its increase. Of the two
    // readings below only the strict one, with last argument 1, may raise it.
    uint64_t before = s()->raft_freshness_unresolved_total.load();
    uint64_t index = 0, term = 0, open_index = 0, open_term = 0;
    node->with_lock([&](ClusterState* c) {
      cluster_local_log_freshness(c, &index, &term, 1);
      cluster_local_log_freshness(c, &open_index, &open_term, 0);
    });
    // The strict reading answers the highest possible index when it cannot tell, so an ordinary
    // candidate loses the comparison.
    EXPECT_EQ(index, k.closed ? ~0ULL : k.commit);
    EXPECT_EQ(open_index, k.commit);  // the candidate side reads what it can
    EXPECT_EQ(s()->raft_freshness_unresolved_total.load() - before, k.closed ? 1u : 0u);
    // Not even a candidate claiming the largest position passes while unresolved.
    EXPECT_EQ(granted(ask(true, {CANDIDATE, 6, ~0ULL, ~0ULL})), k.closed ? 0u : 1u);
    EXPECT_EQ(granted(ask(true, {CANDIDATE, 6, 50, 3})), k.closed ? 0u : 1u);
    // Must happen in every turn, because the tails object ends with the loop body.
    cluster_test_set_vote_tail_seam(s(), nullptr);
    s()->lane_commit[bad].store(0);
  }
  EXPECT_EQ(logs.of("freshness_unresolved").size(), 1u);  // once per second, however many votes it refused
  // A vote too, until the tail reads again.
  Tails tails(2);
  tails.rc[1] = -1;
  tails.durable[1] = 30;
  cluster_test_set_vote_tail_seam(s(), &tails.seam);
  // This refusal still adopts term 6 but does not record a vote, which is why the same request can
  // be granted further down. It counts as "log behind"; the refused pre-votes above did not.
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 6, 50, 3})), 0u);
  EXPECT_EQ(s()->vote_deny_log_behind.load(), 1u);
  tails.rc[1] = 0;
  // The tail now reads 30/3, and the candidate's 50/3 is ahead of it.
  tails.index[1] = 30;
  tails.term[1] = 3;
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 6, 50, 3})), 1u);
  cluster_test_set_vote_tail_seam(s(), nullptr);
}

TEST_F(VoteTest, OneVotePerTermAndTheSameCandidateAgain) {
  make_node();
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 6})), 1u);
  EXPECT_EQ(granted(ask(false, {LEADER, 6})), 0u);
  EXPECT_EQ(s()->vote_deny_already_voted.load(), 1u);
  // Repeating the grant to the same candidate does not break the one-vote rule, and it lets a
  // candidate whose answer was lost ask again. It is counted as a second grant.
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 6})), 1u);
  EXPECT_EQ(s()->votes_granted_total.load(), 2u);
  // A new term frees the vote.
  EXPECT_EQ(granted(ask(false, {LEADER, 7})), 1u);
  EXPECT_EQ(s()->voted_for, LEADER);
}

// A failed persist refuses with the term held before, latches the fault, and every later request is refused.
TEST_F(VoteTest, PersistFailureRefusesAndLatchesTheFault) {
  // The write can fail at two places: while adopting term 6, and while recording the vote at the
  // current term 5.
  struct Case {
    const char* name;
    uint64_t request_term;
  } cases[] = {{"adopting a higher term", 6}, {"granting at the same term", 5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sent.clear();
    make_node();
    // The injected failure covers just this one request, so what is refused later is due to the
    // latch.
    cluster_test_set_raft_meta_fail(1);
    Frame resp = ask(false, {CANDIDATE, k.request_term});
    cluster_test_set_raft_meta_fail(0);
    EXPECT_EQ(granted(resp), 0u);
    // The answer carries term 5 even when 6 was asked for: the voter must not announce a term it
    // could not store.
    EXPECT_EQ(term_of(resp), 5u);
    EXPECT_EQ(s()->current_term.load(), 5u);
    EXPECT_EQ(s()->voted_for, 0u);
    EXPECT_EQ(s()->raft_meta_fault.load(), 1);
    EXPECT_EQ(s()->vote_deny_persist_fail.load(), 1u);
    // Writes would succeed again here, yet the vote and the pre-vote are both refused. Only the
    // vote raises the counter, so it ends at 1.
    EXPECT_EQ(granted(ask(false, {CANDIDATE, 7})), 0u);
    EXPECT_EQ(granted(ask(true, {CANDIDATE, 7})), 0u);
    EXPECT_EQ(s()->vote_deny_meta_fault.load(), 1u);
    EXPECT_EQ(s()->current_term.load(), 5u);
  }
}

TEST_F(VoteTest, LeaderRefusesPreVotesAndStepsDownOnAHigherTermVote) {
  LogCapture logs;
  make_node();
  s()->role.store(RAFT_ROLE_LEADER);
  s()->voted_for = SELF;
  // With itself as a leader heard just now, a follower would refuse the vote at term 6. The grant
  // below shows that a leader is not held back this way.
  follow(SELF, 0);  // inside its own fence
  // A recognizable value, to show that stepping down copies the lane commit into the heartbeat
  // commit position.
  s()->lane_commit[0].store(17);
  Frame pre = ask(true, {CANDIDATE, 6});
  EXPECT_EQ(granted(pre), 0u);
  EXPECT_EQ(s()->raft_prevote_denied_total.load(), 1u);
  ASSERT_EQ(logs.of("prevote_denied").size(), 1u);
  EXPECT_NE(logs.of("prevote_denied")[0].message.find("is_leader=1"), std::string::npos);
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 5})), 0u);  // its own term: it voted for itself
  EXPECT_EQ(s()->role.load(), uint32_t(RAFT_ROLE_LEADER));
  // At a higher term the leader gives up its role, adopts term 6 and grants in the same call. The
  // answer still names the old leader, while the state no longer knows one.
  Frame resp = ask(false, {CANDIDATE, 6});
  EXPECT_EQ(granted(resp), 1u);
  EXPECT_EQ(term_of(resp), 6u);
  EXPECT_EQ(get_u32le(resp.data() + M::LEADER_ID), SELF);
  EXPECT_EQ(s()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
  EXPECT_EQ(s()->leader_id.load(), 0u);
  EXPECT_EQ(s()->stepdown_ms, now());
  EXPECT_EQ(s()->hb_commit_pos[0].load(), 17u);
  EXPECT_NE(logs.text().find("become_follower caller=vote_request old_role=0 old_term=5 old_leader=1 -> new_term=6 "
                             "new_leader=0"),
            std::string::npos);
}

// A pre-vote answer changes nothing: the echoed round, own term and leader; a refusal is logged once a second.
TEST_F(VoteTest, PreVoteAnswersWithoutChangingState) {
  LogCapture logs;
  make_node();
  // 500 ms is past the 100 ms window, so the fence is open, but the leader is still known and must
  // appear in the answer.
  follow(LEADER, 500);
  Frame resp = ask(true, {CANDIDATE, 6, 0, 0});
  ASSERT_FALSE(resp.empty());
  EXPECT_EQ(resp[M::CTRL_TYPE], CTRL_PRE_VOTE_RESPONSE);
  EXPECT_EQ(granted(resp), 1u);
  EXPECT_EQ(term_of(resp), 5u);
  // The answer carries two terms: the round that was asked about, so the candidate can match it,
  // and the voter's own unchanged term 5.
  EXPECT_EQ(get_u64le(resp.data() + M::CTRL_INDEX_TERM), 6u);
  EXPECT_EQ(get_u32le(resp.data() + M::LEADER_ID), LEADER);
  EXPECT_EQ(get_u32le(resp.data() + M::SENDER_ID), SELF);
  EXPECT_EQ(s()->current_term.load(), 5u);
  EXPECT_EQ(s()->voted_for, 0u);
  EXPECT_EQ(s()->leader_id.load(), LEADER);
  EXPECT_FALSE(read_raft_file(s()->raft_meta_path).term == 6);
  // Not above own term: refused, and the second refusal within a second is not logged.
  EXPECT_EQ(granted(ask(true, {CANDIDATE, 5})), 0u);
  EXPECT_EQ(get_u64le(sent.back().frame.data() + M::CTRL_INDEX_TERM), 5u);
  EXPECT_EQ(granted(ask(true, {CANDIDATE, 4})), 0u);
  EXPECT_EQ(logs.of("prevote_denied").size(), 1u);
  EXPECT_NE(logs.of("prevote_denied")[0].message.find("term_gt=0"), std::string::npos);
  // A full second later the next refusal is logged again: three refusals counted, two logged.
  ledger_clock_advance_ms(&clock, 1000);
  EXPECT_EQ(granted(ask(true, {CANDIDATE, 5})), 0u);
  EXPECT_EQ(logs.of("prevote_denied").size(), 2u);
  EXPECT_EQ(s()->raft_prevote_denied_total.load(), 3u);
  // Nobody to answer: node 0 gets nothing uncounted, an unknown node gets nothing counted.
  size_t before = sent.size();
  EXPECT_TRUE(ask(true, {0, 6}).empty());
  EXPECT_EQ(s()->raft_prevote_resp_send_failed_total.load(), 0u);
  EXPECT_TRUE(ask(true, {42, 6}).empty());
  EXPECT_EQ(sent.size(), before);
  EXPECT_EQ(s()->raft_prevote_resp_send_failed_total.load(), 1u);
  // This time the candidate is a known peer and the hook itself fails. That raises the same
  // counter as the unknown node did, with one log line for the two failures.
  cluster_set_ctrl_send_hook(s(), failing_send, nullptr);
  Frame f = request(true, {CANDIDATE, 6});
  cluster_handle_pre_vote_request(s(), f.data());
  EXPECT_EQ(s()->raft_prevote_resp_send_failed_total.load(), 2u);
  EXPECT_EQ(logs.of("prevote_resp_send_failed").size(), 1u);
  // A real vote whose answer cannot be sent is counted separately from the pre-vote answers.
  f = request(false, {CANDIDATE, 6});
  cluster_handle_vote_request(s(), f.data());
  EXPECT_EQ(s()->vote_resp_send_fail_total.load(), 1u);
}

// Lost synced frames: no vote until the WAL tip is back at the lost seq or holds an entry of a newer term.
TEST_F(VoteTest, AbstentionHoldsUntilTheTipIsRefilled) {
  // Lifting needs the tip to reach the lost seq, or its entry to have a term above the recovery
  // term 5. Terms {5, 6} with lost seq 4 lift at tip 2 because 6 is above 5; terms {5, 5} with
  // lost seq 3 do not, being one short and no newer.
  struct Case {
    const char* name;
    std::vector<uint64_t> frame_terms;  // lane 0 after recovery
    uint64_t lost;
    bool lifted;
    const char* line;
  } cases[] = {
      {"empty log", {}, 3, false, nullptr},
      {"tip below, term of the recovery", {5, 5}, 3, false, nullptr},
      {"tip below, older term", {4}, 3, false, nullptr},
      {"tip below, newer term", {5, 6}, 4, true, "WAL tip 2 holds a term-6 entry, above the recovery term 5"},
      {"tip back at the lost seq", {5, 5, 5}, 3, true, "WAL tip 3 is back at the lost seq 3"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture logs;
    make_node();
    auto wal_config = waltest::make_config(node->dir.path);
    node->wal = waltest::open_wal(wal_config.get());
    ASSERT_NE(node->wal, nullptr);
    cluster_attach_wal(s(), node->wal.get());
    // The recovery term is taken from the current term now and stays 5 when the refused vote below
    // raises the current term to 6.
    cluster_recover_synced_lost(s(), k.lost);  // at term 5
    EXPECT_EQ(s()->abstain_recovery_term, 5u);
    EXPECT_EQ(granted(ask(true, {CANDIDATE, 6})), 0u);
    EXPECT_EQ(granted(ask(false, {CANDIDATE, 6})), 0u);
    EXPECT_EQ(s()->vote_deny_abstain.load(), 1u);
    EXPECT_EQ(s()->current_term.load(), 6u);  // the term is adopted; only the vote is withheld
    for (uint64_t t : k.frame_terms)
      ASSERT_NE(append_term(node->wal.get(), t), 0u);
    // The appended frames do not lift anything by themselves here; the recheck compares the tip
    // and clears the lost seq.
    cluster_vote_abstain_recheck(s());
    EXPECT_EQ(s()->abstain_lost_seq.load(), k.lifted ? 0u : k.lost);
    // The claim 100/100 is ahead of every log in the table, so a refusal can only come from the
    // abstention. The vote of term 6 is still unspent after the first refusal.
    EXPECT_EQ(granted(ask(false, {CANDIDATE, 6, 100, 100})), k.lifted ? 1u : 0u);
    auto lines = logs.of("vote_abstain_lifted");
    ASSERT_EQ(lines.size(), k.lifted ? 1u : 0u);
    if (k.lifted) {
      EXPECT_NE(lines[0].message.find(k.line), std::string::npos) << lines[0].message;
    }
    cluster_attach_wal(s(), nullptr);
  }
}

TEST_F(VoteTest, ActivatedFeatureMissingFromTheRequestRefuses) {
  uint64_t activated = 0x8;
  // Each activated bit must be present in the request: 0x3F3 lacks 0x8, 0x3FB has it. With nothing
  // activated, even an empty mask passes.
  struct Case {
    const char* name;
    uint64_t activated, request_mask;
    uint32_t granted;
  } cases[] = {{"bit missing", 0x8, 0x3F3, 0}, {"bit present", 0x8, 0x3FB, 1}, {"nothing activated", 0, 0, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    make_node();
    activated = k.activated;
    ClusterEngineHooks hooks{};
    hooks.features_activated = activated_mask_of;
    hooks.ctx = &activated;
    cluster_set_engine_hooks(s(), &hooks);
    Frame pre = request(true, {CANDIDATE, 6});
    Frame vote = request(false, {CANDIDATE, 6});
    // The mask is overwritten in the finished frames, so a candidate with other features can be
    // played without changing this build's own set.
    put_u64le(pre.data() + M::FEATURE_MASK, k.request_mask);
    put_u64le(vote.data() + M::FEATURE_MASK, k.request_mask);
    cluster_handle_pre_vote_request(s(), pre.data());
    EXPECT_EQ(granted(sent.back().frame), k.granted);
    cluster_handle_vote_request(s(), vote.data());
    EXPECT_EQ(granted(sent.back().frame), k.granted);
    // Both the pre-vote and the vote were refused, but the counter records the vote alone.
    EXPECT_EQ(s()->vote_deny_feature.load(), k.granted != 0 ? 0u : 1u);
    // The hooks point at a local variable of this test, so they are removed while it still exists.
    cluster_set_engine_hooks(s(), nullptr);
  }
}

TEST_F(VoteTest, GrantWritesTheTermFileBeforeTheAnswer) {
  make_node();
  // A span to carry along: the grant writes the whole record, and losing the span there would
  // shorten the fence after a restart.
  s()->vote_fence_span_ms = 750;
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 9})), 1u);
  RaftFile file = read_raft_file(s()->raft_meta_path);
  ASSERT_TRUE(file.read);
  EXPECT_EQ(file.magic, CLUSTER_RAFT_META_MAGIC_V2);
  EXPECT_EQ(file.term, 9u);
  EXPECT_EQ(file.vote, CANDIDATE);
  EXPECT_EQ(file.reserved, 0u);
  EXPECT_EQ(file.span, 750u);
}

// Votes from a node with no peer entry are refused unanswered; nothing about them reaches the term file.
TEST_F(VoteTest, UnknownCandidateNeverGetsAVote) {
  make_node();
  // Node 0, the voter itself and an id without a peer entry are all treated alike: no answer, no
  // vote, and term 6 is not adopted either.
  for (uint32_t sender : {0u, SELF, 42u}) {
    SCOPED_TRACE(sender);
    EXPECT_TRUE(ask(false, {sender, 6}).empty());
  }
  EXPECT_EQ(s()->vote_deny_unknown_sender.load(), 3u);
  EXPECT_EQ(s()->voted_for, 0u);
  EXPECT_EQ(s()->current_term.load(), 5u);
  // Each unanswered request counts as a failed send, including the one from node 0, which the
  // pre-vote path leaves uncounted.
  EXPECT_EQ(s()->vote_resp_send_fail_total.load(), 3u);
}

TEST_F(VoteTest, StepDownKeepsTheVoteAtTheSameTermAndCountersReachTheMetrics) {
  make_node();
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 6})), 1u);
  EXPECT_EQ(granted(ask(false, {CANDIDATE, 5})), 0u);
  // The role is forced to leader so that there is something to step down from. The vote must
  // survive, because term 6 goes on and a cleared vote would allow a second one in it.
  node->with_lock([](ClusterState* c) {
    c->role.store(RAFT_ROLE_LEADER);
    cluster_stepdown_locked(c);
  });
  EXPECT_EQ(s()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
  EXPECT_EQ(s()->current_term.load(), 6u);
  EXPECT_EQ(s()->voted_for, CANDIDATE);
  // Moving on to term 8 does clear the vote, since it belonged to term 6, and the leader passed in
  // is taken over.
  node->with_lock([](ClusterState* c) { cluster_become_follower_locked_inner(c, 8, LEADER, "test"); });
  EXPECT_EQ(s()->voted_for, 0u);
  EXPECT_EQ(s()->leader_id.load(), LEADER);
  std::unique_ptr<ClusterMetrics> m(new ClusterMetrics());
  cluster_get_metrics(s(), m.get());
  // The totals must add up: two requests received, one granted and one denied as stale, and both
  // answered.
  EXPECT_EQ(m->vote_req_recv_total, 2u);
  EXPECT_EQ(m->votes_granted_total, 1u);
  EXPECT_EQ(m->votes_denied_total, 1u);
  EXPECT_EQ(m->vote_deny_stale_term, 1u);
  EXPECT_EQ(m->vote_deny_not_voter, 0u);
  EXPECT_EQ(m->vote_resp_sent_total, 2u);
}

}  // namespace
