// The full-copy sync on three obridbd processes: a voter whose data directory was wiped comes back by a shipped
// snapshot and fills the history below it from the other two, after which it holds HISTORY_OK, its digest of the
// whole range equals theirs and its history queries answer as the leader's. Killed with -9 in the middle of the
// sync (its files cut back to what its syncs covered), it resumes from its journal and completes.
#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/ledger_history_digest.h"
#include "cluster/ledger_migrate.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"
#include "store/ledger_segment.h"
#include "support/obridbd_bank.h"

namespace {

using obridbd_cluster::ClusterOptions;
using obridbd_cluster::count_text;
using obridbd_cluster::poll_until;

// A small WAL ring so a wiped voter comes back only by a snapshot; the sources' page rate held low so that a sync
// of a few thousand records takes long enough to be cut.
constexpr const char* SMALL_RING =
    "wal_segment_count = 4\nwal_segment_bytes = 65536\nsnapshot_interval_batches = 20\n"
    "wal_max_peer_lag_entries = 100\n";
constexpr long long RING_BYTES = 4LL * 65536;
constexpr int BOUND_MS = 60000;

class FullsyncTest : public obridbd_bank::BankTest {
 protected:
  void start_small_ring(const std::string& extra = "", uint32_t nodes = 3) {
    ClusterOptions o;
    o.nodes = nodes;
    o.common = std::string(SMALL_RING) + extra;
    o.prefix = "obridbd-fullsync";
    start_cluster(o);
    ASSERT_TRUE(cluster->start_all()) << cluster->dump();
    ASSERT_NE(leader(), 0u);
    create_and_fund();
  }
  void outrun_the_ring(uint32_t l) {
    long long from = metric(l, "wal_bytes_total");
    ASSERT_TRUE(poll_until(BOUND_MS, [&] { return metric(l, "wal_bytes_total") >= from + RING_BYTES * 3 / 2; }))
        << cluster->dump();
  }
  // Changes the reason code of txn's history record in node id's segments (the node is down) and seals it with a
  // valid CRC, so only its digest tells: the record's batch seq, or 0 when it was not found.
  uint64_t alter_record(uint32_t id, const std::string& txn) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cluster->node(id).data_dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".seg") continue;
      std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      const uint64_t size = entry.file_size();
      for (uint64_t at = SEGMENT_SLOT_BYTES; at + SEGMENT_SLOT_BYTES <= size; at += SEGMENT_SLOT_BYTES) {
        TxnSegmentRecord r;
        f.seekg(std::streamoff(at));
        if (!f.read(reinterpret_cast<char*>(r.bytes), sizeof(r.bytes)) ||
            get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ) == 0)
          break;
        if (r.bytes[TxnSegmentRecord::TXN_ID_LEN] != txn.size() ||
            memcmp(r.bytes + TxnSegmentRecord::TXN_ID, txn.data(), txn.size()) != 0)
          continue;
        put_u32le(r.bytes + TxnSegmentRecord::REASON_CODE, get_u32le(r.bytes + TxnSegmentRecord::REASON_CODE) ^ 0x77);
        put_u32le(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(r.bytes), sizeof(r.bytes));
        f.flush();
        return get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ);
      }
    }
    return 0;
  }
  // The whole log: a line of the sync's start may lie far behind the tail a busy node writes.
  size_t log_count(uint32_t id, const std::string& needle) {
    return count_text(cluster->log_text(id, size_t(1) << 30), needle);
  }
  // The lines of node id's log that mention needle (for failure messages).
  std::string lines_with(uint32_t id, const std::string& needle) {
    std::istringstream in(cluster->log_text(id, size_t(1) << 30));
    std::string line, out;
    while (std::getline(in, line))
      if (line.find(needle) != std::string::npos) out += line.substr(0, 400) + "\n";
    return out;
  }
  // Wipes voter id and brings it back behind the reclaimed log: it is installed by a snapshot.
  void wipe_and_install(uint32_t id, uint32_t l) {
    cluster->kill9(id);
    std::filesystem::remove_all(cluster->node(id).data_dir);
    std::filesystem::create_directories(cluster->node(id).data_dir);
    outrun_the_ring(l);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(cluster->start(id));
    ASSERT_TRUE(poll_until(BOUND_MS, [&] { return log_count(id, "INSTALLED snapshot") > 0; })) << cluster->dump();
  }
  // Node id's transaction history digest of (lo, hi] as it serves it on its fabric port to another member.
  bool history_digest(uint32_t id, uint64_t lo, uint64_t hi, HistoryDigest128* out, std::string* why = nullptr) {
    uint8_t request[40] = {};
    put_u32le(request, MIG_MAGIC);
    put_u16le(request + 4, MIG_VERSION);
    put_u64le(request + 8, id % cluster->size() + 1);
    put_u64le(request + 16, lo);
    put_u64le(request + 24, hi);
    put_u32le(request + 32, 2000);
    std::vector<uint8_t> reply(4096);
    int fd = -1;
    uint8_t type = 0;
    const std::string addr = "127.0.0.1:" + std::to_string(cluster->node(id).fabric_port);
    int n = ledger_migrate_rpc(nullptr, &fd, addr.c_str(), 5000, MSG_MIGRATION_RECORD_DIGEST, request, sizeof(request),
                               reply.data(), uint32_t(reply.size()), &type);
    ledger_migrate_rpc_close(&fd);
    if (n != 80 || type != MSG_REPLY_MIGRATION_RECORD_DIGEST || get_u32le(reply.data() + 16) != 0) {
      if (why != nullptr)
        *why = "node " + std::to_string(id) + ": reply " + std::to_string(n) + " type " + std::to_string(type) +
               " status " + std::to_string(n >= 20 ? get_u32le(reply.data() + 16) : 0) + " " +
               std::string(reinterpret_cast<const char*>(reply.data()) + 4, n > 4 ? size_t(n - 4) : 0) + "\n";
      return false;
    }
    *out = ledger_digest128_get(reply.data() + 48);
    if (why != nullptr) {
      char hex[33];
      ledger_digest128_hex(out, hex);
      *why = "node " + std::to_string(id) + ": " + std::to_string(out->count) + " " + hex + "\n";
    }
    return true;
  }
  // After the writers stopped: the filled node serves the digest every other node (but skip) serves of the whole
  // range (0, top], the synced part below the install point and what it applied since (polled: a follower's history
  // index catches up a little later), holds HISTORY_OK, and the transfers first posted (all below the install
  // point) answer on its query port as on the leader.
  void expect_synced_history(uint32_t filled, uint32_t skip = 0) {
    stop_writers();
    const uint64_t label = uint64_t(metric(filled, "fullsync_label"));
    ASSERT_GT(label, 0u);
    const uint64_t top = uint64_t(metric(leader(), "current_batch_seq"));
    ASSERT_GT(top, label);
    HistoryDigest128 mine{};
    bool same = poll_until(30000, [&] {
      HistoryDigest128 theirs{};
      if (!history_digest(filled, 0, top, &mine)) return false;
      for (uint32_t id = 1; id <= cluster->size(); id++)
        if (id != filled && id != skip &&
            (!history_digest(id, 0, top, &theirs) || !ledger_digest128_equal(&mine, &theirs)))
          return false;
      return mine.count > 0;
    });
    std::string why;
    for (uint32_t id = 1; id <= cluster->size() && !same; id++) {
      std::string one;
      history_digest(id, 0, top, &mine, &one);
      why += one;
    }
    EXPECT_TRUE(same) << "(0, " << top << "], synced through " << label << "\n" << why << cluster->dump();
    // The records can all be in before the node says so: HISTORY_OK waits for its query indexes and a checkpoint.
    EXPECT_TRUE(poll_until(BOUND_MS, [&] { return metric(filled, "join_history_ok") == 1; }))
        << cluster->log_text(filled);
    std::vector<std::string> first;
    {
      std::lock_guard<std::mutex> lock(book.mu);
      for (size_t i = 0; i < book.posted.size() && first.size() < 60; i++)
        if (book.posted[i].outcome == obridbd_bank::Outcome::IN) first.push_back(book.posted[i].t.txn_id);
    }
    ASSERT_FALSE(first.empty());
    const uint32_t l = leader();
    for (const std::string& txn : first) {
      ASSERT_TRUE(present(l, txn)) << txn;
      EXPECT_TRUE(present(filled, txn)) << txn << " on node " << filled;
    }
  }
};

TEST_F(FullsyncTest, AWipedVoterInstalledBySnapshotFillsItsHistoryFromTheOthers) {
  start_small_ring();
  ASSERT_FALSE(HasFatalFailure());
  uint32_t l = leader();
  uint32_t wiped = l % 3 + 1;
  start_writers(7, 1);
  ASSERT_TRUE(commits(300)) << cluster->dump();
  wipe_and_install(wiped, l);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(poll_until(BOUND_MS, [&] { return metric(wiped, "fullsync_completed_total") >= 1; }))
      << cluster->log_text(wiped);
  stop_writers();
  EXPECT_GE(metric(wiped, "fullsync_records_adopted"), 1);
  EXPECT_EQ(metric(wiped, "fullsync_resumes_total"), 0);
  EXPECT_EQ(log_count(wiped, "fullsync_complete"), 1u) << cluster->log_text(wiped);
  expect_synced_history(wiped);
}

TEST_F(FullsyncTest, AJoinerKilledInTheMiddleOfTheSyncResumesFromItsJournal) {
  // A page of 512 records is 192 KiB: at 1 MiB/s a source serves about five a second, so a sync of some forty
  // partitions from two sources takes seconds.
  start_small_ring("join_sync_source_mib_per_s = 1\n");
  ASSERT_FALSE(HasFatalFailure());
  uint32_t l = leader();
  uint32_t wiped = l % 3 + 1;
  start_writers(11, 0);
  ASSERT_TRUE(commits(2000, BOUND_MS)) << cluster->dump();
  wipe_and_install(wiped, l);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(poll_until(BOUND_MS, [&] {
    long long adopted = metric(wiped, "fullsync_partitions_adopted");
    return adopted >= 1 && adopted < metric(wiped, "fullsync_partitions_total");
  })) << cluster->log_text(wiped);
  cluster->kill9(wiped);
  cluster->cut_to_synced(wiped);
  ASSERT_TRUE(cluster->start(wiped));
  EXPECT_TRUE(poll_until(BOUND_MS, [&] { return metric(wiped, "fullsync_completed_total") >= 1; }))
      << cluster->log_text(wiped);
  stop_writers();
  EXPECT_EQ(metric(wiped, "fullsync_resumes_total"), 1);
  EXPECT_EQ(log_count(wiped, "fullsync_resume"), 1u);
  expect_synced_history(wiped);
}

// Four voters: one serves an altered record (rewritten while it was stopped, with a valid CRC). The wiped voter's
// sync benches it at the partition whose digest it contradicts and takes that partition from the two others.
TEST_F(FullsyncTest, AVoterServingAnAlteredRecordIsBenchedAndThePartitionComesFromTheOthers) {
  start_small_ring("", 4);
  ASSERT_FALSE(HasFatalFailure());
  uint32_t l = leader();
  const uint32_t altered = l % 4 + 1, wiped = altered % 4 + 1;
  const std::string txn = "fund-" + std::to_string(obridbd_bank::FIRST_FUNDED + 1);
  // A quorum of four is three: the funding may be answered before this follower has applied it.
  ASSERT_TRUE(poll_until(BOUND_MS, [&] { return present(altered, txn); })) << cluster->dump();
  ASSERT_GE(cluster->terminate(altered), 0);
  ASSERT_NE(alter_record(altered, txn), 0u);
  ASSERT_TRUE(cluster->start(altered)) << cluster->dump();
  l = leader();
  ASSERT_NE(wiped, l);
  start_writers(13, 0);
  ASSERT_TRUE(commits(200)) << cluster->dump();
  wipe_and_install(wiped, l);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(poll_until(BOUND_MS, [&] { return metric(wiped, "fullsync_completed_total") >= 1; }))
      << cluster->log_text(wiped);
  EXPECT_GE(metric(wiped, "fullsync_digest_mismatch_total"), 1);
  EXPECT_GE(log_count(wiped, "node " + std::to_string(altered) +
                                 " is suspect for 120s: its history digest differs from the one the other voters "
                                 "agree on"),
            1u)
      << lines_with(wiped, "[join]");
  expect_synced_history(wiped, altered);
  // The altered voter's own digest of the range is the odd one out.
  HistoryDigest128 good{}, odd{};
  const uint64_t label = uint64_t(metric(wiped, "fullsync_label"));
  ASSERT_TRUE(history_digest(wiped, 0, label, &good));
  ASSERT_TRUE(history_digest(altered, 0, label, &odd));
  EXPECT_FALSE(ledger_digest128_equal(&good, &odd));
}

}  // namespace
