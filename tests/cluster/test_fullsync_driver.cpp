// The full-copy sync driver against scripted sources on the simulated transport (the cluster's RPC hook) and a
// virtual cluster clock: the source list, digest agreement and its benching, the single-voter rule on a gap, the
// split of a range that runs out of budget, retry-after waits and the sources that do not serve this node.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_fullsync_engine.h"
#include "cluster/ledger_history_digest.h"
#include "cluster/ledger_migrate.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"
#include "support/test_temp_dir.h"

namespace {

using clustertest::LogCapture;

using Record = std::array<uint8_t, HISTORY_REC_BYTES>;

// A history record whose fold depends on its seq and tag (the transfer identity bytes).
Record make_record(uint64_t seq, uint8_t tag = 0) {
  // Only the first 32 bytes and the seq at offset 64 are set; the rest stays zero. Byte i is seq *
  // 7 + i + tag cut to 8 bits, so seq 4 starts with 28, and with tag 9 it starts with 37. A
  // changed tag alters the content but not the seq, which is how the tests make a voter wrong
  // without changing its record count.
  Record r{};
  for (int i = 0; i < 32; i++)
    r[size_t(i)] = uint8_t(seq * 7 + uint64_t(i) + tag);
  // The seq sits little-endian at offset 64, where fold, page_reply and fe_add read it back; the
  // four places must keep the same offset.
  put_u64le(r.data() + 64, seq);
  return r;
}

// Builds the half-open range (lo, hi]: lo itself is left out and hi is included. Starting from 0,
// index i therefore holds seq i + 1, which is why a test alters records[41] to change seq 42. The
// result is empty when lo is not below hi.
std::vector<Record> history(uint64_t lo, uint64_t hi) {
  std::vector<Record> out;
  for (uint64_t s = lo + 1; s <= hi; s++)
    out.push_back(make_record(s));
  return out;
}

// The expected digest is computed here with the same fold function the engine library offers, so
// tests compare against it instead of stored constants. Records are picked by seq and not by
// position, so a pool with missing or altered entries still gives the digest that source would
// honestly report.
HistoryDigest128 fold(const std::vector<Record>& records, uint64_t lo, uint64_t hi) {
  HistoryDigest128 d{};
  for (const Record& r : records) {
    uint64_t s = get_u64le(r.data() + 64);
    if (s > lo && s <= hi) ledger_history_rec_fold(&d, r.data());
  }
  return d;
}

// One scripted source: what it holds and how it answers.
struct FakeSource {
  std::vector<Record> records;
  bool gap = false;            // status 2 for every range
  bool down = false;           // a transport failure
  // -1 means not set, because 0 is itself a status a source can answer.
  int fixed_status = -1;       // this status for every digest request
  // world_hook counts this down by one for each busy answer, so the source answers normally once
  // it reaches 0.
  uint32_t busy_answers = 0;   // status 3 this many times first
  uint32_t retry_hint_ms = 0;  // the retry-after sent with status 3
  uint64_t slow_span = 0;      // status 4 for ranges wider than this (0: never)
  bool echo_wrong_lo = false;  // a reply that does not echo the request
  uint32_t digest_requests = 0;
  // Pages: what it serves (its records unless set: a source lying about what it reported), a walk cost that runs
  // out of budget when page size x cost passes it, a damaged CRC.
  std::vector<Record> served;
  // Cost for each record asked for, not for each record found: a page of 512 at cost 4 needs 2048
  // ms even if the range holds a single record.
  uint32_t page_cost_ms = 0;
  bool bad_page_crc = false;
  uint32_t page_requests = 0;
  // One entry is appended to both vectors for each page request, including those that run out of
  // budget, so equal indexes describe the same request and a test can replay how size and budget
  // changed.
  std::vector<uint32_t> page_sizes, page_budgets;  // as asked
};

// The state shared by the RPC hook and the sleep hook. Both get its address as their context, so a
// wait in the driver moves the same clock that the tests read.
struct World {
  std::map<uint32_t, FakeSource> sources;
  VirtualClock clock{};
  uint64_t slept_ms = 0;
};

// Wraps a payload in a wire frame the receiver accepts. The header is encoded twice: the CRC is
// computed over the encoded header and the payload, so the header bytes must exist first, and the
// second encoding then writes the finished CRC into them.
std::vector<uint8_t> reply_frame(uint8_t type, const uint8_t* payload, uint32_t length) {
  WireHeader h{};
  h.magic = WIRE_MAGIC;
  h.version = WIRE_VERSION;
  h.msg_type = type;
  h.payload_len = length;
  std::vector<uint8_t> out(WIRE_HEADER_SIZE + length);
  wire_header_encode(&h, out.data());
  memcpy(out.data() + WIRE_HEADER_SIZE, payload, length);
  h.crc = wire_crc32(out.data(), payload, length);
  wire_header_encode(&h, out.data());
  return out;
}

// Builds the fixed 80-byte digest answer: status at 16, retry hint at 20, the echoed range at 24
// and 32, the digest at 48 and its record count at 72.
std::vector<uint8_t> digest_reply(uint32_t node, const FakeSource& s, uint64_t lo, uint64_t hi, uint32_t status,
                                  uint32_t retry) {
  uint8_t p[80] = {};
  put_u32le(p, MIG_MAGIC);
  put_u16le(p + 4, MIG_VERSION);
  put_u64le(p + 8, node);
  put_u32le(p + 16, status);
  put_u32le(p + 20, retry);
  // The range is echoed so the driver can match a reply to its request; lo + 1 makes an otherwise
  // well-formed frame that answers another range.
  put_u64le(p + 24, s.echo_wrong_lo ? lo + 1 : lo);
  put_u64le(p + 32, hi);
  // For any other status the digest and count stay zero, so a refusal carries nothing that could
  // be added to a sum.
  if (status == 0) {
    HistoryDigest128 d = fold(s.records, lo, hi);
    ledger_digest128_put(p + 48, &d);
    put_u64le(p + 72, d.count);
  }
  return reply_frame(MSG_REPLY_MIGRATION_RECORD_DIGEST, p, sizeof(p));
}

// The cursor is the index of the next record to serve.
std::vector<uint8_t> page_reply(uint32_t node, FakeSource& s, const uint8_t* request) {
  // Counted before the budget check, so a page that runs out of budget still counts as a request.
  s.page_requests++;
  const uint64_t lo = get_u64le(request + 16), hi = get_u64le(request + 24);
  const uint32_t size = get_u32le(request + 32), budget = get_u32le(request + 40);
  s.page_sizes.push_back(size);
  s.page_budgets.push_back(budget);
  // The word at offset 36 says whether a cursor is present. Without one the walk starts at index
  // 0, whatever the cursor bytes hold.
  const uint64_t from = get_u32le(request + 36) != 0 ? get_u64le(request + 48) : 0;
  // The first 160 bytes are the fixed reply head; the records are appended behind them, so every
  // offset written below must stay under 160.
  std::vector<uint8_t> p(160);
  put_u32le(p.data(), MIG_MAGIC);
  put_u16le(p.data() + 4, MIG_VERSION);
  put_u64le(p.data() + 8, node);
  put_u64le(p.data() + 24, lo);
  put_u64le(p.data() + 32, hi);
  // The comparison is strict, so a page costing exactly the budget is served. The product is taken
  // in 64 bits so a large size times cost cannot wrap. With cost 4 and budget 2000, size 512 needs
  // 2048 and fails, while 256 needs 1024 and passes.
  if (s.page_cost_ms != 0 && uint64_t(size) * s.page_cost_ms > budget) {
    // Status 4 goes out with the head alone: no records, no cursor, so the driver has to ask again
    // from where it was.
    put_u32le(p.data() + 16, 4);
    return reply_frame(MSG_REPLY_MIGRATION_RECORD_PAGES, p.data(), uint32_t(p.size()));
  }
  // An empty served list means the source is honest and serves what its digest was computed from.
  // Setting it makes the pages differ from the reported digest.
  const std::vector<Record>& pool = s.served.empty() ? s.records : s.served;
  std::vector<Record> in_range;
  for (const Record& r : pool) {
    uint64_t seq = get_u64le(r.data() + 64);
    if (seq > lo && seq <= hi) in_range.push_back(r);
  }
  // The page end is cut to the records in range. A cursor already past them gives an end below
  // from, so the loop copies nothing and the count below becomes 0 instead of wrapping.
  uint64_t end = std::min<uint64_t>(in_range.size(), from + size);
  for (uint64_t i = from; i < end; i++)
    p.insert(p.end(), in_range[i].begin(), in_range[i].end());
  const uint32_t n = uint32_t(end > from ? end - from : 0);
  put_u32le(p.data() + 40, n);
  // The flag tells the driver that more pages follow; the cursor written at offset 64 is where the
  // next one starts. With 600 records in range and a size of 512, the first page ends at 512 with
  // the flag set, and the second serves the remaining 88 with it clear.
  put_u32le(p.data() + 44, end < in_range.size() ? 1 : 0);
  // This CRC covers the records alone, apart from the CRC of the frame. Flipping its lowest bit
  // leaves the frame itself valid, so the damage shows only when the page content is checked.
  put_u32le(p.data() + 48, wal_crc32(p.data() + 160, size_t(n) * HISTORY_REC_BYTES) ^ (s.bad_page_crc ? 1u : 0u));
  put_u64le(p.data() + 64, end);
  return reply_frame(MSG_REPLY_MIGRATION_RECORD_PAGES, p.data(), uint32_t(p.size()));
}

// Stands in for the network: it looks up the scripted source for the node, answers the two
// migration requests and returns 0 with a framed reply, or -1 for a transport failure.
int world_hook(void* ctx, uint32_t node, const uint8_t* request, uint32_t length, uint8_t* response, uint32_t cap,
               uint32_t* response_len) {
  World* w = static_cast<World*>(ctx);
  auto it = w->sources.find(node);
  if (it == w->sources.end() || length < WIRE_HEADER_SIZE) return -1;
  FakeSource& s = it->second;
  // Checked before anything is counted, so a source that is down shows no digest or page requests,
  // and down wins over every other script setting.
  if (s.down) return -1;
  WireHeader h{};
  wire_header_decode(request, &h);
  const uint8_t* p = request + WIRE_HEADER_SIZE;
  std::vector<uint8_t> out;
  // The payload length is part of the match: 40 bytes for a digest request and 144 for a page
  // request. A request of another size falls through to the transport failure, so a changed layout
  // makes the tests fail instead of being read at wrong offsets.
  if (h.msg_type == MSG_MIGRATION_RECORD_DIGEST && h.payload_len == 40) {
    s.digest_requests++;
    uint64_t lo = get_u64le(p + 16), hi = get_u64le(p + 24);
    uint32_t status = 0, retry = 0;
    // The order of this chain decides which script wins when several are set: a fixed status, then
    // busy answers, then a gap, then a slow range. A source with busy answers left reports busy
    // even if it also has a gap.
    if (s.fixed_status >= 0) {
      status = uint32_t(s.fixed_status);
    } else if (s.busy_answers > 0) {
      s.busy_answers--;
      status = 3;
      retry = s.retry_hint_ms;
    } else if (s.gap) {
      // A gap is reported for any range, even one the source's own records would cover.
      status = 2;
    } else if (s.slow_span != 0 && hi - lo > s.slow_span) {
      status = 4;
    }
    out = digest_reply(node, s, lo, hi, status, retry);
  } else if (h.msg_type == MSG_MIGRATION_RECORD_PAGES && h.payload_len == 144) {
    out = page_reply(node, s, p);
  } else {
    return -1;
  }
  // A reply larger than the caller's buffer is a failure and not a truncated frame; the copy below
  // relies on this check.
  if (out.size() > cap) return -1;
  memcpy(response, out.data(), out.size());
  *response_len = uint32_t(out.size());
  return 0;
}

// A wait costs no real time: it advances the virtual clock by the same amount, so bench times and
// log intervals see it pass, and slept_ms keeps the total asked for.
void world_sleep(void* ctx, uint32_t ms) {
  World* w = static_cast<World*>(ctx);
  w->slept_ms += ms;
  ledger_clock_advance_ms(&w->clock, ms);
}

struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};
struct DriverFree {
  void operator()(FullsyncDriver* d) const { fullsync_driver_free(d); }
};

// This node (id 1) and its peers 2.. on the simulated transport, with a driver context and a bound virtual clock.
struct Rig {
  // Members are destroyed in reverse order, so the driver goes before the cluster it was created
  // from, and both go before the world whose address the hooks hold. Keep this declaration order.
  test_support::TempDir dir{"fullsync"};
  World world;
  std::unique_ptr<ClusterState, StateFree> cluster;
  std::unique_ptr<FullsyncDriver, DriverFree> driver;

  explicit Rig(uint32_t peers, uint32_t verify_voters = 2, uint32_t single_voter_on_gap = 0) {
    ledger_clock_init(&world.clock);
    ledger_clock_use_virtual(&world.clock, 1);
    // The clock starts well above zero, because a time of 0 in a source means it is not benched
    // and a finish time of 0 means no finish.
    ledger_clock_set_ms(&world.clock, 1000000);
    // Binding makes this thread read the virtual clock, so it is done before the cluster and the
    // driver are created.
    ledger_clock_bind_thread(&world.clock);
    std::unique_ptr<NodeConfig> cfg(new NodeConfig());
    ledger_config_defaults(cfg.get());
    cfg->node_id = 1;
    snprintf(cfg->data_dir, sizeof(cfg->data_dir), "%s", dir.path.c_str());
    snprintf(cfg->node_addr, sizeof(cfg->node_addr), "127.0.0.1:7100");
    cfg->join_sync_verify_voters = verify_voters;
    cfg->join_sync_single_voter_on_gap = single_voter_on_gap;
    // Peer slots are indexed by node id and start at 2, since this node is 1: Rig(3) has peers 2,
    // 3 and 4 on ports 7102 to 7104, with their fabric addresses on 7202 to 7204.
    for (uint32_t n = 2; n < peers + 2; n++) {
      snprintf(cfg->peer_addr[n], sizeof(cfg->peer_addr[n]), "127.0.0.1:%u", 7100 + n);
      snprintf(cfg->peer_fabric[n], sizeof(cfg->peer_fabric[n]), "127.0.0.1:%u", 7200 + n);
      cfg->peer_count++;
    }
    cluster.reset(cluster_state_alloc());
    EXPECT_EQ(cluster_init(cluster.get(), cfg.get()), 0);
    // The hook keeps the address of world, which is a member, so a Rig must stay where it was
    // built; its declared destructor and unique_ptr members keep it from being copied or moved.
    cluster_set_rpc_hook(cluster.get(), world_hook, &world);
    driver.reset(fullsync_driver_create(cluster.get(), nullptr));
    driver->sleep_hook = world_sleep;
    driver->sleep_ctx = &world;
    for (uint32_t n = 2; n < peers + 2; n++)
      world.sources[n] = FakeSource{};
  }
  // Runs before the members are destroyed, so the thread does not stay bound to a clock that is
  // about to disappear.
  ~Rig() { ledger_clock_unbind_thread(); }

  // Returns a pointer into the driver's own list, or null if the node is not listed. A refresh can
  // reorder that list, so look the node up again afterwards instead of keeping the pointer.
  FullsyncSource* source(uint32_t node) {
    for (uint32_t i = 0; i < driver->source_count; i++)
      if (driver->sources[i].node_id == node) return &driver->sources[i];
    return nullptr;
  }
  std::vector<uint32_t> listed() const {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < driver->source_count; i++)
      out.push_back(driver->sources[i].node_id);
    return out;
  }
  // fs_agree over (lo, hi] for kind 0: whether it agreed, with the agreeing node ids.
  bool agree(uint64_t lo, uint64_t hi, HistoryDigest128* digest, std::vector<uint32_t>* agreeing, uint32_t start = 0) {
    uint32_t at[FULLSYNC_SOURCES_MAX];
    uint32_t n = 0;
    // fs_agree returns positions in the source list, not node ids. They are translated at once,
    // while the list still has the order they refer to.
    int rc = fs_agree(driver.get(), 0, lo, hi, start, digest, at, &n);
    agreeing->clear();
    for (uint32_t i = 0; i < n; i++)
      agreeing->push_back(driver->sources[at[i]].node_id);
    return rc == 1;
  }
  uint64_t now() const { return world.clock.now_ms; }
  // Changes the cluster's peer entry and not the driver's list, so it takes effect at the next
  // fs_refresh_sources. A node id that is not a peer is ignored.
  void set_role(uint32_t node, uint8_t role) {
    for (uint32_t i = 0; i < cluster->peer_count; i++)
      if (cluster->peers[i].node_id == node) cluster->peers[i].role = role;
  }
};

// ---------------------------------------------------------------------------------------------------------------
// The source list.

TEST(FullsyncSources, VotersComeFirstThenOtherPeersThenTheLeaderWithoutThisNodeOrARefusedKeyFormat) {
  // Five peers, 2 to 6, cover each place in the order: 4 and 5 are plain voters, 3 is a learner, 2
  // is the leader and 6 is left out.
  Rig rig(5);
  rig.cluster->leader_id.store(2);
  rig.set_role(3, CLUSTER_ROLE_LEARNER);
  // Node 6 stated the other identity key format and is refused for it.
  const uint8_t other = cluster_own_key_format(rig.cluster.get()) == IDENTITY_KEY_FORMAT_SHA3
                            ? IDENTITY_KEY_FORMAT_ISO20022
                            : IDENTITY_KEY_FORMAT_SHA3;
  for (uint32_t i = 0; i < rig.cluster->peer_count; i++)
    if (rig.cluster->peers[i].node_id == 6) rig.cluster->peers[i].key_format_code = other;
  fs_refresh_sources(rig.driver.get());
  EXPECT_EQ(rig.listed(), (std::vector<uint32_t>{4, 5, 3, 2}));
  EXPECT_TRUE(rig.source(4)->voter && !rig.source(4)->leader);
  EXPECT_FALSE(rig.source(3)->voter);
  EXPECT_TRUE(rig.source(2)->leader);
  EXPECT_STREQ(rig.source(4)->address, "127.0.0.1:7204");

  // A source kept across a refresh keeps its bench times; a new leader moves to the end of the list.
  rig.source(4)->suspect_until_ms = rig.now() + 5000;
  // With 5 as leader, node 2 returns to the voters and comes first. Node 4 moves from index 0 to
  // index 1, so the bench time checked below must have followed the node and not the slot.
  rig.cluster->leader_id.store(5);
  fs_refresh_sources(rig.driver.get());
  EXPECT_EQ(rig.listed(), (std::vector<uint32_t>{2, 4, 3, 5}));
  EXPECT_EQ(rig.source(4)->suspect_until_ms, rig.now() + 5000);
}

// ---------------------------------------------------------------------------------------------------------------
// Agreement.

TEST(FullsyncAgree, TwoVotersWithTheSameDigestAgreeAndAThirdIsNotAsked) {
  Rig rig(3);
  for (uint32_t n : {2u, 3u, 4u})
    rig.world.sources[n].records = history(0, 100);
  fs_refresh_sources(rig.driver.get());
  HistoryDigest128 agreed{};
  std::vector<uint32_t> agreeing;
  ASSERT_TRUE(rig.agree(0, 100, &agreed, &agreeing));
  HistoryDigest128 want = fold(history(0, 100), 0, 100);
  // The agreed digest is compared with one computed outside the driver, so two sources that agree
  // on a wrong sum would not pass.
  EXPECT_TRUE(ledger_digest128_equal(&agreed, &want));
  EXPECT_EQ(agreed.count, 100u);
  EXPECT_EQ(agreeing, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(rig.world.sources[4].digest_requests, 0u);
  EXPECT_EQ(rig.cluster->fullsync.last_agreement.load(), 2u);
  EXPECT_EQ(rig.cluster->fullsync.digests_consulted_total.load(), 2u);

  // The start index rotates the voters: start 2 asks node 4 first.
  ASSERT_TRUE(rig.agree(0, 100, &agreed, &agreeing, 2));
  // The list is 2, 3, 4, so index 2 is node 4; the walk then wraps to node 2 and stops at two
  // matching answers without reaching node 3.
  EXPECT_EQ(agreeing, (std::vector<uint32_t>{4, 2}));
}

TEST(FullsyncAgree, AVoterWhoseDigestDiffersIsBenchedAndTheOthersAgree) {
  LogCapture logs;
  Rig rig(3);
  for (uint32_t n : {2u, 3u, 4u})
    rig.world.sources[n].records = history(0, 100);
  rig.world.sources[3].records[41] = make_record(42, 9);  // one altered record
  fs_refresh_sources(rig.driver.get());
  HistoryDigest128 agreed{};
  std::vector<uint32_t> agreeing;
  ASSERT_TRUE(rig.agree(0, 100, &agreed, &agreeing));
  EXPECT_EQ(agreeing, (std::vector<uint32_t>{2, 4}));
  HistoryDigest128 want = fold(history(0, 100), 0, 100);
  EXPECT_TRUE(ledger_digest128_equal(&agreed, &want));
  EXPECT_EQ(rig.cluster->fullsync.digest_mismatch_total.load(), 1u);
  // No wait happens during an agreement here, so now() is still the moment the bench was set and
  // the 120 s can be checked exactly.
  EXPECT_EQ(rig.source(3)->suspect_until_ms, rig.now() + 120000);
  auto lines = logs.of("fullsync_source_suspect");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("node 3 is suspect for 120s: its history digest differs"), std::string::npos);

  // While benched it is not asked; once the bench passed it is again.
  uint32_t asked = rig.world.sources[3].digest_requests;
  // Index 1 is node 3, which is benched, so the walk passes over it and the two others still make
  // the required two.
  ASSERT_TRUE(rig.agree(0, 100, &agreed, &agreeing, 1));
  EXPECT_EQ(rig.world.sources[3].digest_requests, asked);
  EXPECT_EQ(agreeing, (std::vector<uint32_t>{4, 2}));
  // Advancing by exactly 120000 ms puts the clock on the bench time itself: a source may be asked
  // again when that time is reached, not one millisecond later.
  ledger_clock_advance_ms(&rig.world.clock, 120000);
  ASSERT_TRUE(rig.agree(0, 100, &agreed, &agreeing, 1));
  EXPECT_EQ(rig.world.sources[3].digest_requests, asked + 1);
}

TEST(FullsyncAgree, TwoVotersThatDisagreeAgreeOnNothing) {
  LogCapture logs;
  Rig rig(2);
  // Over (0, 50] node 2 folds 50 records and node 3 only 49, so one missing record at the end is
  // enough to break the agreement.
  rig.world.sources[2].records = history(0, 50);
  rig.world.sources[3].records = history(0, 49);
  fs_refresh_sources(rig.driver.get());
  HistoryDigest128 agreed{};
  std::vector<uint32_t> agreeing;
  EXPECT_FALSE(rig.agree(0, 50, &agreed, &agreeing));
  EXPECT_TRUE(agreeing.empty());
  EXPECT_EQ(agreed.count, 0u);
  EXPECT_EQ(rig.cluster->fullsync.digest_mismatch_total.load(), 1u);
  auto lines = logs.of("fullsync_voters_disagree");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("(0, 50]: 2 voter(s) answered but no 2 agree"), std::string::npos);
}

// One voter holds the range, the others answer gap (or are down): adopted from it alone only with
// join_sync_single_voter_on_gap = 1 and only when every other voter answered gap.
TEST(FullsyncAgree, ASingleHolderIsTrustedOnlyWhenAskedToAndEveryOtherVoterAnsweredGap) {
  struct Case {
    const char* name;
    uint32_t single_voter_on_gap;
    bool third_down;
    bool agreed;
    const char* event;
    const char* text;
  };
  const Case cases[] = {
      {"rule off", 0, false, false, "fullsync_shared_gap",
       "(0, 80]: only node 2 holds this history; voter(s) 3, 4 lack it too (GAP), so 2 cannot agree and it is not "
       "adopted; 2 of the 2 other voter(s) answered. Re-seed"},
      {"rule on", 1, false, true, "fullsync_single_voter_adopted",
       "(0, 80]: voter(s) 3, 4 lack it (GAP); taken from node 2 alone (join_sync_single_voter_on_gap=1)"},
      {"rule on, a voter down", 1, true, false, "fullsync_shared_gap",
       "voter(s) 3 lack it too (GAP), so 2 cannot agree and it is not adopted; 1 of the 2 other voter(s) answered "
       "(the rest are down or did not answer)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig(3, 2, c.single_voter_on_gap);
    rig.world.sources[2].records = history(0, 80);
    rig.world.sources[3].gap = true;
    rig.world.sources[4].gap = true;
    // The down flag wins over the gap flag in world_hook, so in the third case node 4 gives no
    // answer at all. That silence must not count as a gap, or node 2 would be adopted alone while
    // another voter might hold different history.
    rig.world.sources[4].down = c.third_down;
    fs_refresh_sources(rig.driver.get());
    HistoryDigest128 agreed{};
    std::vector<uint32_t> agreeing;
    EXPECT_EQ(rig.agree(0, 80, &agreed, &agreeing), c.agreed);
    auto lines = logs.of(c.event);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find(c.text), std::string::npos) << lines[0].message;
    const FullsyncPublished& p = rig.cluster->fullsync;
    if (c.agreed) {
      EXPECT_EQ(agreeing, (std::vector<uint32_t>{2}));
      EXPECT_EQ(agreed.count, 80u);
      EXPECT_EQ(p.single_voter_adopted_total.load(), 1u);
      // The published agreement is 1, not the configured 2, so a sync resting on one voter can be
      // told from a verified one.
      EXPECT_EQ(p.last_agreement.load(), 1u);
      EXPECT_EQ(p.shared_gap_total.load(), 0u);
    } else {
      EXPECT_TRUE(agreeing.empty());
      EXPECT_EQ(p.single_voter_adopted_total.load(), 0u);
      EXPECT_EQ(p.shared_gap_total.load(), 1u);
    }
  }
}

TEST(FullsyncAgree, TheSharedGapLineIsLoggedOnceAMinuteButCountedEveryTime) {
  LogCapture logs;
  Rig rig(2);
  rig.world.sources[2].records = history(0, 10);
  rig.world.sources[3].gap = true;
  fs_refresh_sources(rig.driver.get());
  HistoryDigest128 agreed{};
  std::vector<uint32_t> agreeing;
  EXPECT_FALSE(rig.agree(0, 10, &agreed, &agreeing));
  // A gap does not bench node 3, so this second call asks again and counts again; at the same
  // clock time it adds no log line.
  EXPECT_FALSE(rig.agree(0, 10, &agreed, &agreeing));
  EXPECT_EQ(logs.of("fullsync_shared_gap").size(), 1u);
  // Exactly 60 s after the first line the next one is allowed, giving two lines for three counted
  // gaps.
  ledger_clock_advance_ms(&rig.world.clock, 60000);
  EXPECT_FALSE(rig.agree(0, 10, &agreed, &agreeing));
  EXPECT_EQ(logs.of("fullsync_shared_gap").size(), 2u);
  EXPECT_EQ(rig.cluster->fullsync.shared_gap_total.load(), 3u);
}

// With fewer voters listed than join_sync_verify_voters, the voters listed are enough; a leader-only cluster
// still syncs from the leader.
TEST(FullsyncAgree, TheRequiredCountFallsToTheVotersListed) {
  // Three voters are required but one peer exists, so the required count becomes 1 and that peer,
  // which is also the leader, is enough.
  Rig rig(1, 3);
  rig.world.sources[2].records = history(0, 20);
  rig.cluster->leader_id.store(2);
  fs_refresh_sources(rig.driver.get());
  HistoryDigest128 agreed{};
  std::vector<uint32_t> agreeing;
  ASSERT_TRUE(rig.agree(0, 20, &agreed, &agreeing));
  EXPECT_EQ(agreeing, (std::vector<uint32_t>{2}));
}

// ---------------------------------------------------------------------------------------------------------------
// One source's digest.

TEST(FullsyncDigest, ARangeThatRunsOutOfBudgetIsSplitAndTheHalvesAdded) {
  Rig rig(1);
  rig.world.sources[2].records = history(0, 64);
  // Ranges wider than 16 fail, so a half of exactly 16 is answered and the splitting ends there.
  rig.world.sources[2].slow_span = 16;
  fs_refresh_sources(rig.driver.get());
  HistoryDigest128 d{};
  ASSERT_EQ(fs_digest_range(rig.driver.get(), rig.source(2), 0, 0, 64, &d), 0);
  HistoryDigest128 want = fold(history(0, 64), 0, 64);
  EXPECT_TRUE(ledger_digest128_equal(&d, &want));
  // (0, 64] into halves of 32, each into 16: three splits, seven requests.
  EXPECT_EQ(rig.cluster->fullsync.digest_splits_total.load(), 3u);
  EXPECT_EQ(rig.world.sources[2].digest_requests, 7u);
}

TEST(FullsyncDigest, ASourceThatAlwaysRunsOutStopsAtTheDepthLimit) {
  Rig rig(1);
  rig.world.sources[2].fixed_status = 4;
  fs_refresh_sources(rig.driver.get());
  HistoryDigest128 d{};
  // Halving 2^40 24 times still leaves a range 65536 wide, so what ends the descent is the depth
  // limit and not a range too narrow to split.
  EXPECT_EQ(fs_digest_range(rig.driver.get(), rig.source(2), 0, 0, uint64_t(1) << 40, &d), 4);
  EXPECT_EQ(d.count, 0u);
  // The first failing half ends each level: 24 splits, one request per level.
  EXPECT_EQ(rig.cluster->fullsync.digest_splits_total.load(), 24u);
  EXPECT_EQ(rig.world.sources[2].digest_requests, 25u);
}

TEST(FullsyncDigest, RetryAfterIsWaitedOnTheClusterClock) {
  struct Case {
    uint32_t busy, hint_ms;
    uint64_t waited_ms;
  };
  // Each busy answer costs one wait of the hinted time: 2 x 250 = 500 and 3 x 1000 = 3000. A hint
  // of 0 is replaced by 100 ms, so a source that gives no hint is not asked in a tight loop.
  for (const Case& c : {Case{2, 250, 500}, Case{1, 0, 100}, Case{3, 1000, 3000}}) {
    SCOPED_TRACE(c.hint_ms);
    Rig rig(1);
    rig.world.sources[2].records = history(0, 30);
    rig.world.sources[2].busy_answers = c.busy;
    rig.world.sources[2].retry_hint_ms = c.hint_ms;
    fs_refresh_sources(rig.driver.get());
    const uint64_t before = rig.now();
    HistoryDigest128 d{};
    ASSERT_EQ(fs_digest_range(rig.driver.get(), rig.source(2), 0, 0, 30, &d), 0);
    EXPECT_EQ(d.count, 30u);
    EXPECT_EQ(rig.now() - before, c.waited_ms);
    EXPECT_EQ(rig.world.sources[2].digest_requests, c.busy + 1);
  }
}

TEST(FullsyncDigest, TwoHundredBusyAnswersEndTheTries) {
  Rig rig(1);
  rig.world.sources[2].fixed_status = 3;
  fs_refresh_sources(rig.driver.get());
  HistoryDigest128 d{};
  EXPECT_EQ(fs_digest_range(rig.driver.get(), rig.source(2), 0, 10, 11, &d), 4);  // too narrow to split
  EXPECT_EQ(rig.world.sources[2].digest_requests, 200u);
  // With no hint each of the 200 tries waits 100 ms, so the virtual clock moves 20 s before the
  // range is given up, the last busy answer included.
  EXPECT_EQ(rig.world.slept_ms, 200u * 100u);
}

// How a source that cannot or will not answer is benched.
TEST(FullsyncDigest, RefusalsAndBadRepliesBenchTheSource) {
  struct Case {
    const char* name;
    void (*script)(FakeSource&);
    // The result of fs_digest_range: a source's refusal comes back as its own status, while a
    // failed transport and a reply that does not match the request both come back as 6.
    int answer;
    // Two separate benches: 120 s as a suspect for a reply that cannot be right, 30 s of retry
    // wait for a source that is down or refuses. A gap sets neither, since that source may still
    // serve other ranges.
    uint64_t suspect_ms, retry_ms;
    uint64_t pull_errors;
    const char* event;
  };
  const Case cases[] = {
      {"down", [](FakeSource& s) { s.down = true; }, 6, 0, 30000, 1, nullptr},
      {"not a member", [](FakeSource& s) { s.fixed_status = 19; }, 19, 0, 30000, 0, "fullsync_source_not_serving"},
      {"feature off", [](FakeSource& s) { s.fixed_status = 16; }, 16, 0, 30000, 0, "fullsync_source_not_serving"},
      {"wrong echo", [](FakeSource& s) { s.echo_wrong_lo = true; }, 6, 120000, 0, 0, "fullsync_source_suspect"},
      {"gap", [](FakeSource& s) { s.gap = true; }, 2, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Rig rig(1);
    rig.world.sources[2].records = history(0, 10);
    c.script(rig.world.sources[2]);
    fs_refresh_sources(rig.driver.get());
    HistoryDigest128 d{};
    EXPECT_EQ(fs_digest_range(rig.driver.get(), rig.source(2), 0, 0, 10, &d), c.answer);
    const FullsyncSource* s = rig.source(2);
    // A zero in the table means the field must still be 0, not merely in the past.
    EXPECT_EQ(s->suspect_until_ms, c.suspect_ms != 0 ? rig.now() + c.suspect_ms : 0);
    EXPECT_EQ(s->retry_after_ms, c.retry_ms != 0 ? rig.now() + c.retry_ms : 0);
    EXPECT_EQ(rig.cluster->fullsync.pull_errors_total.load(), c.pull_errors);
    if (c.event != nullptr) {
      EXPECT_EQ(logs.of(c.event).size(), 1u);
    }
    // A benched source is skipped by the agreement until its time passed.
    if (c.suspect_ms != 0 || c.retry_ms != 0) {
      uint32_t asked = rig.world.sources[2].digest_requests;
      std::vector<uint32_t> agreeing;
      // The single voter is benched, so nobody is left to ask: the agreement fails without sending
      // a request.
      EXPECT_FALSE(rig.agree(0, 10, &d, &agreeing));
      EXPECT_EQ(rig.world.sources[2].digest_requests, asked);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Driver passes over a scripted engine: the journal in memory, adoptions checked against the agreed digest.

struct FakeEngine {
  // The saved journal. fe_load hands out a copy and fe_commit stores the changed copy back, so
  // tests read here what would survive between passes.
  LedgerFullsyncProgress progress{};
  bool journal = false;
  uint64_t floor = 0;
  uint64_t max_bytes = 0;  // join_sync_max_bytes as the budget check reads it
  // Records wait in pending while a partition is being pulled and move to adopted on commit. A
  // partition that fails its check therefore leaves nothing in adopted.
  std::vector<Record> pending, adopted;
  uint32_t opens = 0, commits = 0, finishes = 0;
};
// The driver holds this object under the engine's type. Each fake operation that needs its state
// turns the pointer back here before touching a field, so it is not read as a real LedgerEngine in
// these functions.
FakeEngine* fake(LedgerEngine* e) { return reinterpret_cast<FakeEngine*>(e); }

// Returns 0 with out untouched when no journal is in force, 1 with a copy of it otherwise.
int fe_load(LedgerEngine* e, LedgerFullsyncProgress* out) {
  if (!fake(e)->journal) return 0;
  *out = fake(e)->progress;
  return 1;
}
// Starting a new sync fails, so a pass can only work on the journal that PassRig put in place.
int fe_begin(LedgerEngine*, uint64_t, uint64_t, LedgerFullsyncProgress*) { return -1; }
int fe_begin_pending(LedgerEngine*) { return 0; }
int fe_in_force(LedgerEngine*, const LedgerFullsyncProgress*) { return 1; }
int fe_open(LedgerEngine* e, const LedgerFullsyncProgress* p, uint32_t partition, uint64_t source, uint64_t agreed,
            FullsyncAdoption* a) {
  fake(e)->opens++;
  // Opening drops whatever an earlier attempt left, so records from a failed source cannot mix
  // with those of the next one.
  fake(e)->pending.clear();
  *a = FullsyncAdoption{};
  a->open = 1;
  a->partition = partition;
  a->source_node = source;
  a->agreed_count = agreed;
  // The partition's own (lo, hi] is derived from the journal's range, and fe_add holds each record
  // to it.
  ledger_history_bucket_range(p->lo, p->hi, partition, &a->lo, &a->hi);
  return 0;
}
int fe_add(LedgerEngine* e, FullsyncAdoption* a, const TxnSegmentRecord* records, uint32_t n) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(records);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* r = bytes + size_t(i) * HISTORY_REC_BYTES;
    uint64_t seq = get_u64le(r + 64);
    // A record outside the partition is refused before it is counted or folded. Records accepted
    // earlier in the same call stay pending, so the caller has to abort or reopen after a failure.
    if (seq <= a->lo || seq > a->hi) {
      errno = EINVAL;
      return -1;
    }
    // The agreed count is a ceiling: with one agreed record, a second makes received 2 and is
    // refused at once, without waiting for the digest check at commit.
    if (++a->received > a->agreed_count) {
      errno = EBADMSG;
      return -1;
    }
    ledger_history_rec_fold(&a->digest, r);
    Record copy;
    memcpy(copy.data(), r, copy.size());
    fake(e)->pending.push_back(copy);
  }
  return 0;
}
int fe_commit(LedgerEngine* e, LedgerFullsyncProgress* p, FullsyncAdoption* a, const HistoryDigest128* agreed) {
  // The deciding check: the fold of what was received must equal what the voters agreed on. It
  // comes before any change, so a mismatch leaves the partition and the journal as they were.
  if (!ledger_digest128_equal(&a->digest, agreed)) {
    errno = EBADMSG;
    return -1;
  }
  FakeEngine* f = fake(e);
  f->commits++;
  LedgerFullsyncPartition& part = p->partitions[a->partition];
  part.state = LEDGER_FULLSYNC_PART_ADOPTED;
  part.adoptions++;
  part.source_node = a->source_node;
  part.records = a->received;
  part.bytes = a->received * HISTORY_REC_BYTES;
  f->adopted.insert(f->adopted.end(), f->pending.begin(), f->pending.end());
  f->pending.clear();
  // Saved after the partition entry was filled in, since this copy is what the next fe_load
  // returns; saving earlier would lose the adoption.
  f->progress = *p;
  *a = FullsyncAdoption{};
  return 0;
}
void fe_abort(LedgerEngine* e, FullsyncAdoption* a) {
  fake(e)->pending.clear();
  *a = FullsyncAdoption{};
}
// Reports the bytes adopted so far through sum and never refuses. The over-budget test calls it
// for that sum and adds its own limit.
int fe_over_budget(const NodeConfig*, const LedgerFullsyncProgress* p, uint64_t add, uint64_t* sum) {
  *sum = 0;
  for (uint32_t i = 0; i < p->partition_count; i++)
    if (p->partitions[i].state == LEDGER_FULLSYNC_PART_ADOPTED) *sum += p->partitions[i].bytes;
  return 0;
  (void)add;
}
int fe_finish(LedgerEngine* e, LedgerFullsyncProgress* p) {
  FakeEngine* f = fake(e);
  // Counts attempts, including those refused because a partition is not adopted yet.
  f->finishes++;
  for (uint32_t i = 0; i < p->partition_count; i++)
    if (p->partitions[i].state != LEDGER_FULLSYNC_PART_ADOPTED) {
      errno = EAGAIN;
      return -1;
    }
  // Clearing the flag ends the sync: fe_load reports no journal from here on, which the tests read
  // as finished.
  f->journal = false;
  return 0;
}
// Fills both metadata slots of the table with an answer of 0, so the metadata open, add and commit
// entries can simply fail if they are ever called.
int fe_meta_none(LedgerEngine*, uint64_t*, uint64_t*) { return 0; }
int fe_meta_open(LedgerEngine*, uint64_t, uint64_t, FullsyncMetaStep*) { return -1; }
int fe_meta_add(LedgerEngine*, FullsyncMetaStep*, const uint8_t*, const uint8_t*, uint32_t) { return -1; }
int fe_meta_commit(LedgerEngine*, FullsyncMetaStep*, const HistoryDigest128*) { return -1; }
uint64_t fe_floor(LedgerEngine* e) { return fake(e)->floor; }
uint32_t fe_gaps(LedgerEngine*, SeqRange*, uint32_t) { return 0; }

// The entries are matched by position to the fields of FullsyncEngineOps, so their order must
// follow that struct; two neighbours with the same signature could be swapped without a compile
// error.
const FullsyncEngineOps FAKE_OPS = {fe_load,      fe_begin,     fe_begin_pending, fe_in_force,    fe_open,
                                    fe_add,       fe_commit,    fe_abort,         fe_over_budget, fe_finish,
                                    fe_meta_none, fe_meta_none, fe_meta_open,     fe_meta_add,    fe_meta_commit,
                                    fe_floor,     fe_gaps};

uint64_t features_with_join_full_sync(void*) { return uint64_t(1) << 5; }

// A rig whose driver runs passes over a fake engine holding a journal for (lo, hi].
struct PassRig : Rig {
  FakeEngine engine;
  // The journal exists before the driver's first pass, so each PassRig test starts as a resumed
  // sync and not as a new one.
  explicit PassRig(uint32_t peers, uint64_t lo, uint64_t hi, uint32_t verify_voters = 2) : Rig(peers, verify_voters) {
    EXPECT_EQ(ledger_fullsync_init(&engine.progress, lo, hi, 1000, 1000 + LEDGER_FULLSYNC_RESERVED_IDS), 0);
    engine.journal = true;
    ClusterEngineHooks hooks{};
    hooks.features_activated = features_with_join_full_sync;
    cluster_set_engine_hooks(cluster.get(), &hooks);
    driver->engine = reinterpret_cast<LedgerEngine*>(&engine);
    // Replaces the driver's engine operations before any pass runs, since the pointer set above is
    // a FakeEngine and only the fake operations can work on it.
    fullsync_driver_test_set_engine_ops(driver.get(), &FAKE_OPS);
  }
  const FullsyncPublished& pub() const { return cluster->fullsync; }
  uint32_t adopted_partitions() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < engine.progress.partition_count; i++)
      n += engine.progress.partitions[i].state == LEDGER_FULLSYNC_PART_ADOPTED ? 1 : 0;
    return n;
  }
};

TEST(FullsyncPass, EveryPartitionIsAdoptedFromAgreeingVotersAndTheSyncFinishes) {
  PassRig rig(3, 0, 256);
  for (uint32_t n : {2u, 3u, 4u})
    rig.world.sources[n].records = history(0, 256);
  const uint32_t partitions = rig.engine.progress.partition_count;
  // With 8 seqs to a bucket, (0, 256] touches 33 of them: bucket 0 holds seqs 1 to 7, buckets 1 to
  // 31 hold 8 each, and bucket 32 holds seq 256 alone, so 7 + 248 + 1 = 256.
  ASSERT_EQ(partitions, 33u);  // shift 3: buckets 0 to 32
  fullsync_driver_pass(rig.driver.get());
  EXPECT_FALSE(rig.engine.journal);  // finished
  EXPECT_EQ(rig.engine.commits, partitions);
  ASSERT_EQ(rig.engine.adopted.size(), 256u);
  HistoryDigest128 got{}, want = fold(history(0, 256), 0, 256);
  // The fold over everything adopted is compared with the whole range, which catches a record lost
  // or taken twice at a partition border.
  for (const Record& r : rig.engine.adopted)
    ledger_history_rec_fold(&got, r.data());
  EXPECT_TRUE(ledger_digest128_equal(&got, &want));
  EXPECT_EQ(rig.pub().state.load(), uint32_t(FULLSYNC_IDLE));
  EXPECT_EQ(rig.pub().completed_total.load(), 1u);
  EXPECT_EQ(rig.pub().partitions_adopted.load(), partitions);
  EXPECT_EQ(rig.pub().records_adopted.load(), 256u);
  EXPECT_EQ(rig.pub().bytes_adopted.load(), 256u * 384u);
  EXPECT_EQ(rig.pub().label.load(), 256u);
  EXPECT_NE(rig.pub().finished_ms.load(), 0u);
  // The voters share the pulls: each partition starts at its own index among them.
  EXPECT_GT(rig.world.sources[2].page_requests, 0u);
  EXPECT_GT(rig.world.sources[3].page_requests, 0u);
  EXPECT_GT(rig.world.sources[4].page_requests, 0u);
  // A journal already in force on the thread's first pass is a resume.
  EXPECT_EQ(rig.pub().resumes_total.load(), 1u);
}

TEST(FullsyncPass, ASourceWhoseRecordsDoNotFoldToItsDigestIsNotPulledAndAnotherServes) {
  LogCapture logs;
  // A range of 8 gives one partition for each seq, so partition i holds seq i + 1 and a single bad
  // record affects a single partition.
  PassRig rig(2, 0, 8);
  for (uint32_t n : {2u, 3u})
    rig.world.sources[n].records = history(0, 8);
  // Node 2 reports the agreed digest but serves an altered record.
  rig.world.sources[2].served = history(0, 8);
  // Index 3 is seq 4, changed by its tag. The digest reply still folds the untouched records, so
  // both voters agree and the lie shows only once the pages are pulled.
  rig.world.sources[2].served[3] = make_record(4, 9);
  fullsync_driver_pass(rig.driver.get());
  EXPECT_FALSE(rig.engine.journal);
  // Node 2 comes first for every partition of two voters; the altered one (seq 4) came from node 3.
  EXPECT_EQ(rig.engine.progress.partitions[2].source_node, 2u);
  EXPECT_EQ(rig.engine.progress.partitions[3].source_node, 3u);
  EXPECT_GE(rig.pub().digest_mismatch_total.load(), 1u);
  auto lines = logs.of("fullsync_source_not_pulled");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("node 2 is not pulled from for 120s: its records do not fold to the agreed digest"),
            std::string::npos);
  EXPECT_EQ(rig.engine.adopted.size(), 8u);
  // Each adopted record is rebuilt from its seq and compared whole, so the altered copy cannot
  // have slipped in from node 2.
  for (const Record& r : rig.engine.adopted)
    EXPECT_EQ(r, make_record(get_u64le(r.data() + 64)));
}

TEST(FullsyncPass, PagesThatRunOutOfBudgetGetMoreTimeThenSmallerPagesThenAnotherSource) {
  LogCapture logs;
  PassRig rig(2, 0, 64, 2);
  for (uint32_t n : {2u, 3u})
    rig.world.sources[n].records = history(0, 64);
  rig.world.sources[2].page_cost_ms = 1000;  // never fast enough: 16 x 1000 > 2000
  rig.world.sources[3].page_cost_ms = 4;     // 512 x 4 passes 2000 ms, 256 x 4 fits
  fullsync_driver_pass(rig.driver.get());
  EXPECT_FALSE(rig.engine.journal);
  EXPECT_EQ(rig.engine.adopted.size(), 64u);
  // Node 2 (tried first): 500, 1000, 2000 ms at 512, then 256 .. 16 at 2000 ms, given up.
  const FakeSource& slow = rig.world.sources[2];
  // Later partitions may ask node 2 again, so only the first eight requests are compared: three at
  // the full size with growing budgets, then five halvings from 256 down to 16.
  ASSERT_GE(slow.page_sizes.size(), 8u);
  EXPECT_EQ(std::vector<uint32_t>(slow.page_budgets.begin(), slow.page_budgets.begin() + 8),
            (std::vector<uint32_t>{500, 1000, 2000, 2000, 2000, 2000, 2000, 2000}));
  EXPECT_EQ(std::vector<uint32_t>(slow.page_sizes.begin(), slow.page_sizes.begin() + 8),
            (std::vector<uint32_t>{512, 512, 512, 256, 128, 64, 32, 16}));
  auto lines = logs.of("fullsync_page_too_slow");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("a partition from node 2: a page of 16 at the source's longest budget (2000 ms)"),
            std::string::npos);
  // Node 2 alone accounts for eight; node 3's own pages of 512 may add more, so this is a lower
  // bound.
  EXPECT_GE(rig.pub().page_timeouts_total.load(), 8u);
}

TEST(FullsyncPass, ADamagedPageIsAPullErrorAndAnotherSourceServes) {
  PassRig rig(2, 0, 4);
  for (uint32_t n : {2u, 3u})
    rig.world.sources[n].records = history(0, 4);
  // Node 2's digests stay correct, so both voters agree and only its pages are unusable.
  rig.world.sources[2].bad_page_crc = true;
  fullsync_driver_pass(rig.driver.get());
  EXPECT_FALSE(rig.engine.journal);
  for (uint32_t i = 0; i < rig.engine.progress.partition_count; i++)
    EXPECT_EQ(rig.engine.progress.partitions[i].source_node, 3u);
  EXPECT_GE(rig.pub().pull_errors_total.load(), 1u);
}

TEST(FullsyncPass, APartitionBelowTheHistoryFloorIsAdoptedEmptyWithoutAskingAnyone) {
  PassRig rig(2, 0, 64);
  for (uint32_t n : {2u, 3u})
    rig.world.sources[n].records = history(0, 64);
  // The floor equals the end of the range, so every partition lies at or below it.
  rig.engine.floor = 64;
  fullsync_driver_pass(rig.driver.get());
  EXPECT_FALSE(rig.engine.journal);
  // Each of the 64 one-seq partitions is still committed: an adoption with no records has a zero
  // digest, which equals the zero digest expected for it.
  EXPECT_EQ(rig.engine.commits, 64u);
  EXPECT_TRUE(rig.engine.adopted.empty());
  EXPECT_EQ(rig.world.sources[2].digest_requests + rig.world.sources[3].digest_requests, 0u);
}

TEST(FullsyncPass, WithoutAgreementThePassWaitsForSourcesAndKeepsWhatWasAdopted) {
  // Sixteen partitions of one seq each, so index 12 in the voter's records is the single seq of
  // partition 12.
  PassRig rig(2, 0, 16);
  rig.world.sources[2].records = history(0, 16);
  rig.world.sources[3].records = history(0, 16);
  rig.world.sources[3].records[12] = make_record(13, 5);  // partition of seqs 12..15 disagrees
  const uint64_t before = rig.now();
  fullsync_driver_pass(rig.driver.get());
  EXPECT_TRUE(rig.engine.journal);
  EXPECT_EQ(rig.pub().state.load(), uint32_t(FULLSYNC_WAITING_FOR_SOURCES));
  // Seqs 14 to 16 would agree, yet they are not adopted: the pass ends at the first partition
  // without agreement.
  EXPECT_EQ(rig.adopted_partitions(), 12u);  // one seq each: 1 to 12, then 13 disagrees
  // The closing waits: 2 s for the sources, then 1 s.
  EXPECT_EQ(rig.now() - before, 3000u);
  // The disagreeing partition stays pending; a fixed voter lets the next pass finish.
  rig.world.sources[3].records = history(0, 16);
  fullsync_driver_pass(rig.driver.get());
  // The second pass starts from the saved journal with 12 partitions adopted and needs the
  // remaining four to finish.
  EXPECT_FALSE(rig.engine.journal);
  EXPECT_EQ(rig.pub().completed_total.load(), 1u);
}

TEST(FullsyncPass, OverBudgetStopsAndStays) {
  LogCapture logs;
  PassRig rig(2, 0, 64);
  for (uint32_t n : {2u, 3u})
    rig.world.sources[n].records = history(0, 64);
  // Room for exactly two records of 384 bytes, and one partition holds one record.
  rig.cluster->config.join_sync_max_bytes = 384 * 2;
  FullsyncEngineOps ops = FAKE_OPS;
  ops.over_budget = [](const NodeConfig* config, const LedgerFullsyncProgress* p, uint64_t add, uint64_t* sum) {
    fe_over_budget(config, p, add, sum);
    // A limit of 0 means no limit, and reaching the limit exactly is allowed: 0 + 384 and 384 +
    // 384 pass against 768, while the third partition would make 1152 and is refused.
    return config->join_sync_max_bytes != 0 && config->join_sync_max_bytes < *sum + add ? 1 : 0;
  };
  fullsync_driver_test_set_engine_ops(rig.driver.get(), &ops);
  fullsync_driver_pass(rig.driver.get());
  EXPECT_EQ(rig.pub().state.load(), uint32_t(FULLSYNC_OVER_BUDGET));
  // What was adopted before the limit was hit is kept; stopping does not undo it.
  EXPECT_EQ(rig.adopted_partitions(), 2u);
  auto lines = logs.of("fullsync_over_budget");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("join_sync_max_bytes=768 (partition 2 adds 384 to 768); stopped"), std::string::npos);
  // It stays: the next pass pulls nothing and waits 10 s.
  const uint32_t pages = rig.world.sources[2].page_requests + rig.world.sources[3].page_requests;
  const uint64_t before = rig.now();
  fullsync_driver_pass(rig.driver.get());
  EXPECT_EQ(rig.pub().state.load(), uint32_t(FULLSYNC_OVER_BUDGET));
  EXPECT_EQ(rig.world.sources[2].page_requests + rig.world.sources[3].page_requests, pages);
  EXPECT_EQ(rig.now() - before, 10000u);
}

TEST(FullsyncPass, AResumeIsCountedAndLoggedOnceOnTheFirstPass) {
  LogCapture logs;
  PassRig rig(2, 0, 16);
  rig.world.sources[2].records = history(0, 16);
  // Node 2 alone holds the history and the single-voter rule is off by default in this rig, so
  // neither pass can adopt anything and the second one finds the same journal again.
  rig.world.sources[3].gap = true;  // nothing agrees: the journal stays in force
  fullsync_driver_pass(rig.driver.get());
  fullsync_driver_pass(rig.driver.get());
  EXPECT_EQ(rig.pub().resumes_total.load(), 1u);
  auto lines = logs.of("fullsync_resume");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("resuming the full-copy sync of history (0, 16] from its journal (stage 1)"),
            std::string::npos);
}

TEST(FullsyncPass, WithTheFeatureOffTheDriverIsDisabled) {
  PassRig rig(2, 0, 16);
  rig.world.sources[2].records = history(0, 16);
  // The activated feature bit is still reported by the hook, so this shows that the node's own
  // setting is enough to stop the driver.
  rig.cluster->config.join_full_sync = 0;
  fullsync_driver_pass(rig.driver.get());
  EXPECT_EQ(rig.pub().state.load(), uint32_t(FULLSYNC_DISABLED));
  EXPECT_EQ(rig.world.sources[2].digest_requests, 0u);
  // The label of the journal in force is still published, although no source is asked and nothing
  // is pulled.
  EXPECT_EQ(rig.pub().label.load(), 16u);
}

}  // namespace
