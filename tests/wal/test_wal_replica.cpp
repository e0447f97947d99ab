// Follower append: entries at or below the commit index and identical retransmits write nothing, a term
// conflict cuts the uncommitted suffix before the leader's entries are written, a same-term conflict fails
// the log closed and keeps the held entry, a damaged held entry counts as absent, malformed batches are
// refused, a full ring keeps the written prefix durable, and a kill during follower appends loses nothing
// acknowledged while the chain still verifies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "wal/wal.h"
#include "wal/wal_internal.h"
#include "wal_test_support.h"

namespace {

using namespace waltest;

// Entries as a leader sends them: header values chosen by the leader, payload from (term, seq, variant).
struct Entries {
  std::vector<WalFrameHeader> headers;
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<const uint8_t*> payloads;
  std::vector<uint32_t> lengths;
  uint32_t size() const { return uint32_t(headers.size()); }
};

Entries make_entries(uint32_t lane, uint64_t first, uint64_t last, uint64_t term, uint32_t variant = 0,
                     uint32_t len = 300) {
  Entries e;
  for (uint64_t s = first; s <= last; s++) {
    WalFrameHeader h{};
    h.magic = WAL_FRAME_MAGIC;
    h.version = WAL_FORMAT_VERSION;
    h.frame_type = WAL_FRAME_TYPE_DATA;
    h.lane = uint16_t(lane);
    h.batch_seq = s;
    h.global_seq = s;
    h.ledger_id = 7;
    h.count = 2;
    h.payload_len = len;
    h.term = term;
    std::vector<uint8_t> body(len);
    fill_payload(body.data(), len, lane, (term << 40) ^ (uint64_t(variant) << 32) ^ s);
    e.headers.push_back(h);
    e.bodies.push_back(std::move(body));
    e.lengths.push_back(len);
  }
  for (auto& b : e.bodies)
    e.payloads.push_back(b.data());
  return e;
}

int send(WalState* wal, const Entries& e, uint64_t commit) {
  return wal_append_replica_frames_batch(wal, e.headers.data(), e.payloads.data(), e.lengths.data(), e.size(), commit);
}

std::unique_ptr<NodeConfig> follower_config(const std::string& dir) {
  auto config = make_config(dir);
  config->replica_count = 2;
  config->wal_chain_mode = 1;
  return config;
}

// The lane's frames by seq: term and payload.
struct Held {
  uint64_t term;
  std::vector<uint8_t> payload;
};
std::vector<Held> held_frames(WalState* wal, uint32_t lane = 0) {
  std::vector<Held> out;
  LaneRead r = read_lane(wal, lane, true);
  EXPECT_FALSE(r.failed) << r.reason;
  for (const Frame& f : r.frames) {
    EXPECT_EQ(out.size() + 1, f.header.batch_seq);
    out.push_back({f.header.term, f.payload});
  }
  return out;
}

TEST(WalReplica, EntriesAtOrBelowTheCommitIndexAreNeverCompared) {
  quiet_logs();
  TempDir dir;
  auto config = follower_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), make_entries(0, 1, 10, 3), 0));
  uint64_t offset = wal->lanes[0].active_offset.load();
  // Different content, even a same-term difference: committed entries are passed over, nothing written.
  EXPECT_EQ(0, send(wal.get(), make_entries(0, 1, 5, 3, 9), 5));
  EXPECT_EQ(0, send(wal.get(), make_entries(0, 2, 4, 2, 9), 8));
  EXPECT_EQ(offset, wal->lanes[0].active_offset.load());
  EXPECT_FALSE(wal->unhealthy.load());
  std::vector<Held> held = held_frames(wal.get());
  ASSERT_EQ(10u, held.size());
  EXPECT_EQ(make_entries(0, 1, 10, 3).bodies[0], held[0].payload);
  // A commit index past the tip does not make entries the log lacks count as held: they are written.
  EXPECT_EQ(0, send(wal.get(), make_entries(0, 9, 14, 3), 14));
  EXPECT_EQ(14u, held_frames(wal.get()).size());
  EXPECT_EQ(14u, wal_synced_through(wal.get(), 0));
}

TEST(WalReplica, IdenticalRetransmitIsConfirmedWithoutAWrite) {
  quiet_logs();
  TempDir dir;
  auto config = follower_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  Entries e = make_entries(0, 1, 10, 3);
  ASSERT_EQ(0, send(wal.get(), e, 0));
  EXPECT_EQ(10u, wal_synced_through(wal.get(), 0));
  uint64_t offset = wal->lanes[0].active_offset.load();
  uint64_t frames = wal->counters.replica_frames.load();
  EXPECT_EQ(0, send(wal.get(), make_entries(0, 4, 10, 3), 2));
  EXPECT_EQ(0, wal_append_replica_frame(wal.get(), &e.headers[9], e.payloads[9], 0));
  EXPECT_EQ(offset, wal->lanes[0].active_offset.load());
  EXPECT_EQ(frames, wal->counters.replica_frames.load());
  EXPECT_EQ(10u, wal_lane_assigned_seq(wal.get(), 0));
  EXPECT_EQ(10u, wal->lanes[0].foreign_written_through.load());
  // A retransmit that runs past the tip writes only the new entries.
  EXPECT_EQ(0, send(wal.get(), make_entries(0, 9, 12, 3), 0));
  EXPECT_EQ(12u, held_frames(wal.get()).size());
  EXPECT_EQ(12u, wal_synced_through(wal.get(), 0));
}

TEST(WalReplica, ATermConflictCutsTheSuffixAndWritesTheLeadersEntries) {
  quiet_logs();
  TempDir dir;
  auto config = follower_config(dir.path);
  uint8_t live[32];
  uint64_t live_seq = 0;
  {
    WalPtr wal = open_wal(config.get());
    ASSERT_TRUE(wal);
    ASSERT_EQ(0, send(wal.get(), make_entries(0, 1, 20, 3), 0));
    wal_truncation_report_begin();
    ASSERT_EQ(0, send(wal.get(), make_entries(0, 15, 22, 4), 10));
    EXPECT_EQ(15u, wal_truncation_report_end());
    EXPECT_EQ(22u, wal_lane_assigned_seq(wal.get(), 0));
    EXPECT_EQ(1u, wal_suffix_trunc_total(wal.get()));
    EXPECT_EQ(15u, wal_suffix_trunc_last_from(wal.get()));
    std::vector<Held> held = held_frames(wal.get());
    ASSERT_EQ(22u, held.size());
    Entries old_terms = make_entries(0, 1, 14, 3), new_terms = make_entries(0, 15, 22, 4);
    for (uint64_t s = 1; s <= 14; s++)
      EXPECT_EQ(old_terms.bodies[s - 1], held[s - 1].payload) << s;
    for (uint64_t s = 15; s <= 22; s++) {
      EXPECT_EQ(4u, held[s - 1].term) << s;
      EXPECT_EQ(new_terms.bodies[s - 15], held[s - 1].payload) << s;
    }
    EXPECT_EQ(22u, wal_synced_through(wal.get(), 0));
    ASSERT_EQ(1, wal_chain_head(wal.get(), 0, &live_seq, live));
    EXPECT_EQ(22u, live_seq);
  }
  WalChainVerifyReport rep;
  ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
  EXPECT_TRUE(rep.lanes[0].verified) << rep.lanes[0].message;
  EXPECT_EQ(22u, rep.lanes[0].final_seq);
  EXPECT_EQ(0, memcmp(live, rep.lanes[0].final_head, 32));
}

// With storage encryption the held frames are sealed with this node's key: comparison is on the opened bytes,
// so an identical retransmit is still recognised and a term conflict still cuts and rewrites.
TEST(WalReplica, SealedFramesCompareByTheirOpenedBytes) {
  quiet_logs();
  TempDir dir;
  auto config = follower_config(dir.path);
  config->storage_encryption_enabled = 1;
  snprintf(config->storage_encryption_key_hex, sizeof(config->storage_encryption_key_hex), "%s",
           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(1u, wal->lanes[0].slots[wal->lanes[0].active].sealed_frames);
  ASSERT_EQ(0, send(wal.get(), make_entries(0, 1, 10, 3), 0));
  uint64_t offset = wal->lanes[0].active_offset.load();
  EXPECT_EQ(0, send(wal.get(), make_entries(0, 3, 10, 3), 0));
  EXPECT_EQ(offset, wal->lanes[0].active_offset.load());
  EXPECT_EQ(0, send(wal.get(), make_entries(0, 8, 12, 4), 5));
  std::vector<Held> held = held_frames(wal.get());
  ASSERT_EQ(12u, held.size());
  EXPECT_EQ(3u, held[6].term);
  EXPECT_EQ(4u, held[7].term);
  EXPECT_EQ(make_entries(0, 8, 12, 4).bodies[4], held[11].payload);
  EXPECT_FALSE(wal->unhealthy.load());
}

TEST(WalReplica, ASameTermConflictFailsClosedAndKeepsTheHeldEntry) {
  quiet_logs();
  TempDir dir;
  auto config = follower_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), make_entries(0, 1, 20, 3), 0));
  uint64_t failures = wal->counters.replica_failures.load();
  EXPECT_EQ(-1, send(wal.get(), make_entries(0, 15, 16, 3, 1), 10));
  EXPECT_TRUE(wal->unhealthy.load());
  EXPECT_EQ(uint32_t(ERR_CORRUPTION), wal->unhealthy_status.load());
  EXPECT_EQ(failures + 1, wal->counters.replica_failures.load());
  std::vector<Held> held = held_frames(wal.get());
  ASSERT_EQ(20u, held.size());
  EXPECT_EQ(make_entries(0, 15, 15, 3).bodies[0], held[14].payload);
  // The latch refuses every later append, even a correct one.
  EXPECT_EQ(-1, send(wal.get(), make_entries(0, 21, 21, 3), 10));
  EXPECT_EQ(20u, wal_lane_assigned_seq(wal.get(), 0));
}

// Byte offset of the frame carrying `seq` in the lane's segment files (0 when not found).
std::pair<std::string, uint64_t> locate(WalState* wal, uint64_t seq) {
  const WalLane& l = wal->lanes[0];
  for (uint32_t s = 0; s < l.seg_count; s++) {
    if (l.slots[s].fd < 0) continue;
    uint64_t off = WAL_SEGMENT_HEADER_SIZE;
    uint8_t b[WAL_FRAME_HEADER_SIZE];
    while (pread(l.slots[s].fd, b, sizeof(b), off) == (ssize_t)sizeof(b)) {
      WalFrameHeader h;
      if (wal_frame_header_decode(b, sizeof(b), &h) != 0) break;
      if (h.batch_seq == seq) return {l.slots[s].path, off};
      off += wal_frame_aligned_size(h.payload_len, 0);
    }
  }
  return {"", 0};
}

TEST(WalReplica, ADamagedHeldEntryCountsAsAbsent) {
  quiet_logs();
  TempDir dir;
  auto config = follower_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), make_entries(0, 1, 20, 3), 0));
  auto [path, off] = locate(wal.get(), 15);
  ASSERT_NE(0u, off);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  uint8_t junk = 0x5A;
  ASSERT_EQ(1, pwrite(fd, &junk, 1, off + WAL_FRAME_HEADER_SIZE + 7));
  close(fd);
  // Same term as held: without the damage this would be a same-term conflict; damaged, it is replaced.
  ASSERT_EQ(0, send(wal.get(), make_entries(0, 15, 16, 3, 5), 10));
  EXPECT_FALSE(wal->unhealthy.load());
  std::vector<Held> held = held_frames(wal.get());
  ASSERT_EQ(16u, held.size());
  EXPECT_EQ(make_entries(0, 15, 16, 3, 5).bodies[1], held[15].payload);
}

TEST(WalReplica, MalformedBatchesAreRefusedAndChangeNothing) {
  quiet_logs();
  TempDir dir;
  auto config = follower_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), make_entries(0, 1, 5, 3), 0));
  struct Case {
    const char* what;
    void (*spoil)(Entries&);
  } cases[] = {
      {"gap at the start (tip + 2)", [](Entries& e) { e = make_entries(0, 7, 8, 3); }},
      {"gap inside", [](Entries& e) { e.headers[1].batch_seq = 9; }},
      {"bad magic", [](Entries& e) { e.headers[0].magic ^= 1; }},
      {"bad version", [](Entries& e) { e.headers[1].version = 3; }},
      {"mixed lanes", [](Entries& e) { e.headers[1].lane = 1; }},
      {"lane out of range",
       [](Entries& e) {
         for (auto& h : e.headers)
           h.lane = 5;
       }},
      {"length differs from header", [](Entries& e) { e.lengths[0] = 10; }},
      {"seq zero", [](Entries& e) { e = make_entries(0, 0, 0, 3); }},
  };
  for (const Case& c : cases) {
    Entries e = make_entries(0, 6, 7, 3);
    c.spoil(e);
    EXPECT_EQ(-1, send(wal.get(), e, 0)) << c.what;
    EXPECT_EQ(5u, wal_lane_assigned_seq(wal.get(), 0)) << c.what;
  }
  EXPECT_EQ(-1, wal_append_replica_frames_batch(wal.get(), nullptr, nullptr, nullptr, 0, 0));
  EXPECT_FALSE(wal->unhealthy.load());
  EXPECT_EQ(5u, held_frames(wal.get()).size());
  EXPECT_EQ(0, send(wal.get(), make_entries(0, 6, 7, 3), 0));
}

TEST(WalReplica, AFullRingKeepsTheWrittenPrefixDurableAndTheLogHealthy) {
  quiet_logs();
  TempDir dir;
  auto config = follower_config(dir.path);
  config->wal_segment_bytes = 16384;
  config->wal_max_payload_bytes = 4096;
  config->wal_segment_count = 3;
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  // Two 4000-byte entries to a segment: three segments hold six.
  ASSERT_EQ(0, send(wal.get(), make_entries(0, 1, 3, 3, 0, 4000), 0));
  EXPECT_EQ(-1, send(wal.get(), make_entries(0, 4, 8, 3, 0, 4000), 0));
  EXPECT_FALSE(wal->unhealthy.load());
  EXPECT_EQ(6u, wal_lane_assigned_seq(wal.get(), 0));
  EXPECT_EQ(6u, wal_synced_through(wal.get(), 0));
  EXPECT_EQ(6u, wal_lane_durable_seq(wal.get(), 0));
  EXPECT_EQ(6u, held_frames(wal.get()).size());
}

TEST(WalReplica, ChainRepairTruncation) {
  quiet_logs();
  TempDir dir;
  auto config = follower_config(dir.path);
  WalPtr wal = open_wal(config.get());
  ASSERT_TRUE(wal);
  ASSERT_EQ(0, send(wal.get(), make_entries(0, 1, 10, 3), 0));
  EXPECT_EQ(-1, wal_truncate_uncommitted_suffix(wal.get(), 0, 8, 8));  // committed must be below the seq
  EXPECT_EQ(-1, wal_truncate_uncommitted_suffix(wal.get(), 3, 8, 1));  // no such lane
  EXPECT_EQ(0, wal_truncate_uncommitted_suffix(wal.get(), 0, 11, 5));  // nothing above the tip
  EXPECT_EQ(10u, wal_lane_assigned_seq(wal.get(), 0));
  EXPECT_EQ(0u, wal_suffix_trunc_total(wal.get()));
  EXPECT_EQ(0, wal_truncate_uncommitted_suffix(wal.get(), 0, 8, 5));
  EXPECT_EQ(7u, wal_lane_assigned_seq(wal.get(), 0));
  EXPECT_EQ(7u, wal_synced_through(wal.get(), 0));
  EXPECT_EQ(7u, held_frames(wal.get()).size());
  EXPECT_EQ(0, send(wal.get(), make_entries(0, 8, 9, 4), 5));
  EXPECT_EQ(9u, held_frames(wal.get()).size());
}

// Crash: a child appends as a follower and reports each batch it was answered 0 for; it is killed at a sync and
// its files lose what a power loss would lose.
[[noreturn]] void follower_child(const std::string& data_dir, int write_fd, int64_t countdown, int phase) {
  quiet_logs();
  auto config = follower_config(data_dir);
  WalState* wal = wal_state_alloc();
  if (open_from_config(wal, config.get()) != 0) _exit(3);
  audit_register(wal);
  arm_kill_at_sync(countdown, phase);
  uint64_t tip = 0;
  for (uint64_t round = 0;; round++) {
    // Every fourth round the leader changed: the last two entries are replaced under a higher term.
    uint64_t term = 3 + round / 4;
    uint64_t first = (round % 4 == 0 && tip > 2) ? tip - 1 : tip + 1;
    Entries e = make_entries(0, first, first + 4, term);
    if (send(wal, e, first - 1) != 0) _exit(5);
    tip = first + 4;
    AckRecord rec{0, uint32_t(term), tip, first};
    if (write(write_fd, &rec, sizeof(rec)) != (ssize_t)sizeof(rec)) _exit(4);
  }
}

TEST(WalReplica, KillDuringFollowerAppendsLosesNothingAcknowledged) {
  for (uint32_t run = 0; run < 6; run++) {
    TempDir dir;
    PowerLoss loss(dir.path);
    AckedChild child = run_acking_child([&](int ack_fd) {
      loss.arm_child();
      follower_child(dir.path, ack_fd, int64_t(7 + run * 11), int(run % 2));
    });
    const std::vector<AckRecord>& acks = child.acks;
    ASSERT_TRUE(WIFSIGNALED(child.wstatus)) << "child exit " << WEXITSTATUS(child.wstatus);
    loss.apply();
    ASSERT_FALSE(acks.empty());
    // What the leader's log says each seq holds after the acknowledged rounds.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> want;
    for (const AckRecord& a : acks) {
      Entries e = make_entries(0, a.index, a.seq, a.len);
      want.resize(a.index - 1);
      for (uint32_t k = 0; k < e.size(); k++)
        want.push_back({a.len, e.bodies[k]});
    }
    // The round the kill interrupted may have been a new leader's: its first two entries replace the last two
    // acknowledged ones (never committed), so those two seqs may hold either version.
    uint64_t tip = acks.back().seq;
    uint64_t next_round = acks.size();
    size_t required = want.size();
    std::vector<std::vector<uint8_t>> replaced;
    if (next_round % 4 == 0 && tip > 2) {
      required = tip - 2;
      Entries next = make_entries(0, tip - 1, tip, 3 + next_round / 4);
      replaced = next.bodies;
    }
    quiet_logs();
    auto config = follower_config(dir.path);
    {
      WalPtr wal = open_wal(config.get());
      ASSERT_TRUE(wal);
      wal_replay(wal.get(), nullptr, nullptr);
      std::vector<Held> held = held_frames(wal.get());
      ASSERT_GE(held.size(), required) << "run " << run;
      for (size_t i = 0; i < required; i++) {
        EXPECT_EQ(want[i].first, held[i].term) << "seq " << i + 1 << " run " << run;
        EXPECT_EQ(want[i].second, held[i].payload) << "seq " << i + 1 << " run " << run;
      }
      for (size_t i = required; i < want.size() && i < held.size(); i++) {
        bool old_version = want[i].second == held[i].payload;
        bool new_version = !replaced.empty() && replaced[i - required] == held[i].payload;
        EXPECT_TRUE(old_version || new_version) << "seq " << i + 1 << " run " << run;
      }
      if (replaced.empty()) {
        EXPECT_GE(held.size(), want.size()) << "run " << run;
      }
      EXPECT_LE(wal_synced_through(wal.get(), 0), held.size());
    }
    WalChainVerifyReport rep;
    ASSERT_EQ(0, wal_chain_offline_verify(dir.wal_dir().c_str(), 1, nullptr, nullptr, &rep));
    EXPECT_TRUE(rep.lanes[0].verified) << rep.lanes[0].message << " run " << run;
  }
}

}  // namespace
