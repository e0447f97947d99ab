// Shard compaction against a reference model (merges, floor drops, quarantine, reopen), lane policy cases,
// failure backoff, abandoned merges, fail-closed lookups over a rotten body, and merges killed at every sync.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dedup/ledger_dedup_compact.h"
#include "dedup/ledger_dedup_run.h"
#include "dedup/ledger_dedup_run_handle.h"
#include "dedup/ledger_dedup_run_internal.h"
#include "dedup/ledger_dedup_runset.h"
#include "dedup_test_support.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"

using dedup_test::TempDir;

namespace {

using Key = std::vector<uint8_t>;

struct Captured {
  std::string event;
  std::string text;
};
std::vector<Captured> g_log;
void capture(int, const char*, const char* event, const char* text) { g_log.push_back({event, text ? text : ""}); }
size_t count_events(const char* event) {
  size_t n = 0;
  for (const auto& c : g_log)
    n += c.event == event;
  return n;
}

struct LogCapture {
  LogCapture() {
    g_log.clear();
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
  }
  ~LogCapture() { ledger_log_set_capture(nullptr); }
};

Key random_key(std::mt19937_64& rng) {
  Key k(32);
  for (int w = 0; w < 4; w++) {
    uint64_t v = rng();
    memcpy(k.data() + 8 * w, &v, 8);
  }
  return k;
}

uint64_t run_id_of(DedupRun* run) {
  const char* p = strrchr(dedup_run_internal_path(run), '/');
  unsigned long long id = 0;
  if (!p || sscanf(p, "/run-%llu.sst", &id) != 1) return 0;
  return id;
}

// Live run ids, newest first.
std::vector<uint64_t> live_ids(ShardRunSet* set) {
  std::vector<uint64_t> ids;
  for (uint32_t i = 0;; i++) {
    DedupRun* r = dedup_runset_test_run(set, i);
    if (!r) break;
    ids.push_back(run_id_of(r));
    dedup_run_unref(r);
  }
  return ids;
}

// Each identity keeps one terminal seq for its life (a final outcome never changes), so whichever live run
// answers, the answer is the same; the model only tracks which runs hold which identities.
struct ModelRun {
  std::map<Key, uint64_t> ids;
  uint64_t max_seq = 0;
};

struct Model {
  std::map<uint64_t, ModelRun> runs;  // by run id
  std::map<Key, uint64_t> seq_of;     // every identity ever published
  int expect(const Key& k) const {
    for (const auto& r : runs) {
      if (r.second.ids.count(k)) return 1;
    }
    return 0;
  }
};

// Folds the live set's change into the model: a new run is a publish (content given) or a merge output (the
// union of the runs that disappeared with it).
void reconcile(ShardRunSet* set, Model* model, const ModelRun* published) {
  std::vector<uint64_t> ids = live_ids(set);
  std::set<uint64_t> live(ids.begin(), ids.end());
  std::vector<uint64_t> added, removed;
  for (uint64_t id : live) {
    if (!model->runs.count(id)) added.push_back(id);
  }
  for (const auto& r : model->runs) {
    if (!live.count(r.first)) removed.push_back(r.first);
  }
  ASSERT_LE(added.size(), 1u);
  if (added.empty()) {
    ASSERT_TRUE(removed.empty());
    return;
  }
  if (published) {
    ASSERT_TRUE(removed.empty());
    model->runs[added[0]] = *published;
    return;
  }
  ASSERT_GE(removed.size(), 2u);
  ModelRun merged;
  for (uint64_t id : removed) {
    for (const auto& e : model->runs[id].ids)
      merged.ids[e.first] = e.second;
    merged.max_seq = std::max(merged.max_seq, model->runs[id].max_seq);
    model->runs.erase(id);
  }
  model->runs[added[0]] = merged;
}

void check(ShardRunSet* set, const Model& model, std::mt19937_64& rng) {
  ASSERT_EQ(dedup_runset_run_count(set), model.runs.size());
  for (const auto& kv : model.seq_of) {
    int want = model.expect(kv.first);
    DedupRunEntry e{};
    ASSERT_EQ(dedup_runset_lookup(set, kv.first.data(), &e), want);
    if (want == 1) {
      ASSERT_EQ(terminal_id_seq(e.terminal_id), kv.second);
      ASSERT_EQ(memcmp(e.id, kv.first.data(), 32), 0);
    }
  }
  for (int i = 0; i < 100; i++) {
    Key k = random_key(rng);
    ASSERT_EQ(dedup_runset_lookup(set, k.data(), nullptr), 0);
  }
}

// Publishes n identities (a quarter of them republished from the pool with their own seq) as one run.
void publish(ShardRunSet* set, Model* model, std::mt19937_64& rng, size_t n, uint64_t* seq) {
  std::vector<PartitionEntry> batch(n);
  ModelRun run;
  for (size_t i = 0; i < n; i++) {
    Key k;
    uint64_t s;
    bool again = !model->seq_of.empty() && rng() % 4 == 0;
    auto it = model->seq_of.begin();
    if (again) std::advance(it, rng() % model->seq_of.size());
    if (again && !run.ids.count(it->first)) {
      k = it->first;
      s = it->second;
    } else {
      k = random_key(rng);
      s = ++*seq;
      model->seq_of[k] = s;
    }
    memset(&batch[i], 0, sizeof(PartitionEntry));
    memcpy(batch[i].id, k.data(), 32);
    batch[i].seq = s;
    batch[i].phase = 1;
    run.ids[k] = s;
    run.max_seq = std::max(run.max_seq, s);
  }
  ASSERT_EQ(dedup_runset_publish(set, batch.data(), n), 0);
  reconcile(set, model, &run);
}

std::vector<uint64_t> slot_counts(ShardRunSet* set) {
  std::vector<uint64_t> out;
  uint64_t entries = 0;
  for (uint32_t i = 0; dedup_runset_test_slot_meta(set, i, nullptr, &entries, nullptr) == 0; i++)
    out.push_back(entries);
  return out;
}

TEST(DedupCompaction, RandomizedAgainstReferenceThroughMergesDropsQuarantineAndReopen) {
  TempDir dir;
  LogCapture logs;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  Model model;
  std::mt19937_64 rng(77);
  uint64_t seq = 0;
  int merges = 0, drops = 0, reopens = 0, quarantines = 0, syncs = 0;
  for (int step = 0; step < 70; step++) {
    SCOPED_TRACE(step);
    int action = int(rng() % 20);
    if (action < 9) {
      publish(set, &model, rng, 50, &seq);  // equal sizes make balanced windows
    } else if (action < 13) {
      int rc = dedup_runset_compact_lane(set, DEDUP_COMPACT_LANE_SMALL);
      ASSERT_GE(rc, 0);
      reconcile(set, &model, nullptr);
      merges += rc;
    } else if (action < 14) {
      uint32_t target = 1 + uint32_t(rng() % 4);
      size_t before = model.runs.size();
      ASSERT_EQ(dedup_runset_compact(set, target), 0);
      reconcile(set, &model, nullptr);
      EXPECT_EQ(model.runs.size(), std::min<size_t>(before, target));
      syncs++;
    } else if (action < 16) {
      uint64_t floor = seq > 50 ? seq - rng() % 200 : 0;
      uint32_t dropped = 0, kept = 0;
      int64_t n = dedup_runset_floor_drop(set, floor, &dropped, &kept);
      ASSERT_GE(n, 0);
      EXPECT_EQ(kept, 0u);
      uint64_t want = 0;
      uint32_t want_runs = 0;
      for (auto it = model.runs.begin(); it != model.runs.end();) {
        if (floor != 0 && it->second.max_seq <= floor) {
          want += it->second.ids.size();
          want_runs++;
          it = model.runs.erase(it);
        } else {
          ++it;
        }
      }
      EXPECT_EQ(uint64_t(n), want);
      EXPECT_EQ(dropped, want_runs);
      drops += int(dropped);
    } else if (action < 18) {
      dedup_runset_close(set);
      ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
      EXPECT_EQ(dedup_runset_is_poisoned(set), 0);
      reopens++;
    } else if (!model.runs.empty()) {
      auto victim = model.runs.begin();
      std::advance(victim, rng() % model.runs.size());
      uint64_t victim_id = victim->first;
      dedup_runset_close(set);
      char path[1024];
      snprintf(path, sizeof(path), "%s/run-%012llu.sst", dir.path.c_str(), (unsigned long long)victim_id);
      int fd = open(path, O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "XXXX", 4, 0), 4);
      close(fd);
      ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
      EXPECT_EQ(dedup_runset_is_poisoned(set), 1);
      for (const auto& kv : model.seq_of)
        ASSERT_EQ(dedup_runset_lookup(set, kv.first.data(), nullptr), -1);
      EXPECT_EQ(dedup_runset_compact_lane(set, DEDUP_COMPACT_LANE_SMALL), -1);
      EXPECT_EQ(dedup_runset_compact(set, 1), -1);
      ASSERT_EQ(dedup_runset_retire_quarantined(set), 0);
      EXPECT_EQ(dedup_runset_is_poisoned(set), 0);
      model.runs.erase(victim_id);
      quarantines++;
    }
    check(set, model, rng);
  }
  EXPECT_GT(merges, 0);
  EXPECT_GT(syncs, 0);
  EXPECT_GT(drops, 0);
  EXPECT_GT(reopens, 0);
  EXPECT_GT(quarantines, 0);
  EXPECT_EQ(count_events("dedup_compaction_failed"), 0u);
  // The walk hands every live identity once, in identity order, with its seq.
  std::map<Key, uint64_t> want;
  for (const auto& r : model.runs)
    want.insert(r.second.ids.begin(), r.second.ids.end());
  struct Walked {
    std::vector<std::pair<Key, uint64_t>> got;
  } walked;
  ASSERT_EQ(dedup_runset_walk(
                set,
                [](void* user, const DedupRunEntry* e, uint8_t, uint8_t, uint64_t s, uint32_t) {
                  static_cast<Walked*>(user)->got.emplace_back(Key(e->id, e->id + 32), s);
                  return 0;
                },
                &walked),
            0);
  ASSERT_EQ(walked.got.size(), want.size());
  size_t i = 0;
  for (const auto& kv : want) {
    ASSERT_EQ(walked.got[i].first, kv.first);
    ASSERT_EQ(walked.got[i].second, kv.second);
    i++;
  }
  EXPECT_EQ(dedup_runset_verify(set), 0);
  dedup_runset_close(set);
}

// Publishes runs with the given entry counts, oldest first (the last count is the newest run).
void publish_counts(ShardRunSet* set, const std::vector<uint32_t>& counts, uint64_t* seq, uint8_t tag = 0) {
  for (size_t r = 0; r < counts.size(); r++) {
    std::vector<PartitionEntry> batch(counts[r]);
    for (uint32_t i = 0; i < counts[r]; i++) {
      memset(&batch[i], 0, sizeof(PartitionEntry));
      batch[i].id[0] = tag;
      batch[i].id[1] = uint8_t(r);
      batch[i].id[2] = uint8_t(r >> 8);
      batch[i].id[3] = uint8_t(i);
      batch[i].id[4] = uint8_t(i >> 8);
      batch[i].seq = ++*seq;
      batch[i].phase = 1;
    }
    ASSERT_EQ(dedup_runset_publish(set, batch.data(), batch.size()), 0);
  }
}

struct LaneCase {
  const char* name;
  std::vector<uint32_t> counts_oldest_first;
  uint32_t lane;
  int want;
  std::vector<uint64_t> after_newest_first;
};

TEST(DedupCompaction, LanePolicyPicksTheExpectedWindow) {
  std::vector<uint32_t> alternating;  // no balanced window of 4 to 8 anywhere: every window holds a heavy run
  for (int i = 0; i < 25; i++)
    alternating.push_back(i % 4 == 0 ? 100 : 1);
  std::vector<uint64_t> alternating_after;
  {
    // Newest first, the pressure search (largest at most half the window) takes the lightest 8-run window.
    std::vector<uint64_t> newest_first(alternating.rbegin(), alternating.rend());
    uint32_t best = 0;
    uint64_t best_w = ~0ULL;
    for (uint32_t i = 0; i + 8 <= newest_first.size(); i++) {
      uint64_t w = 0, mx = 0;
      for (uint32_t t = i; t < i + 8; t++) {
        w += newest_first[t];
        mx = std::max(mx, newest_first[t]);
      }
      if (mx * 2 <= w && w < best_w) {
        best_w = w;
        best = i;
      }
    }
    alternating_after.assign(newest_first.begin(), newest_first.begin() + best);
    alternating_after.push_back(best_w);
    alternating_after.insert(alternating_after.end(), newest_first.begin() + best + 8, newest_first.end());
  }
  std::vector<LaneCase> cases = {
      {"four equal runs merge into one", {10, 10, 10, 10}, DEDUP_COMPACT_LANE_SMALL, 1, {40}},
      {"unbalanced head is skipped", {10, 10, 10, 10, 100}, DEDUP_COMPACT_LANE_SMALL, 1, {100, 40}},
      {"three runs: nothing to do", {10, 10, 10}, DEDUP_COMPACT_LANE_SMALL, 0, {10, 10, 10}},
      {"light windows are not big-lane work", {10, 10, 10, 10}, DEDUP_COMPACT_LANE_BIG, 0, {10, 10, 10, 10}},
      {"25 runs, no tiered window: big lane idle", alternating, DEDUP_COMPACT_LANE_BIG, 0,
       std::vector<uint64_t>(alternating.rbegin(), alternating.rend())},
      {"25 runs, no tiered window: small lane takes a half-balanced window", alternating, DEDUP_COMPACT_LANE_SMALL, 1,
       alternating_after},
  };
  for (const LaneCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ShardRunSet* set = nullptr;
    ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
    uint64_t seq = 0;
    publish_counts(set, c.counts_oldest_first, &seq);
    EXPECT_EQ(dedup_runset_compact_lane(set, c.lane), c.want);
    EXPECT_EQ(slot_counts(set), c.after_newest_first);
    DedupCompactionDebt debt;
    dedup_runset_debt(set, &debt);
    EXPECT_EQ(debt.small_lane_merges, c.want == 1 && c.lane == DEDUP_COMPACT_LANE_SMALL ? 1u : 0u);
    EXPECT_EQ(debt.total_runs, c.after_newest_first.size());
    EXPECT_EQ(debt.shard_count, 1u);
    dedup_runset_close(set);
  }
}

TEST(DedupCompaction, SynchronousCompactionKeepsTheNewestAndMergesTheOldest) {
  TempDir dir;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, std::vector<uint32_t>(72, 3), &seq);
  std::vector<uint64_t> before = live_ids(set);
  ASSERT_EQ(before.size(), 72u);
  ASSERT_EQ(dedup_runset_compact(set, 36), 0);
  std::vector<uint64_t> after = live_ids(set);
  ASSERT_EQ(after.size(), 36u);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 35, after.begin()));
  EXPECT_EQ(slot_counts(set).back(), 37u * 3);
  DedupCompactionDebt debt;
  dedup_runset_debt(set, &debt);
  EXPECT_EQ(debt.input_bytes_total, 37u * 3 * 48);
  EXPECT_EQ(debt.output_bytes_total, 37u * 3 * 48);
  EXPECT_EQ(debt.live_bytes, 72u * 3 * 48);
  EXPECT_EQ(dedup_runset_compact(set, 36), 0);  // nothing to do
  EXPECT_EQ(dedup_runset_compact(nullptr, 1), -1);
  // Every identity is still answered with its own seq.
  for (uint32_t r = 0; r < 72; r++) {
    for (uint32_t i = 0; i < 3; i++) {
      uint8_t id[32] = {0, uint8_t(r), 0, uint8_t(i)};
      DedupRunEntry e{};
      ASSERT_EQ(dedup_runset_lookup(set, id, &e), 1);
      EXPECT_EQ(terminal_id_seq(e.terminal_id), uint64_t(r) * 3 + i + 1);
    }
  }
  dedup_runset_close(set);
}

void flip_entry_byte(const std::string& dir, uint64_t run_id, uint64_t entry) {
  char path[1024];
  snprintf(path, sizeof(path), "%s/run-%012llu.sst", dir.c_str(), (unsigned long long)run_id);
  int fd = open(path, O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t b = 0;
  off_t off = off_t(dedup_run_record_off(entry) + 44);  // the status byte: identities stay sorted
  ASSERT_EQ(pread(fd, &b, 1, off), 1);
  b ^= 0x40;
  ASSERT_EQ(pwrite(fd, &b, 1, off), 1);
  close(fd);
}

// A run whose body fails its CRC: lookups that reach its records answer -1, never 0; merges refuse it and back
// off only that run (30 s the first time, 1800 s from the seventh); verify and scrub report it.
TEST(DedupCompaction, RottenBodyFailsClosedAndIsNeverMerged) {
  TempDir dir;
  LogCapture logs;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, {50, 50, 50, 50}, &seq);
  std::vector<uint64_t> ids = live_ids(set);
  uint64_t rotten = ids[2];
  dedup_runset_close(set);
  flip_entry_byte(dir.path, rotten, 10);
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  // Every run's filter is retired, so every lookup reaches the records of every run it asks.
  for (uint32_t i = 0; i < 4; i++) {
    DedupRun* r = dedup_runset_test_run(set, i);
    dedup_run_test_retire_resident(r);
    dedup_run_unref(r);
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50; i++) {
    Key k = random_key(rng);
    k[0] = 0xFF;  // sorts after every published identity: the search reaches the last stride of every run
    ASSERT_EQ(dedup_runset_lookup(set, k.data(), nullptr), -1);
  }
  // Identities of the newer runs are still found; those at or behind the rotten run are not proven.
  uint8_t newest[32] = {0, 3, 0, 7};
  EXPECT_EQ(dedup_runset_lookup(set, newest, nullptr), 1);
  uint8_t older[32] = {0, 0, 0, 9};
  EXPECT_EQ(dedup_runset_lookup(set, older, nullptr), -1);
  // Merges refuse the rotten input and back off only it.
  for (int attempt = 1; attempt <= 7; attempt++) {
    EXPECT_EQ(dedup_runset_compact(set, 1), -1);
    DedupCompactionDebt debt;
    dedup_runset_debt(set, &debt);
    EXPECT_EQ(debt.backoff_runs, 1u);
    EXPECT_EQ(debt.merge_failures_total, uint64_t(attempt));
  }
  EXPECT_EQ(live_ids(set), ids);
  uint8_t merging = 1;
  for (uint32_t i = 0; i < 4; i++) {
    ASSERT_EQ(dedup_runset_test_slot_meta(set, i, nullptr, nullptr, &merging), 0);
    EXPECT_EQ(merging, 0);
  }
  std::vector<std::string> backoffs;
  for (const auto& c : g_log) {
    if (c.event == "dedup_merge_backoff") backoffs.push_back(c.text);
  }
  ASSERT_EQ(backoffs.size(), 7u);
  EXPECT_NE(backoffs[0].find("the failing input is backed off for 30 s (failure #1)"), std::string::npos);
  EXPECT_NE(backoffs[5].find("960 s (failure #6)"), std::string::npos);
  EXPECT_NE(backoffs[6].find("1800 s (failure #7)"), std::string::npos);
  EXPECT_EQ(count_events("merge_input_unverified"), 7u);
  // The lanes skip the backed-off run: no window of four eligible runs is left.
  EXPECT_EQ(dedup_runset_compact_lane(set, DEDUP_COMPACT_LANE_SMALL), 0);
  EXPECT_EQ(dedup_runset_verify(set), -1);
  dedup_runset_close(set);

  // A scrub finds the damage too, also in a run an earlier check had passed.
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  DedupRun* r = dedup_runset_test_run(set, 2);
  ASSERT_EQ(run_id_of(r), rotten);
  EXPECT_EQ(dedup_runset_unverified_runs(set), 4u);
  uint64_t total = 0;
  uint64_t passes = 0, bytes = 0, failures = 0;
  for (int i = 0; i < 1000 && passes == 0; i++) {
    total += dedup_runset_scrub_step(set, 1000);
    dedup_runset_scrub_stats(set, &passes, nullptr, nullptr);
  }
  dedup_runset_scrub_stats(set, &passes, &bytes, &failures);
  EXPECT_EQ(passes, 1u);
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(dedup_run_body_state(r), -1);
  EXPECT_EQ(dedup_runset_unverified_runs(set), 0u);
  EXPECT_EQ(bytes, total);
  EXPECT_EQ(count_events("dedup_run_scrub_corrupt"), 1u);
  dedup_run_unref(r);
  dedup_runset_close(set);
}

TEST(DedupCompaction, VerifyAndScrubFindDamagePlantedAfterAPass) {
  TempDir dir;
  LogCapture logs;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, {200, 200}, &seq);
  EXPECT_EQ(dedup_runset_verify(set), 0);
  EXPECT_GT(dedup_runset_scrub_step(set, 1 << 20), 0u);
  uint64_t passes = 0, failures = 0;
  EXPECT_GT(dedup_runset_scrub_step(set, 1 << 20), 0u);  // the second call completes a pass and starts over
  dedup_runset_scrub_stats(set, &passes, nullptr, &failures);
  EXPECT_GE(passes, 1u);
  EXPECT_EQ(failures, 0u);
  std::vector<uint64_t> ids = live_ids(set);
  flip_entry_byte(dir.path, ids[0], 150);
  EXPECT_EQ(dedup_runset_verify(set), -1);
  EXPECT_EQ(count_events("dedup_run_body_corrupt"), 1u);
  // Verification marked the body: an absence that reaches it can no longer be proven.
  DedupRun* r = dedup_runset_test_run(set, 0);
  EXPECT_EQ(dedup_run_body_state(r), -1);
  dedup_run_test_retire_resident(r);
  uint8_t absent[32] = {0xEE};
  EXPECT_EQ(dedup_runset_lookup(set, absent, nullptr), -1);
  dedup_run_unref(r);
  dedup_runset_close(set);

  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  EXPECT_EQ(dedup_runset_scrub_step(set, 0), 0u);
  for (int i = 0; i < 10; i++)
    dedup_runset_scrub_step(set, 1 << 20);
  dedup_runset_scrub_stats(set, nullptr, nullptr, &failures);
  EXPECT_EQ(failures, 1u);
  dedup_runset_close(set);
}

// Lookups from another thread keep answering exactly while merges swap runs underneath them.
TEST(DedupCompaction, LookupsStayExactDuringMerges) {
  TempDir dir;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, std::vector<uint32_t>(24, 40), &seq);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0}, asked{0};
  std::thread reader([&] {
    uint32_t n = 0;
    while (!stop.load()) {
      uint32_t r = n % 24, i = (n / 24) % 40;
      uint8_t id[32] = {0, uint8_t(r), 0, uint8_t(i)};
      DedupRunEntry e{};
      if (dedup_runset_lookup(set, id, &e) != 1 || terminal_id_seq(e.terminal_id) != uint64_t(r) * 40 + i + 1) {
        wrong.fetch_add(1);
      }
      uint8_t absent[32] = {1, uint8_t(n)};
      if (dedup_runset_lookup(set, absent, nullptr) != 0) wrong.fetch_add(1);
      asked.fetch_add(1);
      n++;
    }
  });
  for (int round = 0; round < 6; round++) {
    publish_counts(set, std::vector<uint32_t>(4, 40), &seq, uint8_t(2 + round));
    ASSERT_EQ(dedup_runset_auto_compact(set), 0);
  }
  ASSERT_EQ(dedup_runset_compact(set, 1), 0);
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(asked.load(), 0u);
  EXPECT_EQ(dedup_runset_run_count(set), 1u);
  EXPECT_EQ(dedup_runset_entry_count(set), 24u * 40 + 6 * 4 * 40);
  dedup_runset_close(set);
}

struct ObserverAction {
  ShardRunSet* set = nullptr;
  int countdown = -1;
  int fired = 0;
  std::function<void()> action;
};
ObserverAction g_obs;
int acting_observer(int, int, int phase) {
  if (phase == 0 && g_obs.countdown >= 0 && g_obs.countdown-- == 0) {
    g_obs.fired++;
    g_obs.action();
  }
  return 0;
}

// An input retired from the manifest while the merge ran is never resurrected by the merged run.
TEST(DedupCompaction, MergeAbandonsWhenAnInputIsRetiredMeanwhile) {
  TempDir dir;
  LogCapture logs;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, {10, 10, 10, 10}, &seq);
  std::vector<uint64_t> ids = live_ids(set);
  g_obs = ObserverAction{};
  g_obs.countdown = 0;  // the merged output's first sync
  g_obs.action = [&] { ASSERT_EQ(dedup_runset_test_retire_unlocked(set, 3), 0); };
  g_ledger_sync_observer = acting_observer;
  EXPECT_EQ(dedup_runset_compact(set, 1), -1);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(g_obs.fired, 1);
  EXPECT_EQ(count_events("dedup_merge_input_retired"), 1u);
  EXPECT_EQ(count_events("dedup_merge_backoff"), 0u);  // aborted: no input is blamed
  std::vector<uint64_t> want(ids.begin(), ids.begin() + 3);
  EXPECT_EQ(live_ids(set), want);
  uint8_t retired[32] = {0, 0, 0, 1};  // the oldest run held it
  EXPECT_EQ(dedup_runset_lookup(set, retired, nullptr), 0);
  uint8_t kept[32] = {0, 3, 0, 1};
  EXPECT_EQ(dedup_runset_lookup(set, kept, nullptr), 1);
  EXPECT_EQ(dedup_runset_is_poisoned(set), 0);
  dedup_runset_close(set);
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  EXPECT_EQ(live_ids(set), want);
  dedup_runset_close(set);
}

// Floor drops never run beside a merge of the same shard: a held big lane defers them, and the fifth deferral in
// a row is logged.
TEST(DedupCompaction, FloorDropDefersWhileAMergeHoldsTheShard) {
  TempDir dir;
  LogCapture logs;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, {10, 10, 10, 10}, &seq);
  std::vector<int64_t> answers;
  g_obs = ObserverAction{};
  g_obs.countdown = 0;
  g_obs.action = [&] {
    std::thread t([&] {
      for (int i = 0; i < 5; i++) {
        uint32_t d = 0, k = 0;
        answers.push_back(dedup_runset_floor_drop(set, 1000, &d, &k));
      }
    });
    t.join();
  };
  g_ledger_sync_observer = acting_observer;
  EXPECT_EQ(dedup_runset_compact(set, 1), 0);
  g_ledger_sync_observer = nullptr;
  EXPECT_EQ(answers, std::vector<int64_t>(5, 0));
  EXPECT_EQ(count_events("dedup_floor_drop_deferred"), 1u);
  DedupCompactionDebt debt;
  dedup_runset_debt(set, &debt);
  EXPECT_EQ(debt.floor_drops_deferred_total, 5u);
  EXPECT_EQ(debt.floor_drops_deferred_consecutive, 5u);
  uint32_t d = 0, k = 0;
  EXPECT_EQ(dedup_runset_floor_drop(set, 1000, &d, &k), 40);
  EXPECT_EQ(d, 1u);
  dedup_runset_debt(set, &debt);
  EXPECT_EQ(debt.floor_drops_deferred_consecutive, 0u);
  dedup_runset_close(set);
}

// A merged run that cannot be recorded poisons the shard (lookups fail closed); after a restart the shard holds
// either the inputs or the merged run, never both and never neither.
TEST(DedupCompaction, FailedManifestRecordPoisonsAndReopensConsistent) {
  bool saw_poison = false;
  for (int fail_at = 0; fail_at < 12; fail_at++) {
    SCOPED_TRACE(fail_at);
    TempDir dir;
    LogCapture logs;
    ShardRunSet* set = nullptr;
    ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
    uint64_t seq = 0;
    publish_counts(set, {10, 10, 10, 10}, &seq);
    static int s_countdown;
    s_countdown = fail_at;
    g_ledger_sync_observer = [](int, int, int phase) { return phase == 0 && s_countdown-- == 0 ? 1 : 0; };
    int rc = dedup_runset_compact(set, 1);
    g_ledger_sync_observer = nullptr;
    if (count_events("dedup_run_compact_manifest_failed") > 0) {
      saw_poison = true;
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(dedup_runset_is_poisoned(set), 1);
      uint8_t any[32] = {9};
      EXPECT_EQ(dedup_runset_lookup(set, any, nullptr), -1);
    }
    dedup_runset_close(set);
    ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
    EXPECT_EQ(dedup_runset_is_poisoned(set), 0);
    uint32_t runs = dedup_runset_run_count(set);
    EXPECT_TRUE(runs == 1 || runs == 4) << runs;
    EXPECT_EQ(dedup_runset_entry_count(set), 40u);
    for (uint32_t r = 0; r < 4; r++) {
      for (uint32_t i = 0; i < 10; i++) {
        uint8_t id[32] = {0, uint8_t(r), 0, uint8_t(i)};
        ASSERT_EQ(dedup_runset_lookup(set, id, nullptr), 1);
      }
    }
    dedup_runset_close(set);
    if (rc == 0) break;
  }
  EXPECT_TRUE(saw_poison);
}

size_t sst_files(const std::string& dir) {
  std::vector<uint8_t> unused;
  size_t n = 0;
  char path[1024];
  for (uint64_t id = 0; id < 64; id++) {
    snprintf(path, sizeof(path), "%s/run-%012llu.sst", dir.c_str(), (unsigned long long)id);
    n += access(path, F_OK) == 0 ? 1 : 0;
  }
  return n;
}

std::atomic<int> g_kill_countdown{-1};
int killing_observer(int, int, int phase) {
  if (phase == 0 && g_kill_countdown.fetch_sub(1) == 0) kill(getpid(), SIGKILL);
  return 0;
}

// A compactor killed at each sync point of a merge and the floor drop after it: the reopened shard answers every
// identity it should, is not poisoned, and keeps no stray run files.
TEST(DedupCompaction, KillDuringMergeAndFloorDropKeepsEveryPublishedIdentity) {
  bool finished = false;
  for (int countdown = 0; countdown < 40 && !finished; countdown++) {
    SCOPED_TRACE(countdown);
    TempDir dir;
    ShardRunSet* set = nullptr;
    ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
    uint64_t seq = 0;
    publish_counts(set, {30, 30, 30, 30, 200}, &seq);  // seqs 1..320; the four oldest hold 1..120
    dedup_runset_close(set);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (dedup_runset_open(dir.path.c_str(), &set) != 0) _exit(2);
      g_kill_countdown = countdown;
      g_ledger_sync_observer = killing_observer;
      if (dedup_runset_compact_lane(set, DEDUP_COMPACT_LANE_SMALL) != 1) _exit(3);  // the four oldest
      uint32_t d = 0, k = 0;
      if (dedup_runset_floor_drop(set, 120, &d, &k) != 120) _exit(4);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << status;
    finished = WIFEXITED(status);
    ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
    EXPECT_EQ(dedup_runset_is_poisoned(set), 0);
    uint32_t runs = dedup_runset_run_count(set);
    uint64_t entries = dedup_runset_entry_count(set);
    // Inputs live, merged, or merged and dropped at the floor: no other state exists.
    bool dropped = entries == 200;
    EXPECT_TRUE((runs == 5 && entries == 320) || (runs == 2 && entries == 320) || (runs == 1 && dropped))
        << runs << " " << entries;
    if (finished) {
      EXPECT_TRUE(dropped);
    }
    for (uint32_t r = 0; r < 5; r++) {
      for (uint32_t i = 0; i < (r == 4 ? 200u : 30u); i++) {
        uint8_t id[32] = {0, uint8_t(r), 0, uint8_t(i)};
        DedupRunEntry e{};
        int want = (r == 4 || !dropped) ? 1 : 0;
        ASSERT_EQ(dedup_runset_lookup(set, id, &e), want) << r << " " << i;
        if (want) {
          EXPECT_EQ(terminal_id_seq(e.terminal_id), uint64_t(r) * 30 + i + 1);
        }
      }
    }
    EXPECT_EQ(sst_files(dir.path), runs);
    dedup_runset_close(set);
  }
  EXPECT_TRUE(finished);
}

// Batched lookups answer as plain ones, with or without prefetch, also after the live set changed under the
// batch; a drop-all empties the shard and clears a quarantine poisoning.
TEST(DedupCompaction, BatchedLookupsMatchPlainOnesAcrossAMerge) {
  TempDir dir;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, {64, 64, 64, 64, 300}, &seq);
  std::vector<std::array<uint8_t, 32>> ids;
  for (uint32_t r = 0; r < 5; r++) {
    for (uint32_t i = 0; i < 20; i++)
      ids.push_back({0, uint8_t(r), 0, uint8_t(i)});
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 100; i++) {
    std::array<uint8_t, 32> a{};
    for (auto& b : a)
      b = uint8_t(rng());
    a[0] |= 1;  // never a published identity
    ids.push_back(a);
  }
  for (int prefetch = 0; prefetch < 2; prefetch++) {
    for (int merge_between = 0; merge_between < 2; merge_between++) {
      SCOPED_TRACE(prefetch * 2 + merge_between);
      DedupShardBatchState state{};
      dedup_runset_batch_begin(set, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), nullptr, ids.size(), prefetch,
                               &state);
      EXPECT_EQ(state.id_count, ids.size());
      if (merge_between) {
        ASSERT_EQ(dedup_runset_compact(set, 2), 0);
      }
      for (uint32_t i = 0; i < ids.size(); i++) {
        DedupRunEntry batched{}, plain{};
        int want = dedup_runset_lookup(set, ids[i].data(), &plain);
        ASSERT_EQ(dedup_runset_lookup_batched(set, &state, i, ids[i].data(), &batched), want) << i;
        ASSERT_EQ(want, i < 100 ? 1 : 0);
        if (want == 1) {
          EXPECT_EQ(batched.terminal_id, plain.terminal_id);
        }
      }
      dedup_runset_batch_end(&state);
    }
  }
  EXPECT_GT(dedup_runset_prefetch(set, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), 100), 0u);
  uint64_t negatives = 0, bypass = 0, valid = 0;
  dedup_runset_filter_stats(set, &negatives, &bypass, &valid);
  EXPECT_GT(negatives, 0u);  // includes the counters of the handles merged away
  EXPECT_EQ(valid, dedup_runset_run_count(set));
  DedupFilterTotals totals{};
  dedup_runset_filter_totals(set, &totals);
  EXPECT_EQ(totals.fuse_runs, dedup_runset_run_count(set));
  EXPECT_GT(totals.filter_bytes, 0u);
  dedup_runset_test_poison(set);
  DedupShardBatchState state{};
  EXPECT_EQ(dedup_runset_batch_begin(set, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), nullptr, 4, 1, &state),
            0u);
  EXPECT_EQ(dedup_runset_lookup_batched(set, &state, 0, ids[0].data(), nullptr), -1);
  dedup_runset_batch_end(&state);
  dedup_runset_close(set);
}

}  // namespace

namespace {

struct DebtCase {
  const char* name;
  std::vector<uint32_t> counts_oldest_first;
  uint32_t pending_runs;
  uint64_t pending_bytes;
};

TEST(DedupCompaction, PendingWorkEstimate) {
  std::vector<uint32_t> alternating;  // 33 runs, no balanced window: only the pressure pass sees work
  for (int i = 0; i < 33; i++)
    alternating.push_back(i % 4 == 0 ? 100 : 1);
  std::vector<DebtCase> cases = {
      {"three runs", {10, 10, 10}, 0, 0},
      {"one tiered window", {10, 10, 10, 10}, 3, 30 * 48},
      // windows of 8, 8, 8 and 6 runs, each counting all but its newest run
      {"thirty single-entry runs", std::vector<uint32_t>(30, 1), 26, (7 * 3 + 5) * 48},
      // 33 - 24 = 9 pairs; their weight is that of the 9 lightest runs
      {"pressure from 33 unbalanced runs", alternating, 9, 9 * 48},
  };
  for (const DebtCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ShardRunSet* set = nullptr;
    ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
    uint64_t seq = 0;
    publish_counts(set, c.counts_oldest_first, &seq);
    DedupCompactionDebt debt;
    dedup_runset_debt(set, &debt);
    EXPECT_EQ(debt.pending_runs, c.pending_runs);
    EXPECT_EQ(debt.pending_bytes, c.pending_bytes);
    EXPECT_EQ(debt.total_runs, c.counts_oldest_first.size());
    EXPECT_EQ(debt.max_shard_live_runs, c.counts_oldest_first.size());
    uint64_t entries = 0;
    for (uint32_t n : c.counts_oldest_first)
      entries += n;
    EXPECT_EQ(debt.live_bytes, entries * 48);
    EXPECT_EQ(debt.backoff_runs, 0u);
    EXPECT_EQ(debt.active_merges, 0);
    dedup_runset_close(set);
  }
}

// More than 128 live runs cannot be proven absent in one snapshot: lookups answer "cannot prove", walks and
// verification refuse, and synchronous compaction merges at most 128 runs at a time.
TEST(DedupCompaction, MoreThan128RunsFailClosedUntilCompacted) {
  TempDir dir;
  LogCapture logs;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, std::vector<uint32_t>(129, 1), &seq);
  uint8_t present[32] = {0, 5, 0, 0};
  uint8_t absent[32] = {7};
  EXPECT_EQ(dedup_runset_lookup(set, present, nullptr), -1);
  EXPECT_EQ(dedup_runset_lookup(set, absent, nullptr), -1);
  EXPECT_EQ(dedup_runset_walk(set, nullptr, nullptr), -1);
  EXPECT_EQ(dedup_runset_verify(set), -1);
  DedupShardBatchState state{};
  dedup_runset_batch_begin(set, reinterpret_cast<const uint8_t(*)[32]>(absent), nullptr, 1, 1, &state);
  EXPECT_EQ(dedup_runset_lookup_batched(set, &state, 0, absent, nullptr), -1);
  dedup_runset_batch_end(&state);
  EXPECT_EQ(dedup_runset_compact(set, 1), -1);
  EXPECT_EQ(count_events("dedup_merge_window_rejected"), 1u);
  EXPECT_EQ(dedup_runset_run_count(set), 129u);
  ASSERT_EQ(dedup_runset_compact(set, 2), 0);
  EXPECT_EQ(dedup_runset_run_count(set), 2u);
  EXPECT_EQ(dedup_runset_lookup(set, present, nullptr), 1);
  EXPECT_EQ(dedup_runset_lookup(set, absent, nullptr), 0);
  EXPECT_EQ(dedup_runset_verify(set), 0);
  dedup_runset_close(set);
}

// The two halves of a publish: nothing is live before the commit, and a discarded run leaves no file.
TEST(DedupCompaction, PublishHalvesCommitOrDiscard) {
  TempDir dir;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  PartitionEntry e[3] = {};
  for (int i = 0; i < 3; i++) {
    e[i].id[0] = uint8_t(i + 1);
    e[i].seq = 10 + uint64_t(i);
    e[i].phase = 1;
  }
  DedupRunsetPrepared kept, dropped, empty;
  ASSERT_EQ(dedup_runset_publish_prepare(set, e, 2, &kept), 0);
  ASSERT_EQ(dedup_runset_publish_prepare(set, e + 2, 1, &dropped), 0);
  ASSERT_EQ(dedup_runset_publish_prepare(set, e, 0, &empty), 0);
  EXPECT_EQ(empty.run, nullptr);
  EXPECT_EQ(dedup_runset_publish_commit(set, &empty), 0);
  EXPECT_EQ(dedup_runset_run_count(set), 0u);
  EXPECT_EQ(dedup_runset_lookup(set, e[0].id, nullptr), 0);
  std::string dropped_path = dropped.path;
  EXPECT_EQ(access(dropped_path.c_str(), F_OK), 0);
  dedup_runset_publish_discard(&dropped);
  EXPECT_NE(access(dropped_path.c_str(), F_OK), 0);
  ASSERT_EQ(dedup_runset_publish_commit(set, &kept), 0);
  EXPECT_EQ(dedup_runset_run_count(set), 1u);
  EXPECT_EQ(dedup_runset_lookup(set, e[1].id, nullptr), 1);
  EXPECT_EQ(dedup_runset_lookup(set, e[2].id, nullptr), 0);
  uint32_t reserved = 9;
  uint64_t entries = 0;
  uint8_t merging = 9;
  ASSERT_EQ(dedup_runset_test_slot_meta(set, 0, &reserved, &entries, &merging), 0);
  EXPECT_EQ(reserved, 0u);
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(merging, 0);
  EXPECT_EQ(dedup_runset_test_slot_meta(set, 1, &reserved, &entries, &merging), -1);
  // An index within the frame above 8191 cannot be stored: nothing is written.
  PartitionEntry bad = e[0];
  bad.result = 8192;
  DedupRunsetPrepared refused;
  EXPECT_EQ(dedup_runset_publish_prepare(set, &bad, 1, &refused), -1);
  EXPECT_EQ(refused.run, nullptr);
  dedup_runset_close(set);
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  EXPECT_EQ(dedup_runset_run_count(set), 1u);
  dedup_runset_close(set);
}

}  // namespace

namespace {

// An identity held by several runs keeps, through a merge, the version of the newest run that holds it.
TEST(DedupCompaction, MergeKeepsTheNewestVersionOfAnIdentity) {
  TempDir dir;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  const uint64_t versions[4] = {10, 30, 20, 40};  // publish order; the run with max seq 40 is the newest
  for (int r = 0; r < 4; r++) {
    PartitionEntry e[2] = {};
    e[0].id[0] = 0x42;
    e[0].seq = versions[r];
    e[0].phase = 1;
    e[0].kind = uint8_t(r);  // which run's version is answered
    e[1].id[0] = uint8_t(0x50 + r);
    e[1].seq = versions[r];
    e[1].phase = 1;
    ASSERT_EQ(dedup_runset_publish(set, e, 2), 0);
  }
  uint8_t x[32] = {0x42};
  DedupRunEntry before{};
  ASSERT_EQ(dedup_runset_lookup(set, x, &before), 1);
  EXPECT_EQ(terminal_id_seq(before.terminal_id), 40u);
  EXPECT_EQ(before.status, 3);
  ASSERT_EQ(dedup_runset_compact(set, 2), 0);  // merges the three older runs: their newest holds seq 30
  ASSERT_EQ(dedup_runset_compact(set, 1), 0);
  DedupRunEntry after{};
  ASSERT_EQ(dedup_runset_lookup(set, x, &after), 1);
  EXPECT_EQ(memcmp(&before, &after, sizeof(after)), 0);
  int seen = 0;
  ASSERT_EQ(dedup_runset_walk(
                set,
                [](void* user, const DedupRunEntry* e, uint8_t status, uint8_t, uint64_t s, uint32_t) {
                  if (e->id[0] == 0x42) {
                    EXPECT_EQ(s, 40u);
                    EXPECT_EQ(status, 3);
                    ++*static_cast<int*>(user);
                  }
                  return 0;
                },
                &seen),
            0);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(dedup_runset_entry_count(set), 5u);
  // A callback's non-zero answer stops the walk and is returned.
  EXPECT_EQ(dedup_runset_walk(
                set, [](void*, const DedupRunEntry*, uint8_t, uint8_t, uint64_t, uint32_t) { return 7; }, nullptr),
            7);
  dedup_runset_close(set);
}

}  // namespace

namespace {

// A body that rots after it was verified is caught by the merge itself: the merged entries are checked against
// the stored CRC before the output is finished, so the rot never leaves under a fresh, valid checksum.
TEST(DedupCompaction, RotAfterVerificationIsNotLaunderedByAMerge) {
  TempDir dir;
  LogCapture logs;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, {20, 20, 20, 20}, &seq);
  std::vector<uint64_t> ids = live_ids(set);
  DedupRun* victim = dedup_runset_test_run(set, 1);
  EXPECT_EQ(dedup_run_body_state(victim), 1);  // verified when it was published
  flip_entry_byte(dir.path, ids[1], 3);
  EXPECT_EQ(dedup_runset_compact_lane(set, DEDUP_COMPACT_LANE_SMALL), -1);
  EXPECT_EQ(count_events("merge_input_unverified"), 1u);
  EXPECT_EQ(count_events("dedup_run_compacted"), 0u);
  EXPECT_EQ(live_ids(set), ids);
  EXPECT_EQ(dedup_run_body_state(victim), -1);
  DedupCompactionDebt debt;
  dedup_runset_debt(set, &debt);
  EXPECT_EQ(debt.backoff_runs, 1u);
  dedup_run_test_retire_resident(victim);
  uint8_t absent[32] = {0xEE};
  EXPECT_EQ(dedup_runset_lookup(set, absent, nullptr), -1);
  dedup_run_unref(victim);
  dedup_runset_close(set);
  // Nothing of the refused merge is left behind.
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  EXPECT_EQ(live_ids(set), ids);
  EXPECT_EQ(sst_files(dir.path), 4u);
  dedup_runset_close(set);
}

}  // namespace

namespace {

// A run whose body failed its CRC answers no lookup "absent"; a walk must not hand its entries out either, so a
// snapshot that embeds the tier fails instead of carrying identities nothing vouches for.
TEST(DedupCompaction, AWalkRefusesAShardWithAPoisonedRunBody) {
  TempDir dir;
  LogCapture logs;
  ShardRunSet* set = nullptr;
  ASSERT_EQ(dedup_runset_open(dir.path.c_str(), &set), 0);
  uint64_t seq = 0;
  publish_counts(set, {10, 10, 10}, &seq);
  uint64_t walked = 0;
  auto count = [](void* user, const DedupRunEntry*, uint8_t, uint8_t, uint64_t, uint32_t) {
    ++*static_cast<uint64_t*>(user);
    return 0;
  };
  ASSERT_EQ(dedup_runset_walk(set, count, &walked), 0);
  EXPECT_EQ(walked, 30u);
  DedupRun* victim = dedup_runset_test_run(set, 1);
  ASSERT_NE(victim, nullptr);
  dedup_run_record_scrub(victim, 0);
  walked = 0;
  EXPECT_EQ(dedup_runset_walk(set, count, &walked), -1);
  EXPECT_EQ(walked, 0u);
  EXPECT_EQ(count_events("dedup_walk_poisoned_run"), 1u);
  dedup_run_unref(victim);
  dedup_runset_close(set);
}

}  // namespace
