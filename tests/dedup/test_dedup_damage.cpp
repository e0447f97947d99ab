// Damaged idempotency-store files. A store of 3000 published identities (4 shards, runs from covered and
// uncovered publishes and one merge) is copied, one file of the copy is cut short or has a byte flipped, and the
// copy is opened through the run back end's real open. Every open must either refuse with an error naming the
// damaged file (deleting nothing), or answer every published identity as before -- or "cannot prove", with the
// damaged file named -- and never "absent" or another outcome. OBRIDB_DAMAGE_SWEEP=full walks every boundary.
// Every walk over run entries (scans, verification, merges) is held to the same rule on a run with a damaged body.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dedup/dedup_test_support.h"
#include "dedup/ledger_dedup_compact.h"
#include "dedup/ledger_dedup_runset.h"
#include "dedup/ledger_dedup_runstore.h"
#include "dedup/ledger_dedup_shardset.h"
#include "foundation/ledger_log.h"

using dedup_test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kShards = 4;

std::mutex g_log_mu;
std::vector<std::string> g_errors;  // ERROR and FATAL lines logged while capturing
void capture(int level, const char*, const char* event, const char* message) {
  if (level < int(LOG_LEVEL_ERROR)) return;
  std::lock_guard<std::mutex> lock(g_log_mu);
  g_errors.push_back(std::string(event) + ": " + message);
}
struct LogCapture {
  LogCapture() {
    g_errors.clear();
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
  }
  ~LogCapture() { ledger_log_set_capture(nullptr); }
  bool names(const std::string& text) const {
    std::lock_guard<std::mutex> lock(g_log_mu);
    for (const auto& l : g_errors) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

DedupStoreHandle* open_store(const std::string& dir) {
  DedupStoreHandle* h = dedup_store_run_create(kShards);
  if (h && h->ops->open(h, dir.c_str()) != 0) {
    dedup_store_close(h);
    return nullptr;
  }
  return h;
}

std::vector<PartitionEntry> random_batch(std::mt19937_64& rng, size_t n, uint64_t first_seq) {
  std::vector<PartitionEntry> out(n);
  for (size_t i = 0; i < n; i++) {
    PartitionEntry& e = out[i];
    memset(&e, 0, sizeof(e));
    for (int w = 0; w < 4; w++) {
      uint64_t v = rng();
      memcpy(e.id + 8 * w, &v, 8);
    }
    e.seq = first_seq + i;
    e.result = int32_t(rng() % 8192);
    e.kind = uint8_t(rng() % 40);
    e.phase = uint8_t(1 + rng() % 3);
    e.state = PARTITION_SLOT_USED;
  }
  return out;
}

bool same_outcome(const PartitionEntry& want, const PartitionEntry& got) {
  return memcmp(want.id, got.id, 32) == 0 && want.seq == got.seq && want.result == got.result &&
         want.kind == got.kind && want.phase == got.phase;
}

// Every file under a directory (relative path -> bytes).
std::map<std::string, std::vector<uint8_t>> snapshot_files(const std::string& root) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    dedup_test::read_file(e.path().string(), &files[fs::relative(e.path(), root).string()]);
  }
  return files;
}

// The store every case starts from, built once: publishes that leave at most three runs in a shard (so the
// background compactors never merge) and one explicit merge in shard 0.
struct Pristine {
  TempDir dir;
  std::vector<PartitionEntry> published;
  uint64_t coverage = 0;
  std::map<std::string, std::vector<uint8_t>> files;  // relative to the tier directory
  std::string tier() const { return dir.path + "/dedup_runs"; }
};

const Pristine& pristine() {
  static Pristine p;
  if (!p.published.empty()) return p;
  DedupStoreHandle* h = open_store(p.dir.path);
  if (!h) abort();
  std::mt19937_64 rng(20240518);
  auto first = random_batch(rng, 1000, 1000), second = random_batch(rng, 1000, 3000);
  auto third = random_batch(rng, 1000, 5000);
  if (h->ops->persist_batch(h, first.data(), first.size()) != 0 ||
      dedup_store_persist_uncovered(h, second.data(), second.size()) != 0 ||
      dedup_runset_compact(dedup_shardset_test_runset(static_cast<RunStoreState*>(h->state)->tier, 0), 1) != 0 ||
      h->ops->persist_batch(h, third.data(), third.size()) != 0) {
    abort();
  }
  p.coverage = dedup_store_coverage_seq(h);
  dedup_store_close(h);
  for (auto* batch : {&first, &second, &third})
    p.published.insert(p.published.end(), batch->begin(), batch->end());
  p.files = snapshot_files(p.tier());
  return p;
}

struct Damage {
  std::string file;  // relative to the tier directory
  bool flip;         // flip one byte at offset, else cut the file to offset bytes
  uint64_t offset;
  uint8_t mask;
  std::string text() const {
    return file + (flip ? " flip at " : " cut to ") + std::to_string(offset) +
           (flip ? " mask " + std::to_string(mask) : "");
  }
};

void flip_byte(const std::string& path, uint64_t offset, uint8_t mask) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << path;
  uint8_t b = 0;
  ASSERT_EQ(pread(fd, &b, 1, off_t(offset)), 1);
  b ^= mask;
  ASSERT_EQ(pwrite(fd, &b, 1, off_t(offset)), 1);
  close(fd);
}

// A fresh copy of the pristine store under the system temp directory, with one file damaged.
void apply_damage(const Pristine& p, const std::string& to, const Damage& d) {
  fs::copy(p.dir.path, to, fs::copy_options::recursive);
  std::string path = to + "/dedup_runs/" + d.file;
  if (!d.flip) {
    ASSERT_EQ(truncate(path.c_str(), off_t(d.offset)), 0) << d.text();
    return;
  }
  flip_byte(path, d.offset, d.mask);
}

enum Outcome { REFUSED, AS_BEFORE, FAIL_CLOSED };

// Opens the damaged copy and holds it to the rule above; may_be_absent names the identities a case lets answer
// "absent" (none by default).
Outcome check_outcome(const Pristine& p, const std::string& dir, const Damage& d,
                      const std::function<bool(const PartitionEntry&)>& may_be_absent = nullptr) {
  SCOPED_TRACE(d.text());
  std::string tier = dir + "/dedup_runs";
  auto before = snapshot_files(tier);
  LogCapture logs;
  DedupStoreHandle* h = open_store(dir);
  if (!h) {
    EXPECT_TRUE(logs.names(d.file)) << "the refusal does not name the damaged file";
    EXPECT_TRUE(snapshot_files(tier) == before) << "a refused open changed files";
    return REFUSED;
  }
  size_t absent = 0, different = 0, unproven = 0;
  for (const PartitionEntry& want : p.published) {
    PartitionEntry got{};
    int rc = dedup_store_lookup(h, want.id, &got);
    if (rc == 0 && !(may_be_absent && may_be_absent(want))) absent++;
    if (rc == 1 && !same_outcome(want, got)) different++;
    if (rc < 0) unproven++;
  }
  uint64_t coverage = dedup_store_coverage_seq(h);
  dedup_store_close(h);
  EXPECT_EQ(absent, 0u) << "published identities answered absent (run files now: " << snapshot_files(tier).size()
                        << ", before the open: " << before.size() << ")";
  EXPECT_EQ(different, 0u) << "published identities answered with another outcome";
  EXPECT_TRUE(coverage == p.coverage || coverage == 0) << coverage;
  if (unproven > 0) {
    EXPECT_TRUE(logs.names(d.file)) << unproven << " unproven answers, damaged file not named";
  }
  return unproven > 0 ? FAIL_CLOSED : AS_BEFORE;
}

Outcome run_case(const Damage& d, const std::function<bool(const PartitionEntry&)>& may_be_absent = nullptr) {
  const Pristine& p = pristine();
  TempDir scratch;
  std::string dir = scratch.path + "/copy";
  apply_damage(p, dir, d);
  return check_outcome(p, dir, d, may_be_absent);
}

// Where a file can be cut: every record or section boundary, then a few offsets inside records.
std::vector<uint64_t> cut_offsets(const std::string& name, const std::vector<uint8_t>& b) {
  uint64_t size = b.size();
  std::vector<uint64_t> cuts;
  if (name.find("MANIFEST") != std::string::npos) {
    for (uint64_t off = 0; off < size; off += 48)
      cuts.push_back(off);
    cuts.insert(cuts.end(), {6, size - 42, size - 20, size - 1});
  } else if (name.find(".sst") != std::string::npos) {
    uint64_t n = dedup_test::u32(b, 8), m = dedup_test::u32(b, 12);
    uint64_t index_end = 64 + 48 * n + 40 * m, body_end = index_end + 4;
    cuts = {0, 64, 64 + 48 * n, index_end, body_end};
    if (size > body_end + 32) {  // the filter section: its header, its block directory, its fingerprints
      uint64_t k = dedup_test::u32(b, size_t(body_end + 8));
      cuts.insert(cuts.end(), {body_end + 32, body_end + 32 + 64 * k});
    }
    cuts.insert(cuts.end(), {1, 63, 64 + 48 * (n / 2) + 33, index_end - 7, size - 1});
  } else {  // SHARDS, COVERAGE: one 32-byte record
    cuts = {0, 1, 16, 31};
  }
  return cuts;
}

// Every damage of the sweep; the short form keeps at most three cuts and two flips per file, spread evenly.
std::vector<Damage> damage_cases(const Pristine& p, bool full) {
  std::vector<Damage> cases;
  uint64_t seed = 1;
  for (const auto& [name, bytes] : p.files) {
    std::vector<uint64_t> cuts = cut_offsets(name, bytes);
    std::mt19937_64 rng(seed++);
    std::vector<uint64_t> flips;
    for (int i = 0; i < 8; i++)
      flips.push_back(rng() % bytes.size());
    auto take = [&](const std::vector<uint64_t>& all, size_t cap, bool flip) {
      size_t n = full ? all.size() : std::min(cap, all.size());
      for (size_t i = 0; i < n; i++) {
        uint64_t off = all[i * all.size() / n];
        if (off < bytes.size()) cases.push_back(Damage{name, flip, off, uint8_t(1 + rng() % 255)});
      }
    };
    take(cuts, 3, false);
    take(flips, 2, true);
  }
  return cases;
}

// A shard MANIFEST that lost records -- cut to nothing, to a few bytes, to any record boundary -- or that holds
// a damaged record must refuse the open and delete nothing; it used to be replayed short and every run it no
// longer named was unlinked as an orphan, so published identities answered "absent".
TEST(DedupDamage, DamagedManifestNeverDeletesPublishedRuns) {
  const std::string file = "s000/MANIFEST";
  uint64_t size = pristine().files.at(file).size();
  ASSERT_EQ(size, 6u * 48);  // two publishes, a merge (its output and two removals), a publish
  struct Case {
    const char* name;
    Damage damage;
    bool torn;  // a torn last append: the open may also succeed, with the earlier records' runs all present
  };
  std::vector<Case> cases = {
      {"cut to 0 bytes", {file, false, 0, 0}, false},
      {"cut to 6 bytes", {file, false, 6, 0}, false},
      {"torn last record", {file, false, size - 20, 0}, true},
      {"flipped byte in a middle record", {file, true, 2 * 48 + 20, 0x10}, false},
      {"flipped byte in the last record", {file, true, size - 30, 0x01}, false},
  };
  for (uint64_t off = 48; off < size; off += 48)
    cases.push_back({"cut at a record boundary", {file, false, off, 0}, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Identities of the torn append (the last publish, in shard 0) were never recorded.
    auto in_torn_append = [&](const PartitionEntry& e) {
      return c.torn && e.seq >= 5000 && ((e.id[0] << 4 | e.id[1] >> 4) & (kShards - 1)) == 0;
    };
    Outcome outcome = run_case(c.damage, in_torn_append);
    if (!c.torn) {
      EXPECT_EQ(outcome, REFUSED) << "the open succeeded";
    }
  }
}

// The sweep: every file of the store, cut and flipped.
TEST(DedupDamage, SweepEveryFileRefusesOrAnswersAsBefore) {
  const char* mode = getenv("OBRIDB_DAMAGE_SWEEP");
  bool full = mode != nullptr && strcmp(mode, "full") == 0;
  auto cases = damage_cases(pristine(), full);
  ASSERT_GE(cases.size(), full ? 300u : 80u);
  size_t seen[3] = {};
  for (const Damage& d : cases)
    seen[run_case(d)]++;
  // The sample reaches every kind of answer, so it cannot pass by refusing everything.
  EXPECT_GT(seen[REFUSED], 0u);
  EXPECT_GT(seen[AS_BEFORE], 0u);
  EXPECT_GT(seen[FAIL_CLOSED], 0u);
}

// A flipped byte in the outcome fields of a run entry (terminal id, status, phase) used to be answered as that
// identity's outcome: a found entry was trusted before the run's body CRC had ever been checked.
TEST(DedupDamage, DamagedRunEntryIsNeverAnsweredWithAnotherOutcome) {
  const std::string file = "s001/run-000000000001.sst";
  ASSERT_GT(pristine().files.at(file).size(), 64u + 48 * 11);
  for (uint64_t field : {33u, 44u, 45u}) {  // terminal id, status, phase of entry 10
    EXPECT_EQ(run_case(Damage{file, true, 64 + 48 * 10 + field, 0x04}), FAIL_CLOSED);
  }
}

// What a walk handed its caller, and the identities at which the caller stops it (none: it never stops).
struct Walked {
  std::set<std::string> ids;
  const std::set<std::string>* stop_at = nullptr;
};

int collect(void* user, const DedupRunEntry* e, uint8_t, uint8_t, uint64_t, uint32_t) {
  auto* w = static_cast<Walked*>(user);
  std::string id(reinterpret_cast<const char*>(e->id), 32);
  w->ids.insert(id);
  return w->stop_at && w->stop_at->count(id) ? 1 : 0;
}

uint32_t shard_of(const uint8_t* id) { return ((uint32_t(id[0]) << 4) | (id[1] >> 4)) & (kShards - 1); }

ShardRunSet* runset_of(DedupStoreHandle* h, uint32_t shard) {
  return dedup_shardset_test_runset(static_cast<RunStoreState*>(h->state)->tier, shard);
}

std::set<std::string> sst_names(const std::string& shard_dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(shard_dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".sst") != std::string::npos) out.insert(name);
  }
  return out;
}

// Every walk over run entries, on a run whose body has one flipped identity byte while its header, sparse index,
// body CRC and filter are intact. A walk that hands identities on must hand on nothing of that run -- a snapshot
// or census built from it would carry an identity no transfer has and miss the one it replaced -- and quarantine
// it, after which its shard answers every lookup "cannot prove". Merges and verification refuse the run as they
// always did (backed off, or its body marked) without quarantining it. In no case does a published identity answer
// "absent", and no file is deleted or left behind. The walks used to hand out the run's entries unchecked.
TEST(DedupDamage, EveryWalkOverRunEntriesRefusesADamagedRunBody) {
  const Pristine& p = pristine();
  const std::string file = "s001/run-000000000001.sst";
  const std::vector<uint8_t>& bytes = p.files.at(file);
  uint32_t n = dedup_test::u32(bytes, 8);
  ASSERT_GT(n, 11u);
  std::set<std::string> damaged_ids;  // the run's identities as written, and the one the flip makes up
  for (uint32_t i = 0; i < n; i++)
    damaged_ids.insert(std::string(reinterpret_cast<const char*>(bytes.data() + 64 + 48 * i), 32));
  const uint64_t flip_at = 64 + 48 * 10 + 31;  // the last byte of entry 10's identity: the entries stay sorted
  std::string made_up(reinterpret_cast<const char*>(bytes.data() + 64 + 48 * 10), 32);
  made_up[31] = char(made_up[31] ^ 0x20);
  damaged_ids.insert(made_up);

  auto scan = [](DedupStoreHandle* h, Walked* w) { return dedup_store_scan_all(h, collect, w); };
  auto compact = [](DedupStoreHandle* h, Walked*) { return dedup_runset_compact(runset_of(h, 1), 1); };
  struct Case {
    const char* name;
    bool rot_after_verify;  // the open store verifies every run first, then the byte rots in place
    bool stop_early;        // the caller stops the walk at the first identity of the damaged run it is handed
    std::function<int(DedupStoreHandle*, Walked*)> walk;
    int want_rc;
    bool quarantines;
    bool hands_nothing;  // when false the walk may hand entries out before it fails, and its caller drops them
  };
  const std::vector<Case> cases = {
      {"scan_all over a freshly opened tier", false, false, scan, -1, true, true},
      {"scan_all whose caller stops at the damaged run", false, true, scan, -1, true, true},
      {"scan_all after the run verified, then rotted", true, false, scan, -1, true, false},
      {"verify", false, false, [](DedupStoreHandle* h, Walked*) { return h->ops->verify(h); }, -2, false, true},
      {"synchronous compaction", false, false, compact, -1, false, true},
      {"synchronous compaction after the run verified, then rotted", true, false, compact, -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    std::string dir = scratch.path + "/copy";
    const Damage damage{file, true, flip_at, 0x20};
    if (c.rot_after_verify) {
      fs::copy(p.dir.path, dir, fs::copy_options::recursive);
    } else {
      ASSERT_NO_FATAL_FAILURE(apply_damage(p, dir, damage));
    }
    std::string shard_dir = dir + "/dedup_runs/s001";
    std::set<std::string> files_before = sst_names(shard_dir);
    LogCapture logs;
    DedupStoreHandle* h = open_store(dir);
    ASSERT_NE(h, nullptr);
    if (c.rot_after_verify) {
      ASSERT_EQ(h->ops->verify(h), 0);
      ASSERT_NO_FATAL_FAILURE(flip_byte(dir + "/dedup_runs/" + file, damage.offset, damage.mask));
    }
    Walked walked;
    if (c.stop_early) walked.stop_at = &damaged_ids;
    EXPECT_EQ(c.walk(h, &walked), c.want_rc);
    size_t handed = 0;
    for (const std::string& id : walked.ids)
      handed += damaged_ids.count(id);
    if (c.hands_nothing) {
      EXPECT_EQ(handed, 0u) << "identities of the damaged run were handed on";
    }
    EXPECT_EQ(dedup_store_quarantined(h), c.quarantines ? 1u : 0u);
    if (c.quarantines) {
      EXPECT_TRUE(logs.names(file)) << "the quarantine does not name the damaged file";
      EXPECT_EQ(dedup_runset_is_poisoned(runset_of(h, 1)), 1);
    }
    size_t absent = 0, different = 0, answered_in_quarantine = 0, sound_unanswered = 0;
    for (const PartitionEntry& want : p.published) {
      PartitionEntry got{};
      int rc = dedup_store_lookup(h, want.id, &got);
      absent += rc == 0;
      different += rc == 1 && !same_outcome(want, got);
      answered_in_quarantine += c.quarantines && shard_of(want.id) == 1 && rc >= 0;
      sound_unanswered += shard_of(want.id) != 1 && rc != 1;
    }
    EXPECT_EQ(absent, 0u) << "published identities answered absent";
    EXPECT_EQ(different, 0u) << "published identities answered another outcome";
    EXPECT_EQ(answered_in_quarantine, 0u) << "the quarantined shard answered lookups";
    EXPECT_EQ(sound_unanswered, 0u) << "sound shards stopped answering";
    dedup_store_close(h);
    EXPECT_EQ(sst_names(shard_dir), files_before) << "run files were deleted or left behind";
  }
}

}  // namespace
