// The follower replication endpoints against a fake leader on loopback: AppendEntries replies and codes (and that
// a refused append leaves the WAL as it was), the apply thread applying what an accepted append delivered, chain
// lookup and chain repair replies, the snapshot chunk refusals and probe, and a shipped snapshot installed by its
// final chunk; over the fabric port under both ingress models. The follower is a real one: an engine whose
// configuration names peers, following the fake leader once it accepted its AppendEntries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "apply/replicated_registry_support.h"
#include "checkpoint/ledger_ship_snapshot.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_fingerprint.h"
#include "engine/ledger_engine_replica_apply.h"
#include "engine/ledger_engine_watermark.h"
#include "foundation/ledger_durable.h"
#include "node/ledger_engine_metrics.h"
#include "server/ledger_repl_endpoints.h"
#include "server/server_test_support.h"
#include "store/snapshot_store.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"
#include "wal/wal.h"
#include "wal/wal_test_support.h"

namespace {

using servertest::Client;
using servertest::Reply;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t SELF = 3, LEADER = 2, OTHER = 1;

// Node 3 of a cluster that also names nodes 1 and 2 (nothing runs at their addresses: no election of node 3
// can win, so it stays the follower of whoever sends it AppendEntries). Control and fabric ports of its own.
void clustered(NodeConfig& c) {
  c.node_id = SELF;
  for (uint32_t peer : {OTHER, LEADER}) {
    snprintf(c.peer_addr[peer], sizeof(c.peer_addr[peer]), "127.0.0.%u:1", 100 + peer);
    c.peer_count++;
  }
  std::vector<uint16_t> ports = test_support::free_ports(2);
  c.heartbeat_port = ports[0];
  c.fabric_port = ports[1];
}
std::function<void(NodeConfig&)> clustered_with(const std::function<void(NodeConfig&)>& tweak) {
  return [tweak](NodeConfig& c) {
    clustered(c);
    if (tweak) tweak(c);
  };
}

// A follower: an engine and its fabric listener, with a fake leader connected as an authenticated peer.
// The socket-level tests run under both ingress models of the fabric port.
class ReplEndpointsOverFabric : public servertest::IngressModelTest {};
SERVERTEST_BOTH_INGRESS_MODELS(ReplEndpointsOverFabric);

struct Follower {
  Follower() = default;
  explicit Follower(const std::function<void(NodeConfig&)>& tweak)
      : engine{ReplEndpointsOverFabric::model(clustered_with(tweak))} {}
  servertest::EngineUnderTest engine{ReplEndpointsOverFabric::model(clustered)};
  servertest::ServerUnderTest server{engine.e(), SERVER_MODE_FABRIC, "127.0.0.1", servertest::TRUSTED_PEERS};
  Client leader{server.port()};
  LedgerEngine* e() { return engine.e(); }
  ClusterState* c() { return engine.e()->runtime.cluster; }
  uint64_t tail() { return wal_lane_assigned_seq(e()->wal, 0); }
  Reply send(uint8_t id, const Bytes& payload, uint16_t flags = WIRE_FLAG_FABRIC) {
    return leader.request(id, payload, flags);
  }
};

struct AeRequest {
  uint64_t term = 1, prev_index = 0, prev_term = 0, leader_commit = 0;
  uint32_t leader = LEADER;
  uint8_t flags = 0x03;  // chain trailer wanted, packed entries
  uint8_t key_format = 0;
  int entry_bytes_delta = 0;
};

Bytes append_entries(const AeRequest& r, const std::vector<waltest::Frame>& frames) {
  Bytes entries;
  for (const waltest::Frame& f : frames) {
    uint8_t h[WIRE_APPEND_ENTRY_HEADER_SIZE] = {};
    put_u64le(h, f.header.batch_seq);
    put_u64le(h + 8, f.header.global_seq != 0 ? f.header.global_seq : f.header.batch_seq);
    put_u64le(h + 16, f.header.term);
    put_u32le(h + 24, uint32_t(f.header.ledger_id));
    put_u32le(h + 28, uint32_t(f.payload.size()));
    put_u16le(h + 32, f.header.lane);
    h[34] = f.header.frame_type;
    put_u16le(h + 36, uint16_t(f.header.count));
    entries.insert(entries.end(), h, h + sizeof(h));
    entries.insert(entries.end(), f.payload.begin(), f.payload.end());
  }
  Bytes out(WIRE_APPEND_ENTRIES_SIZE, 0);
  put_u64le(out.data(), r.term);
  put_u64le(out.data() + 8, r.prev_index);
  put_u64le(out.data() + 16, r.prev_term);
  put_u64le(out.data() + 24, r.leader_commit);
  put_u64le(out.data() + 32, frames.empty() ? 0 : frames[0].header.batch_seq);
  put_u32le(out.data() + 48, r.leader);
  out[67] = uint8_t(frames.size());
  put_u32le(out.data() + 68, uint32_t(int(entries.size()) + r.entry_bytes_delta));
  put_u16le(out.data() + 74, 1);  // the sender's lane count
  out[76] = r.flags;
  out[77] = r.key_format;
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

struct AeReply {
  uint8_t type;
  size_t size;
  uint64_t term, match;
  uint8_t success, code;
  uint32_t max_payload;
};
AeReply decode_ae(const Reply& r) {
  AeReply a{r.type, r.payload.size(), 0, 0, 0, 0, 0};
  if (r.payload.size() >= WIRE_APPEND_REPLY_BASE) {
    a.term = get_u64le(r.payload.data());
    a.match = get_u64le(r.payload.data() + 8);
    a.success = r.payload[16];
    a.code = r.payload[17];
    a.max_payload = get_u32le(r.payload.data() + 20);
  }
  return a;
}

// A leader's log: registry metadata frames and a few transfers.
struct Leader {
  xfertest::TransferEngine t;
  std::vector<waltest::Frame> frames;
  Leader() {
    EXPECT_EQ(ledger_start(t.e()), 0);
    reptest::setup_registry(t);
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(xfertest::post(t.e(), xfertest::req("t-" + std::to_string(i), 1, 2, 10 + i)).status, OK);
    frames = waltest::read_lane(t.w(), 0, true).frames;
  }
};

struct LaneState {
  uint64_t tail;
  int head_known;
  uint64_t head_seq;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
};
LaneState lane_state(LedgerEngine* e) {
  LaneState s{wal_lane_assigned_seq(e->wal, 0), 0, 0, {}};
  s.head_known = wal_chain_head(e->wal, 0, &s.head_seq, s.head);
  return s;
}
void expect_same_lane(const LaneState& a, const LaneState& b) {
  EXPECT_EQ(a.tail, b.tail);
  EXPECT_EQ(a.head_known, b.head_known);
  EXPECT_EQ(a.head_seq, b.head_seq);
  EXPECT_EQ(memcmp(a.head, b.head, sizeof(a.head)), 0);
}

// The follower first takes frames 1..3 of its leader in term 1; every refusal after that leaves its WAL alone. The
// request-level refusals carry the node's commit position, the others the lane commit (2 here) the term and log
// test returned, or the position that test chose.
TEST_P(ReplEndpointsOverFabric, AppendEntriesRefusalsAnswerTheirCodeAndLeaveTheWalAlone) {
  Leader leader;
  ASSERT_GT(leader.frames.size(), 4u);
  std::vector<waltest::Frame> first3(leader.frames.begin(), leader.frames.begin() + 3);
  std::vector<waltest::Frame> rest(leader.frames.begin() + 3, leader.frames.end());
  Follower f;
  ASSERT_EQ(decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(AeRequest{}, first3))).success, 1);
  ASSERT_EQ(cluster_current_term(f.c()), 1u);
  f.c()->lane_commit[0].store(2);
  uint64_t commit = cluster_commit_index(f.c());
  uint8_t other_format = f.e()->config.use_iso20022_ref_size ? 2 : 1;
  struct Case {
    const char* name;
    Bytes payload;
    size_t reply_size;
    uint8_t code;
    uint64_t match;
  };
  AeRequest plain;
  AeRequest off_by_one = plain;
  off_by_one.entry_bytes_delta = -1;
  AeRequest unpacked = plain;
  unpacked.flags = 0x01;
  AeRequest foreign = plain;
  foreign.key_format = other_format;
  AeRequest stale_base = plain;
  stale_base.flags = 0x02;
  stale_base.term = 0;
  AeRequest other_term = plain;
  other_term.prev_index = 3;
  other_term.prev_term = 9;
  AeRequest beyond = plain;
  beyond.prev_index = 7;
  beyond.prev_term = 1;
  Bytes no_gseq = append_entries(plain, first3);
  put_u64le(no_gseq.data() + WIRE_APPEND_ENTRIES_SIZE + 8, 0);
  Bytes overrun = append_entries(plain, first3);
  put_u32le(overrun.data() + WIRE_APPEND_ENTRIES_SIZE + 28, 1u << 20);
  Case cases[] = {
      {"truncated", Bytes(40, 0), 24, 5, commit},
      {"length mismatch", append_entries(off_by_one, first3), 24, 5, commit},
      {"no entries", append_entries(plain, {}), 24, 5, commit},
      {"not packed", append_entries(unpacked, first3), 24, 5, commit},
      {"other key format", append_entries(foreign, first3), 24, 5, commit},
      {"previous entry of another term", append_entries(other_term, rest), 80, 3, 2},
      {"previous entry beyond the log", append_entries(beyond, rest), 80, 2, 3},
      {"stale term, base form", append_entries(stale_base, first3), 24, 1, 2},
      {"entry without global seq", no_gseq, 80, 5, 2},
      {"entry overruns", overrun, 80, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneState before = lane_state(f.e());
    AeReply r = decode_ae(f.send(MSG_APPEND_ENTRIES, c.payload));
    EXPECT_EQ(r.type, MSG_REPLY_APPEND_ENTRIES);
    EXPECT_EQ(r.size, c.reply_size);
    EXPECT_EQ(r.success, 0);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.match, c.match);
    EXPECT_EQ(r.term, 1u);
    EXPECT_EQ(r.max_payload, f.e()->config.raft_ae_max_payload_bytes == 204800 ? 204800u : WIRE_MAX_PAYLOAD);
    expect_same_lane(before, lane_state(f.e()));
  }
}

TEST_P(ReplEndpointsOverFabric, AcceptedAppendIsAppliedByTheApplyThread) {
  Leader leader;
  uint64_t last = leader.frames.size();
  ASSERT_GT(last, 4u);
  Follower f;
  AeRequest r;
  r.leader_commit = last;
  AeReply a = decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(r, leader.frames)));
  EXPECT_EQ(a.type, MSG_REPLY_APPEND_ENTRIES);
  ASSERT_EQ(a.size, 80u);
  EXPECT_EQ(a.success, 1);
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.match, last);
  EXPECT_EQ(f.tail(), last);
  uint64_t fae[FAE_PROFILE_COUNTERS];
  server_fae_prof_get(f.e(), fae);
  EXPECT_GE(fae[0], 1u);
  EXPECT_GE(fae[1], last);

  // The apply thread takes the committed frames from the WAL.
  uint64_t deadline = ledger_mono_ns() + 20000000000ULL;
  EXPECT_EQ(engine_settled_wait_until(f.e(), last, deadline), 1);
  while (engine_apply_lane_cursor(f.e(), 0) < last && ledger_mono_ns() < deadline) {
    struct timespec nap = {0, 1000000};
    nanosleep(&nap, nullptr);
  }
  EXPECT_EQ(engine_apply_lane_cursor(f.e(), 0), last);
  EXPECT_EQ(f.e()->applied.applied_seq.load(), last);
  EXPECT_EQ(engine_state_fingerprint(f.e()), engine_state_fingerprint(leader.t.e()));

  // The chain trailer describes the lane's head and commit position.
  Reply again = f.send(MSG_APPEND_ENTRIES, append_entries(r, leader.frames));
  ASSERT_EQ(again.payload.size(), 80u);
  uint64_t head_seq = 0;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  if (wal_chain_head(f.e()->wal, 0, &head_seq, head) == 1) {
    EXPECT_EQ(again.payload[24], 1);
    EXPECT_EQ(get_u64le(again.payload.data() + 32), head_seq);
    EXPECT_EQ(memcmp(again.payload.data() + 40, head, sizeof(head)), 0);
  }
  uint32_t mode = wal_chain_mode(f.e()->wal);
  EXPECT_EQ(again.payload[25], mode == 0 ? 255 : mode);
  EXPECT_EQ(get_u64le(again.payload.data() + 72), last);
}

int refuse_enqueue(void*, const uint8_t*, uint32_t) { return -1; }

TEST(ReplEndpoints, FullApplyQueueRefusesAfterTheFramesAreDurable) {
  Leader leader;
  servertest::EngineUnderTest follower(clustered);
  Bytes payload = append_entries(AeRequest{}, leader.frames);
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_APPEND_ENTRIES, WIRE_FLAG_FABRIC, uint32_t(payload.size()), 0, 0, 0};
  std::vector<uint8_t> reply(CONN_REPLY_BUF);
  uint32_t n = server_handle_append_entries(follower.e(), &h, payload.data(), reply.data(), refuse_enqueue, nullptr);
  EXPECT_EQ(n, 104u);
  Reply r;
  r.type = reply[6];
  r.payload.assign(reply.begin() + WIRE_HEADER_SIZE, reply.begin() + n);
  AeReply a = decode_ae(r);
  EXPECT_EQ(a.success, 0);
  EXPECT_EQ(a.code, 5);
  EXPECT_EQ(a.match, leader.frames.size());
  EXPECT_EQ(wal_lane_assigned_seq(follower.e()->wal, 0), leader.frames.size());
}

// Every filesystem of the follower as the hook reports it: 1 GiB with g_follower_free bytes free.
std::atomic<uint64_t> g_follower_free{1ULL << 30};
int follower_statvfs(const char*, uint64_t* free_bytes, uint64_t* total_bytes) {
  *free_bytes = g_follower_free.load();
  *total_bytes = 1ULL << 30;
  return 0;
}
struct HookedFollowerDisk {
  explicit HookedFollowerDisk(uint64_t free_bytes) {
    g_follower_free = free_bytes;
    ledger_disk_guard_set_statvfs_hook(follower_statvfs);
  }
  ~HookedFollowerDisk() { ledger_disk_guard_set_statvfs_hook(nullptr); }
};

// Below a quarter of its 64 MiB reserve the follower's guard is exhausted: a request carrying transfers is refused
// with code 8 and changes nothing, while metadata frames still append. Merely low, it appends everything.
TEST_P(ReplEndpointsOverFabric, ExhaustedDiskRefusesTransfersButNotMetadata) {
  Leader leader;
  HookedFollowerDisk disk(15ULL << 20);
  Follower f([](NodeConfig& c) {
    c.disk_min_free_pct = 0;
    c.disk_min_free_bytes = 64ULL << 20;
  });
  ASSERT_EQ(ledger_disk_guard_exhausted(&f.e()->write.admission.disk_guard), 1);
  servertest::LogFile log(LOG_LEVEL_ERROR);
  size_t meta = 0;
  while (meta < leader.frames.size() && leader.frames[meta].header.frame_type != WAL_FRAME_TYPE_DATA)
    meta++;
  ASSERT_GT(meta, 0u);
  ASSERT_LT(meta, leader.frames.size());
  std::vector<waltest::Frame> metadata(leader.frames.begin(), leader.frames.begin() + meta);
  AeReply ok = decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(AeRequest{}, metadata)));
  EXPECT_EQ(ok.success, 1);
  EXPECT_EQ(ok.match, meta);
  LaneState before = lane_state(f.e());
  AeReply refused = decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(AeRequest{}, leader.frames)));
  EXPECT_EQ(refused.success, 0);
  EXPECT_EQ(refused.code, 8);
  expect_same_lane(before, lane_state(f.e()));
  ServerFollowerCounters counters{};
  server_follower_counters_get(f.e(), &counters);
  EXPECT_GE(counters.disk_refusals, 1u);
  EngineMetrics m{};
  engine_get_metrics(f.e(), &m);
  EXPECT_EQ(m.disk_replication_refused, 1u);
  EXPECT_EQ(m.disk_free_critical, 1u);
  EXPECT_NE(log.text().find("[append] DISK EXHAUSTED: " + f.engine.dir.path +
                            " has 15 MiB free, below a quarter of its reserve of 64 MiB."),
            std::string::npos)
      << log.text();

  // Low but not exhausted (16 MiB is a quarter of the reserve): the transfers append.
  g_follower_free = 16ULL << 20;
  ledger_disk_guard_poll(&f.e()->write.admission.disk_guard, 1);
  AeRequest rest{};
  rest.prev_index = meta;
  rest.prev_term = leader.frames[meta - 1].header.term;
  std::vector<waltest::Frame> transfers(leader.frames.begin() + meta, leader.frames.end());
  AeReply appended = decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(rest, transfers)));
  EXPECT_EQ(appended.success, 1);
  EXPECT_EQ(appended.match, leader.frames.size());
  EXPECT_EQ(ledger_disk_guard_low(&f.e()->write.admission.disk_guard), 1);
}

TEST(ReplEndpoints, KeyFormatRefusalIsLoggedAtMostOnceInTenSeconds) {
  servertest::EngineUnderTest t;
  uint8_t mine = t.e()->config.use_iso20022_ref_size ? 1 : 2;
  EXPECT_EQ(server_key_format_refused(t.e(), "append", LEADER, 0), 0);
  EXPECT_EQ(server_key_format_refused(t.e(), "append", LEADER, mine), 0);
  EXPECT_EQ(server_key_format_refused(t.e(), "append", LEADER, uint8_t(3 - mine)), 1);
  servertest::LogFile log;
  EXPECT_EQ(server_key_format_refused(t.e(), "snapshot", LEADER, uint8_t(3 - mine)), 1);
  EXPECT_EQ(log.text().find("key_format_mismatch"), std::string::npos);
}

Bytes lookup(uint32_t lane, uint64_t seq) {
  Bytes b(WIRE_CHAIN_LOOKUP_SIZE, 0);
  put_u32le(b.data(), lane);
  put_u64le(b.data() + 8, seq);
  return b;
}

TEST_P(ReplEndpointsOverFabric, ChainLookupAnswersTheHashAtASeq) {
  Leader leader;
  Follower f;
  ASSERT_EQ(decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(AeRequest{}, leader.frames))).success, 1);
  struct ErrorCase {
    Bytes payload;
    uint16_t flags;
    uint32_t status;
    const char* text;
  } errors[] = {
      {lookup(0, 1), 0, ERR_PERMISSION, "chain lookup requires internal fabric flag"},
      {Bytes(15, 0), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE, "bad chain lookup payload"},
      {lookup(wal_lane_count(f.e()->wal), 1), WIRE_FLAG_FABRIC, ERR_CONFIG, "chain lookup lane out of range"},
  };
  for (const ErrorCase& c : errors) {
    Reply r = f.send(MSG_CHAIN_LOOKUP, c.payload, c.flags);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.text, c.text);
  }
  uint64_t head_seq = 0;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
  int known = wal_chain_head(f.e()->wal, 0, &head_seq, head);
  for (uint64_t seq : {uint64_t(0), uint64_t(2), uint64_t(leader.frames.size()), uint64_t(leader.frames.size() + 5)}) {
    SCOPED_TRACE(seq);
    Reply r = f.send(MSG_CHAIN_LOOKUP, lookup(0, seq));
    ASSERT_EQ(r.type, MSG_REPLY_CHAIN_LOOKUP);
    ASSERT_EQ(r.payload.size(), 56u);
    EXPECT_EQ(r.payload[1], known == 1 ? 1 : 0);
    EXPECT_EQ(get_u64le(r.payload.data() + 8), seq);
    uint8_t expected[WAL_CHAIN_HEAD_BYTES] = {};
    int answered = server_chain_head_answer(f.e(), 0, seq, expected);
    EXPECT_EQ(r.payload[0], known == 1 ? answered : 0);
    EXPECT_EQ(memcmp(r.payload.data() + 24, expected, sizeof(expected)), 0);
    if (known == 1 && seq == 0) {
      EXPECT_EQ(r.payload[0], 1) << "the genesis answers the zero hash";
    }
    if (seq > head_seq) {
      EXPECT_EQ(r.payload[0], 0);
    }
  }
}

Bytes repair(uint32_t lane, uint32_t leader, uint64_t term, uint64_t divergence, const uint8_t* prev,
             const uint8_t* seen) {
  Bytes b(WIRE_CHAIN_REPAIR_SIZE, 0);
  put_u32le(b.data(), lane);
  put_u32le(b.data() + 4, leader);
  put_u64le(b.data() + 8, term);
  put_u64le(b.data() + 16, divergence);
  if (prev != nullptr) memcpy(b.data() + 32, prev, 32);
  if (seen != nullptr) memcpy(b.data() + 64, seen, 32);
  return b;
}

TEST_P(ReplEndpointsOverFabric, ChainRepairChecksItsEvidenceBeforeCutting) {
  Leader leader;
  Follower f;
  if (wal_chain_mode(f.e()->wal) == 0) GTEST_SKIP() << "the hash chain is off in this configuration";
  uint64_t commit = 3;
  AeRequest r;
  r.leader_commit = commit;
  ASSERT_EQ(decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(r, leader.frames))).success, 1);
  uint64_t tail = f.tail();
  ASSERT_EQ(tail, leader.frames.size());
  auto hash_at = [&](uint64_t seq) {
    std::vector<uint8_t> h(32, 0);
    EXPECT_EQ(server_chain_head_answer(f.e(), 0, seq, h.data()), 1) << seq;
    return h;
  };
  std::vector<uint8_t> wrong(32, 0xAB);

  struct ErrorCase {
    Bytes payload;
    uint16_t flags;
    uint32_t status;
    const char* text;
  } errors[] = {
      {repair(0, LEADER, 1, 5, nullptr, nullptr), 0, ERR_PERMISSION, "chain repair requires internal fabric flag"},
      {Bytes(95, 0), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE, "bad chain repair payload"},
      {repair(16, LEADER, 1, 5, nullptr, nullptr), WIRE_FLAG_FABRIC, ERR_CONFIG, "chain repair lane out of range"},
      {repair(0, LEADER, 1, 0, nullptr, nullptr), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE,
       "chain repair divergence seq is zero"},
      {repair(0, 0, 1, 5, nullptr, nullptr), WIRE_FLAG_FABRIC, ERR_WIRE_PARSE, "chain repair missing leader term"},
  };
  for (const ErrorCase& c : errors) {
    Reply rep = f.send(MSG_CHAIN_REPAIR, c.payload, c.flags);
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(rep.text, c.text);
  }

  uint64_t cut = tail - 1;
  std::vector<uint8_t> before_cut = hash_at(cut - 1), at_cut = hash_at(cut), at_tail = hash_at(tail);
  struct Case {
    const char* name;
    uint32_t leader;
    uint64_t term, divergence;
    std::vector<uint8_t> prev, seen;
    uint8_t result;
  } cases[] = {
      {"not the leader", OTHER, 1, cut, before_cut, at_cut, 4},
      {"short log", LEADER, 1, tail + 2, at_tail, wrong, 5},
      {"previous hash changed", LEADER, 1, cut, wrong, at_cut, 6},
      {"head changed", LEADER, 1, cut, before_cut, wrong, 7},
      {"committed", LEADER, 1, commit, hash_at(commit - 1), hash_at(commit), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaneState before = lane_state(f.e());
    Reply rep = f.send(MSG_CHAIN_REPAIR, repair(0, c.leader, c.term, c.divergence, c.prev.data(), c.seen.data()));
    ASSERT_EQ(rep.type, MSG_REPLY_CHAIN_REPAIR);
    ASSERT_EQ(rep.payload.size(), 32u);
    EXPECT_EQ(rep.payload[0], 0);
    EXPECT_EQ(rep.payload[1], c.result);
    EXPECT_EQ(get_u64le(rep.payload.data() + 8), c.divergence);
    EXPECT_EQ(get_u64le(rep.payload.data() + 24), 0u);
    expect_same_lane(before, lane_state(f.e()));
  }

  // Divergence at tail + 1: nothing left to cut.
  Reply at_end = f.send(MSG_CHAIN_REPAIR, repair(0, LEADER, 1, tail + 1, at_tail.data(), wrong.data()));
  EXPECT_EQ(at_end.payload[0], 1);
  EXPECT_EQ(at_end.payload[1], 0);
  EXPECT_EQ(at_end.payload[2], 1);
  EXPECT_EQ(get_u64le(at_end.payload.data() + 24), tail);
  EXPECT_EQ(f.tail(), tail);

  // Above the commit position with matching evidence: the suffix goes, and the follower's positions with it.
  Reply cutting = f.send(MSG_CHAIN_REPAIR, repair(0, LEADER, 1, cut, before_cut.data(), at_cut.data()));
  EXPECT_EQ(cutting.payload[0], 1);
  EXPECT_EQ(cutting.payload[1], 0);
  EXPECT_EQ(cutting.payload[2], 0);
  EXPECT_EQ(get_u64le(cutting.payload.data() + 24), cut - 1);
  EXPECT_EQ(f.tail(), cut - 1);
  EXPECT_EQ(cluster_follower_match(f.c(), 0), cut - 1);
  EXPECT_EQ(f.c()->follower_appended_seq[0].load(), cut - 1);

  // A newer term is adopted but refused (its leader is not known yet); the older term is then told from a lost
  // leadership.
  Reply newer = f.send(MSG_CHAIN_REPAIR, repair(0, LEADER, 9, cut - 1, before_cut.data(), at_cut.data()));
  EXPECT_EQ(newer.payload[1], 4);
  EXPECT_EQ(cluster_current_term(f.c()), 9u);
  Reply stale = f.send(MSG_CHAIN_REPAIR, repair(0, LEADER, 4, cut - 1, before_cut.data(), at_cut.data()));
  EXPECT_EQ(stale.payload[1], 3);
  EXPECT_EQ(f.tail(), cut - 1);
}

// A repair request that arrives again after it was applied, once the log grew back with other frames from the cut
// (as the leader resends them): its evidence no longer describes the log, so it is refused as stale (7 when the
// head at the cut changed, 6 when a later, lower cut changed the head below it) and nothing more is cut.
TEST_P(ReplEndpointsOverFabric, ARepairRepeatedAfterItWasAppliedIsRefusedAsStaleAndCutsNothing) {
  Leader leader;
  const size_t n = leader.frames.size();
  ASSERT_GE(n, 6u);
  struct Case {
    const char* name;
    uint64_t lower_cut;  // 0: none; else a second repair cuts here before the log grows back
    uint8_t result;
  } cases[] = {
      {"the head at the cut changed", 0, 7},
      {"the head below the cut changed", 2, 6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Follower f;
    if (wal_chain_mode(f.e()->wal) == 0) GTEST_SKIP() << "the hash chain is off in this configuration";
    AeRequest r;
    r.leader_commit = 1;
    ASSERT_EQ(decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(r, leader.frames))).success, 1);
    auto hash_at = [&](uint64_t seq) {
      std::vector<uint8_t> h(32, 0);
      EXPECT_EQ(server_chain_head_answer(f.e(), 0, seq, h.data()), 1) << seq;
      return h;
    };
    uint64_t d = n - 1;
    Bytes first = repair(0, LEADER, 1, d, hash_at(d - 1).data(), hash_at(d).data());
    ASSERT_EQ(f.send(MSG_CHAIN_REPAIR, first).payload[0], 1);
    uint64_t regrow_from = d;
    if (k.lower_cut != 0) {
      uint64_t low = k.lower_cut;
      Reply lower = f.send(MSG_CHAIN_REPAIR, repair(0, LEADER, 1, low, hash_at(low - 1).data(), hash_at(low).data()));
      ASSERT_EQ(lower.payload[0], 1);
      regrow_from = low;
    }
    ASSERT_EQ(f.tail(), regrow_from - 1);
    // The log grows back to n with frames whose content differs from the ones cut.
    std::vector<waltest::Frame> regrown(leader.frames.begin() + long(regrow_from - 1), leader.frames.end());
    for (waltest::Frame& frame : regrown)
      if (!frame.payload.empty()) frame.payload.back() ^= 0x01;
    AeRequest again;
    again.leader_commit = 1;
    again.prev_index = regrow_from - 1;
    again.prev_term = leader.frames[regrow_from - 2].header.term;
    ASSERT_EQ(decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(again, regrown))).success, 1);
    ASSERT_EQ(f.tail(), n);
    LaneState before = lane_state(f.e());
    Reply repeated = f.send(MSG_CHAIN_REPAIR, first);
    ASSERT_EQ(repeated.payload.size(), 32u);
    EXPECT_EQ(repeated.payload[0], 0);
    EXPECT_EQ(repeated.payload[1], k.result);
    expect_same_lane(before, lane_state(f.e()));
  }
}

Bytes chunk(uint64_t term, uint64_t index, uint64_t offset, uint64_t total, const Bytes& data, uint8_t last,
            uint8_t chain_mode, uint8_t key_format) {
  Bytes b(WIRE_SNAPSHOT_CHUNK_HEADER_SIZE, 0);
  put_u64le(b.data(), term);
  put_u64le(b.data() + 8, index);
  put_u64le(b.data() + 16, term);
  put_u64le(b.data() + 24, offset);
  put_u64le(b.data() + 32, total);
  put_u32le(b.data() + 40, LEADER);
  put_u32le(b.data() + 44, uint32_t(data.size()));
  b[48] = last;
  b[49] = chain_mode;
  b[50] = key_format;
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST_P(ReplEndpointsOverFabric, SnapshotChunkRefusalsAndTheProbe) {
  Follower f;
  uint32_t mode_value = wal_chain_mode(f.e()->wal);
  uint8_t mode = mode_value == 0 ? 255 : uint8_t(mode_value);
  uint8_t other_mode = mode == 255 ? 1 : 255;
  uint8_t other_format = f.e()->config.use_iso20022_ref_size ? 2 : 1;
  Bytes data(100, 7);
  Bytes mismatched = chunk(2, 50, 0, 1000, data, 0, mode, 0);
  put_u32le(mismatched.data() + 44, 99);
  // A probe in term 2 makes node 3 the follower of the sender in that term.
  Reply probe = f.send(MSG_INSTALL_SNAPSHOT, chunk(2, 0, 0, 0, {}, 0, mode, 0));
  ASSERT_EQ(probe.payload.size(), 160u);
  ASSERT_EQ(probe.payload[24], 1);
  ASSERT_EQ(cluster_current_term(f.c()), 2u);
  struct Case {
    const char* name;
    Bytes payload;
    uint64_t index, position;
    uint8_t success, code;
  } cases[] = {
      {"short", Bytes(55, 0), 0, 0, 0, 3},
      {"chunk length mismatch", mismatched, 50, 0, 0, 3},
      {"term gate refuses", chunk(1, 50, 0, 1000, data, 0, mode, 0), 50, 0, 0, 1},
      {"other chain mode", chunk(2, 50, 0, 1000, data, 0, other_mode, 0), 50, 0, 0, 4},
      {"other key format", chunk(2, 50, 0, 1000, data, 0, mode, other_format), 50, 0, 0, 3},
      {"probe", chunk(2, 0, 0, 0, {}, 0, mode, 0), 0, 0, 1, 0},
      {"offset not the next", chunk(2, 50, 100, 1000, data, 0, mode, 0), 50, 0, 0, 2},
      {"first chunk staged", chunk(2, 50, 0, 1000, data, 0, mode, 0), 50, 100, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = f.send(MSG_INSTALL_SNAPSHOT, c.payload);
    ASSERT_EQ(r.type, 0x8B);
    ASSERT_EQ(r.payload.size(), 160u);
    EXPECT_EQ(get_u64le(r.payload.data() + 8), c.index);
    EXPECT_EQ(get_u64le(r.payload.data() + 16), c.position);
    EXPECT_EQ(r.payload[24], c.success);
    EXPECT_EQ(r.payload[25], c.code);
  }
  EXPECT_EQ(f.tail(), 0u);
}

// A whole snapshot shipped in chunks through the fabric port: each chunk but the last is staged and answered with
// the next offset, the last installs it and answers the snapshot's seq, and the follower then holds the leader's
// state at that seq; the same final chunk again is already covered.
TEST_P(ReplEndpointsOverFabric, TheFinalChunkInstallsTheShippedSnapshot) {
  Leader leader;
  uint64_t seq = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.t.e(), &seq), SNAPSHOT_WRITTEN);
  test_support::TempDir ship("ship");
  ASSERT_EQ(checkpoint_build_shipping_snapshot(leader.t.e(), ship.path.c_str()), 0);
  std::ifstream in(ship.file("state_snapshot.dat"), std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t accounts = 0;
  uint64_t meta_seq = 0, term = 0, size = 0;
  ASSERT_EQ(snapshot_store_read_meta(ship.path.c_str(), &accounts, &meta_seq, &term, &size), 0);
  ASSERT_EQ(meta_seq, seq);
  ASSERT_GT(file.size(), 3u);

  Follower f;
  uint32_t mode_value = wal_chain_mode(f.e()->wal);
  uint8_t mode = mode_value == 0 ? 255 : uint8_t(mode_value);
  servertest::LogFile log;
  const uint64_t CHUNK = file.size() / 3 + 1;  // three chunks, the last one shorter
  Reply r;
  for (uint64_t off = 0; off < file.size(); off += CHUNK) {
    uint64_t len = std::min<uint64_t>(CHUNK, file.size() - off);
    uint8_t last = off + len == file.size() ? 1 : 0;
    Bytes data(file.begin() + long(off), file.begin() + long(off + len));
    r = f.send(MSG_INSTALL_SNAPSHOT, chunk(term, seq, off, file.size(), data, last, mode, 0));
    ASSERT_EQ(r.payload.size(), 160u);
    ASSERT_EQ(r.payload[24], 1) << "chunk at " << off << " code " << unsigned(r.payload[25]);
    EXPECT_EQ(get_u64le(r.payload.data() + 8), seq);
    EXPECT_EQ(get_u64le(r.payload.data() + 16), last ? file.size() : off + len);  // installed: the whole size
  }
  EXPECT_EQ(log.count("install_complete"), 1);
  EXPECT_EQ(f.e()->applied.applied_seq.load(), seq);
  EXPECT_EQ(engine_state_fingerprint(f.e()), engine_state_fingerprint(leader.t.e()));

  uint64_t off = (file.size() - 1) / CHUNK * CHUNK;
  Bytes tail(file.begin() + long(off), file.end());
  r = f.send(MSG_INSTALL_SNAPSHOT, chunk(term, seq, off, file.size(), tail, 1, mode, 0));
  EXPECT_EQ(r.payload[24], 1);
  EXPECT_EQ(log.count("install_skipped"), 1);
  EXPECT_EQ(log.count("install_complete"), 1);
}

// The follower reads what the leader's builder writes: one codec on both ends.
TEST_P(ReplEndpointsOverFabric, ARequestTheLeaderBuiltIsAppended) {
  Leader leader;
  uint64_t last = leader.frames.size();
  ClusterState* lc = leader.t.e()->runtime.cluster;
  ASSERT_NE(lc, nullptr);
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  AeBuildOut out;
  ASSERT_EQ(cluster_ae_build(lc, leader.t.e(), 0, 0, 1, 1, last, 0, 409600, 0, 0, &buffer, &capacity, 0, &out),
            AE_BUILD_OK);
  Bytes payload(buffer, buffer + out.header.payload_len);
  free(buffer);
  EXPECT_EQ(out.entry_count, last);
  Follower f;
  AeReply a = decode_ae(f.send(MSG_APPEND_ENTRIES, payload));
  EXPECT_EQ(a.type, MSG_REPLY_APPEND_ENTRIES);
  EXPECT_EQ(a.success, 1);
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.match, last);
  EXPECT_EQ(a.size, (out.request.flags & APPEND_FLAG_CHAIN_TRAILER) != 0 ? 80u : 24u);
  EXPECT_EQ(f.tail(), last);
  std::vector<waltest::Frame> appended = waltest::read_lane(f.e()->wal, 0, true).frames;
  ASSERT_EQ(appended.size(), leader.frames.size());
  for (size_t i = 0; i < appended.size(); i++) {
    EXPECT_EQ(appended[i].header.batch_seq, leader.frames[i].header.batch_seq);
    EXPECT_EQ(appended[i].header.count, leader.frames[i].header.count);
    EXPECT_EQ(appended[i].payload, leader.frames[i].payload);
  }
}

// A request of 255 entries stating two lanes, to a single-lane follower in either chain mode: the lane-count
// refusal is answered in the chain form the request asked for, its chain mode 255 for a WAL in mode 0.
TEST_P(ReplEndpointsOverFabric, ALaneCountRefusalAnswersInTheRequestedFormWithTheChainMode) {
  Bytes entries;
  for (uint64_t seq = 1; seq <= 255; seq++) {
    WireAppendEntryHeader e{};
    e.seq = seq;
    e.global_seq = seq;
    e.term = 1;
    e.payload_len = 1;
    uint8_t h[WIRE_APPEND_ENTRY_HEADER_SIZE];
    cluster_ae_entry_encode(&e, h);
    entries.insert(entries.end(), h, h + sizeof(h));
    entries.push_back(uint8_t(seq));
  }
  WireAppendEntries r{};
  r.term = 0;  // below any term: the lane count is looked at before it
  r.first_seq = 1;
  r.leader_id = LEADER;
  r.entry_count = 255;
  r.entry_bytes = uint32_t(entries.size());
  r.lane_count = 2;
  r.flags = APPEND_FLAG_PACKED | APPEND_FLAG_CHAIN_TRAILER;
  Bytes payload(WIRE_APPEND_ENTRIES_SIZE);
  cluster_ae_request_encode(&r, payload.data());
  payload.insert(payload.end(), entries.begin(), entries.end());
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    Follower f([mode](NodeConfig& c) { c.wal_chain_mode = mode; });
    ASSERT_EQ(wal_lane_count(f.e()->wal), 1u);
    LaneState before = lane_state(f.e());
    Reply reply = f.send(MSG_APPEND_ENTRIES, payload);
    AeReply a = decode_ae(reply);
    EXPECT_EQ(a.size, 80u);
    EXPECT_EQ(a.success, 0);
    EXPECT_EQ(a.code, APPEND_REJECT_LANE_COUNT);
    EXPECT_EQ(a.match, 0u);
    EXPECT_EQ(a.term, cluster_current_term(f.e()->runtime.cluster));
    ASSERT_EQ(reply.payload.size(), 80u);
    EXPECT_EQ(reply.payload[25], mode == 0 ? 255 : mode);
    expect_same_lane(before, lane_state(f.e()));
  }
}

// Syncs of regular files as the process-wide observer sees them; while veto is set each one fails.
std::atomic<uint64_t> g_file_syncs{0};
std::atomic<bool> g_veto_file_syncs{false};
int watch_file_syncs(int fd, int, int phase) {
  struct stat st;
  if (phase != LEDGER_SYNC_PHASE_BEFORE || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  g_file_syncs.fetch_add(1);
  return g_veto_file_syncs.load() ? 1 : 0;
}
struct FileSyncWatch {
  LedgerSyncObserverFn previous = g_ledger_sync_observer;
  FileSyncWatch() {
    g_file_syncs = 0;
    g_veto_file_syncs = false;
    g_ledger_sync_observer = watch_file_syncs;
  }
  ~FileSyncWatch() {
    g_ledger_sync_observer = previous;
    g_veto_file_syncs = false;
  }
};

// A success reply leaves only once the frames are synced: the follower's durable position covers the match when
// the reply arrives, and a follower whose syncs fail refuses instead of acknowledging written frames.
TEST_P(ReplEndpointsOverFabric, AnAppendIsAcknowledgedOnlyAfterItsFramesAreSynced) {
  Leader leader;
  uint64_t last = leader.frames.size();
  std::vector<waltest::Frame> first3(leader.frames.begin(), leader.frames.begin() + 3);
  std::vector<waltest::Frame> rest(leader.frames.begin() + 3, leader.frames.end());
  Follower f;
  FileSyncWatch watch;
  AeReply ok = decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(AeRequest{}, first3)));
  ASSERT_EQ(ok.success, 1);
  EXPECT_EQ(ok.match, 3u);
  EXPECT_GE(wal_lane_durable_seq(f.e()->wal, 0), 3u);
  EXPECT_GE(g_file_syncs.load(), 1u);

  g_veto_file_syncs = true;
  AeRequest next;
  next.prev_index = 3;
  next.prev_term = first3.back().header.term;
  AeReply refused = decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(next, rest)));
  g_veto_file_syncs = false;
  EXPECT_EQ(refused.success, 0);
  EXPECT_EQ(refused.code, APPEND_REJECT_LOCAL_ERROR);
  EXPECT_LT(wal_lane_durable_seq(f.e()->wal, 0), last);
  EXPECT_LT(cluster_follower_match(f.c(), 0), last);
  EXPECT_EQ(f.c()->follower_appended_seq[0].load(), 3u);
}

// What an accepted append records for the heartbeat commit: the highest seq per lane, with the leader and term it
// came from; a request of another term or leader starts the record afresh on every lane.
TEST_P(ReplEndpointsOverFabric, AnAcceptedAppendRecordsWhatItAppendedFromWhichLeader) {
  Leader leader;
  uint64_t last = leader.frames.size();
  Follower f;
  ClusterState* c = f.c();
  ASSERT_EQ(decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(AeRequest{}, leader.frames))).success, 1);
  EXPECT_EQ(c->follower_appended_seq[0].load(), last);
  EXPECT_EQ(c->follower_appended_term.load(), 1u);
  EXPECT_EQ(c->follower_appended_leader.load(), LEADER);
  EXPECT_EQ(cluster_follower_match(c, 0), last);

  c->follower_appended_seq[1].store(77);  // left from the old leader on another lane
  AeRequest resend;
  resend.term = 2;
  resend.leader = OTHER;
  resend.prev_index = last - 1;
  resend.prev_term = leader.frames[last - 2].header.term;
  std::vector<waltest::Frame> tail(leader.frames.end() - 1, leader.frames.end());
  AeReply a = decode_ae(f.send(MSG_APPEND_ENTRIES, append_entries(resend, tail)));
  ASSERT_EQ(a.success, 1);
  EXPECT_EQ(a.term, 2u);
  EXPECT_EQ(c->leader_id.load(), OTHER);
  EXPECT_EQ(c->follower_appended_seq[0].load(), last);
  EXPECT_EQ(c->follower_appended_seq[1].load(), 0u);
  EXPECT_EQ(c->follower_appended_term.load(), 2u);
  EXPECT_EQ(c->follower_appended_leader.load(), OTHER);
}

// Two followers in one process keep their own counters and their own key-format log gate.
TEST(ReplEndpoints, TwoEnginesInOneProcessKeepTheirOwnFollowerCounters) {
  Leader leader;
  servertest::EngineUnderTest a(clustered), b(clustered);
  uint8_t other_format = a.e()->config.use_iso20022_ref_size ? 2 : 1;
  servertest::LogFile log;
  EXPECT_EQ(server_key_format_refused(a.e(), "append", LEADER, other_format), 1);
  EXPECT_EQ(server_key_format_refused(a.e(), "append", LEADER, other_format), 1);
  EXPECT_EQ(server_key_format_refused(b.e(), "append", LEADER, other_format), 1);
  EXPECT_EQ(log.count("key_format_mismatch"), 2) << log.text();

  Bytes payload = append_entries(AeRequest{}, leader.frames);
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_APPEND_ENTRIES, WIRE_FLAG_FABRIC, uint32_t(payload.size()), 0, 0, 0};
  std::vector<uint8_t> reply(CONN_REPLY_BUF);
  auto accept_all = [](void*, const uint8_t*, uint32_t) { return 0; };
  server_handle_append_entries(a.e(), &h, payload.data(), reply.data(), accept_all, nullptr);
  ServerFollowerCounters ca{}, cb{};
  server_follower_counters_get(a.e(), &ca);
  server_follower_counters_get(b.e(), &cb);
  EXPECT_EQ(ca.key_format_refusals, 2u);
  EXPECT_EQ(cb.key_format_refusals, 1u);
  EXPECT_EQ(ca.append_calls, 1u);
  EXPECT_EQ(cb.append_calls, 0u);
  EXPECT_EQ(ca.append_entries, leader.frames.size());
  uint64_t fae_a[FAE_PROFILE_COUNTERS], fae_b[FAE_PROFILE_COUNTERS];
  server_fae_prof_get(a.e(), fae_a);
  server_fae_prof_get(b.e(), fae_b);
  EXPECT_EQ(fae_a[0], 1u);
  EXPECT_EQ(fae_b[0], 0u);
  EXPECT_EQ(wal_lane_assigned_seq(b.e()->wal, 0), 0u);
}

}  // namespace
