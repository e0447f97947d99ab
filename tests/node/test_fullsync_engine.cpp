// The full-copy join's engine side on a real engine opened in a temporary directory: the open's journal check, the
// journal's begin and staleness, adoption into reserved segments (already held, differing, over the count, two
// segments) and the finish by stages.
#include <errno.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "checkpoint/ledger_install_gap.h"
#include "cluster/ledger_cluster.h"
#include "cluster/ledger_fullsync_engine.h"
#include "cluster/ledger_fullsync_view.h"
#include "cluster/ledger_history_digest.h"
#include "cluster/ledger_migrate.h"
#include "engine/engine_open_test_support.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "store/ledger_partition_index.h"
#include "store/ledger_segment.h"

using namespace opentest;

namespace {

std::vector<std::string> g_events;
void capture(int, const char*, const char* event, const char*) { g_events.push_back(event != nullptr ? event : ""); }
struct CaptureLogs {
  CaptureLogs() {
    g_events.clear();
    sink = fopen("/dev/null", "w");
    ledger_log_set_output(sink);
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
  }
  ~CaptureLogs() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    waltest::quiet_logs();
    ledger_log_set_output(nullptr);
    if (sink != nullptr) fclose(sink);
  }
  bool saw(const char* event) const {
    for (const std::string& e : g_events)
      if (e == event) return true;
    return false;
  }
  FILE* sink = nullptr;
};

// A history record at (seq, index); tag varies its transfer identity, amount its cached-or-identity amount.
TxnSegmentRecord make_record(uint64_t seq, uint32_t index, uint64_t tag, int64_t amount = 100) {
  TxnSegmentRecord r{};
  put_u64le(r.bytes + TxnSegmentRecord::TRANSFER_ID, tag);
  put_u64le(r.bytes + TxnSegmentRecord::TRANSFER_ID + 8, seq);
  put_u64le(r.bytes + TxnSegmentRecord::BATCH_SEQ, seq);
  put_u64le(r.bytes + TxnSegmentRecord::AMOUNT, uint64_t(amount));
  put_u32le(r.bytes + TxnSegmentRecord::LEDGER, 1);
  put_u32le(r.bytes + TxnSegmentRecord::ITEM_INDEX, index);
  r.bytes[TxnSegmentRecord::PHASE] = 1;
  put_u32le(r.bytes + TxnSegmentRecord::CRC, txn_record_crc32(&r));
  return r;
}

void set_cached(TxnSegmentRecord* r, int64_t available_after) {
  put_u64le(r->bytes + TxnSegmentRecord::DEBIT_AVAILABLE_AFTER, uint64_t(available_after));
  put_u32le(r->bytes + TxnSegmentRecord::CRC, txn_record_crc32(r));
}

HistoryDigest128 digest_of(const std::vector<TxnSegmentRecord>& records) {
  HistoryDigest128 d{};
  for (const TxnSegmentRecord& r : records)
    ledger_history_rec_fold(&d, r.bytes);
  return d;
}

bool segment_present(LedgerEngine* e, uint64_t id, uint32_t* count = nullptr) {
  for (uint32_t i = 0; i < e->segments->count; i++) {
    if (e->segments->table[i].segment_id != id) continue;
    if (count != nullptr) *count = e->segments->table[i].count.load();
    return true;
  }
  return false;
}

// The real view with a few members replaced.
FullsyncEngineView (*g_tweak)(FullsyncEngineView) = nullptr;
FullsyncEngineView tweaked_view(LedgerEngine* engine) {
  fullsync_engine_view_test_hook = nullptr;
  FullsyncEngineView v = fullsync_engine_view(engine);
  fullsync_engine_view_test_hook = tweaked_view;
  return g_tweak != nullptr ? g_tweak(v) : v;
}
struct ViewTweak {
  explicit ViewTweak(FullsyncEngineView (*t)(FullsyncEngineView)) {
    g_tweak = t;
    fullsync_engine_view_test_hook = tweaked_view;
  }
  ~ViewTweak() {
    fullsync_engine_view_test_hook = nullptr;
    g_tweak = nullptr;
  }
};

struct Node {
  TempDir dir;
  NodeConfig config;
  EnginePtr engine;
  explicit Node(void (*edit)(NodeConfig*) = nullptr) : config(test_config(dir.path)) {
    if (edit != nullptr) edit(&config);
    engine = open_engine(config);
  }
  LedgerEngine* e() { return engine.get(); }
  std::string journal() const { return dir.path + "/" + LEDGER_FULLSYNC_FILE; }
  // Writes local records into the node's live segments.
  void hold(const std::vector<TxnSegmentRecord>& records) {
    std::vector<uint64_t> ids(records.size());
    std::vector<uint32_t> slots(records.size());
    ASSERT_EQ(
        segment_write_txn_batch(e()->segments, records.data(), uint32_t(records.size()), ids.data(), slots.data()), 0);
  }
  // Begins a join over the install gap (lo, hi].
  LedgerFullsyncProgress begin(uint64_t lo, uint64_t hi) {
    LedgerFullsyncProgress p{};
    EXPECT_EQ(engine_install_gap_add(e(), lo, hi), 0);
    EXPECT_EQ(engine_fullsync_begin(e(), lo, hi, &p), 0) << strerror(errno);
    return p;
  }
};

void disable_qidx_checkpoints(NodeConfig* c) { c->disable_query_index_checkpoints = 1; }

}  // namespace

// The open refuses a journal it cannot read back intact with the re-seed text, and keeps the reserved ids of one
// it can: no new segment takes an id the unfinished join may still write.
TEST(FullsyncEngine, OpenChecksTheJournal) {
  TempDir dir;
  NodeConfig config = test_config(dir.path);
  std::string path = dir.path + "/" + LEDGER_FULLSYNC_FILE;
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("torn", f);
  fclose(f);
  std::string err;
  {
    EnginePtr refused = open_engine(config, &err);
    EXPECT_EQ(err, path +
                       " is unreadable or invalid (Invalid argument): the full-copy join it records cannot "
                       "resume. Re-seed this node from a peer");
  }
  LedgerFullsyncProgress p{};
  ASSERT_EQ(ledger_fullsync_init(&p, 10, 20, 5000, 6000), 0);
  p.stage = LEDGER_FULLSYNC_STAGE_SYNCING;
  ASSERT_EQ(ledger_fullsync_write(path.c_str(), &p), 0);
  CaptureLogs logs;
  EnginePtr e = open_engine(config, &err);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(logs.saw("fullsync_unfinished"));
  uint64_t first = 0, end = 0;
  ASSERT_EQ(segment_dir_reserve_ids(e->segments, 1, &first, &end), 0);
  EXPECT_GE(first, 6000u);
}

// A second begin while a journal is in force fails with EEXIST; once the join completed (every partition adopted,
// empty, and the finish run with query-index checkpoints disabled) a new one begins.
TEST(FullsyncEngine, BeginIsRefusedWhileAJournalIsInForce) {
  Node node(disable_qidx_checkpoints);
  LedgerFullsyncProgress p = node.begin(100, 200);
  EXPECT_EQ(p.seg_end - p.seg_first, LEDGER_FULLSYNC_RESERVED_IDS);
  LedgerFullsyncProgress again{};
  errno = 0;
  EXPECT_EQ(engine_fullsync_begin(node.e(), 100, 200, &again), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(engine_fullsync_begin(node.e(), 200, 200, &again), -1);
  EXPECT_EQ(engine_fullsync_check_in_force(node.e(), &p), 1);
  errno = 0;
  EXPECT_EQ(engine_fullsync_finish(node.e(), &p), -1);
  EXPECT_EQ(errno, EAGAIN);  // nothing adopted yet
  const HistoryDigest128 empty{};
  for (uint32_t k = 0; k < p.partition_count; k++)
    ASSERT_EQ(engine_fullsync_adopt_partition(node.e(), &p, k, nullptr, 0, &empty, 2), 0) << k << strerror(errno);
  ASSERT_EQ(engine_fullsync_finish(node.e(), &p), 0) << strerror(errno);
  EXPECT_FALSE(exists(node.journal()));
  EXPECT_EQ(engine_install_gap_get(node.e(), nullptr), 0u);
  EXPECT_EQ(engine_fullsync_begin(node.e(), 300, 400, &again), 0) << strerror(errno);
}

// A journal whose range is no longer covered by install gaps is abandoned: its reserved segments are dropped and
// the journal removed. While the gaps still cover it, it stays in force.
TEST(FullsyncEngine, StaleJournalIsAbandoned) {
  CaptureLogs logs;
  Node node;
  LedgerFullsyncProgress p = node.begin(0, 64);  // partition k holds seq k + 1
  std::vector<TxnSegmentRecord> records = {make_record(3, 0, 7)};
  ASSERT_EQ(engine_fullsync_adopt_partition(node.e(), &p, 2, records.data(), 1, nullptr, 2), -1);
  HistoryDigest128 agreed = digest_of(records);
  ASSERT_EQ(engine_fullsync_adopt_partition(node.e(), &p, 2, records.data(), 1, &agreed, 2), 0) << strerror(errno);
  ASSERT_TRUE(segment_present(node.e(), p.seg_first));
  EXPECT_EQ(engine_fullsync_check_in_force(node.e(), &p), 1);
  ASSERT_EQ(engine_install_gap_fill(node.e(), 40, 64), 0);  // the install narrowed it
  EXPECT_EQ(engine_fullsync_check_in_force(node.e(), &p), 0);
  EXPECT_TRUE(logs.saw("fullsync_journal_stale"));
  EXPECT_FALSE(exists(node.journal()));
  EXPECT_FALSE(segment_present(node.e(), p.seg_first));
}

// Records the node already holds identically are counted and not written again; one held with other cached fields
// is written and the local copy handed to the hidden set; the journal records what was written.
TEST(FullsyncEngine, AlreadyHeldRecordsAreNotWrittenAgain) {
  CaptureLogs logs;
  Node node;
  std::vector<TxnSegmentRecord> records = {make_record(5, 0, 1), make_record(5, 1, 2)};
  // Seq 6 is held with another cached balance than the voters' copy.
  TxnSegmentRecord local = make_record(6, 0, 9);
  set_cached(&local, 11);
  node.hold({records[0], records[1], local});
  LedgerFullsyncProgress p = node.begin(0, 64);
  HistoryDigest128 agreed = digest_of(records);
  ASSERT_EQ(engine_fullsync_adopt_partition(node.e(), &p, 4, records.data(), 2, &agreed, 3), 0) << strerror(errno);
  EXPECT_TRUE(logs.saw("fullsync_records_already_held"));
  EXPECT_FALSE(logs.saw("fullsync_records_replaced"));
  const LedgerFullsyncPartition& part = p.partitions[4];
  EXPECT_EQ(part.state, LEDGER_FULLSYNC_PART_ADOPTED);
  EXPECT_EQ(part.records, 0u);
  EXPECT_EQ(part.first_segment, 0u);
  EXPECT_EQ(p.seg_next, p.seg_first);
  LedgerFullsyncProgress on_disk{};
  ASSERT_EQ(engine_fullsync_load(node.e(), &on_disk), 1);
  EXPECT_EQ(on_disk.partitions[4].adoptions, 1u);
  EXPECT_EQ(on_disk.partitions[4].source_node, 3u);

  // Seq 6: the agreed copy is written; the local one hidden.
  std::vector<TxnSegmentRecord> agreed_copy = {make_record(6, 0, 9)};
  set_cached(&agreed_copy[0], 12);
  agreed = digest_of(agreed_copy);
  ASSERT_EQ(engine_fullsync_adopt_partition(node.e(), &p, 5, agreed_copy.data(), 1, &agreed, 3), 0) << strerror(errno);
  EXPECT_TRUE(logs.saw("fullsync_records_replaced"));
  EXPECT_EQ(p.partitions[5].records, 1u);
  EXPECT_EQ(p.partitions[5].first_segment, p.seg_first);
  EXPECT_EQ(node.e()->install_hidden_view.count.load(), 1u);
}

// The stream's faults: a record that differs from the local one at its (seq, index) stops the batch with EEXIST
// before anything is written; one record past the agreed count is EBADMSG; a record out of range or with a bad CRC
// is EINVAL; a local record the agreed history lacks fails the commit with EEXIST.
TEST(FullsyncEngine, AdoptionRefusals) {
  CaptureLogs logs;
  Node node;
  node.hold({make_record(8, 0, 1), make_record(9, 0, 4)});
  LedgerFullsyncProgress p = node.begin(0, 64);
  struct Case {
    const char* name;
    uint32_t partition;
    uint64_t agreed_count;
    std::vector<TxnSegmentRecord> records;
    int add_errno;  // 0: the add passes
    const char* event;
  };
  TxnSegmentRecord bad_crc = make_record(8, 1, 3);
  bad_crc.bytes[TxnSegmentRecord::CRC] ^= 1;
  std::vector<Case> cases = {
      {"differs from the local record",
       7,
       2,
       {make_record(8, 1, 2), make_record(8, 0, 2)},
       EEXIST,
       "fullsync_local_record_differs"},
      {"one past the agreed count",
       7,
       1,
       {make_record(8, 0, 1), make_record(8, 1, 1)},
       EBADMSG,
       "fullsync_stream_over_count"},
      {"outside the partition", 7, 1, {make_record(9, 0, 1)}, EINVAL, nullptr},
      {"bad CRC", 7, 1, {bad_crc}, EINVAL, nullptr},
      {"seq going down", 7, 2, {make_record(8, 0, 1), make_record(7, 0, 1)}, EINVAL, nullptr},
  };
  for (const Case& c : cases) {
    g_events.clear();
    FullsyncAdoption a{};
    ASSERT_EQ(engine_fullsync_adopt_open(node.e(), &p, c.partition, 2, c.agreed_count, &a), 0) << c.name;
    errno = 0;
    EXPECT_EQ(engine_fullsync_adopt_add(node.e(), &a, c.records.data(), uint32_t(c.records.size())), -1) << c.name;
    EXPECT_EQ(errno, c.add_errno) << c.name;
    if (c.event != nullptr) {
      EXPECT_TRUE(logs.saw(c.event)) << c.name;
    }
    EXPECT_EQ(a.received, 0u) << c.name;
    EXPECT_EQ(a.buffered, 0u) << c.name;
    engine_fullsync_adopt_abort(node.e(), &a);
    EXPECT_EQ(a.open, 0) << c.name;
  }
  // Seq 9's local record is not in what the voters agree on (they agree on nothing there).
  FullsyncAdoption a{};
  ASSERT_EQ(engine_fullsync_adopt_open(node.e(), &p, 8, 2, 0, &a), 0);
  const HistoryDigest128 empty{};
  errno = 0;
  EXPECT_EQ(engine_fullsync_adopt_commit(node.e(), &p, &a, &empty), -1);
  EXPECT_EQ(errno, EEXIST);
  // A digest the records do not fold to is EBADMSG, and the partition stays pending.
  std::vector<TxnSegmentRecord> one = {make_record(10, 0, 5)};
  ASSERT_EQ(engine_fullsync_adopt_open(node.e(), &p, 9, 2, 1, &a), 0);
  ASSERT_EQ(engine_fullsync_adopt_add(node.e(), &a, one.data(), 1), 0);
  errno = 0;
  EXPECT_EQ(engine_fullsync_adopt_commit(node.e(), &p, &a, &empty), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(p.partitions[9].state, LEDGER_FULLSYNC_PART_PENDING);
  EXPECT_EQ(p.seg_next, p.seg_first);
  EXPECT_FALSE(segment_present(node.e(), p.seg_first));
}

// 262,145 records of one partition are written as two reserved segments: 262,144 records and 1.
TEST(FullsyncEngine, AFullBufferBecomesASegment) {
  Node node;
  LedgerFullsyncProgress p = node.begin(0, 64);
  std::vector<TxnSegmentRecord> records;
  records.reserve(FULLSYNC_SEGMENT_RECORDS + 1);
  for (uint32_t i = 0; i <= FULLSYNC_SEGMENT_RECORDS; i++)
    records.push_back(make_record(1, i, 1000 + i));
  HistoryDigest128 agreed = digest_of(records);
  ASSERT_EQ(engine_fullsync_adopt_partition(node.e(), &p, 0, records.data(), uint32_t(records.size()), &agreed, 2), 0)
      << strerror(errno);
  const LedgerFullsyncPartition& part = p.partitions[0];
  EXPECT_EQ(part.records, uint64_t(FULLSYNC_SEGMENT_RECORDS) + 1);
  EXPECT_EQ(part.bytes, part.records * 384);
  EXPECT_EQ(part.first_segment, p.seg_first);
  EXPECT_EQ(part.last_segment, p.seg_first + 1);
  EXPECT_EQ(p.seg_next, p.seg_first + 2);
  uint32_t count = 0;
  ASSERT_TRUE(segment_present(node.e(), p.seg_first, &count));
  EXPECT_EQ(count, FULLSYNC_SEGMENT_RECORDS);
  ASSERT_TRUE(segment_present(node.e(), p.seg_first + 1, &count));
  EXPECT_EQ(count, 1u);
}

// With query-index checkpoints disabled the finish reaches stage 3 without a published checkpoint; there it waits
// while a leased exporter still needs the log below this node's WAL, and completes once it lets go.
TEST(FullsyncEngine, FinishReachesStage3WithCheckpointsDisabled) {
  CaptureLogs logs;
  Node node(disable_qidx_checkpoints);
  LedgerFullsyncProgress p = node.begin(0, 4);
  const HistoryDigest128 empty{};
  for (uint32_t k = 0; k < p.partition_count; k++)
    ASSERT_EQ(engine_fullsync_adopt_partition(node.e(), &p, k, nullptr, 0, &empty, 2), 0) << strerror(errno);
  {
    ViewTweak exporter_holds([](FullsyncEngineView v) {
      v.export_hold = [](LedgerEngine*) -> uint64_t { return 3; };
      v.wal_oldest = [](LedgerEngine*) -> uint64_t { return 9; };
      return v;
    });
    errno = 0;
    EXPECT_EQ(engine_fullsync_finish(node.e(), &p), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(logs.saw("fullsync_wait_export"));
  }
  EXPECT_EQ(p.stage, LEDGER_FULLSYNC_STAGE_REBUILT);
  LedgerFullsyncProgress on_disk{};
  ASSERT_EQ(engine_fullsync_load(node.e(), &on_disk), 1);
  EXPECT_EQ(on_disk.stage, LEDGER_FULLSYNC_STAGE_REBUILT);
  ASSERT_EQ(engine_fullsync_finish(node.e(), &p), 0) << strerror(errno);
  EXPECT_TRUE(logs.saw("fullsync_complete"));
  EXPECT_FALSE(exists(node.journal()));
}

// With checkpoints on, a publish that wrote nothing keeps the join at stage 2 and the install gap in place.
TEST(FullsyncEngine, FinishWaitsForAPublishedCheckpoint) {
  CaptureLogs logs;
  Node node;
  LedgerFullsyncProgress p = node.begin(0, 2);
  const HistoryDigest128 empty{};
  for (uint32_t k = 0; k < p.partition_count; k++)
    ASSERT_EQ(engine_fullsync_adopt_partition(node.e(), &p, k, nullptr, 0, &empty, 2), 0) << strerror(errno);
  ViewTweak unpublished([](FullsyncEngineView v) {
    v.rebuild_query_indexes = [](LedgerEngine*, uint64_t) { return 0; };
    v.publish_query_checkpoint = [](LedgerEngine*, uint64_t, int* published) {
      *published = 0;
      return 0;
    };
    return v;
  });
  errno = 0;
  EXPECT_EQ(engine_fullsync_finish(node.e(), &p), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(logs.saw("fullsync_finish_qidx_not_published"));
  EXPECT_EQ(p.stage, LEDGER_FULLSYNC_STAGE_ADOPTED);
  EXPECT_EQ(engine_install_gap_get(node.e(), nullptr), 1u);
}

namespace {

// An 80-byte account history event of kind for account id, and its 16-byte position.
struct PulledEvent {
  uint8_t event[ACCOUNT_EVENT_BYTES] = {};
  uint8_t position[FULLSYNC_EVENT_POSITION_BYTES] = {};
};
PulledEvent pulled(uint8_t kind, uint64_t account, uint64_t seq, uint32_t index) {
  PulledEvent p;
  put_u64le(p.event + 0, 1000 + seq);  // node-local time
  put_u32le(p.event + 8, 1);
  put_u64le(p.event + 16, account);
  put_u64le(p.event + 56, 77);
  p.event[72] = kind;
  put_u64le(p.position, seq);
  put_u32le(p.position + 8, index);
  put_u32le(p.position + 12, 1);  // the first word is node-local
  return p;
}
HistoryDigest128 fold_events(const std::vector<PulledEvent>& events) {
  HistoryDigest128 d{};
  for (const PulledEvent& e : events)
    ledger_account_event_fold(&d, e.event, get_u64le(e.position), get_u32le(e.position + 8), 1);
  return d;
}
int add_events(LedgerEngine* e, FullsyncMetaStep* step, const std::vector<PulledEvent>& events) {
  std::vector<uint8_t> ev, pos;
  for (const PulledEvent& p : events) {
    ev.insert(ev.end(), p.event, p.event + sizeof p.event);
    pos.insert(pos.end(), p.position, p.position + sizeof p.position);
  }
  return engine_fullsync_meta_add(e, step, ev.data(), pos.data(), uint32_t(events.size()));
}

// Join-full-sync active from seq 10, every frame applied through 100, and account 666 the one this node lacks.
FullsyncEngineView meta_view(FullsyncEngineView v) {
  v.activation_seq = [](LedgerEngine*) -> uint64_t { return 10; };
  v.applied_watermark = [](LedgerEngine*) -> uint64_t { return 100; };
  v.account_held = [](LedgerEngine*, const uint8_t* event) { return get_u64le(event + 16) == 666 ? 0 : 1; };
  return v;
}

}  // namespace

// The metadata step adopts the pulled events of the gap above the activation seq, and this node then serves the
// range with the digest the voters agreed on, whole and page by page.
TEST(FullsyncEngine, MetadataHistoryIsAdoptedAndServedBack) {
  CaptureLogs logs;
  Node node;
  ViewTweak tweak(meta_view);
  ASSERT_EQ(engine_meta_gap_add(node.e(), 5, 50), 0);
  uint64_t lo = 0, hi = 0;
  ASSERT_EQ(engine_fullsync_meta_next(node.e(), &lo, &hi), 1);
  EXPECT_EQ(lo, 10u);
  EXPECT_EQ(hi, 50u);
  EXPECT_EQ(engine_fullsync_meta_next_ready(node.e(), &lo, &hi), 1);
  uint8_t digest[HISTORY_DIGEST_BYTES];
  uint64_t rows = 0;
  EXPECT_EQ(engine_account_history_digest(node.e(), 10, 50, 0, digest, &rows), 2);  // the gap still stands

  FullsyncMetaStep step{};
  ASSERT_EQ(engine_fullsync_meta_open(node.e(), lo, hi, &step), 0);
  std::vector<PulledEvent> events = {pulled(1, 5, 20, 0), pulled(2, 5, 20, 1), pulled(2, 6, 31, 0)};
  ASSERT_EQ(add_events(node.e(), &step, {events[0], events[1]}), 0) << strerror(errno);
  ASSERT_EQ(add_events(node.e(), &step, {events[2]}), 0) << strerror(errno);
  HistoryDigest128 agreed = fold_events(events);
  ASSERT_EQ(engine_fullsync_meta_commit(node.e(), &step, &agreed), 0) << strerror(errno);
  EXPECT_TRUE(logs.saw("fullsync_meta_adopted"));
  EXPECT_EQ(engine_fullsync_meta_next(node.e(), &lo, &hi), 0);

  ASSERT_EQ(engine_account_history_digest(node.e(), 10, 50, 0, digest, &rows), 0);
  HistoryDigest128 served = ledger_digest128_get(digest);
  EXPECT_TRUE(ledger_digest128_equal(&served, &agreed));
  EXPECT_EQ(rows, 3u);
  // Pages of two: the cursor and the offset carry the walk on.
  uint8_t ev[2 * ACCOUNT_EVENT_BYTES], pos[2 * FULLSYNC_EVENT_POSITION_BYTES];
  uint32_t count = 0;
  uint8_t more = 0;
  uint64_t next = 0;
  ASSERT_EQ(
      engine_account_history_page(node.e(), 10, 50, 0, nullptr, nullptr, nullptr, 2, ev, pos, &count, &more, &next), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(more, 1);
  EXPECT_EQ(get_u64le(pos + FULLSYNC_EVENT_POSITION_BYTES), 20u);
  EXPECT_EQ(get_u32le(pos + FULLSYNC_EVENT_POSITION_BYTES + 8), 1u);
  uint64_t cursor_seq = 20;
  uint32_t cursor_index = 1;
  ASSERT_EQ(engine_account_history_page(node.e(), 10, 50, 0, &cursor_seq, &cursor_index, &next, 2, ev, pos, &count,
                                        &more, &next),
            0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(get_u64le(pos), 31u);
  EXPECT_EQ(memcmp(ev, events[2].event, ACCOUNT_EVENT_BYTES), 0);
}

// What the step refuses: events outside the range, out of order or of another kind (EINVAL), a creation naming an
// account this node lacks (EPERM), and a digest the events do not fold to (EBADMSG, the stage dropped, the gap kept).
TEST(FullsyncEngine, MetadataStepRefusals) {
  CaptureLogs logs;
  Node node;
  ViewTweak tweak(meta_view);
  ASSERT_EQ(engine_meta_gap_add(node.e(), 10, 50), 0);
  struct Case {
    const char* name;
    std::vector<PulledEvent> events;
    int err;
  } cases[] = {
      {"below the range", {pulled(2, 5, 10, 0)}, EINVAL},
      {"above the range", {pulled(2, 5, 51, 0)}, EINVAL},
      {"not after the last", {pulled(2, 5, 20, 1), pulled(2, 5, 20, 1)}, EINVAL},
      {"kind 3", {pulled(3, 5, 20, 0)}, EINVAL},
      {"unknown account created", {pulled(1, 666, 20, 0)}, EPERM},
  };
  for (const Case& c : cases) {
    FullsyncMetaStep step{};
    ASSERT_EQ(engine_fullsync_meta_open(node.e(), 10, 50, &step), 0) << c.name;
    errno = 0;
    EXPECT_EQ(add_events(node.e(), &step, c.events), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    EXPECT_EQ(step.added, 0u) << c.name;
  }
  EXPECT_TRUE(logs.saw("fullsync_meta_unknown_account"));
  FullsyncMetaStep step{};
  ASSERT_EQ(engine_fullsync_meta_open(node.e(), 10, 50, &step), 0);
  ASSERT_EQ(add_events(node.e(), &step, {pulled(2, 5, 20, 0)}), 0);
  const HistoryDigest128 wrong{};
  errno = 0;
  EXPECT_EQ(engine_fullsync_meta_commit(node.e(), &step, &wrong), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_TRUE(logs.saw("fullsync_meta_digest_mismatch"));
  EXPECT_FALSE(exists(std::string(node.dir.path) + "/" + FULLSYNC_META_STAGE_FILE));
  EXPECT_EQ(engine_meta_gap_get(node.e(), nullptr), 1u);
}

// The statuses a voter answers for account history it cannot serve.
TEST(FullsyncEngine, AccountHistoryServingStatuses) {
  Node node;
  uint8_t digest[HISTORY_DIGEST_BYTES];
  uint64_t rows = 0;
  EXPECT_EQ(engine_account_history_digest(node.e(), 20, 30, 0, digest, &rows), 2);  // never activated
  ViewTweak tweak(meta_view);
  ASSERT_EQ(engine_meta_gap_add(node.e(), 40, 45), 0);
  struct Case {
    uint64_t lo, hi;
    int status;
  } cases[] = {{30, 30, 6}, {31, 30, 6}, {9, 30, 2}, {39, 41, 2}, {44, 60, 2}, {60, 101, 3}, {10, 39, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(engine_account_history_digest(node.e(), c.lo, c.hi, 0, digest, &rows), c.status) << c.lo << ".." << c.hi;
    uint8_t ev[ACCOUNT_EVENT_BYTES], pos[FULLSYNC_EVENT_POSITION_BYTES];
    uint32_t count = 0;
    EXPECT_EQ(engine_account_history_page(node.e(), c.lo, c.hi, 0, nullptr, nullptr, nullptr, 1, ev, pos, &count,
                                          nullptr, nullptr),
              c.status)
        << c.lo << ".." << c.hi;
  }
  EXPECT_EQ(engine_account_history_digest(node.e(), 10, 39, 0, nullptr, &rows), 6);
  uint8_t ev[ACCOUNT_EVENT_BYTES], pos[FULLSYNC_EVENT_POSITION_BYTES];
  uint32_t count = 0;
  EXPECT_EQ(
      engine_account_history_page(node.e(), 10, 39, 0, nullptr, nullptr, nullptr, 0, ev, pos, &count, nullptr, nullptr),
      6);
}

namespace {

int g_veto_at = -1;
int veto_nth_sync(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  return g_veto_at-- == 0 ? 1 : 0;
}

}  // namespace

// A journal rewrite whose directory sync failed is carried on with when the journal reads back as the new body; one
// whose file sync failed left the old journal, so the partition is not adopted.
TEST(FullsyncEngine, JournalRewriteRule) {
  CaptureLogs logs;
  Node node;
  LedgerFullsyncProgress p = node.begin(0, 64);
  const HistoryDigest128 empty{};
  struct Case {
    uint32_t partition;
    int veto_at;  // the empty partition's only syncs: 0 the journal's temporary, 1 its directory
    int rc;
    const char* event;
  } cases[] = {{1, 1, 0, "fullsync_journal_not_durable"}, {2, 0, -1, nullptr}};
  for (const Case& c : cases) {
    g_veto_at = c.veto_at;
    g_ledger_sync_observer = veto_nth_sync;
    int rc = engine_fullsync_adopt_partition(node.e(), &p, c.partition, nullptr, 0, &empty, 2);
    g_ledger_sync_observer = nullptr;
    EXPECT_EQ(rc, c.rc) << c.partition;
    if (c.event != nullptr) {
      EXPECT_TRUE(logs.saw(c.event));
    }
    LedgerFullsyncProgress on_disk{};
    ASSERT_EQ(engine_fullsync_load(node.e(), &on_disk), 1);
    uint32_t want = c.rc == 0 ? LEDGER_FULLSYNC_PART_ADOPTED : LEDGER_FULLSYNC_PART_PENDING;
    EXPECT_EQ(on_disk.partitions[c.partition].state, want) << c.partition;
    EXPECT_EQ(p.partitions[c.partition].state, want) << c.partition;
  }
}

// Pulled records are checked against the installed identity set: an entry whose terminal seq lies below a record's
// seq, or one at its seq and index with another phase, refuses the batch with EPERM; in-flight and retired entries
// are not checked.
TEST(FullsyncEngine, IdentityCrossCheck) {
  CaptureLogs logs;
  Node node;
  LedgerFullsyncProgress p = node.begin(0, 64);
  static PartitionEntry g_entry;
  ViewTweak tweak([](FullsyncEngineView v) {
    v.identity_entry = [](LedgerEngine*, const TxnSegmentRecord*, PartitionEntry* out) {
      *out = g_entry;
      return 1;
    };
    v.retire_floor = [](LedgerEngine*) -> uint64_t { return 2; };
    return v;
  });
  struct Case {
    const char* name;
    int64_t seq_delta;  // the entry's terminal seq against the record's
    int32_t index;
    uint8_t phase;
    int err;  // 0: adopted
  } cases[] = {
      {"terminal below the record", -1, 0, 1, EPERM}, {"same position, other phase", 0, 0, 2, EPERM},
      {"same position and phase", 0, 0, 1, 0},        {"same seq, other index", 0, 1, 2, 0},
      {"terminal above the record", 1, 0, 2, 0},      {"in flight", -1, 0, 5, 0},
  };
  uint32_t partition = 9;  // seq 10, then one up per adopted case
  for (const Case& c : cases) {
    uint64_t seq = partition + 1;
    g_entry = PartitionEntry{};
    g_entry.seq = uint64_t(int64_t(seq) + c.seq_delta);
    g_entry.result = c.index;
    g_entry.phase = c.phase;
    g_entry.state = PARTITION_SLOT_USED;
    std::vector<TxnSegmentRecord> records = {make_record(seq, 0, 3)};
    HistoryDigest128 agreed = digest_of(records);
    errno = 0;
    int rc = engine_fullsync_adopt_partition(node.e(), &p, partition, records.data(), 1, &agreed, 2);
    EXPECT_EQ(rc, c.err == 0 ? 0 : -1) << c.name;
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err) << c.name;
      continue;
    }
    partition++;
  }
  // An entry at or below the retirement floor is not checked.
  g_entry.seq = 2;
  g_entry.phase = 1;
  std::vector<TxnSegmentRecord> records = {make_record(partition + 1, 0, 3)};
  HistoryDigest128 agreed = digest_of(records);
  EXPECT_EQ(engine_fullsync_adopt_partition(node.e(), &p, partition, records.data(), 1, &agreed, 2), 0);
  EXPECT_TRUE(logs.saw("fullsync_identity_mismatch"));
}

// A pending install gap above the history floor begins a join of it; a busy install mutex or a prestaged install
// begins nothing.
TEST(FullsyncEngine, BeginPendingTakesTheFirstGap) {
  CaptureLogs logs;
  Node node;
  EXPECT_EQ(engine_fullsync_begin_pending(node.e()), 0);  // no gap
  ASSERT_EQ(engine_install_gap_add(node.e(), 50, 100), 0);
  {
    std::lock_guard<std::mutex> busy(node.e()->ckpt.checkpoint_mutex);
    EXPECT_EQ(engine_fullsync_begin_pending(node.e()), 0);
  }
  EXPECT_EQ(engine_fullsync_begin_pending(node.e()), 1);
  EXPECT_TRUE(logs.saw("fullsync_begin_late"));
  LedgerFullsyncProgress p{};
  ASSERT_EQ(engine_fullsync_load(node.e(), &p), 1);
  EXPECT_EQ(p.lo, 50u);
  EXPECT_EQ(p.hi, 100u);
  EXPECT_EQ(engine_fullsync_begin_pending(node.e()), -1);  // a journal is in force
  EXPECT_TRUE(logs.saw("fullsync_begin_failed"));
}

TEST(FullsyncEngine, OverBudget) {
  NodeConfig config{};
  LedgerFullsyncProgress p{};
  ASSERT_EQ(ledger_fullsync_init(&p, 0, 64, 1, 100), 0);
  p.partitions[0] = {LEDGER_FULLSYNC_PART_ADOPTED, 1, 2, 3, 1152, 1, 1};
  p.partitions[1] = {LEDGER_FULLSYNC_PART_PENDING, 0, 0, 0, 0, 0, 0};
  p.seg_next = 2;
  uint64_t sum = 0;
  EXPECT_EQ(engine_fullsync_over_budget(&config, &p, 1 << 30, &sum), 0);  // no budget
  EXPECT_EQ(sum, 1152u);
  config.join_sync_max_bytes = 1536;
  EXPECT_EQ(engine_fullsync_over_budget(&config, &p, 384, &sum), 0);
  EXPECT_EQ(engine_fullsync_over_budget(&config, &p, 385, &sum), 1);
}
