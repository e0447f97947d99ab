// Query-index checkpoints end to end on a bare engine whose three indexes are filed by hand: round trips through a
// fresh engine on the same directory (as at boot), delta chains and the conditions that force a base, the files'
// names and headers, damage that must fail a load as a whole, sealing, refusals and failed syncs that must leave
// the previous set loadable, removal and peek.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_index_manager.h"
#include "query/ledger_query_state.h"
#include "support/engine_attach.h"
#include "support/test_temp_dir.h"

namespace {

using test_support::TempDir;

// Sixty-four hex digits, a 32-byte key. The sealing test gives it to the writing engine and,
// through boot_key_hex, to the engine that loads.
constexpr const char* KEY_HEX = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A value-initialised engine over a data directory with only the three query indexes initialised, holding the
// storage key given in hex (none: storage encryption off).
struct QidxEngine {
  std::unique_ptr<LedgerEngine> engine = std::make_unique<LedgerEngine>();
  explicit QidxEngine(const std::string& data_dir, const char* key_hex = nullptr) {
    // Runs before the body reaches through engine->query, and before the configuration is filled
    // in.
    test_support::engine_attach_all(engine.get());
    ledger_config_defaults(&engine->config);
    snprintf(engine->config.data_dir, sizeof(engine->config.data_dir), "%s", data_dir.c_str());
    char err[256];
    // A constructor cannot use gtest's ASSERT macros, which return from the function they stand
    // in, so a failed setup aborts the whole test program.
    if (key_hex != nullptr &&
        ledger_storage_seal_load(&engine->storage_seal, 1, key_hex, nullptr, err, sizeof(err)) != 0) {
      abort();
    }
    QueryState& q = *engine->query;
    if (ledger_account_history_index_init(&q.account_history, 1024, 4096) != 0 ||
        ledger_timestamp_index_init(&q.timestamp, 4096) != 0 ||
        ledger_facet_time_index_init(&q.facet_time, 4096) != 0) {
      abort();
    }
    // Every engine starts in epoch 1, so a set written by one engine counts as the same lineage in
    // the next one booted. Tests store 2 or 3 here to stand for a rebuild.
    q.chain.index_epoch.store(1);
  }
  // The body runs before the unique_ptr member is released, so the indexes and the seal are torn
  // down while the engine that holds them still exists.
  ~QidxEngine() {
    ledger_account_history_index_destroy(&engine->query->account_history);
    ledger_timestamp_index_destroy(&engine->query->timestamp);
    ledger_facet_time_index_destroy(&engine->query->facet_time);
    ledger_storage_seal_clear(&engine->storage_seal);
  }
  LedgerEngine* e() { return engine.get(); }
};

// Files one history record per seq in [from, to] into all three indexes (two accounts, four facets), with values
// drawn from the seq so every run files the same refs.
void file_seqs(LedgerEngine* e, uint64_t from, uint64_t to) {
  QueryState& q = *e->query;
  for (uint64_t seq = from; seq <= to; seq++) {
    // Seeding inside the loop makes a record depend on its seq alone: filing 1 to 50 and then 51
    // to 80 gives the same refs as filing 1 to 80 at once. Adding or reordering a draw changes
    // every value drawn after it in that record.
    std::mt19937_64 rng(seq);
    uint8_t debit[16];
    uint8_t credit[16];
    for (int i = 0; i < 16; i++) {
      debit[i] = uint8_t(rng() % 4);  // few accounts, so chains are long
      credit[i] = uint8_t(rng() % 4);
    }
    // The step of 10 exceeds the jitter of 0 to 6, so timestamps rise strictly with the seq: seq
    // 50 gets at most 1000506 and seq 51 at least 1000510.
    uint64_t ts = 1000000 + seq * 10 + rng() % 7;
    // Slots run from 1 to 64 within a segment: seq 63 lands in segment 1, slot 64, and seq 64 in
    // segment 2, slot 1.
    uint64_t segment = 1 + seq / 64;
    uint32_t slot = uint32_t(1 + seq % 64);
    ASSERT_EQ(ledger_account_history_index_record_pair(&q.account_history, debit, credit, ts, seq, segment, slot), 0);
    ASSERT_EQ(ledger_timestamp_index_record(&q.timestamp, ts, seq, segment, slot), 0);
    // Four facet refs per seq against one timestamp ref. Fifty seqs therefore give 200 and 50, the
    // counts the round-trip test expects in the log line.
    for (uint16_t kind = 1; kind <= 4; kind++) {
      ASSERT_EQ(ledger_facet_time_index_record(&q.facet_time, kind, rng() % 3, ts, seq, segment, slot), 0);
    }
  }
}

// Each index's refs with seq <= through as checkpoint records (chain links left out), sorted.
using Content = std::array<std::vector<std::string>, QIDX_KIND_COUNT>;

// Takes ownership of refs and frees it. The caller must pair k with the matching Ref type, since
// the serializer is picked by k and gets a bare pointer. Sorting makes two indexes comparable
// whatever order their refs were filed or loaded in.
template <class Ref>
void add_refs(Content* out, uint32_t k, Ref* refs, uint32_t n, uint64_t through) {
  const QueryIndexKind& kind = k_qkinds[k];
  for (uint32_t i = 0; i < n; i++) {
    // Lets a test compare a checkpoint with an index that has moved on: after filing 1 to 60,
    // content(e, 50) is what a checkpoint at 50 must hold.
    if (refs[i].batch_seq > through) continue;
    std::string record(kind.record_size, '\0');
    kind.serialize(&refs[i], reinterpret_cast<uint8_t*>(record.data()));
    (*out)[k].push_back(record);
  }
  std::sort((*out)[k].begin(), (*out)[k].end());
  free(refs);
}

// The slots 0, 1 and 2 follow the order of k_qkinds: account history, timestamp, facet time. The
// default bound is the largest 64-bit value, which filters nothing out.
Content content(LedgerEngine* e, uint64_t through = ~uint64_t(0)) {
  Content out;
  QueryState& q = *e->query;
  AccountHistoryRef* ah = nullptr;
  TimestampRef* ts = nullptr;
  FacetTimeRef* ft = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(ledger_account_history_index_copy_refs(&q.account_history, &ah, &n), 0);
  add_refs(&out, 0, ah, n, through);
  EXPECT_EQ(ledger_timestamp_index_copy_refs(&q.timestamp, &ts, &n), 0);
  add_refs(&out, 1, ts, n, through);
  EXPECT_EQ(ledger_facet_time_index_copy_refs(&q.facet_time, &ft, &n), 0);
  add_refs(&out, 2, ft, n, through);
  return out;
}

uint64_t refs_in(const Content& c) { return c[0].size() + c[1].size() + c[2].size(); }

// The seq is padded to 20 digits, enough for the largest 64-bit value. Kind 1 at seq 80 gives
// timestamp.c00000000000000000080.idx, and alt puts .b before .idx, so two sets written at one seq
// can lie side by side.
std::string chain_name(uint32_t kind, uint64_t seq, bool alt = false) {
  char buf[128];
  snprintf(buf, sizeof(buf), "%s.c%020llu%s.idx", k_qkinds[kind].name, (unsigned long long)seq, alt ? ".b" : "");
  return buf;
}

// The four files of a set whose chains are one file long. For a longer chain, a test takes the
// union of the sets at each seq in it.
std::set<std::string> set_of(uint64_t seq, bool alt = false) {
  return {chain_name(0, seq, alt), chain_name(1, seq, alt), chain_name(2, seq, alt), "index_manifest.dat"};
}

// A file that cannot be opened reads as empty, so header_of turns a missing file into an all-zero
// header instead of stopping the test.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Replaces the whole file. It returns void because the ASSERT macros need that, and a failed one
// leaves only this helper, not the test that called it.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  fclose(f);
}

// What a chain file's header says.
struct FileHeader {
  uint32_t magic;
  uint16_t index_id;
  // from_seq is an exclusive lower bound: a delta at seq 80 with from_seq 50 covers 51 to 80. In a
  // base taken after evictions it is the index's evict floor.
  uint64_t seq, count, from_seq;
  // Not the flags of a manifest chain entry: a plain base file has 0 here and a sealed one has 1,
  // while the entry's flags also tell a base and a .b name.
  uint32_t flags;
  uint8_t base;
  // The length of the file on disk rather than a header field, so tests can check it against the
  // record count.
  uint64_t size;
};

FileHeader header_of(const std::string& path) {
  std::vector<uint8_t> b = read_bytes(path);
  // The header is 64 bytes, and the reads below index up to byte 44 without further checks.
  if (b.size() < 64) return FileHeader{};
  // The initializers follow the order of the struct's fields, not of the file: from_seq at offset
  // 36 comes before flags at offset 32. Reordering the struct without this list would swap values
  // silently.
  return FileHeader{get_u32le(&b[0]),
                    get_u16le(&b[6]),
                    get_u64le(&b[8]),
                    get_u64le(&b[16]),
                    get_u64le(&b[36]),
                    get_u32le(&b[32]),
                    b[44],
                    b.size()};
}

// The log from construction to destruction: every line's text, and the events of WARN and above.
struct LogTap {
  // The capture callback is a lambda without captures, so it cannot reach a LogTap object. The
  // lock and the event list are static for that reason, which makes them common to all taps: only
  // one tap should be alive at a time.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& warned() {
    static std::vector<std::string> v;
    return v;
  }
  // tmpfile gives an unnamed file that disappears when the destructor closes it. As a member
  // initializer it is open before the constructor body hands it to the logger.
  FILE* file = tmpfile();
  LogTap() {
    {
      std::lock_guard<std::mutex> g(mu());
      warned().clear();
    }
    ledger_log_set_output(file);
    ledger_log_configure(LOG_LEVEL_INFO, LOG_FORMAT_PLAIN);
    // The same event is expected again within moments from one case to the next, so the throttle
    // window is zero while a tap lives. The destructor sets it to one second.
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture([](int, const char*, const char* event, const char*) {
      std::lock_guard<std::mutex> g(mu());
      warned().push_back(event != nullptr ? event : "");
    });
  }
  ~LogTap() {
    // The callback and the output are detached before fclose, so the logger is no longer pointed
    // at the file when it closes.
    ledger_log_set_capture(nullptr);
    ledger_log_set_output(nullptr);
    ledger_log_configure(LOG_LEVEL_ERROR, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    fclose(file);
  }
  std::string text() {
    // The logger is flushed first, then the stdio buffer, and only then is the file read from its
    // start. Leaving out either flush could miss the lines a test has just caused.
    ledger_log_flush(1000);
    fflush(file);
    std::string out;
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
      out.append(buf, n);
    // Later log lines go through this same stream, so its position has to be back at the end, or
    // they would overwrite what is there.
    fseek(file, 0, SEEK_END);
    return out;
  }
  // Searches everything logged since the tap was made, so a match can come from an earlier step of
  // the same test. Cases that must not see each other's lines each make their own tap.
  bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }
  int warnings(const std::string& event) {
    std::lock_guard<std::mutex> g(mu());
    return int(std::count(warned().begin(), warned().end(), event));
  }
};

// Sync observer: counts the syncs asked for and vetoes the one numbered veto_at (1-based; 0 = none).
std::atomic<int> g_syncs{0};
std::atomic<int> g_veto_at{0};
// Only the phase before a sync counts, so each sync asked for takes one number. A return of 1
// vetoes it. The counter is incremented before the comparison, so after a reset the first sync is
// number 1 and a g_veto_at of 0 matches none.
int observe_sync(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  return ++g_syncs == g_veto_at.load() ? 1 : 0;
}

// Chunk hook: bumps the generation of one index before its next `remaining` chunk reads, as an eviction would.
struct TearIndex {
  uint32_t kind;
  int remaining;
};
// The generation bumped is always the timestamp index's, so a TearIndex is only meaningful with
// kind 1. The hook takes that index's lock, a non-recursive mutex, and so depends on being called
// without it held.
void tear_chunk(LedgerEngine* e, uint32_t kind, void* context) {
  TearIndex* tear = static_cast<TearIndex*>(context);
  if (kind != tear->kind || tear->remaining == 0) return;
  // The tests hold at most 80 timestamp refs when this runs, few enough for one chunk, so each
  // attempt at reading the index uses up one unit.
  tear->remaining--;
  std::lock_guard<std::mutex> g(e->query->timestamp.lock);
  e->query->timestamp.generation++;
}

class IndexCheckpoint : public ::testing::Test {
 protected:
  TempDir dir{"qidx"};
  // Declared after dir because it is built on dir.path. Members are destroyed in reverse, so the
  // engine goes before its directory does.
  std::unique_ptr<QidxEngine> node = std::make_unique<QidxEngine>(dir.path);
  const char* boot_key_hex = nullptr;  // the storage key of the engines boot_load makes

  // The observer, the veto and the chunk hook are global and would outlive the test. Clearing them
  // here also covers a test that a failed ASSERT ended early.
  void TearDown() override {
    g_ledger_sync_observer = nullptr;
    g_veto_at = 0;
    ledger_index_manager_test_set_chunk_hook(nullptr, nullptr);
  }
  LedgerEngine* e() { return node->e(); }
  int checkpoint(uint64_t seq) { return ledger_index_manager_checkpoint_query_indexes(e(), seq); }
  std::string path(const std::string& name) const { return dir.path + "/indexes/" + name; }
  std::set<std::string> files() const {
    std::set<std::string> out;
    std::error_code ec;
    // With the error_code, a missing indexes directory gives an empty set instead of an exception.
    // The tests of refused first checkpoints rely on this.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path + "/indexes", ec)) {
      out.insert(entry.path().filename().string());
    }
    return out;
  }
  // A fresh engine on the same directory, as at boot, holding boot_key_hex, with the set on disk loaded: the
  // load's result.
  int boot_load(std::unique_ptr<QidxEngine>* booted, uint64_t* seq) {
    *booted = std::make_unique<QidxEngine>(dir.path, boot_key_hex);
    return ledger_index_manager_load_query_indexes((*booted)->e(), seq);
  }
  // Boots and expects the set at seq holding exactly `want`.
  void expect_loads(uint64_t seq, const Content& want) {
    // The booted engine has its own memory and takes its refs from the directory alone, while the
    // engine under test stays up. A test can therefore check the disk in the middle of a sequence
    // and go on checkpointing.
    std::unique_ptr<QidxEngine> booted;
    uint64_t loaded = 0;
    ASSERT_EQ(boot_load(&booted, &loaded), 0);
    EXPECT_EQ(loaded, seq);
    EXPECT_TRUE(content(booted->e()) == want) << "the loaded refs are those checkpointed";
  }
};

TEST_F(IndexCheckpoint, ARoundTripRestoresEveryIndexAsItStoodAtTheSeq) {
  LogTap log;
  file_seqs(e(), 1, 60);
  // Taken while the index already holds 51 to 60, so the comparison after the boot fails if any of
  // those later refs reached the files.
  Content at50 = content(e(), 50);
  ASSERT_EQ(checkpoint(50), 0);
  EXPECT_EQ(files(), set_of(50)) << "refs above the seq stay out, but every kind gets its file";
  FileHeader h = header_of(path(chain_name(0, 50)));
  EXPECT_EQ(h.magic, 0x54494458u);
  // The id in the header is not the position in k_qkinds: kind 0 carries 6 and kind 2 carries 10.
  EXPECT_EQ(h.index_id, 6);
  EXPECT_EQ(h.seq, 50u);
  EXPECT_EQ(h.count, at50[0].size());
  EXPECT_EQ(h.base, 1);
  EXPECT_EQ(h.flags, 0u);
  // A 64-byte header and 48 bytes per account-history record. Fifty seqs at two refs each make 100
  // records, so 64 + 4800 = 4864 bytes.
  EXPECT_EQ(h.size, 64 + 48 * h.count);
  EXPECT_EQ(header_of(path(chain_name(2, 50))).index_id, 10);
  EXPECT_TRUE(log.has("checkpoint written -- seq=50 account_history=" + std::to_string(at50[0].size()) +
                      " timestamp=50 facet_time=200 files=1/1/1 base/base/base\n"));

  QueryHealthReport report{};
  IndexRebuildStats stats{};
  ledger_index_manager_get_query_health(e(), &report, &stats);
  EXPECT_EQ(report.health, QUERY_HEALTH_READY) << "unavailable becomes ready at the first checkpoint";
  EXPECT_EQ(report.last_checkpoint_seq, 50u);
  EXPECT_EQ(report.last_checkpoint_refs, refs_in(at50));
  EXPECT_EQ(stats.checkpoint_attempts, 1u);
  EXPECT_EQ(stats.checkpoint_published, 1u);
  QueryIndexDiskSet disk{};
  // same_lineage says whether the set on disk belongs to the epoch the engine is in now. It is
  // read here after a write and again below after a load.
  ledger_index_manager_disk_set(e(), &disk);
  EXPECT_EQ(disk.seq, 50u);
  EXPECT_EQ(disk.same_lineage, 1);
  uint64_t peeked = 0;
  EXPECT_EQ(ledger_index_manager_peek_checkpoint_seq(dir.path.c_str(), &peeked), 0);
  EXPECT_EQ(peeked, 50u);

  std::unique_ptr<QidxEngine> booted;
  uint64_t loaded = 0;
  ASSERT_EQ(boot_load(&booted, &loaded), 0);
  EXPECT_EQ(loaded, 50u);
  EXPECT_TRUE(content(booted->e()) == at50);
  ledger_index_manager_get_query_health(booted->e(), &report, &stats);
  EXPECT_EQ(report.health, QUERY_HEALTH_READY);
  EXPECT_EQ(report.checkpoint_loaded, 1);
  EXPECT_EQ(report.checkpoint_loaded_seq, 50u);
  EXPECT_EQ(report.manifest_seq_at_load, 50u);
  EXPECT_EQ(report.loaded_refs, refs_in(at50));
  EXPECT_EQ(stats.load_attempts, 1u);
  EXPECT_EQ(stats.load_succeeded, 1u);
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
    EXPECT_EQ(booted->e()->query->health.hot_start_seq[k].load(), 0u) << "seq 1 loaded: hot from the beginning";
  }
  ledger_index_manager_disk_set(booted->e(), &disk);
  EXPECT_EQ(disk.seq, 50u);
  EXPECT_EQ(disk.same_lineage, 1);
  EXPECT_TRUE(log.has("checkpoint loaded \xE2\x80\x94 seq=50 account_history="));
}

TEST_F(IndexCheckpoint, ASecondCheckpointWritesDeltasAndALoadGivesTheUnion) {
  LogTap log;
  file_seqs(e(), 1, 50);
  ASSERT_EQ(checkpoint(50), 0);
  file_seqs(e(), 51, 80);
  ASSERT_EQ(checkpoint(80), 0);
  // A delta holds only what is new, so the base files at 50 must stay beside the files at 80. Both
  // seqs' files are expected, with one manifest.
  std::set<std::string> want = set_of(50);
  for (const std::string& name : set_of(80))
    want.insert(name);
  EXPECT_EQ(files(), want);
  FileHeader delta = header_of(path(chain_name(1, 80)));
  EXPECT_EQ(delta.base, 0);
  // The delta starts after 50, so 51 to 80 gives its 30 timestamp records.
  EXPECT_EQ(delta.from_seq, 50u);
  EXPECT_EQ(delta.count, 30u) << "only the refs added since the previous checkpoint";
  EXPECT_TRUE(log.has("files=2/2/2 delta/delta/delta\n"));
  expect_loads(80, content(e()));
}

TEST_F(IndexCheckpoint, EachConditionForcesABaseForTheKindsItConcerns) {
  struct Case {
    const char* name;
    void (*change)(LedgerEngine* e, const std::string& index_dir);
    // Order matches k_qkinds, so {0, 1, 0} means that only the timestamp index starts a new chain.
    std::array<uint8_t, QIDX_KIND_COUNT> base;  // which kinds get a base at the second checkpoint
  };
  const Case cases[] = {
      {"nothing changed", [](LedgerEngine*, const std::string&) {}, {0, 0, 0}},
      {"a new epoch (a rebuild)",
       [](LedgerEngine* e, const std::string&) { e->query->chain.index_epoch.store(2); },
       {1, 1, 1}},
      {"a ref older than the last checkpoint",
       [](LedgerEngine* e, const std::string&) {
         // Filed late with seq 30, below the checkpoint at 50. A delta covering 51 to 80 would
         // leave it out for good, so this index needs a base, while the other two received nothing
         // old and can still extend their chains.
         ASSERT_EQ(ledger_timestamp_index_record(&e->query->timestamp, 999, 30, 9, 9), 0);
       },
       {0, 1, 0}},
      {"the manifest on disk is gone",
       [](LedgerEngine*, const std::string& d) { unlink((d + "/index_manifest.dat").c_str()); },
       {1, 1, 1}},
      {"the cache was forgotten (an install)",
       [](LedgerEngine* e, const std::string&) { ledger_index_manager_forget_cache(e); },
       {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d{"qidx-base"};
    QidxEngine n(d.path);
    file_seqs(n.e(), 1, 50);
    ASSERT_EQ(ledger_index_manager_checkpoint_query_indexes(n.e(), 50), 0);
    // The change falls between the two checkpoints, when a chain exists that the second one could
    // extend. The first case changes nothing and shows that a delta is the normal outcome.
    c.change(n.e(), d.path + "/indexes");
    file_seqs(n.e(), 51, 80);
    ASSERT_EQ(ledger_index_manager_checkpoint_query_indexes(n.e(), 80), 0);
    for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++) {
      FileHeader h = header_of(d.path + "/indexes/" + chain_name(k, 80));
      EXPECT_EQ(h.base, c.base[k]) << k_qkinds[k].name;
      EXPECT_EQ(n.e()->query->chain.chain_len[k], c.base[k] ? 1u : 2u);
      // The file at 50 must survive exactly where the new file is a delta on top of it. In the
      // case of the older ref, the timestamp file at 50 goes and the other two stay.
      EXPECT_EQ(access((d.path + "/indexes/" + chain_name(k, 50)).c_str(), F_OK) == 0, c.base[k] == 0)
          << "a file no chain names is swept";
    }
    QidxEngine booted(d.path);
    uint64_t loaded = 0;
    ASSERT_EQ(ledger_index_manager_load_query_indexes(booted.e(), &loaded), 0);
    EXPECT_EQ(loaded, 80u);
    // Whatever mix of bases and deltas was written, the load has to give the live content,
    // including the ref with seq 30 that was filed late.
    EXPECT_TRUE(content(booted.e()) == content(n.e()));
  }
}

TEST_F(IndexCheckpoint, AChainOf64FilesTakesABaseNext) {
  for (uint64_t seq = 1; seq <= 65; seq++) {
    file_seqs(e(), seq, seq);
    ASSERT_EQ(checkpoint(seq), 0) << seq;
    // Seq 1 writes the base and 2 to 64 add one delta each, so the length equals the seq. At 65 a
    // new base starts again from 1.
    uint32_t want = seq <= 64 ? uint32_t(seq) : 1;
    for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++)
      ASSERT_EQ(e()->query->chain.chain_len[k], want) << seq;
    // Checks the longest chain this loop builds while its 64 files still exist. One step later
    // they are swept.
    if (seq == 64) expect_loads(64, content(e()));
  }
  EXPECT_EQ(files(), set_of(65)) << "the base at 65 leaves the 64 files of the old chain to the sweep";
  expect_loads(65, content(e()));
}

TEST_F(IndexCheckpoint, AChainMostlyEvictedTakesABaseNext) {
  file_seqs(e(), 1, 100);
  ASSERT_EQ(checkpoint(100), 0);
  // The index already holds 100 refs when the cap drops to 40, so filing the next ten brings on
  // the eviction whose floor is read below.
  ledger_timestamp_index_set_max_refs(&e()->query->timestamp, 40);
  file_seqs(e(), 101, 110);
  uint64_t floor = ledger_timestamp_index_evict_floor(&e()->query->timestamp);
  // After the checkpoint at 110 the chain has 100 + 10 = 110 timestamp records on disk. A floor
  // above 55 leaves fewer than 55 of them live, which is under half.
  ASSERT_GT(floor, 55u) << "eviction left fewer than half of the chain's records live";
  ASSERT_EQ(checkpoint(110), 0);
  EXPECT_EQ(header_of(path(chain_name(1, 110))).base, 0) << "the flag is decided here, for the next checkpoint";
  EXPECT_EQ(e()->query->chain.force_base[1], 1);
  EXPECT_EQ(e()->query->chain.force_base[0], 0);
  file_seqs(e(), 111, 120);
  ASSERT_EQ(checkpoint(120), 0);
  EXPECT_EQ(header_of(path(chain_name(1, 120))).base, 1);
  EXPECT_EQ(header_of(path(chain_name(1, 120))).from_seq, ledger_timestamp_index_evict_floor(&e()->query->timestamp));
  EXPECT_EQ(header_of(path(chain_name(0, 120))).base, 0);

  std::unique_ptr<QidxEngine> booted;
  uint64_t loaded = 0;
  ASSERT_EQ(boot_load(&booted, &loaded), 0);
  EXPECT_TRUE(content(booted->e()) == content(e())) << "refs at or below the floor are not loaded";
  // If the live floor were 90, the lowest seq on disk would be 91. The booted index then reports
  // 91 both as its floor and as its hot start, one above the live floor.
  uint64_t evict_floor = ledger_timestamp_index_evict_floor(&e()->query->timestamp);
  EXPECT_EQ(ledger_timestamp_index_evict_floor(&booted->e()->query->timestamp), evict_floor + 1)
      << "the floor rises to the lowest seq loaded";
  EXPECT_EQ(booted->e()->query->health.hot_start_seq[1].load(), evict_floor + 1);
}

TEST_F(IndexCheckpoint, TheSameSeqInTheSameEpochWritesNothing) {
  LogTap log;
  file_seqs(e(), 1, 50);
  ASSERT_EQ(checkpoint(50), 0);
  std::vector<uint8_t> manifest = read_bytes(path("index_manifest.dat"));
  // g_veto_at is 0 here, so the observer only counts. The count starts after the first checkpoint,
  // whose own syncs must not be in it.
  g_syncs = 0;
  g_ledger_sync_observer = observe_sync;
  // New refs are filed before the repeat, so writing nothing is a decision based on the seq and
  // epoch, not a result of having nothing to write.
  file_seqs(e(), 51, 60);
  EXPECT_EQ(checkpoint(50), 0);
  EXPECT_EQ(checkpoint(40), 0) << "an older seq is covered too";
  EXPECT_EQ(g_syncs.load(), 0) << "nothing was written";
  EXPECT_EQ(files(), set_of(50));
  EXPECT_EQ(read_bytes(path("index_manifest.dat")), manifest);
  // The three attempts are the checkpoints at 50, 50 and 40. A covered call returns 0 and counts
  // as an attempt but not as published.
  EXPECT_EQ(e()->query->health.ckpt_attempts.load(), 3u);
  EXPECT_EQ(e()->query->health.ckpt_published.load(), 1u);
  EXPECT_EQ(log.text().find("checkpoint written -- seq=40"), std::string::npos);
  // The marks were not taken: the next checkpoint still extends the chain.
  ASSERT_EQ(checkpoint(60), 0);
  EXPECT_EQ(header_of(path(chain_name(1, 60))).count, 10u);
}

TEST_F(IndexCheckpoint, AfterAnEpochChangeTheSameSeqIsWrittenUnderTheOtherNames) {
  file_seqs(e(), 1, 50);
  ASSERT_EQ(checkpoint(50), 0);
  e()->query->chain.index_epoch.store(2);
  QueryIndexDiskSet disk{};
  ledger_index_manager_disk_set(e(), &disk);
  EXPECT_EQ(disk.same_lineage, 0) << "the set on disk is the old lineage's";
  ASSERT_EQ(checkpoint(50), 0);
  // The new set uses the .b names, so it does not write over files that the manifest on disk still
  // names. Once the new manifest is in place, the plain-named files are swept.
  EXPECT_EQ(files(), set_of(50, true));
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++)
    EXPECT_EQ(e()->query->chain.chain[k][0].flags, 3u) << "base, .b";
  expect_loads(50, content(e()));
  // The names alternate: another epoch at the same seq finds the .b files in use and goes back to
  // the plain ones.
  e()->query->chain.index_epoch.store(3);
  ASSERT_EQ(checkpoint(50), 0);
  EXPECT_EQ(files(), set_of(50, false));
  expect_loads(50, content(e()));
}

// Rewrites the manifest with the timestamp chain given `len` entries (copies of its first), CRCs made right.
void set_timestamp_chain_len(const std::string& manifest_path, uint32_t len) {
  // The manifest as read here: 120 bytes of header, then for each kind a u32 chain length and that
  // many 32-byte entries, and last a CRC over everything from byte 120 up to itself.
  std::vector<uint8_t> b = read_bytes(manifest_path);
  ASSERT_GE(b.size(), 120u + 4 + 32 + 4 + 32);
  size_t ah_len = get_u32le(&b[120]);
  // With one account-history entry this is 120 + 4 + 32 = 156, so the first timestamp entry is at
  // bytes 160 to 191.
  size_t ts_at = 120 + 4 + ah_len * 32;
  size_t ts_len = get_u32le(&b[ts_at]);
  std::vector<uint8_t> entry(b.begin() + ts_at + 4, b.begin() + ts_at + 4 + 32);
  std::vector<uint8_t> out(b.begin(), b.begin() + ts_at);
  // out ends exactly at ts_at here, so it must grow by four bytes before the length can be stored
  // at that offset.
  out.resize(out.size() + 4);
  put_u32le(&out[ts_at], len);
  for (uint32_t i = 0; i < len; i++)
    out.insert(out.end(), entry.begin(), entry.end());
  // Copies the facet-time chain but not the old CRC in the last four bytes.
  out.insert(out.end(), b.begin() + ts_at + 4 + ts_len * 32, b.end() - 4);
  out.resize(out.size() + 4);
  // The header is unchanged, so only this trailing CRC needs computing again. With it right, the
  // chain length is the one thing left for the loader to object to.
  put_u32le(&out[out.size() - 4], wal_crc32(&out[120], out.size() - 4 - 120));
  write_bytes(manifest_path, out);
}

TEST_F(IndexCheckpoint, AManifestChainOutside1To65IsCorrupt) {
  file_seqs(e(), 1, 50);
  ASSERT_EQ(checkpoint(50), 0);
  std::vector<uint8_t> good = read_bytes(path("index_manifest.dat"));
  struct Case {
    uint32_t len;
    int peek;
    const char* stage;
  };
  const Case cases[] = {{0, -1, "manifest-absent-or-corrupt"},
                        {66, -1, "manifest-absent-or-corrupt"},
                        {65, 0, nullptr},  // the longest chain: one file named 65 times still loads
                        {1, 0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    // Starts each case from the intact manifest, so no case builds on the length written by the
    // one before.
    write_bytes(path("index_manifest.dat"), good);
    set_timestamp_chain_len(path("index_manifest.dat"), c.len);
    uint64_t peeked = 0;
    EXPECT_EQ(ledger_index_manager_peek_checkpoint_seq(dir.path.c_str(), &peeked), c.peek);
    LogTap log;
    std::unique_ptr<QidxEngine> booted;
    // A non-zero start value shows that a failed load writes 0 to the caller's seq instead of
    // leaving it alone.
    uint64_t loaded = 7;
    EXPECT_EQ(boot_load(&booted, &loaded), c.stage == nullptr ? 0 : -1);
    if (c.stage != nullptr) {
      EXPECT_EQ(loaded, 0u);
      EXPECT_TRUE(log.has(std::string("query-index checkpoint NOT loaded (stage=") + c.stage +
                          " manifest_seq=" + (c.peek == 0 ? "50" : "0") + "); recovery will rebuild from segments"));
    }
  }
}

// Sets the count of one kind's first chain entry and seals the manifest's chain CRC again, so only the count (which
// no chain file backs) is wrong. Per kind: a u32 chain length, then 32-byte entries with the count at 16.
void set_first_count(std::vector<uint8_t>* manifest, uint32_t kind, uint64_t count) {
  // Skips the chains of the kinds before this one. With one entry per chain, kind 2 starts at 120
  // + 36 + 36 = 192 and its count lies at 192 + 4 + 16 = 212.
  size_t at = 120;
  for (uint32_t k = 0; k < kind; k++)
    at += 4 + size_t(get_u32le(manifest->data() + at)) * 32;
  put_u64le(manifest->data() + at + 4 + 16, count);
  // Walks all three chains to find the CRC. One entry each gives 120 + 3 * 36 = 228, and the
  // assertion below then expects a file of 232 bytes, which catches a layout these offsets no
  // longer fit.
  size_t end = 120;
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++)
    end += 4 + size_t(get_u32le(manifest->data() + end)) * 32;
  ASSERT_EQ(end + 4, manifest->size());
  put_u32le(manifest->data() + end, wal_crc32(manifest->data() + 120, end - 120));
}

// A chain entry counting 2^32 - 1 references over a file that holds ten once sized the load's buffer from the
// count (about 200 GB for account history) before any file was read: the load refuses on the file's size instead,
// all or nothing.
TEST_F(IndexCheckpoint, AChainCountNoFileBacksIsRefusedBeforeItSizesTheLoad) {
  file_seqs(e(), 1, 10);
  ASSERT_EQ(checkpoint(10), 0);
  const std::vector<uint8_t> good = read_bytes(path("index_manifest.dat"));
  for (uint32_t kind = 0; kind < QIDX_KIND_COUNT; kind++) {
    SCOPED_TRACE(kind);
    std::vector<uint8_t> bad = good;
    set_first_count(&bad, kind, 0xFFFFFFFFull);
    write_bytes(path("index_manifest.dat"), bad);
    uint64_t peeked = 0;
    ASSERT_EQ(ledger_index_manager_peek_checkpoint_seq(dir.path.c_str(), &peeked), 0) << "the manifest is sound";
    EXPECT_EQ(peeked, 10u);
    std::unique_ptr<QidxEngine> booted;
    uint64_t loaded = 7;
    EXPECT_EQ(boot_load(&booted, &loaded), -1);
    EXPECT_EQ(loaded, 0u);
    // For kinds 1 and 2 the chains before the bad one are sound, yet their refs must not stay in
    // memory either.
    EXPECT_EQ(refs_in(content(booted->e())), 0u) << "a refused load leaves every index empty";
    EXPECT_EQ(booted->e()->query->health.load_failed.load(), 1u);
  }
}

TEST_F(IndexCheckpoint, AManifestOfAnotherVersionIsLoggedAndIgnored) {
  file_seqs(e(), 1, 50);
  ASSERT_EQ(checkpoint(50), 0);
  std::vector<uint8_t> b = read_bytes(path("index_manifest.dat"));
  put_u16le(&b[4], 4);
  // The header CRC sits at offset 60 inside the 64 bytes it covers and is computed with its own
  // field zeroed. Resealing leaves the version as the only thing wrong, so the test reaches the
  // version check and not a CRC failure.
  put_u32le(&b[60], 0);
  put_u32le(&b[60], wal_crc32(b.data(), 64));
  write_bytes(path("index_manifest.dat"), b);
  LogTap log;
  std::unique_ptr<QidxEngine> booted;
  uint64_t loaded = 0;
  EXPECT_EQ(boot_load(&booted, &loaded), -1);
  EXPECT_EQ(log.warnings("manifest_version_unsupported"), 1);
  EXPECT_TRUE(log.has("is manifest version 4; this build reads version 3"));
  EXPECT_TRUE(log.has("stage=manifest-absent-or-corrupt"));
}

TEST_F(IndexCheckpoint, DamageInOneChainFileFailsTheWholeLoad) {
  struct Case {
    const char* name;
    uint32_t kind;
    void (*damage)(const std::string& file);
    // The load reports the kind whose chain failed, so each case names the stage of the file it
    // damaged.
    const char* stage;
  };
  const Case cases[] = {
      {"one byte longer", 1,
       [](const std::string& f) {
         std::vector<uint8_t> b = read_bytes(f);
         // Fifty timestamp records make 64 + 50 * 32 = 1664 bytes. The added byte leaves header
         // and records intact, so only a check of the exact length can notice it.
         b.push_back(0);
         write_bytes(f, b);
       },
       "timestamp-chain"},
      {"missing", 2, [](const std::string& f) { unlink(f.c_str()); }, "facet-time-chain"},
      {"a record byte flipped", 0,
       [](const std::string& f) {
         std::vector<uint8_t> b = read_bytes(f);
         // The fourth byte of the first record, just behind the 64-byte header.
         b[64 + 3] ^= 1;
         write_bytes(f, b);
       },
       "account-history-chain"},
      {"a header byte flipped", 2,
       [](const std::string& f) {
         std::vector<uint8_t> b = read_bytes(f);
         b[56] ^= 1;  // the lineage tag: not read, but covered by the header CRC
         write_bytes(f, b);
       },
       "facet-time-chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d{"qidx-damage"};
    QidxEngine n(d.path);
    file_seqs(n.e(), 1, 50);
    ASSERT_EQ(ledger_index_manager_checkpoint_query_indexes(n.e(), 50), 0);
    c.damage(d.path + "/indexes/" + chain_name(c.kind, 50));
    LogTap log;
    QidxEngine booted(d.path);
    uint64_t loaded = 9;
    EXPECT_EQ(ledger_index_manager_load_query_indexes(booted.e(), &loaded), -1);
    EXPECT_EQ(loaded, 0u);
    EXPECT_TRUE(log.has(std::string("(stage=") + c.stage + " manifest_seq=50)"));
    EXPECT_EQ(log.warnings("index_checkpoint_load_failed"), 1);
    QueryState& q = *booted.e()->query;
    // In the facet-time cases the files of the two kinds before it are intact, so these zero
    // counts show that nothing already read is kept.
    EXPECT_EQ(ledger_account_history_index_ref_count(&q.account_history), 0u) << "all or nothing";
    EXPECT_EQ(ledger_timestamp_index_ref_count(&q.timestamp), 0u);
    EXPECT_EQ(ledger_facet_time_index_ref_count(&q.facet_time), 0u);
    QueryHealthReport report{};
    IndexRebuildStats stats{};
    ledger_index_manager_get_query_health(booted.e(), &report, &stats);
    EXPECT_EQ(report.health, QUERY_HEALTH_DEGRADED_REBUILD);
    EXPECT_EQ(report.checkpoint_loaded, 0);
    EXPECT_EQ(stats.load_failed, 1u);
    EXPECT_EQ(stats.load_fallback_rebuild, 1u);
    QueryIndexDiskSet disk{};
    ledger_index_manager_disk_set(booted.e(), &disk);
    // After a failed load the engine does not count the damaged set as its own set on disk.
    EXPECT_EQ(disk.seq, 0u);
  }
}

TEST_F(IndexCheckpoint, ASealedSetLoadsOnlyWithTheKey) {
  // Replaces the fixture's keyless engine before anything is filed, so all the refs and every
  // checkpoint of this test belong to an engine with the key.
  node = std::make_unique<QidxEngine>(dir.path, KEY_HEX);
  boot_key_hex = KEY_HEX;
  LogTap log;
  file_seqs(e(), 1, 50);
  ASSERT_EQ(checkpoint(50), 0);
  EXPECT_TRUE(log.has("base/base/base sealed\n"));
  FileHeader h = header_of(path(chain_name(1, 50)));
  EXPECT_EQ(h.flags, 1u);
  // 64 + 1600 + 32 = 1696 bytes for the 50 timestamp records. A plain file of the same refs has no
  // trailer and would be 1664.
  EXPECT_EQ(h.size, 64 + 32 * 50 + 32u) << "header, sealed records, trailer";
  std::vector<uint8_t> sealed = read_bytes(path(chain_name(1, 50)));
  uint8_t plain[32] = {};
  TimestampRef first{};
  uint32_t got = 0;
  // Fetches a single ref and serializes it as a checkpoint record, to compare with the 32 bytes
  // that follow the file's header.
  ASSERT_EQ(ledger_timestamp_index_copy_refs_range(&e()->query->timestamp, 0, 1, &first, &got, nullptr), 0);
  k_qkinds[1].serialize(&first, plain);
  EXPECT_NE(memcmp(&sealed[64], plain, 32), 0) << "records are not on disk in the clear";
  expect_loads(50, content(e()));

  // boot_load reads this at each call, so the next engine boots without a key. It fails at account
  // history, the first chain, although the manifest itself was readable.
  boot_key_hex = nullptr;
  std::unique_ptr<QidxEngine> booted;
  uint64_t loaded = 0;
  EXPECT_EQ(boot_load(&booted, &loaded), -1);
  EXPECT_TRUE(log.has("stage=account-history-chain"));
}

TEST_F(IndexCheckpoint, AnEmptyKindIsABaseOfNoRecords) {
  QueryState& q = *e()->query;
  uint8_t a[16] = {1};
  uint8_t b[16] = {2};
  // Seqs 5 to 50 are 46 records with two refs each, the 92 expected after the load. Starting at 5
  // also separates the lowest seq loaded from the beginning of the history.
  for (uint64_t seq = 5; seq <= 50; seq++) {
    ASSERT_EQ(ledger_account_history_index_record_pair(&q.account_history, a, b, 100 + seq, seq, 1, uint32_t(seq)), 0);
  }
  // One floor lies above the checkpoint seq and one below it, to exercise both sides of the
  // minimum: min(50, 70) + 1 = 51 for timestamp and min(50, 30) + 1 = 31 for facet time. Both
  // floors reappear on the fresh engine, so the set on disk carries them.
  ledger_timestamp_index_set_evict_floor(&q.timestamp, 70);  // a floor above the checkpoint seq
  ledger_facet_time_index_set_evict_floor(&q.facet_time, 30);
  ASSERT_EQ(checkpoint(50), 0);
  for (uint32_t k = 1; k < QIDX_KIND_COUNT; k++) {
    FileHeader h = header_of(path(chain_name(k, 50)));
    EXPECT_EQ(h.count, 0u);
    EXPECT_EQ(h.base, 1);
    EXPECT_EQ(h.size, 64u);
  }
  std::unique_ptr<QidxEngine> booted;
  uint64_t loaded = 0;
  ASSERT_EQ(boot_load(&booted, &loaded), 0);
  QueryState& bq = *booted->e()->query;
  EXPECT_EQ(ledger_account_history_index_ref_count(&bq.account_history), 92u);
  EXPECT_EQ(bq.health.hot_start_seq[0].load(), 5u) << "the lowest seq loaded";
  EXPECT_EQ(ledger_account_history_index_evict_floor(&bq.account_history), 5u);
  EXPECT_EQ(bq.health.hot_start_seq[1].load(), 51u) << "min(manifest seq, floor) + 1";
  EXPECT_EQ(ledger_timestamp_index_evict_floor(&bq.timestamp), 70u);
  EXPECT_EQ(bq.health.hot_start_seq[2].load(), 31u);
  EXPECT_EQ(ledger_facet_time_index_evict_floor(&bq.facet_time), 30u);

  // With floor 0 an empty kind is hot from the beginning.
  TempDir d{"qidx-empty"};
  QidxEngine n(d.path);
  ASSERT_EQ(ledger_index_manager_checkpoint_query_indexes(n.e(), 10), 0);
  QidxEngine m(d.path);
  ASSERT_EQ(ledger_index_manager_load_query_indexes(m.e(), &loaded), 0);
  for (uint32_t k = 0; k < QIDX_KIND_COUNT; k++)
    EXPECT_EQ(m.e()->query->health.hot_start_seq[k].load(), 0u);
}

TEST_F(IndexCheckpoint, SwitchedOffCheckpointsWriteNothing) {
  LogTap log;
  e()->config.disable_query_index_checkpoints = 1;
  file_seqs(e(), 1, 50);
  EXPECT_EQ(checkpoint(50), 0);
  EXPECT_EQ(access((dir.path + "/indexes").c_str(), F_OK), -1);
  QueryHealthReport report{};
  IndexRebuildStats stats{};
  ledger_index_manager_get_query_health(e(), &report, &stats);
  EXPECT_EQ(report.health, QUERY_HEALTH_READY);
  // A skipped checkpoint still returns 0, counts as published and moves the last seq, but with no
  // refs. These figures alone therefore do not prove that a set exists on disk.
  EXPECT_EQ(report.last_checkpoint_seq, 50u);
  EXPECT_EQ(report.last_checkpoint_refs, 0u);
  EXPECT_EQ(stats.checkpoint_attempts, 1u);
  EXPECT_EQ(stats.checkpoint_published, 1u);
  EXPECT_TRUE(log.has("checkpoint skipped (disable_query_index_checkpoints=1) seq=50\n"));
  // Seq 0 and a null engine are refused even with checkpoints switched off.
  EXPECT_EQ(checkpoint(0), -1);
  EXPECT_EQ(ledger_index_manager_checkpoint_query_indexes(nullptr, 50), -1);
}

TEST_F(IndexCheckpoint, AHealthOtherThanUnavailableIsLeftByACheckpoint) {
  // A checkpoint turns only the unavailable state into ready. An engine marked for rebuild stays
  // marked, even though this checkpoint succeeds.
  e()->query->health.health.store(QUERY_HEALTH_DEGRADED_REBUILD);
  ASSERT_EQ(checkpoint(5), 0);
  EXPECT_EQ(e()->query->health.health.load(), QUERY_HEALTH_DEGRADED_REBUILD);
}

TEST_F(IndexCheckpoint, ATornReadIsReadAgainThenRefused) {
  file_seqs(e(), 1, 50);
  ASSERT_EQ(checkpoint(50), 0);
  file_seqs(e(), 51, 80);
  std::set<std::string> before;
  {
    SCOPED_TRACE("torn twice, read again");
    LogTap log;
    // Two tears spoil the first two attempts and the third reads cleanly, inside the limit of
    // four.
    TearIndex tear{1, 2};
    ledger_index_manager_test_set_chunk_hook(tear_chunk, &tear);
    ASSERT_EQ(checkpoint(60), 0);
    EXPECT_EQ(e()->query->health.ckpt_torn_retries.load(), 2u);
    EXPECT_EQ(e()->query->health.ckpt_published_after_retry.load(), 1u);
    EXPECT_TRUE(log.has("query-index checkpoint at seq=60 published after 2 torn read(s) were read again\n"));
    expect_loads(60, content(e(), 60));
    before = files();
  }
  {
    SCOPED_TRACE("torn on every attempt");
    LogTap log;
    // Far more tears than there are attempts, so the hook never runs out and what is left of
    // remaining tells how many reads took place.
    TearIndex tear{1, 1000};
    ledger_index_manager_test_set_chunk_hook(tear_chunk, &tear);
    EXPECT_EQ(checkpoint(80), -1);
    EXPECT_EQ(tear.remaining, 1000 - 4) << "four attempts";
    EXPECT_EQ(e()->query->health.ckpt_refused_torn.load(), 1u);
    EXPECT_EQ(e()->query->health.ckpt_failed.load(), 1u);
    // The counter runs on from the block above. Four attempts are one first read and three
    // retries, so it goes from 2 to 5.
    EXPECT_EQ(e()->query->health.ckpt_torn_retries.load(), 2u + 3u);
    EXPECT_EQ(log.warnings("index_checkpoint_refused"), 1);
    EXPECT_TRUE(
        log.has("query-index checkpoint at seq=80 refused: an eviction moved the index while it was read, "
                "on every attempt (QIDX_TORN_ATTEMPTS); the previous query-index checkpoint set stays in "
                "place\n"));
    EXPECT_EQ(files(), before) << "no file of the refused checkpoint is left";
    expect_loads(60, content(e(), 60));
  }
  // The hook still refers to the TearIndex of the block that has just ended, so it must be cleared
  // before the next checkpoint reads a chunk.
  ledger_index_manager_test_set_chunk_hook(nullptr, nullptr);
  ASSERT_EQ(checkpoint(80), 0);
  expect_loads(80, content(e()));
}

TEST_F(IndexCheckpoint, AFailedSyncLeavesThePreviousSetLoadable) {
  // A checkpoint syncs three chain files, the directory, the manifest and the directory again.
  {
    TempDir d{"qidx-count"};
    QidxEngine n(d.path);
    // The engine holds no refs, yet all three chain files are written and synced: 3 + 1 + 1 + 1 =
    // 6. The loop below relies on this number to hit every sync once.
    g_syncs = 0;
    g_ledger_sync_observer = observe_sync;
    ASSERT_EQ(ledger_index_manager_checkpoint_query_indexes(n.e(), 5), 0);
    g_ledger_sync_observer = nullptr;
    ASSERT_EQ(g_syncs.load(), 6);
  }
  // Vetoes 1 to 3 fail a chain file, 4 the directory, 5 the manifest and 6 the directory after the
  // manifest has been renamed.
  for (int veto = 1; veto <= 6; veto++) {
    SCOPED_TRACE(veto);
    TempDir d{"qidx-sync"};
    QidxEngine n(d.path);
    file_seqs(n.e(), 1, 50);
    ASSERT_EQ(ledger_index_manager_checkpoint_query_indexes(n.e(), 50), 0);
    Content at50 = content(n.e());
    std::set<std::string> files50;
    for (const auto& entry : std::filesystem::directory_iterator(d.path + "/indexes")) {
      files50.insert(entry.path().filename().string());
    }
    file_seqs(n.e(), 51, 80);
    // The counter and the veto are set before the observer is installed, which is removed again
    // right after the call. The boots and the repeated checkpoint below therefore run without any
    // veto.
    g_syncs = 0;
    g_veto_at = veto;
    g_ledger_sync_observer = observe_sync;
    EXPECT_EQ(ledger_index_manager_checkpoint_query_indexes(n.e(), 80), -1);
    g_ledger_sync_observer = nullptr;
    std::set<std::string> now;
    for (const auto& entry : std::filesystem::directory_iterator(d.path + "/indexes")) {
      now.insert(entry.path().filename().string());
      EXPECT_NE(entry.path().extension(), ".tmp") << "no temporary is left: " << entry.path();
    }
    QueryIndexDiskSet disk{};
    ledger_index_manager_disk_set(n.e(), &disk);
    EXPECT_EQ(disk.seq, 50u) << "the set on disk is not advanced by a failure";
    // Until the manifest took its name the old set is the set on disk; once it has, either may survive a crash,
    // and the one a restart finds must load.
    uint64_t want_seq = veto < 6 ? 50 : 80;
    if (veto < 6) {
      EXPECT_EQ(now, files50);
    }
    QidxEngine booted(d.path);
    uint64_t loaded = 0;
    ASSERT_EQ(ledger_index_manager_load_query_indexes(booted.e(), &loaded), 0);
    EXPECT_EQ(loaded, want_seq);
    EXPECT_TRUE(content(booted.e()) == (veto < 6 ? at50 : content(n.e())));
    // The next checkpoint goes through and leaves one set.
    ASSERT_EQ(ledger_index_manager_checkpoint_query_indexes(n.e(), 80), 0);
    QidxEngine again(d.path);
    ASSERT_EQ(ledger_index_manager_load_query_indexes(again.e(), &loaded), 0);
    EXPECT_EQ(loaded, 80u);
    EXPECT_TRUE(content(again.e()) == content(n.e()));
  }
}

TEST_F(IndexCheckpoint, ASplitBatchInTheHotTierIsRefusedWithTheColdTierOn) {
  LogTap log;
  QueryState& q = *e()->query;
  q.cold_tier_on.store(1);
  ledger_timestamp_index_set_max_refs(&q.timestamp, 8);
  // All eight refs share seq 5, and the cap is eight. Eviction therefore has to cut inside one
  // batch, leaving some of its refs hot and some not.
  for (uint32_t slot = 1; slot <= 8; slot++)
    ASSERT_EQ(ledger_timestamp_index_record(&q.timestamp, 77, 5, 1, slot), 0);
  uint64_t straddle = 0;
  ledger_timestamp_index_ref_count_gen(&q.timestamp, nullptr, nullptr, &straddle);
  ASSERT_EQ(straddle, 5u) << "eviction split seq 5";
  // A checkpoint at 10 would include seq 5, of which the hot index holds only a part, so the files
  // would record an incomplete batch. Below, a checkpoint at 4 leaves seq 5 out and passes.
  EXPECT_EQ(checkpoint(10), -1);
  EXPECT_EQ(q.health.ckpt_refused_straddle.load(), 1u);
  EXPECT_TRUE(log.has("refused: the hot tier holds part of a batch split by eviction (cold tier on)"));
  EXPECT_TRUE(files().empty()) << "nothing is left of the refused checkpoint";
  EXPECT_EQ(checkpoint(4), 0) << "a checkpoint below the split seq does not hold it";
}

TEST_F(IndexCheckpoint, RefsNotYetColdAreRefused) {
  LogTap log;
  QueryState& q = *e()->query;
  q.cold_tier_on.store(1);
  ledger_timestamp_index_enable_spill(&q.timestamp);
  ledger_timestamp_index_set_max_refs(&q.timestamp, 16);
  // Forty refs against a cap of 16 force evictions, and with spill enabled the evicted refs are
  // staged for the cold tier.
  file_seqs(e(), 1, 40);
  ASSERT_GT(ledger_timestamp_index_spill_staged(&q.timestamp), 0u);
  {
    // A stopping builder ends the wait at once instead of after its full second; nothing flushes the spill.
    std::lock_guard<std::mutex> g(q.builder.mutex);
    q.builder.stop = 1;
  }
  // The staged refs have left the hot index and have not reached the cold tier. A set published
  // now would cover their seqs without the refs being in either place.
  EXPECT_EQ(checkpoint(40), -1);
  EXPECT_EQ(q.health.ckpt_refused_cold_unflushed.load(), 1u);
  EXPECT_TRUE(log.has("refused: refs evicted before the files were read did not reach the cold tier in time"));
  EXPECT_TRUE(files().empty());
}

TEST_F(IndexCheckpoint, ACheckpointSweepsLegacyAndStrayFilesAndRemovalDeletesTheSet) {
  // Made by hand because no checkpoint has run yet to create it, and the stray files have to be
  // there first.
  ASSERT_EQ(mkdir((dir.path + "/indexes").c_str(), 0755), 0);
  for (const char* name : {"timestamp.idx", "facet_time.idx.tmp", "account_history.c00000000000000000007.idx.tmp",
                           "timestamp.c00000000000000000003.b.idx", "notes.txt"}) {
    write_bytes(path(name), {1, 2, 3});
  }
  file_seqs(e(), 1, 20);
  ASSERT_EQ(checkpoint(20), 0);
  std::set<std::string> want = set_of(20);
  want.insert("notes.txt");
  EXPECT_EQ(files(), want) << "only files of the three kinds are swept";

  // Leftovers that the manifest does not name: a file under the older name, a temporary manifest
  // and a temporary chain file. Removal has to take these along with the set itself.
  write_bytes(path("account_history.idx"), {1});
  write_bytes(path("index_manifest.dat.tmp"), {1});
  write_bytes(path("facet_time.c00000000000000000099.idx.tmp"), {1});
  EXPECT_EQ(ledger_index_manager_remove_query_checkpoints(dir.path.c_str()), 0);
  EXPECT_EQ(files(), std::set<std::string>{"notes.txt"});
  uint64_t peeked = 0;
  EXPECT_EQ(ledger_index_manager_peek_checkpoint_seq(dir.path.c_str(), &peeked), -1);
  TempDir empty{"qidx-none"};
  EXPECT_EQ(ledger_index_manager_remove_query_checkpoints(empty.path.c_str()), 0) << "no indexes directory";
  EXPECT_EQ(ledger_index_manager_remove_query_checkpoints(nullptr), -1);
  EXPECT_EQ(ledger_index_manager_peek_checkpoint_seq(nullptr, &peeked), -1);
  EXPECT_EQ(ledger_index_manager_peek_checkpoint_seq(dir.path.c_str(), nullptr), -1);
}

TEST_F(IndexCheckpoint, TheMetaDirectoryHoldsTheSetWhenConfigured) {
  TempDir meta{"qidx-meta"};
  // The checks peek at the directory instead of booting, because boot_load makes engines on
  // dir.path without a meta directory and would look in the wrong place.
  snprintf(e()->config.meta_dir, sizeof(e()->config.meta_dir), "%s", meta.path.c_str());
  file_seqs(e(), 1, 10);
  ASSERT_EQ(checkpoint(10), 0);
  uint64_t peeked = 0;
  EXPECT_EQ(ledger_index_manager_peek_checkpoint_seq(meta.path.c_str(), &peeked), 0);
  EXPECT_EQ(peeked, 10u);
  EXPECT_EQ(access((dir.path + "/indexes").c_str(), F_OK), -1);
}

// Nothing has been checkpointed, so there is no indexes directory at all. The failure is reported
// like a damaged manifest, with seq 0, and the caller's seq is reset from 3 to 0.
TEST_F(IndexCheckpoint, NoManifestFailsTheLoadAtItsFirstStage) {
  LogTap log;
  std::unique_ptr<QidxEngine> booted;
  uint64_t loaded = 3;
  EXPECT_EQ(boot_load(&booted, &loaded), -1);
  EXPECT_EQ(loaded, 0u);
  EXPECT_TRUE(log.has("(stage=manifest-absent-or-corrupt manifest_seq=0)"));
  EXPECT_EQ(ledger_index_manager_load_query_indexes(nullptr, &loaded), -1);
}

}  // namespace
