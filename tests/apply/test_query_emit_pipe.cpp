// The emitter's writer pipe, its multi-lane walk and its capacity stall: the writer thread and the serial path
// write the same history, and the cursor never passes a frame whose records cannot be read yet; a writer that
// cannot start leaves the serial path with a warning; two and three lanes give the history one lane gives; a full
// segment table holds the frame with the exact message, and the frame is written once there is room; a shutdown
// with writes in flight loses no record of an acknowledged transfer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_emit_cert.h"
#include "apply/ledger_query_emit.h"
#include "apply/query_emit_test_support.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_replica_apply.h"
#include "support/apply_test_support.h"
#include "support/node_api.h"

namespace {

using namespace emittest;

// 1 when a thread of this process carries the name.
bool thread_named(const char* name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char comm[64] = {};
    if (fgets(comm, sizeof comm, f) != nullptr) {
      comm[strcspn(comm, "\n")] = 0;
      if (strcmp(comm, name) == 0) found = true;
    }
    fclose(f);
  }
  closedir(d);
  return found;
}

EngineMetrics metrics_of(LedgerEngine* e) {
  EngineMetrics m{};
  engine_get_metrics(e, &m);
  return m;
}

// The record's bytes with the two fields that read the engine's clock (the timestamp and the CRC over it) zeroed:
// two engines running one workload agree on everything else.
std::string clockless_bytes(const TxnSegmentRecord& r) {
  std::string b(reinterpret_cast<const char*>(r.bytes), TxnSegmentRecord::SEALED_BYTES);
  b.replace(TxnSegmentRecord::TIMESTAMP, 8, 8, '\0');
  b.replace(TxnSegmentRecord::CRC, 4, 4, '\0');
  return b;
}

// A wide batch (one frame of more records than one pipe buffer holds) and more single frames than the pipe has
// buffers, on top of every outcome of the plain workload.
void pipe_workload(LedgerEngine* e) {
  plain_workload(e);
  std::vector<TransferRequest> wide;
  for (int i = 0; i < 600; i++)
    wide.push_back(req("wide-" + std::to_string(i), 1 + i % 4, 1 + (i + 1) % 4, 1 + i % 7));
  std::vector<TransferResult> results(wide.size());
  std::vector<uint32_t> statuses(wide.size());
  ASSERT_EQ(engine_transfer_batch(e, wide.data(), uint32_t(wide.size()), results.data(), statuses.data()), OK);
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(post(e, req("single-" + std::to_string(i), 2, 3, 5 + i)).status, OK);
}

TEST(QueryEmitPipe, WriterAndSerialPathsWriteTheSameHistory) {
  std::vector<std::string> by_mode[2];
  for (uint32_t writer : {1u, 0u}) {
    SCOPED_TRACE("query_emit_writer_thread=" + std::to_string(writer));
    TransferEngine f;
    plain_setup(f);
    f.e()->config.query_emit_writer_thread = writer;
    ASSERT_EQ(engine_query_emit_init(f.e()), 0);
    pipe_workload(f.e());
    engine_query_emit_drain(f.e());
    EXPECT_EQ(query_emit_test_writer_running(f.e()), int(writer));
    EXPECT_EQ(thread_named("odb-qewrite"), writer == 1) << "the writer thread exists only when configured";
    EXPECT_EQ(engine_query_emit_cursor(f.e()), f.e()->published_batch_seq.load());
    EngineMetrics m = metrics_of(f.e());
    EXPECT_EQ(m.query_emit_writer_ns != 0, writer == 1);
    std::vector<TxnSegmentRecord> records = all_records(f.e());
    EXPECT_EQ(m.query_emit_records, records.size());
    for (const TxnSegmentRecord& r : records)
      by_mode[writer].push_back(clockless_bytes(r));
    EXPECT_EQ(f.e()->emit_cert->revoked.load(), 0);
    engine_query_emit_shutdown(f.e());
    EXPECT_FALSE(thread_named("odb-qewrite")) << "shutdown joins the writer";
  }
  ASSERT_GT(by_mode[1].size(), 620u);
  ASSERT_EQ(by_mode[1].size(), by_mode[0].size());
  for (size_t i = 0; i < by_mode[1].size(); i++)
    EXPECT_EQ(by_mode[1][i], by_mode[0][i]) << "record " << i << " differs between the writer and the serial path";
}

// The writer held: the drain hands over frames until all 8 buffers are outstanding, and the cursor stays where the
// readable records end; released, the drain returns with every record readable.
TEST(QueryEmitPipe, TheCursorWaitsForTheWriter) {
  TransferEngine f;
  plain_setup(f);
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  uint64_t start = f.e()->published_batch_seq.load();
  constexpr int FRAMES = 12;
  for (int i = 0; i < FRAMES; i++)
    ASSERT_EQ(post(f.e(), req("held-" + std::to_string(i), 1, 2, 1 + i)).status, OK);
  uint64_t last = f.e()->published_batch_seq.load();
  ASSERT_EQ(last, start + FRAMES);
  query_emit_test_hold_writer(1);
  std::thread drainer([&] { engine_query_emit_drain(f.e()); });
  for (int i = 0; i < 20000 && query_emit_test_pipe_outstanding(f.e()) < 8; i++)
    usleep(500);
  EXPECT_EQ(query_emit_test_pipe_outstanding(f.e()), 8u) << "at most 8 buffers are outstanding";
  EXPECT_EQ(metrics_of(f.e()).query_emit_cursor_seq, start) << "the cursor passed frames the writer has not written";
  EXPECT_TRUE(all_records(f.e()).empty());
  query_emit_test_hold_writer(0);
  drainer.join();
  EXPECT_EQ(query_emit_test_pipe_outstanding(f.e()), 0u);
  EXPECT_EQ(metrics_of(f.e()).query_emit_cursor_seq, last);
  EXPECT_EQ(all_records(f.e()).size(), size_t(FRAMES));
  EXPECT_GT(metrics_of(f.e()).query_emit_pipe_wait_ns, 0u) << "the drain waited for a free buffer";
}

// With writes, drains and the emitter thread all running, every reading of the cursor finds every record of every
// frame at or below it already readable.
TEST(QueryEmitPipe, UnderLoadTheCursorNeverPassesUnreadableRecords) {
  TransferEngine f;
  plain_setup(f);
  f.e()->config.query_emit_interval_us = 100;
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  uint64_t start = f.e()->published_batch_seq.load();
  std::atomic<bool> done{false};
  std::thread poster([&] {
    for (int i = 0; i < 300; i++)
      EXPECT_EQ(post(f.e(), req("load-" + std::to_string(i), 1 + i % 3, 2 + i % 3, 1)).status, OK);
    done = true;
  });
  int readings = 0;
  while (!done.load() || readings == 0) {
    uint64_t cursor = metrics_of(f.e()).query_emit_cursor_seq;
    // Each frame after the start holds one posted transfer, hence one record.
    size_t readable = 0;
    for (const TxnSegmentRecord& r : all_records(f.e()))
      if (get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ) <= cursor) readable++;
    ASSERT_EQ(readable, size_t(cursor - start)) << "cursor " << cursor;
    readings++;
  }
  poster.join();
  engine_query_emit_drain(f.e());
  EXPECT_EQ(all_records(f.e()).size(), 300u);
  engine_query_emit_shutdown(f.e());
}

TEST(QueryEmitPipe, AWriterThatCannotStartLeavesTheSerialPathWithAWarning) {
  TransferEngine f;
  plain_setup(f);
  applytest::LogCapture logs;
  ASSERT_EQ(f.e()->config.query_emit_writer_thread, 1u);
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  query_emit_test_fail_writer_starts(1);
  ASSERT_EQ(post(f.e(), req("serial", 1, 2, 3)).status, OK);
  engine_query_emit_drain(f.e());
  query_emit_test_fail_writer_starts(0);
  std::vector<applytest::LogCapture::Line> warned = logs.of("emit_writer_unavailable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, LOG_LEVEL_WARN);
  EXPECT_EQ(warned[0].message,
            "[qemit] could not start the emit writer thread; the drain writes its own records (serial path)\n");
  EXPECT_EQ(query_emit_test_writer_running(f.e()), 0);
  EXPECT_FALSE(thread_named("odb-qewrite"));
  EXPECT_EQ(all_records(f.e()).size(), 1u);
  EXPECT_EQ(engine_query_emit_cursor(f.e()), f.e()->published_batch_seq.load());
  // Later drains stay serial and say nothing more.
  ASSERT_EQ(post(f.e(), req("serial-2", 1, 2, 4)).status, OK);
  engine_query_emit_drain(f.e());
  EXPECT_EQ(all_records(f.e()).size(), 2u);
  EXPECT_EQ(logs.of("emit_writer_unavailable").size(), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// Several lanes.

// The record of each outcome by (transfer id, phase, status): its fields and balances after, its seq aside.
std::map<std::string, std::vector<std::string>> by_outcome(LedgerEngine* e) {
  std::map<std::string, std::vector<std::string>> out;
  for (const TxnSegmentRecord& r : all_records(e)) {
    std::string key(reinterpret_cast<const char*>(r.bytes + TxnSegmentRecord::TRANSFER_ID), 32);
    key += char(r.bytes[TxnSegmentRecord::PHASE]);
    key += char(r.bytes[TxnSegmentRecord::STATUS]);
    std::string k = outcome_key(r);
    k.replace(64, 8, 8, '\0');  // the frame's seq: 32-byte id and two 16-byte accounts precede it
    out[key].push_back(k);
  }
  return out;
}

// The seq every data frame of every lane is merged by, and the number of lanes that hold data frames.
std::vector<uint64_t> data_frame_gseqs(WalState* wal, uint32_t lanes, uint32_t* lanes_used) {
  std::vector<uint64_t> out;
  *lanes_used = 0;
  for (uint32_t l = 0; l < lanes; l++) {
    waltest::LaneRead lane = waltest::read_lane(wal, l, true);
    bool used = false;
    for (const waltest::Frame& fr : lane.frames) {
      if (fr.header.frame_type != WAL_FRAME_TYPE_DATA) continue;
      out.push_back(fr.header.global_seq != 0 ? fr.header.global_seq : fr.header.batch_seq);
      used = true;
    }
    if (used) ++*lanes_used;
  }
  return out;
}

// Single posts over several account pairs, so the frames spread over the lanes.
void lanes_workload(LedgerEngine* e) {
  for (int i = 0; i < 24; i++)
    ASSERT_EQ(post(e, req("spread-" + std::to_string(i), 1 + i % 4, 1 + (i + 2) % 4, 3 + i)).status, OK);
}

TEST(QueryEmitPipe, SeveralLanesGiveTheHistoryOfOneLane) {
  // One lane first: the reference.
  std::map<std::string, std::vector<std::string>> reference;
  {
    TransferEngine f;
    plain_setup(f);
    ASSERT_EQ(engine_query_emit_init(f.e()), 0);
    plain_workload(f.e());
    lanes_workload(f.e());
    engine_query_emit_drain(f.e());
    reference = by_outcome(f.e());
    ASSERT_FALSE(reference.empty());
  }
  for (uint32_t lanes : {2u, 3u}) {
    SCOPED_TRACE("lanes=" + std::to_string(lanes));
    EngineOptions o;
    o.lanes = lanes;
    TransferEngine f(o);
    plain_setup(f);
    ASSERT_EQ(engine_query_emit_init(f.e()), 0);
    EXPECT_EQ(engine_query_emit_active(f.e()), 1) << "the emitter runs on a multi-lane node";
    plain_workload(f.e());
    lanes_workload(f.e());
    EXPECT_TRUE(all_records(f.e()).empty()) << "the write paths leave history to the emitter";
    uint32_t used = 0;
    std::vector<uint64_t> gseqs = data_frame_gseqs(f.w(), lanes, &used);
    EXPECT_GE(used, 2u) << "the workload should reach more than one lane";
    ASSERT_GE(gseqs.size(), 4u);
    std::sort(gseqs.begin(), gseqs.end());
    // A bounded drain through the middle: every record of the frames up to it, none past it.
    uint64_t middle = gseqs[gseqs.size() / 2];
    engine_query_emit_drain_through(f.e(), middle);
    EXPECT_EQ(engine_query_emit_cursor(f.e()), middle);
    std::set<uint64_t> seen;
    for (const TxnSegmentRecord& r : all_records(f.e())) {
      uint64_t seq = get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ);
      EXPECT_LE(seq, middle);
      seen.insert(seq);
    }
    engine_query_emit_drain(f.e());
    EXPECT_EQ(engine_query_emit_cursor(f.e()), f.e()->published_batch_seq.load());
    for (const TxnSegmentRecord& r : all_records(f.e())) {
      uint64_t seq = get_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ);
      if (seq <= middle) {
        EXPECT_TRUE(seen.count(seq)) << "frame " << seq << " was at or below " << middle << " but written later";
      }
    }
    std::map<std::string, std::vector<std::string>> got = by_outcome(f.e());
    EXPECT_EQ(got.size(), reference.size());
    for (const auto& [key, records] : reference) {
      auto it = got.find(key);
      ASSERT_NE(it, got.end()) << "an outcome has no record on " << lanes << " lanes";
      EXPECT_EQ(it->second, records) << "an outcome's record differs on " << lanes << " lanes";
    }
    EXPECT_EQ(metrics_of(f.e()).query_emit_pipe_wait_ns, 0u);
    EXPECT_EQ(f.e()->emit_cert->revoked.load(), 0);
  }
}

// A restarted emitter on several lanes starts after the frames already emitted: nothing is written twice.
TEST(QueryEmitPipe, ARestartOnSeveralLanesStartsAfterTheEmittedFrames) {
  EngineOptions o;
  o.lanes = 3;
  TransferEngine f(o);
  plain_setup(f);
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  lanes_workload(f.e());
  engine_query_emit_drain(f.e());
  size_t before = all_records(f.e()).size();
  ASSERT_EQ(before, 24u);
  engine_query_emit_shutdown(f.e());
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  ASSERT_EQ(post(f.e(), req("after-restart", 1, 2, 9)).status, OK);
  engine_query_emit_drain(f.e());
  EXPECT_EQ(all_records(f.e()).size(), before + 1);
  EXPECT_EQ(engine_query_emit_cursor(f.e()), f.e()->published_batch_seq.load());
}

// ---------------------------------------------------------------------------------------------------------------
// Capacity stall.

struct StallCase {
  uint32_t writer;
  uint32_t retention_hours;
  const char* advice;
};

TEST(QueryEmitPipe, AFullSegmentTableHoldsTheFrameWithTheExactMessage) {
  const StallCase cases[] = {
      {1, 0, "History retention is OFF, so nothing frees room: restart with a larger max_segments (ceiling 16384)."},
      {0, 0, "History retention is OFF, so nothing frees room: restart with a larger max_segments (ceiling 16384)."},
      {1, 24,
       "History retention has been asked for a pass now; if it cannot purge (nothing old enough, export behind, an "
       "open hold pinning the floor), only a restart with a larger max_segments helps."},
      {0, 24,
       "History retention has been asked for a pass now; if it cannot purge (nothing old enough, export behind, an "
       "open hold pinning the floor), only a restart with a larger max_segments helps."},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE("writer=" + std::to_string(c.writer) + " retention_hours=" + std::to_string(c.retention_hours));
    TransferEngine f;
    plain_setup(f);
    applytest::LogCapture logs;
    f.e()->config.query_emit_writer_thread = c.writer;
    f.e()->config.history_retention_hours = c.retention_hours;
    ASSERT_EQ(engine_query_emit_init(f.e()), 0);
    ASSERT_EQ(post(f.e(), req("first", 1, 2, 3)).status, OK);
    engine_query_emit_drain(f.e());
    uint64_t emitted = f.e()->published_batch_seq.load();
    ASSERT_EQ(post(f.e(), req("held", 1, 2, 4)).status, OK);
    uint64_t held = f.e()->published_batch_seq.load();
    SegmentDirectory* segments = f.e()->segments;
    ASSERT_NE(segments, nullptr);
    // No room: the table is full and has no free slot left.
    uint32_t max_segments = segments->max_segments;
    segments->max_segments = segments->count;
    segments->table_full.store(1);
    ASSERT_EQ(segment_dir_append_room(segments), 0u);
    engine_query_emit_drain(f.e());
    engine_query_emit_drain(f.e());  // a retry within the minute says nothing more
    EXPECT_EQ(engine_query_emit_stalled_seq(f.e()), held);
    EXPECT_EQ(engine_query_emit_cursor(f.e()), emitted);
    EXPECT_EQ(all_records(f.e()).size(), 1u);
    EXPECT_EQ(metrics_of(f.e()).query_emit_capacity_stalls, 1u);
    EXPECT_TRUE(logs.of("follower_emit_stalled_segment_table_full").empty()) << "a node without peers leads";
    std::vector<applytest::LogCapture::Line> lines = logs.of("emit_stalled_segment_table_full");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LEVEL_ERROR);
    char expected[2048];
    snprintf(expected, sizeof expected,
             "[qemit] the query segment table cannot take the records of committed frame %llu (max_segments=%u, no "
             "spare left): the emit drain HOLDS the frame -- nothing is dropped, the WAL keeps it -- and retries. "
             "History for committed transfers stops advancing until there is room, and while it is held commits, "
             "rollbacks and expiries are refused with ERR_CAPACITY too (the WAL ring is kept for the purge). %s "
             "Logged at most once a minute\n",
             (unsigned long long)held, segments->max_segments, c.advice);
    EXPECT_EQ(lines[0].message, expected);
    segments->table_full.store(0);
    segments->max_segments = max_segments;
    engine_query_emit_drain(f.e());
    EXPECT_EQ(engine_query_emit_stalled_seq(f.e()), 0u);
    EXPECT_EQ(engine_query_emit_cursor(f.e()), held);
    EXPECT_EQ(all_records(f.e()).size(), 2u);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Shutdown.

// Writes keep coming while the engine shuts down (admission closed, then the emitter stopped, as the engine's
// shutdown orders them): every transfer that was acknowledged has its record, once.
TEST(QueryEmitPipe, AShutdownWithWritesInFlightLosesNoAcknowledgedRecord) {
  TransferEngine f;
  plain_setup(f);
  f.e()->config.query_emit_interval_us = 100;
  ASSERT_EQ(engine_query_emit_init(f.e()), 0);
  std::atomic<int> acknowledged_count{0};
  std::vector<std::string> acknowledged;
  std::thread poster([&] {
    for (int i = 0; i < 5000; i++) {
      std::string txn = "inflight-" + std::to_string(i);
      if (post(f.e(), req(txn, 1 + i % 3, 2 + i % 3, 1)).status != OK) break;  // admission closed
      acknowledged.push_back(txn);
      acknowledged_count++;
    }
  });
  for (int i = 0; i < 20000 && acknowledged_count.load() < 100; i++)
    usleep(200);
  engine_write_admission_close_and_drain(f.e(), 0);
  engine_query_emit_shutdown(f.e());
  poster.join();
  ASSERT_GE(acknowledged.size(), 100u);
  std::multiset<std::string> posted_records;
  for (const TxnSegmentRecord& r : all_records(f.e())) {
    if (r.bytes[TxnSegmentRecord::PHASE] != PHASE_POSTED) continue;
    posted_records.insert(std::string(reinterpret_cast<const char*>(r.bytes + TxnSegmentRecord::TXN_ID),
                                      r.bytes[TxnSegmentRecord::TXN_ID_LEN]));
  }
  for (const std::string& txn : acknowledged)
    EXPECT_EQ(posted_records.count(txn), 1u) << txn;
}

}  // namespace
