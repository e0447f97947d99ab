// The cluster state as cluster_init builds it from a configuration: a node alone leads itself at term 1 and keeps
// it on disk, the peer table follows the peer_<n> keys, the membership file is read back, bootstrapped or refused,
// and the term and vote file refuses what this build does not read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "foundation/ledger_endian.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"

namespace {

using namespace clustertest;

// Lets every StatePtr release its state through cluster_state_free, including when an ASSERT
// leaves a test early or when cluster_init has refused the configuration.
struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};
using StatePtr = std::unique_ptr<ClusterState, StateFree>;

// The defaults go in first and the overrides after them, since ledger_config_defaults would
// otherwise overwrite the id and directory. Some tests pass the result as a temporary, so the
// configuration is gone after the statement that calls init while the state is still in use.
std::unique_ptr<NodeConfig> node_config(const std::string& dir, uint32_t node_id = 1) {
  std::unique_ptr<NodeConfig> c(new NodeConfig());
  ledger_config_defaults(c.get());
  c->node_id = node_id;
  snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.c_str());
  return c;
}

// Fills slot n and counts it, whatever the address holds: a node's own slot or an address without
// a host raises peer_count too. Call it once per slot, because a second call for the same n would
// count that slot twice, and n is not checked against the size of the table.
void set_peer(NodeConfig* c, uint32_t n, const char* addr) {
  snprintf(c->peer_addr[n], sizeof(c->peer_addr[n]), "%s", addr);
  c->peer_count++;
}

// cluster_init's answer, with the state it built.
StatePtr init(const NodeConfig* c, int* rc) {
  // The state is handed back even when cluster_init fails, so a caller must look at rc before it
  // relies on the contents.
  StatePtr s(cluster_state_alloc());
  *rc = cluster_init(s.get(), c);
  return s;
}

// Any failure of stat counts as absent, not only a missing file.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Replaces the whole file. It returns void because ASSERT needs that, and a failed ASSERT leaves
// only this helper, so the calling test carries on.
void write_bytes(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

// Builds a term and vote record by hand: the magic at byte 0, the term at 8, the vote at 16 and
// the span at 24, all little-endian. Bytes 20 to 23 stay zero, and the last field ends at byte 32.
// With term 9, for example, byte 8 is 9 and bytes 9 to 15 are 0.
Bytes raft_record(uint64_t magic, uint64_t term, uint32_t vote, uint64_t span) {
  Bytes b(CLUSTER_RAFT_META_SIZE, 0);
  put_u64le(b.data(), magic);
  put_u64le(b.data() + 8, term);
  put_u32le(b.data() + 16, vote);
  put_u64le(b.data() + 24, span);
  return b;
}

TEST(ClusterState, ANodeAloneLeadsItselfAtTermOneAndKeepsItOnDisk) {
  test_support::TempDir dir("cstate");
  // Node 4 instead of the default 1, so that a leader id or a member id of 4 can only come from
  // the configuration.
  auto cfg = node_config(dir.path, 4);
  LogCapture logs;
  int rc = -1;
  StatePtr s = init(cfg.get(), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(cluster_raft_role(s.get()), RAFT_ROLE_LEADER);
  EXPECT_STREQ(cluster_self_role_name(s.get()), "leader");
  EXPECT_EQ(s->leader_id.load(), 4u);
  EXPECT_EQ(cluster_current_term(s.get()), 1u);
  EXPECT_EQ(cluster_peer_count(s.get()), 0u);
  EXPECT_EQ(cluster_is_leader_or_standalone(s.get()), 1);
  EXPECT_EQ(cluster_leader_admission_ready(s.get()), 1);
  // 99 is a filler, so that the comparison below shows that the call stored a reason.
  uint32_t reason = 99;
  EXPECT_EQ(cluster_get_readiness(s.get(), &reason), 1);
  EXPECT_EQ(reason, uint32_t(NODE_READY));
  EXPECT_EQ(cluster_route(s.get(), 1, 0), 0);
  EXPECT_TRUE(exists(dir.path + "/wal")) << "the commit record's directory";
  // The term file holds term 1 and no vote; the bootstrap configuration holds this node alone.
  uint64_t term = 0, span = 9;
  // The outputs start at values the file does not hold, so the zeros expected for vote and span
  // prove that the loader wrote them.
  uint32_t vote = 9;
  EXPECT_EQ(cluster_load_raft_state_ex(s.get(), &term, &vote, &span), 0);
  EXPECT_EQ(term, 1u);
  EXPECT_EQ(vote, 0u);
  EXPECT_EQ(span, 0u);
  EXPECT_NE(logs.text().find("cluster_config bootstrap written — members=1"), std::string::npos);  // INFO
  Config read = make_config({});
  ASSERT_EQ(cluster_config_read(dir.path.c_str(), read.get()), 0);
  ASSERT_EQ(read->member_count, 1u);
  EXPECT_EQ(cluster_member_node_id(&read->members[0]), 4u);
  EXPECT_EQ(cluster_member_role(&read->members[0]), CLUSTER_ROLE_VOTER);
  char text[CLUSTER_MEMBER_TEXT_MAX];
  cluster_member_text(&read->members[0], CLUSTER_MEMBER_FABRIC_ADDR, text, sizeof(text));
  // No address was configured here, so this is the fabric address that the defaults lead to.
  EXPECT_STREQ(text, "127.0.0.1:8700");
  EXPECT_EQ(cluster_current_voter_count(s.get()), 1u);
  // Nothing runs: start is immediate, stop twice and the shutdown are harmless.
  EXPECT_EQ(cluster_start(s.get()), 0);
  EXPECT_EQ(cluster_threads_running(s.get()), 0);
  cluster_stop_threads(s.get());
  cluster_stop_threads(s.get());
  cluster_shutdown(s.get());
  cluster_stop_threads(nullptr);
  // The first state has to go before the same directory is opened again; what follows can then
  // rely only on what is on disk.
  s.reset();

  // A restart reads the term back, whatever was persisted last, and loads the configuration it wrote.
  {
    StatePtr again = init(cfg.get(), &rc);
    ASSERT_EQ(rc, 0);
    // cluster_persist_raft_state takes just a term and a vote. The span is picked up from the
    // state, so it has to be set before the call.
    again->vote_fence_span_ms = 1500;
    ASSERT_EQ(cluster_persist_raft_state(again.get(), 7, 3), 0);
  }
  LogCapture more;
  StatePtr third = init(cfg.get(), &rc);
  ASSERT_EQ(rc, 0);
  // An existing record wins over the lone node's starting term: 7 is kept and not put back to 1.
  EXPECT_EQ(cluster_current_term(third.get()), 7u);
  EXPECT_EQ(third->voted_for, 3u);
  EXPECT_EQ(third->vote_fence_span_ms, 1500u);
  // The span read from disk fills both fields, the node's own and the one it has seen.
  EXPECT_EQ(third->fence_span_seen_ms, 1500u);
  EXPECT_NE(more.text().find("cluster_config loaded — seq=0 term=0 members=1"), std::string::npos);
  EXPECT_EQ(more.text().find("bootstrap written"), std::string::npos);
}

TEST(ClusterState, PeerTableFollowsThePeerKeys) {
  test_support::TempDir dir("cstate");
  auto cfg = node_config(dir.path, 1);
  set_peer(cfg.get(), 1, "127.0.0.9:7000");  // this node's own slot: never a peer
  set_peer(cfg.get(), 2, "127.0.0.2:7702");
  set_peer(cfg.get(), 3, ":7703");  // no host
  set_peer(cfg.get(), 5, "127.0.0.5:7705");
  snprintf(cfg->peer_fabric[5], sizeof(cfg->peer_fabric[5]), "%s", "127.0.0.5:1234");
  snprintf(cfg->peer_heartbeat[5], sizeof(cfg->peer_heartbeat[5]), "%s", "127.0.0.5:1235");
  snprintf(cfg->peer_query[5], sizeof(cfg->peer_query[5]), "%s", "127.0.0.5:1236");
  cfg->peer_role[5] = 1;
  // 60 characters and ":1" make 62, which fits with its terminator. Replacing the port with
  // ":8700" makes 65, which does not.
  std::string long_host(60, 'h');  // fits peer_<n>, but not with a four-digit port after it
  set_peer(cfg.get(), 7, (long_host + ":1").c_str());
  LogCapture logs;
  int rc = -1;
  StatePtr s = init(cfg.get(), &rc);
  ASSERT_EQ(rc, 0);
  // Five slots were set, but slot 1 is the node itself and slot 3 has no host, which leaves peers
  // 2, 5 and 7.
  ASSERT_EQ(s->peer_count, 3u);
  // One row per expected peer, in the order of the peer table. The empty addresses in the row for
  // 7 are not compared, as that peer has its own branch in the loop.
  struct Want {
    uint32_t node_id;
    const char *client, *fabric, *heartbeat, *query;
    uint8_t role;
  } want[] = {
      {2, "127.0.0.2:7702", "127.0.0.2:8700", "127.0.0.2:9700", "127.0.0.2:7800", CLUSTER_ROLE_VOTER},
      {5, "127.0.0.5:7705", "127.0.0.5:1234", "127.0.0.5:1235", "127.0.0.5:1236", CLUSTER_ROLE_LEARNER},
      {7, "", "", "", "", CLUSTER_ROLE_VOTER},
  };
  for (uint32_t i = 0; i < 3; i++) {
    const ClusterPeer& p = s->peers[i];
    SCOPED_TRACE(want[i].node_id);
    EXPECT_EQ(p.node_id, want[i].node_id);
    EXPECT_EQ(p.role, want[i].role);
    EXPECT_EQ(p.removed, 0);
    if (want[i].node_id == 7) {
      // The configured client address is kept whole; only the addresses derived from it are
      // dropped.
      EXPECT_EQ(std::string(p.client_addr), long_host + ":1");
      EXPECT_STREQ(p.fabric_addr, "") << "a derived address that does not fit is left unset";
      continue;
    }
    EXPECT_STREQ(p.client_addr, want[i].client);
    EXPECT_STREQ(p.fabric_addr, want[i].fabric);
    EXPECT_STREQ(p.heartbeat_addr, want[i].heartbeat);
    EXPECT_STREQ(p.query_addr, want[i].query);
    EXPECT_NE(p.heartbeat_sa_len, 0u);
    // Already set although nothing has been started and no heartbeat can have arrived.
    EXPECT_NE(p.last_heard_ms, 0u);
  }
  // One line for each address that could not be derived for peer 7: fabric, heartbeat and query.
  EXPECT_EQ(logs.of("peer_addr_too_long").size(), 3u);
  // With peers: a follower at term 0 with no leader, which writes no term until it acts on one.
  EXPECT_EQ(cluster_raft_role(s.get()), RAFT_ROLE_FOLLOWER);
  EXPECT_EQ(s->leader_id.load(), 0u);
  EXPECT_EQ(cluster_current_term(s.get()), 0u);
  EXPECT_FALSE(exists(dir.path + "/cluster_raft.meta"));
  EXPECT_EQ(cluster_is_leader_or_standalone(s.get()), 0);
  EXPECT_EQ(cluster_leader_admission_ready(s.get()), 0);
  EXPECT_EQ(cluster_peer_is_member(s.get(), 2), 1);
  EXPECT_EQ(cluster_peer_is_member(s.get(), 1), 0);
  EXPECT_EQ(cluster_peer_is_member(s.get(), 3), 0);
  // The bootstrap configuration: this node, then each peer; no peer voter has told its gates yet.
  Config read = make_config({});
  ASSERT_EQ(cluster_config_read(dir.path.c_str(), read.get()), 0);
  // This node and peers 2, 5 and 7. Peer 7 is a member even though its fabric address is unset.
  EXPECT_EQ(read->member_count, 4u);
  cluster_set_genesis_mask(s.get(), 0x20);
  EXPECT_EQ(cluster_genesis_common(s.get()), 0u);
}

// The scopes share one directory and run in order: each finds the membership file that was written
// last, and each state is freed before the next one opens the directory.
TEST(ClusterState, MembershipFileMismatchesWarnAndCorruptionRefuses) {
  test_support::TempDir dir("cstate");
  auto cfg = node_config(dir.path, 1);
  set_peer(cfg.get(), 2, "127.0.0.2:7702");
  int rc = -1;
  {
    // Two members, as many as configured, but node 5 is no configured peer.
    ASSERT_EQ(cluster_config_write(dir.path.c_str(), make_config({voter(1), voter(5)}, 0, 3, 1).get()), 0);
    // Capturing begins after the file is written, so the lines counted below come from
    // cluster_init alone.
    LogCapture logs;
    StatePtr s = init(cfg.get(), &rc);
    EXPECT_EQ(rc, 0);
    auto lines = logs.of("cluster_config_mismatch");
    // Only one line, because the counts agree: two members in the file against this node plus one
    // configured peer. What differs is who they are, and peer 2 is not among them, hence 0 of 1
    // matched.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("saw_self=1 matched_peers=0/1"), std::string::npos) << lines[0].message;
    // The peer keeps its entry in the table and is only marked as removed.
    EXPECT_EQ(s->peers[0].removed, 1) << "peer 2 is in neither configuration";
  }
  {
    ASSERT_EQ(cluster_config_write(dir.path.c_str(), make_config({voter(1), voter(2), voter(3)}, 0, 4, 1).get()), 0);
    LogCapture logs;
    StatePtr s = init(cfg.get(), &rc);
    EXPECT_EQ(rc, 0);
    auto lines = logs.of("cluster_config_mismatch");
    // The first line is about the count: three members in the file against a configured total of
    // two, this node and peer 2.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].message.find("member_count=3 disagrees with static cfg total=2"), std::string::npos);
    EXPECT_EQ(s->peer_count, 2u) << "node 3 got an entry from the applied configuration";
    EXPECT_NE(logs.text().find("reconcile added peer node_id=3 role=voter"), std::string::npos);
  }
  // Not a readable membership file. It stays in place for both scopes below, which differ only in
  // the fail-closed setting.
  write_bytes(dir.path + "/cluster_config.dat", Bytes(100, 0x5A));
  {
    LogCapture logs;
    StatePtr s = init(cfg.get(), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(logs.of("cluster_config_read_failed_fatal").size(), 1u);
  }
  {
    // With fail-closed off, the same damaged file is reported under another event and the node
    // opens anyway.
    cfg->cluster_config_fail_closed_on_corruption = 0;
    LogCapture logs;
    StatePtr s = init(cfg.get(), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(logs.of("cluster_config_read_failed").size(), 1u);
    // The unreadable file is not replaced by a bootstrap configuration in memory: the applied
    // configuration has no members.
    EXPECT_EQ(s->persisted_config.member_count, 0u);
  }
}

TEST(ClusterState, NodeAddressMustBeIPv4OrLocalhost) {
  struct Case {
    const char* node_addr;
    int rc;
    const char* bind_host;
  } cases[] = {
      {"127.0.0.1:7700", 0, "127.0.0.1"},
      {"localhost:7700", 0, "127.0.0.1"},
      {"node1.internal:7700", -1, ""},
      {"7700", -1, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.node_addr);
    test_support::TempDir dir("cstate");
    auto cfg = node_config(dir.path);
    snprintf(cfg->node_addr, sizeof(cfg->node_addr), "%s", k.node_addr);
    LogCapture logs;
    int rc = 0;
    StatePtr s = init(cfg.get(), &rc);
    EXPECT_EQ(rc, k.rc);
    if (k.rc == 0) {
      EXPECT_STREQ(s->bind_host, k.bind_host);
    } else {
      // A node alone writes its term file while it opens, so the missing file shows that the
      // address was refused before that step.
      EXPECT_FALSE(exists(dir.path + "/cluster_raft.meta"));
    }
  }
}

// Zero or empty settings are replaced by usable values, and a setting that is switched off
// overrides the number beside it.
TEST(ClusterState, ProxyWorkersAndTimeoutsAreClampedAsConfigured) {
  test_support::TempDir dir("cstate");
  auto cfg = node_config(dir.path);
  cfg->proxy_worker_count = 0;
  // Zero here means that the replication connect timeout is used instead, which is why 1234 is
  // expected. The read index timeout has a fixed fallback of 200.
  cfg->peer_rpc_io_timeout_ms = 0;
  cfg->repl_connect_timeout_ms = 1234;
  cfg->cluster_read_index_timeout_ms = 0;
  // The mode decides: with "off" the limit of 40 ms below is dropped and the state holds 0.
  snprintf(cfg->write_slo_mode, sizeof(cfg->write_slo_mode), "%s", "off");
  cfg->write_latency_slo_ms = 40;
  // An empty transport name selects TCP.
  cfg->heartbeat_transport[0] = 0;
  int rc = -1;
  StatePtr s = init(cfg.get(), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(s->proxy_worker_count, 256u);
  EXPECT_EQ(s->peer_rpc_io_timeout_ms, 1234u);
  EXPECT_EQ(s->cluster_read_index_timeout_ms, 200u);
  EXPECT_EQ(s->write_slo_ms, 0u);
  EXPECT_EQ(s->heartbeat_over_tcp, 1);
  EXPECT_NE(s->election_rng_state, 0u);
}

// The term and vote file's loader, case by case: what it reads, what it refuses and what an open then does.
TEST(ClusterRaftMeta, LoaderCases) {
  struct Case {
    const char* name;
    Bytes bytes;  // empty: no file
    // What the loader returns: 0 for a record read, 1 for no file and -1 for a refusal. Keeping 1
    // apart from -1 is what lets a new node start while a damaged one stops.
    int rc;
    bool version1_fatal;
  } cases[] = {
      {"missing", {}, 1, false},
      {"valid", raft_record(CLUSTER_RAFT_META_MAGIC_V2, 9, 2, 300), 0, false},
      {"valid with trailing bytes",
       [] {
         Bytes b = raft_record(CLUSTER_RAFT_META_MAGIC_V2, 9, 2, 300);
         // Bytes after the record are ignored, so the fields still read as 9, 2 and 300.
         b.resize(40, 0xEE);
         return b;
       }(),
       0, false},
      {"31 bytes",
       [] {
         Bytes b = raft_record(CLUSTER_RAFT_META_MAGIC_V2, 9, 2, 300);
         // One byte short of the end of the span, which is enough to refuse the whole record.
         b.resize(31);
         return b;
       }(),
       -1, false},
      {"version 1", raft_record(CLUSTER_RAFT_META_MAGIC_V1, 9, 2, 0), -1, true},
      {"version 1, short",
       [] {
         Bytes b = raft_record(CLUSTER_RAFT_META_MAGIC_V1, 9, 2, 0);
         // Only the magic is left. The file is still reported as version 1 and not merely as too
         // short, so the magic has to be examined before the length.
         b.resize(8);
         return b;
       }(),
       -1, true},
      {"bad magic", raft_record(0x1122334455667788ULL, 9, 2, 0), -1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::TempDir dir("raftmeta");
    std::string path = dir.path + "/cluster_raft.meta";
    if (!k.bytes.empty()) write_bytes(path, k.bytes);
    write_bytes(path + ".tmp", Bytes(5, 1));  // a crash's leftover, removed at every load
    StatePtr s(cluster_state_alloc());
    // The loader is called without cluster_init, so the path has to be put into the state by hand.
    snprintf(s->raft_meta_path, sizeof(s->raft_meta_path), "%s", path.c_str());
    LogCapture logs;
    uint64_t term = 0, span = 0;
    uint32_t vote = 0;
    EXPECT_EQ(cluster_load_raft_state_ex(s.get(), &term, &vote, &span), k.rc);
    EXPECT_FALSE(exists(path + ".tmp"));
    EXPECT_EQ(logs.of("raft_meta_version_refused").size(), k.version1_fatal ? 1u : 0u);
    if (k.rc == 0) {
      EXPECT_EQ(term, 9u);
      EXPECT_EQ(vote, 2u);
      EXPECT_EQ(span, 300u);
    }
    // The open refuses whatever the loader refuses; a missing file on a node alone is written.
    int rc = 0;
    StatePtr opened = init(node_config(dir.path).get(), &rc);
    // Both 0 and 1 from the loader let the open succeed; only -1 makes it fail.
    EXPECT_EQ(rc, k.rc < 0 ? -1 : 0);
  }
  StatePtr empty(cluster_state_alloc());
  // A state without a path is an error, not a missing file, so the answer is -1 and not 1.
  EXPECT_EQ(cluster_load_raft_state_ex(empty.get(), nullptr, nullptr, nullptr), -1) << "no path";
  // Cleared first, so that the EIO below comes from the persist call.
  errno = 0;
  EXPECT_EQ(cluster_persist_raft_state(empty.get(), 1, 0), -1);
  EXPECT_EQ(errno, EIO);
}

// In both modes the new record never replaces the old one. Mode 1 leaves no temporary file behind,
// mode 2 does.
TEST(ClusterRaftMeta, FailedPersistsKeepTheOldRecordAndLatchTheFault) {
  struct Case {
    int mode;
    bool tmp_left;
  } cases[] = {{1, false}, {2, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    test_support::TempDir dir("raftmeta");
    auto cfg = node_config(dir.path);
    // The peer keeps the node from leading itself and writing term 1 at the open, so the record of
    // term 4 and vote 2 below is the first one on disk.
    set_peer(cfg.get(), 2, "127.0.0.2:7702");
    int rc = -1;
    StatePtr s = init(cfg.get(), &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(cluster_persist_raft_state(s.get(), 4, 2), 0);
    // The switch takes no state, so it is not tied to this one and has to be set back to 0 before
    // anything else persists.
    cluster_test_set_raft_meta_fail(k.mode);
    errno = 0;
    int persisted = cluster_persist_raft_state(s.get(), 5, 1);
    // Saved at once, because the calls that follow may change errno.
    int err = errno;
    cluster_test_set_raft_meta_fail(0);
    EXPECT_EQ(persisted, -1);
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(exists(dir.path + "/cluster_raft.meta.tmp"), k.tmp_left);
    // The _locked function expects its caller to hold the state's mutex.
    pthread_mutex_lock(&s->mutex);
    cluster_mark_raft_meta_fault_locked(s.get());
    pthread_mutex_unlock(&s->mutex);
    EXPECT_EQ(s->raft_meta_fault.load(), 1);
    EXPECT_EQ(cluster_raft_role(s.get()), RAFT_ROLE_FOLLOWER);
    EXPECT_EQ(s->leader_id.load(), 0u);
    uint32_t reason = 0;
    // The latched fault alone makes the node not ready, and the reason names it.
    EXPECT_EQ(cluster_get_readiness(s.get(), &reason), 0);
    EXPECT_EQ(reason, uint32_t(NODE_READY_RAFT_META_FAULT));
    uint64_t term = 0;
    uint32_t vote = 0;
    EXPECT_EQ(cluster_load_raft_state(s.get(), &term, &vote), 0);
    // The record from before the failure, term 4 and vote 2, and not the attempted 5 and 1.
    EXPECT_EQ(term, 4u);
    EXPECT_EQ(vote, 2u);
    EXPECT_FALSE(exists(dir.path + "/cluster_raft.meta.tmp")) << "the load removed it";
  }
}

// Each state holds its own applied configuration: applying to one leaves another engine's untouched.
TEST(ClusterState, EachStateHoldsItsOwnAppliedConfiguration) {
  // Separate directories but the same node id, so nothing except the state and its directory keeps
  // the two engines apart.
  test_support::TempDir a_dir("cstate"), b_dir("cstate");
  int rc = -1;
  StatePtr a = init(node_config(a_dir.path, 1).get(), &rc);
  ASSERT_EQ(rc, 0);
  StatePtr b = init(node_config(b_dir.path, 1).get(), &rc);
  ASSERT_EQ(rc, 0);
  Config next = make_config({voter(1), voter(2)}, 0, 6, 2);
  int outcome = 0;
  // Apply and reconcile share one hold of the lock, so no other holder sees the new configuration
  // with the old peer table.
  cluster_config_lock(a.get());
  EXPECT_EQ(cluster_config_apply_ex(&a->persisted_config, a_dir.path.c_str(), next.get(), &outcome), 0);
  cluster_reconcile_peers_from_config_locked(a.get());
  cluster_config_unlock(a.get());
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(cluster_current_config_seq(a.get()), 6u);
  // Still the sequence number of the bootstrap configuration.
  EXPECT_EQ(cluster_current_config_seq(b.get()), 0u);
  EXPECT_EQ(cluster_peer_count(a.get()), 1u) << "the reconcile added node 2";
  EXPECT_EQ(cluster_peer_count(b.get()), 0u);
  Config read = make_config({});
  // The second engine's file is checked as well as its memory, since the first engine applied its
  // change with a directory of its own.
  ASSERT_EQ(cluster_config_read(b_dir.path.c_str(), read.get()), 0);
  EXPECT_EQ(read->member_count, 1u);
}

// Every acquisition of the main mutex is measured: the longest hold is published with its acquisition's line.
TEST(ClusterState, TheLongestHoldOfTheMainMutexIsPublished) {
  test_support::TempDir dir("cstate");
  int rc = -1;
  StatePtr s = init(node_config(dir.path).get(), &rc);
  ASSERT_EQ(rc, 0);
  cluster_config_lock(s.get());
  // 20000 microseconds are the 20 ms expected below. Only a lower bound is tested, because a sleep
  // may last longer.
  usleep(20000);
  cluster_config_unlock(s.get());
  std::unique_ptr<ClusterMetrics> m(new ClusterMetrics());
  // Read after the unlock, since the length of a hold is known only once it ends.
  cluster_get_metrics(s.get(), m.get());
  EXPECT_GE(m->lock_hold_ms_max, 20u);
  EXPECT_NE(m->lock_hold_max_line, 0u);
  EXPECT_EQ(m->node_id, 1u);
  EXPECT_EQ(m->leader_id, 1u);
  EXPECT_EQ(m->current_term, 1u);
  EXPECT_EQ(m->node_ready, 1u);
}

// With peers the start brings up the control transport and the cluster threads, in either transport mode; stop
// joins them all, twice harmlessly. A transport that cannot start fails the start and leaves nothing running.
TEST(ClusterState, WithPeersTheControlTransportStartsAndStops) {
  struct Case {
    const char* name;
    const char* transport;
    uint8_t heartbeat_tls;
    int rc;
  } cases[] = {
      {"tcp", "tcp", 0, 0},
      {"udp", "udp", 0, 0},
      {"tcp under heartbeat TLS, which this build cannot serve", "tcp", 1, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::TempDir dir("cstate");
    // This node's client, heartbeat and fabric ports, then the peer's client and heartbeat ports.
    // Nothing in the test listens on the peer's two, so starting must not depend on reaching the
    // peer.
    std::vector<uint16_t> ports = test_support::free_ports(5);
    auto cfg = node_config(dir.path, 1);
    snprintf(cfg->node_addr, sizeof(cfg->node_addr), "127.0.0.1:%u", unsigned(ports[0]));
    cfg->heartbeat_port = ports[1];
    cfg->fabric_port = ports[2];
    set_peer(cfg.get(), 2, ("127.0.0.1:" + std::to_string(ports[3])).c_str());
    snprintf(cfg->peer_heartbeat[2], sizeof(cfg->peer_heartbeat[2]), "127.0.0.1:%u", unsigned(ports[4]));
    snprintf(cfg->heartbeat_transport, sizeof(cfg->heartbeat_transport), "%s", k.transport);
    cfg->heartbeat_tls_enabled = k.heartbeat_tls;
    LogCapture logs;
    int rc = -1;
    StatePtr s = init(cfg.get(), &rc);
    // All three cases get through cluster_init; the TLS setting is refused only when the transport
    // is started.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(cluster_start(s.get()), k.rc);
    if (k.rc == 0) {
      EXPECT_EQ(cluster_threads_running(s.get()), 1);
      // Only the chosen transport exists: the fabric object for TCP, the socket for UDP.
      EXPECT_EQ(s->fabric != nullptr, std::string(k.transport) == "tcp");
      EXPECT_EQ(s->udp_fd >= 0, std::string(k.transport) == "udp");
    } else {
      EXPECT_EQ(cluster_threads_running(s.get()), 0);
      auto lines = logs.of("heartbeat_event");
      ASSERT_FALSE(lines.empty());
      // A search from position 0 that has to match at 0, so only the start of the message is fixed
      // and the detail after it may vary.
      EXPECT_EQ(lines[0].message.rfind("[heartbeat] TCP init failed: tls server: ", 0), 0u) << lines[0].message;
    }
    // Also called after the failed start, where there is nothing to join.
    cluster_stop_threads(s.get());
    cluster_stop_threads(s.get());
    EXPECT_EQ(cluster_threads_running(s.get()), 0);
    EXPECT_EQ(s->fabric, nullptr);
    // -1 marks the socket as not open, which holds after every case, whether UDP was used or not.
    EXPECT_EQ(s->udp_fd, -1);
  }
}

}  // namespace
