// Consensus under a seeded schedule of crashes, restarts, partitions (both ways and one way), heals, lossy links
// and leadership transfers, checked after every step: one leader per term, terms never go down, no voter grants
// two candidates in a term, at most one read lease at any instant, a leader soon with a connected majority, and a
// stable leader is neither deposed nor out-termed (rejoining nodes, votes inside its fence) except by a transfer,
// which makes the target leader in the next term. A failure prints the seed and the schedule.
// By hand: OBRIDB_SIM_SEEDS=N runs N more seeds, OBRIDB_SIM_SEED=S only seed S, OBRIDB_SIM_LOGS=1 keeps the
// cluster's log lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/cluster_sim_net.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

namespace {

using namespace clustersim;

// ---------------------------------------------------------------------------------------------------------------
// The schedule.
enum class Act { CALM, CRASH, RESTART, ISOLATE, ONE_WAY, HEAL, LOSSY, CLEAN, TRANSFER };

const char* act_name(Act a) {
  switch (a) {
    case Act::CALM:
      return "calm";
    case Act::CRASH:
      return "crash";
    case Act::RESTART:
      return "restart";
    case Act::ISOLATE:
      return "isolate";
    case Act::ONE_WAY:
      return "one_way";
    case Act::HEAL:
      return "heal";
    case Act::LOSSY:
      return "lossy";
    case Act::CLEAN:
      return "clean";
    case Act::TRANSFER:
      return "transfer";
  }
  return "?";
}

struct Event {
  Act act;
  uint32_t a = 0, b = 0;  // node ids the act names (crash a, isolate a, block a -> b, transfer to a)
  uint32_t hold_ms = 0;   // how long the segment runs before the next event
};

std::string schedule_text(const std::vector<Event>& events) {
  std::ostringstream out;
  uint64_t at = 0;
  for (const Event& e : events) {
    out << "  t=" << at << " " << act_name(e.act);
    if (e.a != 0) out << " " << e.a;
    if (e.b != 0) out << "->" << e.b;
    out << " (" << e.hold_ms << " ms)\n";
    at += e.hold_ms;
  }
  return out.str();
}

// A calm segment outlasts the liveness bound, so every run checks a leader appears after its faults.
uint32_t liveness_bound_ms(const SimSettings& s) {
  // Six election timeouts at the largest back-off (eight failed rounds of the shortest timeout on top).
  return 6 * (s.election_max_ms + 8 * s.election_min_ms);
}

std::vector<Event> make_schedule(uint64_t seed, const SimSettings& s) {
  SimRandom r(seed ^ 0x5CEDu);
  const uint32_t calm = liveness_bound_ms(s) + 1000;
  std::vector<Event> out;
  out.push_back({Act::CALM, 0, 0, calm});
  const uint32_t segments = 10 + r.below(6);
  for (uint32_t i = 0; i < segments; i++) {
    Event e{Act::CALM};
    uint32_t pick = r.below(100);
    e.a = 1 + r.below(s.node_count);
    e.b = 1 + (e.a + r.below(s.node_count - 1)) % s.node_count;
    if (pick < 14)
      e.act = Act::CRASH;
    else if (pick < 26)
      e.act = Act::RESTART;
    else if (pick < 40)
      e.act = Act::ISOLATE;
    else if (pick < 52)
      e.act = Act::ONE_WAY;
    else if (pick < 64)
      e.act = Act::HEAL;
    else if (pick < 72)
      e.act = Act::LOSSY;
    else if (pick < 78)
      e.act = Act::CLEAN;
    else if (pick < 92)
      e.act = Act::TRANSFER;
    else
      e.act = Act::CALM;
    if (e.act == Act::CALM || e.act == Act::LOSSY || e.act == Act::CLEAN || e.act == Act::HEAL) e.a = e.b = 0;
    if (e.act != Act::ONE_WAY) e.b = 0;
    // Isolations long enough for the isolated node to campaign several times; transfers long enough to resolve.
    e.hold_ms = e.act == Act::CALM       ? calm
                : e.act == Act::ISOLATE  ? 3 * s.election_max_ms + r.below(1500)
                : e.act == Act::TRANSFER ? 1500
                                         : 200 + r.below(1800);
    out.push_back(e);
  }
  out.push_back({Act::CALM, 0, 0, calm});
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The checks.
class Checker {
 public:
  explicit Checker(SimNet& net) : net_(net) {}

  bool failed() const { return !violation_.empty(); }
  const std::string& violation() const { return violation_; }
  std::string summary() const {
    std::ostringstream out;
    out << "leaders by term:";
    for (auto& [term, leader] : leader_of_term_)
      out << " " << term << ":" << leader;
    out << "\nstable-leader windows checked=" << stable_windows_ << " rejoins checked=" << rejoins_checked_
        << " transfers ordered=" << transfers_ordered_ << " transfers skipped=" << transfers_skipped_;
    return out.str();
  }

  // After every delivery and node step: the safety properties.
  void after_action(const char* what) {
    if (failed()) return;
    std::vector<NodeView> views = net_.views();
    uint32_t leases = 0;
    for (const NodeView& v : views) {
      if (!v.live) continue;
      uint64_t& seen = max_term_[v.node_id];
      if (v.term < seen) fail(what, "node " + id(v.node_id) + " term went down " + id(seen) + " -> " + id(v.term));
      if (v.term > seen) seen = v.term;
      if (v.role == RAFT_ROLE_LEADER) {
        auto [it, fresh] = leader_of_term_.emplace(v.term, v.node_id);
        if (!fresh && it->second != v.node_id)
          fail(what, "two leaders in term " + id(v.term) + ": nodes " + id(it->second) + " and " + id(v.node_id));
      }
      // A self-vote that lost may be followed by one grant to another candidate; two different grants may not.
      if (v.voted_for != 0 && v.voted_for != v.node_id) {
        auto [it, fresh] = granted_.emplace(std::make_pair(v.node_id, v.term), v.voted_for);
        if (!fresh && it->second != v.voted_for)
          fail(what, "node " + id(v.node_id) + " granted two candidates in term " + id(v.term) + ": " + id(it->second) +
                         " and " + id(v.voted_for));
      }
      if (v.read_lease) leases++;
    }
    if (leases > 1) fail(what, id(leases) + " nodes hold the read lease at once");
  }

  // After every millisecond: liveness, the stable leader and a pending transfer.
  void after_step() {
    if (failed()) return;
    const SimSettings& s = net_.settings();
    const uint64_t now = net_.true_now();
    // Liveness: a connected live majority that stayed as it is must have a leader within the bound.
    uint32_t set = net_.largest_connected_live_set();
    uint32_t majority = net_.node_count() / 2 + 1;
    if (set != set_ || now < topology_changed_at_) {
      set_ = set;
      set_since_ = now;
      leader_seen_in_set_ = false;
    }
    std::vector<NodeView> views = net_.views();  // one read of every node per step, shared by the checks
    if (uint32_t(__builtin_popcount(set_)) >= majority && !leader_seen_in_set_) {
      for (const NodeView& v : views)
        if ((set_ & (1u << (v.node_id - 1))) && v.live && v.role == RAFT_ROLE_LEADER) leader_seen_in_set_ = true;
      uint64_t since = set_since_ > topology_changed_at_ ? set_since_ : topology_changed_at_;
      if (!leader_seen_in_set_ && now - since > liveness_bound_ms(s))
        fail("liveness", "no leader within " + id(liveness_bound_ms(s)) +
                             " ms (6 election timeouts at full "
                             "back-off) with a connected majority (node mask " +
                             id(set_) + ")");
    }
    check_transfer(now);
    check_stable_leader(now, views);
  }

  // Any change of crashes, links or loss restarts the liveness wait.
  void topology_changed() { topology_changed_at_ = net_.true_now(); }
  void note_heal() {
    if (armed_) rejoins_checked_++;
  }

  void transfer(uint32_t preferred_target) {
    if (!armed_ || transfer_pending_) {
      transfers_skipped_++;
      return;
    }
    uint32_t target = 0;
    for (uint32_t k = 0; k < net_.node_count() && target == 0; k++) {
      uint32_t n = 1 + (preferred_target - 1 + k) % net_.node_count();
      if (n != stable_leader_ && in_leader_majority(n) && can_win(n)) target = n;
    }
    if (target == 0) {
      transfers_skipped_++;
      return;
    }
    std::string err;
    uint64_t term = stable_term_;
    uint32_t leader = stable_leader_;
    disarm();
    transfer_in_flight_ = true;  // the order itself may end the stable window
    int rc = net_.transfer(leader, target, &err);
    transfer_in_flight_ = false;
    if (rc != 0) {
      fail("transfer", "transfer from leader " + id(leader) + " to caught-up voter " + id(target) + " in term " +
                           id(term) + " was refused: " + err);
      return;
    }
    transfers_ordered_++;
    transfer_pending_ = true;
    transfer_target_ = target;
    transfer_term_ = term + 1;
    transfer_deadline_ = net_.true_now() + 1000;
  }

 private:
  static std::string id(uint64_t v) { return std::to_string(v); }
  void fail(const char* what, const std::string& text) {
    if (violation_.empty()) violation_ = "at t=" + id(net_.true_now()) + " after " + what + ": " + text;
  }
  void disarm() {
    stable_leader_ = 0;
    armed_ = false;
  }

  bool in_leader_majority(uint32_t n) const {
    return net_.live(n) && net_.connected(stable_leader_, n) && net_.lossless(stable_leader_, n);
  }

  // The target's own votes must reach it: a majority of the nodes (itself included) live and joined to it both
  // ways without loss. A target cut off from its voters cannot take over, however caught up it is.
  bool can_win(uint32_t n) const {
    uint32_t reach = 0;
    for (uint32_t m = 1; m <= net_.node_count(); m++)
      if (m == n || (net_.live(m) && net_.connected(n, m) && net_.lossless(n, m))) reach++;
    return reach >= net_.node_count() / 2 + 1;
  }

  void check_transfer(uint64_t now) {
    if (!transfer_pending_) return;
    auto it = leader_of_term_.find(transfer_term_);
    if (it != leader_of_term_.end()) {
      if (it->second != transfer_target_)
        fail("transfer", "term " + id(transfer_term_) + " went to node " + id(it->second) + ", not the target " +
                             id(transfer_target_));
      transfer_pending_ = false;
      return;
    }
    if (now >= transfer_deadline_) {
      fail("transfer", "target " + id(transfer_target_) + " did not lead term " + id(transfer_term_) +
                           " within 1000 ms of the order");
      transfer_pending_ = false;
    }
  }

  // A leader with a lossless two-way majority keeps its term: no vote inside its followers' fence can depose it,
  // and no node (a rejoining one included) can raise the term, since no pre-vote quorum exists.
  void check_stable_leader(uint64_t now, const std::vector<NodeView>& views) {
    if (transfer_pending_ || transfer_in_flight_) return;
    const SimSettings& s = net_.settings();
    uint32_t leader = 0;
    uint64_t term = 0;
    for (const NodeView& v : views)
      if (v.live && v.role == RAFT_ROLE_LEADER && v.term > term) {
        leader = v.node_id;
        term = v.term;
      }
    bool holds = false;
    if (leader != 0) {
      uint32_t reach = 0;
      for (uint32_t n = 1; n <= net_.node_count(); n++)
        if (net_.live(n) && net_.connected(leader, n) && net_.lossless(leader, n)) reach++;
      holds = reach >= net_.node_count() / 2 + 1 && now >= lossy_until_;
    }
    if (armed_) {
      // While the conditions hold for the armed leader, its leadership and term are fixed.
      bool same_conditions = true;
      uint32_t reach = 0;
      for (uint32_t n = 1; n <= net_.node_count(); n++)
        if (net_.live(n) && net_.connected(stable_leader_, n) && net_.lossless(stable_leader_, n)) reach++;
      if (!net_.live(stable_leader_) || reach < net_.node_count() / 2 + 1 || now < lossy_until_)
        same_conditions = false;
      if (same_conditions) {
        const NodeView& lv = views[stable_leader_ - 1];
        if (lv.role != RAFT_ROLE_LEADER || lv.term != stable_term_) {
          fail("stable leader", "leader " + id(stable_leader_) + " of term " + id(stable_term_) +
                                    " with a lossless majority was deposed (now role " + id(lv.role) + " term " +
                                    id(lv.term) + ")");
          return;
        }
        for (const NodeView& v : views)
          if (v.live && v.term > stable_term_)
            fail("stable leader", "node " + id(v.node_id) + " raised the term to " + id(v.term) +
                                      " past the stable leader " + id(stable_leader_) + " of term " + id(stable_term_));
        return;
      }
      disarm();
    }
    if (!holds) {
      stable_leader_ = 0;
      return;
    }
    if (leader != stable_leader_ || term != stable_term_) {
      stable_leader_ = leader;
      stable_term_ = term;
      stable_since_ = now;
      return;
    }
    // Armed once every follower of the majority is fenced and in-flight rounds from before have ended, and no node
    // holds a term above the leader's (a node that out-termed it before would legitimately depose it).
    uint64_t warm_up = 4ULL * s.election_min_ms + 2ULL * s.heartbeat_ms + 50;
    if (now - stable_since_ < warm_up) return;
    for (auto& [node, seen] : max_term_)
      if (seen > term) return;
    armed_ = true;
    stable_windows_++;
  }

 public:
  // Lossy links void the stable-leader premise until they have been clean for a while.
  void note_lossy(bool lossy) {
    if (lossy) {
      lossy_until_ = UINT64_MAX;
      disarm();
    } else if (lossy_until_ == UINT64_MAX) {
      lossy_until_ = net_.true_now() + 4ULL * net_.settings().election_max_ms;
    }
  }

 private:
  SimNet& net_;
  std::string violation_;
  std::map<uint64_t, uint32_t> leader_of_term_;
  std::map<uint32_t, uint64_t> max_term_;  // by node id, across restarts
  std::map<std::pair<uint32_t, uint64_t>, uint32_t> granted_;
  uint32_t set_ = 0;
  uint64_t set_since_ = 0, topology_changed_at_ = 0;
  bool leader_seen_in_set_ = false;
  uint32_t stable_leader_ = 0;
  uint64_t stable_term_ = 0, stable_since_ = 0, lossy_until_ = 0;
  bool armed_ = false;
  bool transfer_pending_ = false, transfer_in_flight_ = false;
  uint32_t transfer_target_ = 0;
  uint64_t transfer_term_ = 0, transfer_deadline_ = 0;
  uint64_t stable_windows_ = 0, rejoins_checked_ = 0, transfers_ordered_ = 0, transfers_skipped_ = 0;
};

// The cluster logs its refusals at WARN many times a run; the simulation keeps only errors.
struct QuietClusterLogs {
  QuietClusterLogs() {
    if (getenv("OBRIDB_SIM_LOGS") == nullptr) ledger_log_set_component_level("cluster", LOG_LEVEL_ERROR);
  }
  ~QuietClusterLogs() { ledger_log_clear_component_levels(); }
};

struct RunResult {
  bool ok = true;
  std::string report;
};

void apply(SimNet& net, Checker& check, const Event& e) {
  switch (e.act) {
    case Act::CALM:
      net.heal_all();
      net.set_link_quality(0, 0, 1, 3);
      check.note_lossy(false);
      for (uint32_t n = 1; n <= net.node_count(); n++)
        net.restart(n);
      break;
    case Act::CRASH:
      net.crash(e.a);
      break;
    case Act::RESTART:
      net.restart(e.a);
      break;
    case Act::ISOLATE:
      net.isolate(e.a);
      break;
    case Act::ONE_WAY:
      net.block(e.a, e.b, true);
      break;
    case Act::HEAL:
      check.note_heal();
      net.heal_all();
      break;
    case Act::LOSSY:
      // Drops, duplicates and a delay spread that reorders frames.
      net.set_link_quality(50, 50, 1, 12);
      check.note_lossy(true);
      break;
    case Act::CLEAN:
      net.set_link_quality(0, 0, 1, 3);
      check.note_lossy(false);
      break;
    case Act::TRANSFER:
      check.transfer(e.a);
      return;  // no topology change
  }
  check.topology_changed();
}

RunResult run_schedule(uint64_t seed, const SimSettings& settings, const std::vector<Event>& events) {
  QuietClusterLogs quiet;
  SimNet net(seed, settings);
  Checker check(net);
  net.after_action = [&check](const char* what) { check.after_action(what); };
  check.topology_changed();
  for (const Event& e : events) {
    apply(net, check, e);
    for (uint32_t t = 0; t < e.hold_ms && !check.failed(); t++) {
      net.step();
      check.after_step();
    }
    if (check.failed()) break;
  }
  RunResult r;
  const SimCounters& c = net.counters();
  std::ostringstream out;
  out << "seed " << seed << " (" << settings.node_count << " nodes)";
  if (check.failed()) out << ": " << check.violation();
  out << "\n"
      << check.summary() << "\nframes sent=" << c.frames_sent << " delivered=" << c.frames_delivered
      << " dropped=" << c.frames_dropped << " duplicated=" << c.frames_duplicated << " refused=" << c.sends_refused
      << " pre-vote rounds=" << c.prevote_rounds << " elections=" << c.elections_begun
      << " ordered=" << c.ordered_elections << "\nschedule:\n"
      << schedule_text(events);
  r.ok = !check.failed();
  r.report = out.str();
  return r;
}

SimSettings settings_for_seed(uint64_t seed) {
  SimSettings s;
  s.node_count = seed % 4 == 3 ? 5 : 3;
  return s;
}

constexpr uint64_t FIXED_SEEDS[] = {1,   2,   3,   5,   8,   13,   21,   34,   55,   89,
                                    144, 233, 377, 610, 987, 1597, 2584, 4181, 6765, 10946};

TEST(ClusterConsensusSim, SeededSchedulesKeepEveryProperty) {
  std::vector<uint64_t> seeds(std::begin(FIXED_SEEDS), std::end(FIXED_SEEDS));
  if (const char* more = getenv("OBRIDB_SIM_SEEDS")) {
    unsigned long extra = strtoul(more, nullptr, 10);
    for (unsigned long i = 0; i < extra && i < 100000; i++)
      seeds.push_back(1000003ULL + i * 7919ULL);
  }
  if (const char* one = getenv("OBRIDB_SIM_SEED")) seeds = {strtoull(one, nullptr, 10)};
  for (uint64_t seed : seeds) {
    SimSettings s = settings_for_seed(seed);
    RunResult r = run_schedule(seed, s, make_schedule(seed, s));
    EXPECT_TRUE(r.ok) << r.report;
  }
}

// Scripted runs of the properties the random schedules may reach only by chance. The acts that need the run's
// current leader pick it at the moment they apply.
struct Scripted {
  QuietClusterLogs quiet;  // first, so the nodes' start is quiet too
  SimSettings settings;
  SimNet net;
  Checker check;
  explicit Scripted(uint64_t seed) : net(seed, settings), check(net) {
    net.after_action = [this](const char* what) { check.after_action(what); };
    check.topology_changed();
  }
  void run(uint32_t ms) {
    for (uint32_t t = 0; t < ms && !check.failed(); t++) {
      net.step();
      check.after_step();
    }
  }
  // The one live leader, 0 when there is none.
  uint32_t leader() {
    uint32_t found = 0;
    for (const NodeView& v : net.views())
      if (v.live && v.role == RAFT_ROLE_LEADER) found = v.node_id;
    return found;
  }
  uint32_t follower_of(uint32_t leader_id) { return leader_id % net.node_count() + 1; }
  std::string state() { return check.violation() + "\n" + check.summary(); }
};

TEST(ClusterConsensusSim, IsolatedFollowerRejoinsWithoutRaisingTheLeadersTerm) {
  Scripted s(77);
  s.run(liveness_bound_ms(s.settings));
  const uint32_t leader = s.leader();
  ASSERT_NE(leader, 0u) << "no leader within " << liveness_bound_ms(s.settings) << " ms of a clean start\n"
                        << s.state();
  const uint64_t term = s.net.view(leader).term;
  const uint32_t follower = s.follower_of(leader);
  s.net.isolate(follower);
  s.check.topology_changed();
  s.run(5 * s.settings.election_max_ms);  // the isolated node times out again and again
  EXPECT_EQ(s.net.view(follower).term, term) << "an isolated node raised its term without a pre-vote quorum";
  s.check.note_heal();
  s.net.heal_all();
  s.check.topology_changed();
  s.run(5 * s.settings.election_max_ms);
  ASSERT_FALSE(s.check.failed()) << s.state();
  EXPECT_EQ(s.leader(), leader);
  EXPECT_EQ(s.net.view(leader).term, term) << "the rejoining node raised the leader's term";
  EXPECT_EQ(s.net.view(follower).leader_id, leader) << "the rejoined node does not follow the leader";
}

TEST(ClusterConsensusSim, CrashedLeaderIsReplacedAndRestartsAsFollower) {
  Scripted s(91);
  s.run(liveness_bound_ms(s.settings));
  const uint32_t leader = s.leader();
  ASSERT_NE(leader, 0u) << "no leader within " << liveness_bound_ms(s.settings) << " ms of a clean start\n"
                        << s.state();
  const uint64_t term = s.net.view(leader).term;
  s.net.crash(leader);
  s.check.topology_changed();
  s.run(liveness_bound_ms(s.settings));
  const uint32_t successor = s.leader();
  ASSERT_NE(successor, 0u) << "no new leader after the leader crashed\n" << s.state();
  EXPECT_GT(s.net.view(successor).term, term);
  s.net.restart(leader);
  s.check.topology_changed();
  s.run(5 * s.settings.election_max_ms);
  ASSERT_FALSE(s.check.failed()) << s.state();
  NodeView back = s.net.view(leader);
  EXPECT_EQ(back.role, RAFT_ROLE_FOLLOWER);
  EXPECT_EQ(back.leader_id, successor) << "the restarted node did not rejoin as the successor's follower";
  EXPECT_GE(back.term, term) << "the restart lost the persisted term";
}

TEST(ClusterConsensusSim, TransferToACaughtUpVoterMakesItLeaderInTheNextTerm) {
  Scripted s(123);
  s.run(liveness_bound_ms(s.settings));
  const uint32_t leader = s.leader();
  ASSERT_NE(leader, 0u) << "no leader within " << liveness_bound_ms(s.settings) << " ms of a clean start\n"
                        << s.state();
  const uint64_t term = s.net.view(leader).term;
  const uint32_t target = s.follower_of(leader);
  s.check.transfer(target);
  s.run(1500);
  ASSERT_FALSE(s.check.failed()) << s.state();
  EXPECT_EQ(s.leader(), target) << s.state();
  EXPECT_EQ(s.net.view(target).term, term + 1);
  EXPECT_EQ(s.net.view(leader).role, RAFT_ROLE_FOLLOWER);
}

// The checks catch the faults they name: node states forced by hand, then one observation.
TEST(ClusterConsensusSim, ChecksCatchForcedFaults) {
  struct Force {
    uint32_t node_id;
    uint32_t role;
    uint64_t term;
    uint32_t voted_for;
  };
  struct Case {
    const char* name;
    std::vector<Force> first, then;
    const char* expected;
  } cases[] = {
      {"two leaders in one term",
       {{1, RAFT_ROLE_LEADER, 4, 1}},
       {{2, RAFT_ROLE_LEADER, 4, 2}},
       "two leaders in term 4"},
      {"a term going down", {{1, RAFT_ROLE_FOLLOWER, 5, 0}}, {{1, RAFT_ROLE_FOLLOWER, 3, 0}}, "term went down 5 -> 3"},
      {"two grants in one term",
       {{3, RAFT_ROLE_FOLLOWER, 6, 1}},
       {{3, RAFT_ROLE_FOLLOWER, 6, 2}},
       "granted two candidates in term 6"},
      {"a lost self-vote, then one grant", {{3, RAFT_ROLE_FOLLOWER, 6, 3}}, {{3, RAFT_ROLE_FOLLOWER, 6, 1}}, ""},
  };
  QuietClusterLogs quiet;
  for (const Case& k : cases) {
    SimNet net(3, SimSettings{});
    Checker check(net);
    auto force = [&](const std::vector<Force>& list) {
      for (const Force& f : list)
        net.on_node(f.node_id, [&](ClusterState* c) {
          cluster_config_lock(c);
          c->role.store(f.role);
          c->current_term.store(f.term);
          c->voted_for = f.voted_for;
          cluster_config_unlock(c);
        });
      check.after_action("forced");
    };
    force(k.first);
    EXPECT_FALSE(check.failed()) << k.name << ": " << check.violation();
    force(k.then);
    if (k.expected[0] == 0) {
      EXPECT_FALSE(check.failed()) << k.name << ": " << check.violation();
    } else {
      EXPECT_NE(check.violation().find(k.expected), std::string::npos) << k.name << ": " << check.violation();
    }
  }
}

// The machinery itself, independent of the consensus code: frames pass the receive checks (the election-frame
// counters of the receiver's peer entry count them), the link faults act as set, a blocked link fails the send,
// the same seed replays the same run, clocks stay within the skew, and a crash keeps cluster_raft.meta.
uint64_t prevote_requests_seen(SimNet& net, uint32_t receiver, uint32_t sender) {
  uint64_t seen = 0;
  net.on_node(receiver, [&](ClusterState* c) {
    for (uint32_t i = 0; i < c->peer_count; i++)
      if (c->peers[i].node_id == sender) seen = c->peers[i].election_rx_kind[0].load();
  });
  return seen;
}

int send_prevote_request(SimNet& net, uint32_t from, uint32_t to) {
  int rc = -2;
  net.on_node(from, [&](ClusterState* c) {
    uint8_t frame[CLUSTER_CTRL_MSG_SIZE];
    cluster_ctrl_build_common(c, CTRL_PRE_VOTE_REQUEST, frame);
    put_u64le(frame + ClusterCtrlMsg::CTRL_TERM, c->current_term.load() + 1);
    rc = cluster_ctrl_send_to_node(c, to, frame);
  });
  return rc;
}

TEST(ClusterSimNet, LinkFaultsActOnFramesAsSet) {
  struct Case {
    const char* name;
    uint32_t drop, dup;
    bool blocked;
    int send_rc;
    uint64_t arrivals;  // of 10 frames
  } cases[] = {
      {"clean", 0, 0, false, 0, 10},
      {"every frame dropped", 1000, 0, false, 0, 0},
      {"every frame duplicated", 0, 1000, false, 0, 20},
      {"blocked link fails the send", 0, 0, true, -1, 0},
  };
  QuietClusterLogs quiet;
  for (const Case& k : cases) {
    SimNet net(5, SimSettings{});
    net.set_link_quality(k.drop, k.dup, 1, 5);
    net.block(1, 2, k.blocked);
    for (int i = 0; i < 10; i++)
      EXPECT_EQ(send_prevote_request(net, 1, 2), k.send_rc) << k.name;
    EXPECT_EQ(prevote_requests_seen(net, 2, 1), 0u) << k.name << ": delivered inside the send";
    for (int t = 0; t < 10; t++)
      net.step();
    EXPECT_EQ(prevote_requests_seen(net, 2, 1), k.arrivals) << k.name;
    EXPECT_EQ(prevote_requests_seen(net, 3, 1), 0u) << k.name << ": a frame reached a node it was not sent to";
  }
}

TEST(ClusterSimNet, FramesToACrashedNodeAreLostAndItsTermSurvivesTheRestart) {
  QuietClusterLogs quiet;
  SimNet net(9, SimSettings{});
  int persisted = -1;
  net.on_node(2, [&](ClusterState* c) { persisted = cluster_persist_raft_state(c, 7, 3); });
  ASSERT_EQ(persisted, 0);
  EXPECT_EQ(send_prevote_request(net, 1, 2), 0);
  net.crash(2);
  EXPECT_FALSE(net.live(2));
  EXPECT_FALSE(net.view(2).live);
  for (int t = 0; t < 10; t++)
    net.step();
  EXPECT_EQ(net.counters().frames_delivered, 0u);
  net.restart(2);
  ASSERT_TRUE(net.live(2));
  NodeView v = net.view(2);
  EXPECT_EQ(v.term, 7u);
  EXPECT_EQ(v.voted_for, 3u);
  EXPECT_EQ(prevote_requests_seen(net, 2, 1), 0u) << "the restarted node saw a frame sent before its crash";
}

TEST(ClusterSimNet, ClocksAdvanceTogetherWithinTheSkewAndASeedReplaysItsRun) {
  QuietClusterLogs quiet;
  SimSettings settings;
  SimNet a(42, settings), b(42, settings);
  a.set_link_quality(100, 100, 1, 9);
  b.set_link_quality(100, 100, 1, 9);
  for (int round = 0; round < 50; round++) {
    send_prevote_request(a, 1 + round % 3, 1 + (round + 1) % 3);
    send_prevote_request(b, 1 + round % 3, 1 + (round + 1) % 3);
    a.step();
    b.step();
  }
  EXPECT_EQ(a.counters().frames_delivered, b.counters().frames_delivered);
  EXPECT_EQ(a.counters().frames_dropped, b.counters().frames_dropped);
  EXPECT_EQ(a.counters().frames_duplicated, b.counters().frames_duplicated);
  EXPECT_GT(a.counters().frames_delivered, 0u);
  uint64_t lo = UINT64_MAX, hi = 0;
  for (uint32_t n = 1; n <= a.node_count(); n++) {
    lo = std::min(lo, a.node_now(n));
    hi = std::max(hi, a.node_now(n));
    EXPECT_EQ(a.node_now(n), b.node_now(n));
  }
  EXPECT_LE(hi - lo, settings.clock_skew_max_ms);
  const uint64_t before = a.node_now(1);
  a.step();
  EXPECT_EQ(a.node_now(1), before + 1);
}

}  // namespace
