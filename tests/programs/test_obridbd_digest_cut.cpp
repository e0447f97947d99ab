// Three obridbd processes asked for the digest at one cut seq: the followers capture in their apply loops, the
// leader under its consistent cut, and all three agree component by component, bucket by bucket and on the
// chain head; a follower whose one history record was rewritten while it was stopped (a valid CRC, so nothing
// else notices) differs in the history component and in that record's bucket only.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cluster/ledger_history_digest.h"
#include "engine/transfer_test_support.h"
#include "foundation/ledger_endian.h"
#include "programs/obridbd/obridbd_main_loop.h"
#include "programs/obridbd/obridbd_published.h"
#include "server/ledger_digest_cut.h"
#include "server/server_test_support.h"
#include "store/ledger_segment.h"
#include "support/obridbd_bank.h"

namespace {

using obridbd_bank::Outcome;
using obridbd_bank::transfer_of;
using obridbd_cluster::poll_until;

constexpr uint32_t OFF_BUCKET_SHIFT = 64;
constexpr uint32_t OFF_BUCKET_COUNT = 68;
constexpr uint32_t OFF_BUCKET_FIRST = 72;
constexpr uint32_t OFF_CHAIN_HEAD = 80;
constexpr uint32_t OFF_COMPONENTS = 288;
constexpr uint32_t COMPONENTS = 14;
constexpr uint32_t IDEM = 3;
constexpr uint32_t IDENTITY = 4;
constexpr uint32_t HISTORY = 5;
constexpr uint32_t OFF_HISTORY_BUCKETS = 2208;
constexpr uint32_t CUT_WAIT_MS = 15000;

using Result = std::vector<uint8_t>;

uint32_t status_of(const Result& r) { return r.size() == DIGEST_CUT_RESULT_SIZE ? get_u32le(r.data()) : 99; }
uint32_t flags_of(const Result& r) { return get_u32le(r.data() + DIGEST_CUT_OFF_FLAGS); }

std::string hex_at(const Result& r, uint32_t off) {
  HistoryDigest128 d = ledger_digest128_get(r.data() + off);
  char out[33];
  ledger_digest128_hex(&d, out);
  return std::to_string(d.count) + ":" + out;
}

class ObridbdDigestCut : public obridbd_bank::BankTest {
 public:
  uint32_t lead = 0;

  // A request waits on the server's thread: the long waits go to the query port, so that the client port still
  // answers the probes and the write.
  Result digest(uint32_t id, uint64_t seq, uint32_t wait_ms, bool query_port = false) {
    std::vector<uint8_t> req(32, 0);
    put_u64le(req.data(), seq);
    put_u32le(req.data() + 8, wait_ms);
    servertest::Client c(query_port ? cluster->node(id).query_port : cluster->node(id).client_port);
    servertest::Reply reply;
    c.send_bytes(servertest::frame(MSG_DIGEST_AT_CUT, req));
    if (!c.read_reply(&reply, int(wait_ms) + 10000)) return {};
    if (reply.type != MSG_REPLY_OK) {
      ADD_FAILURE() << "node " << id << " answered type " << unsigned(reply.type) << " status " << reply.status << ": "
                    << reply.text;
      return {};
    }
    return reply.payload;
  }

  void post_one(const std::string& txn) {
    obridbd_bank::Smart s(*cluster);
    KavrinTransfer t = transfer_of(txn, obridbd_bank::FIRST_FUNDED, obridbd_bank::FIRST_FUNDED + 1, 1);
    ASSERT_EQ(obridbd_bank::post_until_settled(s, t, nullptr, obridbd_bank::SETTLE_MS), Outcome::IN);
  }

  // Arms a cut at the seq after the one every node applied on all of them, then writes the one transfer that
  // makes it: the answers of nodes 1..3. An attempt another frame got in front of is tried again (bounded).
  std::vector<Result> cut_everywhere(const std::string& txn) {
    std::vector<Result> out;
    std::string answers;  // of the attempts that missed, for the failure message
    for (int attempt = 0; attempt < 5; attempt++) {
      uint64_t applied = obridbd_cluster::settled_applied_seq(cluster->size(), [&](uint32_t id) {
        obridbd_cluster::AppliedProbe p;
        Result probe = digest(id, 1, 10);
        uint32_t status = status_of(probe);
        p.answered = status == DIGEST_CUT_TOO_LATE || status == DIGEST_CUT_OK || status == DIGEST_CUT_NOT_REACHED;
        p.catching_up = status != DIGEST_CUT_TOO_LATE;
        if (!p.answered) ADD_FAILURE() << "probe of node " << id << " answered " << status;
        if (status == DIGEST_CUT_TOO_LATE) p.applied = get_u64le(probe.data() + DIGEST_CUT_OFF_APPLIED_SEQ);
        return p;
      });
      if (applied == 0) return {};
      uint64_t s = applied + 1;
      out.assign(cluster->size(), Result());
      std::vector<std::atomic<bool>> answered(cluster->size());
      std::vector<std::thread> waiters;
      for (uint32_t id = 1; id <= cluster->size(); id++) {
        waiters.emplace_back([this, id, s, &out, &answered] {
          out[id - 1] = digest(id, s, CUT_WAIT_MS);
          answered[id - 1].store(true);
        });
      }
      // Armed once a request for a seq long applied meets it busy (unarmed, that one is too late at once). A probe
      // that armed for its instant just as the waiter came makes the waiter busy: that attempt misses.
      for (uint32_t id = 1; id <= cluster->size(); id++) {
        poll_until(5000, [&] { return answered[id - 1].load() || status_of(digest(id, 1, 1)) == DIGEST_CUT_BUSY; });
      }
      post_one(txn + "-" + std::to_string(attempt));
      for (std::thread& w : waiters)
        w.join();
      bool all_ok = true;
      for (const Result& r : out)
        all_ok = all_ok && status_of(r) == DIGEST_CUT_OK;
      if (all_ok) return out;
      for (uint32_t id = 1; id <= cluster->size(); id++)
        answers += "attempt " + std::to_string(attempt) + " at " + std::to_string(s) + ": node " + std::to_string(id) +
                   " answered " + std::to_string(status_of(out[id - 1])) + "\n";
    }
    ADD_FAILURE() << "no attempt captured on every node\n" << answers << cluster->dump();
    return {};
  }

  // Nodes a and b agree on everything a node's own position may not change. A node just restarted may keep some
  // identities only in its cold tier until its resident set is rebuilt: then only idem_all (resident and cold
  // together) must agree, not idem and identity, which count resident identities alone.
  static void expect_same(const Result& a, const Result& b, const std::string& what, bool history_too = true,
                          bool resident_too = true) {
    for (uint32_t off : {OFF_BUCKET_SHIFT, OFF_BUCKET_COUNT}) {
      EXPECT_EQ(get_u32le(a.data() + off), get_u32le(b.data() + off)) << what;
    }
    EXPECT_EQ(get_u64le(a.data() + OFF_BUCKET_FIRST), get_u64le(b.data() + OFF_BUCKET_FIRST)) << what;
    EXPECT_TRUE(memcmp(a.data() + OFF_CHAIN_HEAD, b.data() + OFF_CHAIN_HEAD, 32) == 0) << what << ": chain head";
    EXPECT_TRUE(memcmp(a.data() + 112, b.data() + 112, 72) == 0) << what << ": state digest, fingerprint, accounts";
    for (uint32_t c = 0; c < COMPONENTS; c++) {
      if (c == HISTORY && !history_too) continue;
      if ((c == IDEM || c == IDENTITY) && !resident_too) continue;
      EXPECT_EQ(hex_at(a, OFF_COMPONENTS + 24 * c), hex_at(b, OFF_COMPONENTS + 24 * c)) << what << ": component " << c;
    }
    // Identity (when asked), history (when asked) and idem_all buckets.
    for (uint32_t k = 0; k < 3 * 64; k++) {
      uint32_t off = 672 + 24 * k;
      if (!history_too && off >= OFF_HISTORY_BUCKETS && off < OFF_HISTORY_BUCKETS + 64 * 24) continue;
      if (!resident_too && off < OFF_HISTORY_BUCKETS) continue;
      EXPECT_EQ(hex_at(a, off), hex_at(b, off)) << what << ": bucket " << k;
    }
  }

  // Rewrites the reason code of the history record of txn in node id's segments (the node is down), with a valid
  // CRC: the batch seq of the record, or 0 when it was not found.
  uint64_t rewrite_record(uint32_t id, const std::string& txn) {
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(cluster->node(id).data_dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".seg") continue;
      std::fstream f(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
      uint64_t size = entry.file_size();
      for (uint64_t off = SEGMENT_SLOT_BYTES; off + SEGMENT_SLOT_BYTES <= size; off += SEGMENT_SLOT_BYTES) {
        TxnSegmentRecord rec;
        f.seekg(std::streamoff(off));
        if (!f.read(reinterpret_cast<char*>(rec.bytes), sizeof(rec.bytes))) break;
        if (get_u64le(rec.bytes + TxnSegmentRecord::BATCH_SEQ) == 0) break;  // past the last record
        if (rec.bytes[TxnSegmentRecord::TXN_ID_LEN] != txn.size() ||
            memcmp(rec.bytes + TxnSegmentRecord::TXN_ID, txn.data(), txn.size()) != 0) {
          continue;
        }
        if (txn_record_verify(&rec) != 0) ADD_FAILURE() << "the record found is not a valid plain record";
        put_u32le(rec.bytes + TxnSegmentRecord::REASON_CODE, 0x5A5A);
        put_u32le(rec.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&rec));
        f.seekp(std::streamoff(off));
        f.write(reinterpret_cast<const char*>(rec.bytes), sizeof(rec.bytes));
        f.flush();
        return get_u64le(rec.bytes + TxnSegmentRecord::BATCH_SEQ);
      }
    }
    return 0;
  }
};

TEST_F(ObridbdDigestCut, AllNodesAgreeAtOneSeqAndAnAlteredRecordShowsInItsBucketOnly) {
  obridbd_cluster::ClusterOptions options;
  options.common = "unauthenticated_role = \"cluster-admin\"\n";  // the digest at cut asks for it
  start_cluster(options);
  ASSERT_TRUE(cluster->start_all()) << cluster->dump();
  lead = leader();
  ASSERT_NE(lead, 0u);
  create_and_fund();

  std::vector<Result> cut = cut_everywhere("first");
  ASSERT_EQ(cut.size(), 3u);
  for (uint32_t id = 1; id <= 3; id++) {
    const Result& r = cut[id - 1];
    EXPECT_EQ(flags_of(r) & DIGEST_CUT_FLAG_BY_APPLY, id == lead ? 0u : DIGEST_CUT_FLAG_BY_APPLY) << "node " << id;
    EXPECT_NE(flags_of(r) & DIGEST_CUT_FLAG_HISTORY_VALID, 0u) << "node " << id;
    EXPECT_GE(get_u64le(r.data() + OFF_COMPONENTS + 24 * HISTORY), obridbd_bank::FUNDED) << "node " << id;
    if (id != lead) expect_same(cut[lead - 1], r, "node " + std::to_string(id));
  }

  uint32_t altered = lead == 3 ? 2 : 3;
  ASSERT_GE(cluster->terminate(altered), 0);
  uint64_t seq = rewrite_record(altered, "fund-" + std::to_string(obridbd_bank::FIRST_FUNDED + 1));
  ASSERT_NE(seq, 0u) << "the record was not found in node " << altered << "'s segments";
  ASSERT_TRUE(cluster->start(altered)) << cluster->dump();
  ASSERT_TRUE(cluster->wait_ready(altered)) << cluster->dump();
  ASSERT_EQ(leader(), lead) << "the leader held";

  cut = cut_everywhere("second");
  ASSERT_EQ(cut.size(), 3u);
  const Result& good = cut[lead - 1];
  const Result& bad = cut[altered - 1];
  expect_same(good, bad, "altered node", false, false);
  EXPECT_NE(hex_at(good, OFF_COMPONENTS + 24 * HISTORY), hex_at(bad, OFF_COMPONENTS + 24 * HISTORY));
  int k =
      ledger_history_bucket_of(seq, get_u32le(good.data() + OFF_BUCKET_SHIFT),
                               get_u64le(good.data() + OFF_BUCKET_FIRST), get_u32le(good.data() + OFF_BUCKET_COUNT));
  ASSERT_GE(k, 0);
  for (uint32_t b = 0; b < 64; b++) {
    uint32_t off = OFF_HISTORY_BUCKETS + 24 * b;
    if (int(b) == k) {
      EXPECT_NE(hex_at(good, off), hex_at(bad, off)) << "the altered record's bucket";
    } else {
      EXPECT_EQ(hex_at(good, off), hex_at(bad, off)) << "bucket " << b;
    }
  }
}

// The daemon's state fingerprint never reads a node a cut is freezing: while one is armed every attempt is torn
// and nothing is published; once it is gone the next attempt publishes.
TEST(ObridbdDigestCutFingerprint, TheFingerprintGivesWayToAnArmedCut) {
  xfertest::TransferEngine f;
  LedgerEngine* e = f.e();
  f.account(1);
  f.account(2);
  TransferRequest t = xfertest::req("fp-1", 1, 2, 5);
  TransferResult done{};
  uint32_t st = 0;
  engine_transfer_batch(e, &t, 1, &done, &st);
  uint64_t s = e->published_batch_seq.load();
  Result armed(DIGEST_CUT_RESULT_SIZE);
  ASSERT_EQ(engine_digest_cut_arm_ex(e, s + 1000, 0, 0, armed.data()), uint32_t(DIGEST_CUT_OK));
  uint64_t attempts = g_state_fp_attempts_total, torn = g_state_fp_torn_total;
  uint64_t published = g_state_fp_published_total;
  // Ticks far apart (and later than any earlier run's), so that every one of them computes.
  static uint64_t now_ms = 4000000000000ULL;
  for (int tick = 0; tick < 3; tick++)
    obridbd_state_fingerprint_step(e, 1, now_ms += 10000);
  EXPECT_GE(g_state_fp_attempts_total - attempts, 1u);
  EXPECT_EQ(g_state_fp_attempts_total - attempts, g_state_fp_torn_total - torn);
  EXPECT_EQ(g_state_fp_published_total, published);
  ASSERT_EQ(engine_digest_cut_wait(e, 1, armed.data()), uint32_t(DIGEST_CUT_NOT_REACHED));
  // The engine's own background writers may still tear a tick now and then: bounded.
  EXPECT_TRUE(poll_until(5000, [&] {
    obridbd_state_fingerprint_step(e, 1, now_ms += 10000);
    return g_state_fp_published_total > published;
  }));
}

}  // namespace
