// Snapshot install on a follower: a snapshot shipped from a live leader installs on a second engine and the follower
// then holds the leader's accounts, open holds and identities at that seq; a damaged chunk never becomes current;
// every refusal before the WAL reset leaves the follower as it was; and a kill at any sync of the install leaves
// files a boot can settle (the install floor pending, the pre-install generation kept while it is).
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/ledger_install_gap.h"
#include "checkpoint/ledger_ship_snapshot.h"
#include "checkpoint/ledger_snapshot_install.h"
#include "checkpoint/ledger_snapshot_state.h"
#include "dedup/ledger_dedup_store.h"
#include "planning/ledger_io_stats.h"
#include "support/apply_test_support.h"
#include "support/snapshot_test_support.h"
#include "wal/wal_durability_check.h"

namespace {

using namespace snaptest;
using applytest::LogCapture;
using applytest::slurp;
using test_support::TempDir;

constexpr uint32_t CHUNK = 4096;
constexpr uint64_t EXTRA_ACCOUNTS = 300;
constexpr uint64_t SMALL_FOLLOWER_ACCOUNTS = 64;

std::string at(const std::string& dir, const char* name) { return dir + "/" + name; }

uint64_t term_of(const std::string& dir) {
  uint32_t n = 0;
  uint64_t seq = 0, term = 0, size = 0;
  EXPECT_EQ(snapshot_store_read_meta(dir.c_str(), &n, &seq, &term, &size), 0);
  return term;
}

// A leader with a registry and a write load, its live snapshot and the shipping build of it.
struct Shipped {
  TransferEngine leader;
  TempDir ship{"ship"};
  uint64_t seq = 0, term = 0;
  std::string bytes;
  Shipped() {
    setup_registry(leader);
    // More accounts than a small follower's directory holds.
    uint64_t ts = engine_hlc_now(leader.e());
    for (uint64_t id = 100; id < 100 + EXTRA_ACCOUNTS; id++)
      commit_meta(leader, META_KIND_ACCOUNT_CREATE, account_body(id, LEDGER, 0, INT64_MIN / 2, ts));
    write_load(leader, 41, 90, nullptr);
    EXPECT_EQ(ledger_write_state_snapshot(leader.e(), &seq), SNAPSHOT_WRITTEN);
    EXPECT_EQ(checkpoint_build_shipping_snapshot(leader.e(), ship.path.c_str()), 0);
    bytes = slurp(at(ship.path, "state_snapshot.dat"));
    term = term_of(ship.path);
  }
};

Shipped& shipped() {
  static Shipped s;  // one leader for the whole program; the tests only read it
  return s;
}

// What an engine holds: accounts, open holds, identities, and its position.
struct EngineView {
  std::map<std::string, std::string> accounts;
  std::map<std::string, std::string> holds;
  IdentitySet identities;
  bool operator==(const EngineView& o) const {
    return accounts == o.accounts && holds == o.holds && identities == o.identities;
  }
};

EngineView view_of(LedgerEngine* e) {
  EngineView v;
  std::vector<AccountRecord> records(e->config.max_accounts + 1);
  uint32_t n = ledger_account_dir_flatten(&e->accounts, records.data(), uint32_t(records.size()));
  v.accounts = accounts_by_id(records.data(), n);
  v.holds = holds_of(e);
  v.identities = identities_of(&e->partition_index);
  return v;
}

// Every regular file under a directory and its bytes.
std::map<std::string, std::string> files_under(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().string().substr(root.size())] = slurp(it->path().string());
  }
  return out;
}

// A follower with a history of its own, fewer frames than the leader (its log never matches the leader's at the
// label), and two generations of its own snapshot; `own` is the one that becomes ".prev" when a chunk publishes.
struct Follower {
  TransferEngine node;
  std::string own;
  explicit Follower(uint64_t max_accounts = 1000, void (*tweak)(NodeConfig*) = nullptr)
      : node(options(max_accounts, tweak)) {
    setup_registry(node);
    write_load(node, 7, 4, nullptr);
    uint64_t s = 0;
    EXPECT_EQ(ledger_write_state_snapshot(node.e(), &s), SNAPSHOT_WRITTEN);
    write_load(node, 8, 3, nullptr);
    EXPECT_EQ(ledger_write_state_snapshot(node.e(), &s), SNAPSHOT_WRITTEN);
    own = slurp(at(node.path, "state_snapshot.dat"));
    EXPECT_LT(wal_lane_last_written_seq(node.w(), 0), shipped().seq);
  }
  static EngineOptions options(uint64_t max_accounts, void (*tweak)(NodeConfig*)) {
    EngineOptions o;
    o.max_accounts = max_accounts;
    o.tweak = tweak;
    return o;
  }
  LedgerEngine* e() { return node.e(); }
  // Chunks of the artifact through the store's staging, as the server receives them: the last one's answer.
  int stage(const std::string& bytes) {
    const Shipped& s = shipped();
    uint64_t next = 0;
    for (uint64_t off = 0; off < bytes.size(); off += CHUNK) {
      uint32_t len = uint32_t(std::min<uint64_t>(CHUNK, bytes.size() - off));
      bool last = off + len == bytes.size();
      int rc =
          snapshot_store_stage_chunk(node.path.c_str(), nullptr, reinterpret_cast<const uint8_t*>(bytes.data()) + off,
                                     off, len, bytes.size(), last ? 1 : 0, s.seq, s.term, &next);
      if (last || rc != 0) return rc;
    }
    return -1;
  }
  // The handler's part around the install: window, apply lock, expected label.
  int install(uint64_t expect, uint64_t* seq, uint64_t* term, int* past) {
    ledger_install_window_begin(e());
    e()->apply_driver.apply_lock.lock();
    engine_install_expect_label(e(), expect);
    int rc = ledger_install_state_snapshot_ex(e(), seq, term, past);
    engine_install_expect_label(e(), 0);
    e()->apply_driver.apply_lock.unlock();
    ledger_install_window_end(e());
    return rc;
  }
};

bool logged(const char* event) {
  std::lock_guard<std::mutex> g(LogCapture::mu());
  for (const auto& l : LogCapture::lines())
    if (l.event == event) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------------------------

TEST(SnapshotInstall, AShippedSnapshotInstallsAndTheFollowerHoldsTheLeadersStateAtThatSeq) {
  Shipped& s = shipped();
  EngineView leader = view_of(s.leader.e());
  ASSERT_FALSE(leader.accounts.empty());
  ASSERT_FALSE(leader.identities.empty());
  ASSERT_FALSE(leader.holds.empty()) << "the load leaves reservations open";
  Follower f;
  ASSERT_FALSE(view_of(f.e()).accounts == leader.accounts);
  ASSERT_EQ(f.stage(s.bytes), 0);
  uint64_t seq = 0, term = 0;
  int past = -1;
  ASSERT_EQ(f.install(s.seq, &seq, &term, &past), 0);
  EXPECT_EQ(seq, s.seq);
  EXPECT_EQ(term, s.term);
  EXPECT_EQ(past, 1);
  EngineView follower = view_of(f.e());
  EXPECT_TRUE(follower.accounts == leader.accounts);
  EXPECT_TRUE(follower.holds == leader.holds);
  EXPECT_TRUE(follower.identities == leader.identities);
  // Balances read through the engine agree too.
  for (uint64_t id : {1, 2, 3, 4, 5, 6}) {
    AccountSnapshot a{}, b{};
    AccountKey k = enginetest::key_of(id, LEDGER, CURRENCY);
    ASSERT_EQ(engine_get_balance(s.leader.e(), &a, &k), OK);
    ASSERT_EQ(engine_get_balance(f.e(), &b, &k), OK);
    EXPECT_EQ(a.posted, b.posted) << id;
    EXPECT_EQ(a.pending, b.pending) << id;
  }
  // Positions restart at the label; the install is settled and its set-aside generation gone.
  EXPECT_EQ(f.e()->applied.applied_seq.load(), s.seq);
  EXPECT_EQ(engine_snapshot_index(f.e()), s.seq);
  EXPECT_EQ(f.e()->next_global_batch_seq.load(), s.seq + 1);
  EXPECT_EQ(f.e()->write.install_generation.load() % 2, 0u);
  uint64_t floor = 0, pending = 1;
  ASSERT_EQ(install_floor_read(f.e(), &floor, &pending, nullptr), 1);
  EXPECT_EQ(pending, 0u);
  EXPECT_GE(floor, s.seq);
  EXPECT_EQ(install_preinstall_keep(f.e()), 0);
  for (const char* name : INSTALL_PREV_NAMES) {
    EXPECT_EQ(slurp(at(f.node.path, name) + INSTALL_PREINSTALL_SUFFIX), "<absent>") << name;
  }
  EXPECT_EQ(f.e()->latches.dedup_uncovered_install_hold.load(), 0);
  // The account store now carries the snapshot's accounts at its label.
  std::vector<AccountRecord> stored(f.e()->config.max_accounts + 1);
  uint32_t count = 0;
  uint64_t label = 0;
  ASSERT_EQ(acct_store_read_checkpoint(f.e()->acct_store, stored.data(), uint32_t(stored.size()), &count, &label), 0);
  EXPECT_EQ(label, s.seq);
  // The store keeps an account's definition, not its balances.
  std::vector<AccountRecord> expected;
  for (const auto& [id, bytes] : leader.accounts) {
    AccountRecord a{}, image{};
    memcpy(a.bytes, bytes.data(), AccountRecord::SIZE);
    acct_store_image(&a, &image);
    expected.push_back(image);
  }
  EXPECT_TRUE(accounts_by_id(stored.data(), count) == accounts_by_id(expected.data(), uint32_t(expected.size())));
}

// The install raises the loaded log position to the installed seq and term; a lower install position leaves it.
TEST(SnapshotInstall, TheInstallRaisesTheLoadedLogPositionToItsSeq) {
  Shipped& s = shipped();
  Follower f;
  EXPECT_EQ(engine_loaded_log_position(f.e()), 0u) << "the follower opened empty";
  ASSERT_EQ(f.stage(s.bytes), 0);
  uint64_t seq = 0, term = 0;
  int past = -1;
  ASSERT_EQ(f.install(s.seq, &seq, &term, &past), 0);
  EXPECT_EQ(engine_loaded_log_position(f.e()), s.seq);
  EXPECT_EQ(engine_loaded_log_term(f.e()), s.term);
  engine_loaded_log_position_raise(f.e(), s.seq - 1, s.term + 1);
  EXPECT_EQ(engine_loaded_log_position(f.e()), s.seq);
  EXPECT_EQ(engine_loaded_log_term(f.e()), s.term);
}

// ---------------------------------------------------------------------------------------------------------------
// The loader callbacks: open rows enter the resident index, terminal rows go to the cold tier (joining the resident
// index only when the identity is already there), and the clip drops rows above the installed seq.

std::vector<PartitionEntry> g_persisted;
int persist_rows(DedupStoreHandle*, const PartitionEntry* rows, size_t count) {
  g_persisted.insert(g_persisted.end(), rows, rows + count);
  return 0;
}

PartitionEntry row(uint8_t tag, uint8_t phase, uint64_t seq) {
  PartitionEntry e{};
  memset(e.id, tag, 32);
  e.phase = phase;
  e.seq = seq;
  e.state = PARTITION_SLOT_USED;
  return e;
}

TEST(SnapshotInstallLoader, OpenRowsStayResidentTerminalRowsGoColdAndTheClipDropsRowsAboveTheLabel) {
  applytest::BareEngine b;
  ASSERT_EQ(partition_index_init(&b.e()->partition_index, nullptr, 16, 64), 0);
  DedupStoreOps ops{};
  ops.name = "capture";
  ops.persist_batch = persist_rows;
  DedupStoreHandle cold{&ops, nullptr};
  b.e()->dedup_store = &cold;
  g_persisted.clear();
  PartitionEntry resident = row(0x33, PHASE_PENDING, 5);
  const PartitionEntry rows[] = {
      row(0x11, PHASE_PENDING, 10),     // open: resident
      row(0x22, PHASE_POSTED, 11),      // terminal, not resident: cold only
      row(0x33, PHASE_POSTED, 12),      // terminal, already resident: merged and cold
      row(0x44, PHASE_POSTED, 50),      // above the clip: dropped
      row(0x55, PHASE_COMMITTING, 60),  // above the clip: dropped
  };
  InstallClipContext clip{b.e(), 20};
  uint32_t p33 = ((uint32_t(0x33) << 4) | (0x33 >> 4)) & 15;
  ASSERT_EQ(partition_insert(&b.e()->partition_index, resident.id, p33, 0, PHASE_PENDING, 0, 0, 0, 5, 0), 0);
  ASSERT_EQ(reload_clip_batch_cb(&clip, rows, 5), 0);
  IdentitySet ids = identities_of(&b.e()->partition_index);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[std::string(32, '\x11')].phase, PHASE_PENDING);
  EXPECT_EQ(ids[std::string(32, '\x33')].phase, PHASE_POSTED);
  EXPECT_EQ(ids[std::string(32, '\x33')].seq, 12u);
  ASSERT_EQ(g_persisted.size(), 2u);
  EXPECT_EQ(g_persisted[0].id[0], 0x22);
  EXPECT_EQ(g_persisted[1].id[0], 0x33);
  // A clip of 0 keeps every row; a batch with nothing under the clip persists nothing.
  g_persisted.clear();
  InstallClipContext low{b.e(), 1};
  EXPECT_EQ(reload_clip_batch_cb(&low, rows, 5), 0);
  EXPECT_TRUE(g_persisted.empty());
  InstallClipContext all{b.e(), 0};
  EXPECT_EQ(reload_clip_batch_cb(&all, rows, 5), 0);
  EXPECT_EQ(g_persisted.size(), 3u);
  // A tier that cannot persist fails the batch rather than drop the terminal rows.
  ops.persist_batch = nullptr;
  EXPECT_EQ(install_persist_batch_cb(b.e(), rows + 1, 1), -1);
  b.e()->dedup_store = nullptr;
  partition_index_destroy(&b.e()->partition_index);
}

// ---------------------------------------------------------------------------------------------------------------
// The whole assembled file is checked before it is published.

TEST(SnapshotInstallChunks, AFlippedByteInAnyChunkIsRefusedAndThePreviousGenerationStaysCurrent) {
  Shipped& s = shipped();
  LogCapture logs;
  Follower f;
  std::string prev_before = slurp(at(f.node.path, "state_snapshot.dat.prev"));
  size_t chunks = (s.bytes.size() + CHUNK - 1) / CHUNK;
  ASSERT_GE(chunks, 3u);
  std::mt19937 rng(5);
  for (size_t c = 0; c < chunks; c++) {
    size_t len = std::min<size_t>(CHUNK, s.bytes.size() - c * CHUNK);
    size_t offset = c * CHUNK + rng() % len;
    SCOPED_TRACE("chunk " + std::to_string(c) + " byte " + std::to_string(offset));
    std::string damaged = s.bytes;
    damaged[offset] = char(damaged[offset] ^ 0xFF);
    EXPECT_EQ(f.stage(damaged), -1);
    EXPECT_EQ(slurp(at(f.node.path, "state_snapshot.dat")), f.own) << "the previous generation stays current";
    EXPECT_EQ(slurp(at(f.node.path, "state_snapshot.dat.prev")), prev_before);
    EXPECT_EQ(slurp(at(f.node.path, "state_snapshot.dat.installing")), "<absent>");
  }
  EXPECT_TRUE(logged("snapshot_verify_failed"));
  // The whole-file check catches any single flipped byte, wherever it lies (a byte in every 17 of the artifact).
  int fd = memfd_create("probe", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ledger_pwrite_full(fd, s.bytes.data(), s.bytes.size(), 0), 0);
  EXPECT_EQ(snapshot_verify_fd(nullptr, fd), 0);
  for (size_t offset = 0; offset < s.bytes.size(); offset += 17) {
    char flipped = char(s.bytes[offset] ^ 0xFF);
    ASSERT_EQ(ledger_pwrite_full(fd, &flipped, 1, offset), 0);
    ASSERT_EQ(snapshot_verify_fd(nullptr, fd), -1) << "byte " << offset;
    ASSERT_EQ(ledger_pwrite_full(fd, &s.bytes[offset], 1, offset), 0);
  }
  EXPECT_EQ(snapshot_verify_fd(nullptr, fd), 0);
  close(fd);
  // The intact artifact then stages and installs.
  ASSERT_EQ(f.stage(s.bytes), 0);
  EXPECT_EQ(slurp(at(f.node.path, "state_snapshot.dat.prev")), f.own);
  uint64_t seq = 0, term = 0;
  EXPECT_EQ(f.install(s.seq, &seq, &term, nullptr), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Refusals before the WAL reset: the follower's files and state are what they were.

struct Before {
  EngineView view;
  std::map<std::string, std::string> files;
  uint64_t applied, generation;
  uint8_t uncovered, coverage_ok;
  std::vector<SeqRange> meta;
};

Before before_of(Follower& f) {
  Before b;
  b.view = view_of(f.e());
  b.files = files_under(f.node.path);
  b.applied = f.e()->applied.applied_seq.load();
  b.generation = f.e()->write.install_generation.load();
  b.uncovered = f.e()->latches.dedup_uncovered.load();
  b.coverage_ok = f.e()->latches.dedup_coverage_ok.load();
  SeqRange meta[ENGINE_META_GAP_MAX];
  b.meta.assign(meta, meta + engine_meta_gap_get(f.e(), meta));
  return b;
}

void expect_as_before(Follower& f, const Before& b) {
  EXPECT_TRUE(view_of(f.e()) == b.view);
  std::map<std::string, std::string> now = files_under(f.node.path);
  // The metadata-history gap list is compared as ranges: its file also keeps the highest seq ever recorded.
  now.erase("/" + std::string(METADATA_HISTORY_GAPS_FILE));
  std::map<std::string, std::string> then = b.files;
  then.erase("/" + std::string(METADATA_HISTORY_GAPS_FILE));
  EXPECT_EQ(now.size(), then.size());
  for (const auto& [name, bytes] : then)
    EXPECT_TRUE(now.count(name) != 0 && now[name] == bytes) << name;
  for (const auto& [name, bytes] : now)
    EXPECT_TRUE(then.count(name) != 0) << "new file " << name;
  SeqRange meta[ENGINE_META_GAP_MAX];
  std::vector<SeqRange> m(meta, meta + engine_meta_gap_get(f.e(), meta));
  ASSERT_EQ(m.size(), b.meta.size());
  EXPECT_EQ(f.e()->applied.applied_seq.load(), b.applied);
  EXPECT_EQ(f.e()->write.install_generation.load(), b.generation);
  EXPECT_EQ(f.e()->latches.dedup_uncovered.load(), b.uncovered);
  EXPECT_EQ(f.e()->latches.dedup_coverage_ok.load(), b.coverage_ok);
  EXPECT_EQ(f.e()->latches.dedup_uncovered_install_hold.load(), 0);
  EXPECT_EQ(engine_halted(f.e()), 0);
}

std::atomic<int> g_veto_at{0};
std::atomic<int> g_syncs{0};
int veto_nth_sync(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  return ++g_syncs == g_veto_at.load() ? 1 : 0;
}

TEST(SnapshotInstallRefusal, EachRefusalBeforeTheResetLeavesTheFollowerAsItWas) {
  Shipped& s = shipped();
  struct Case {
    const char* what;
    uint64_t max_accounts;  // the follower's
    uint64_t expect;        // the expected label (0: the snapshot's)
    uint64_t ram_max;       // the install's RAM limit for the dedup section (0: default)
    bool halted;
    const char* event;  // the log line the refusal names
  } cases[] = {
      {"halted engine", 1000, 0, 0, true, "install_refused_halted"},
      {"another label expected", 1000, 1, 0, false, "install_label_mismatch"},
      {"accounts beyond the directory", SMALL_FOLLOWER_ACCOUNTS, 0, 0, false, "install_refused"},
      {"dedup section above the RAM limit, no cold tier", 1000, 0, 1, false, "install_precheck_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Follower f(c.max_accounts);
    ASSERT_EQ(f.stage(s.bytes), 0);
    LogCapture logs;
    if (c.halted) f.e()->halted.store(1);
    engine_test_set_install_dedup_ram_max(c.ram_max);
    Before b = before_of(f);
    uint64_t seq = 7, term = 7;
    int past = -1;
    EXPECT_EQ(f.install(c.expect == 0 ? s.seq : s.seq + c.expect, &seq, &term, &past), -1);
    engine_test_set_install_dedup_ram_max(0);
    EXPECT_EQ(past, 0);
    EXPECT_EQ(seq, 0u);
    EXPECT_TRUE(logged(c.event)) << c.event;
    f.e()->halted.store(0);
    expect_as_before(f, b);
  }
}

// Every durable step before the reset made to fail in turn (its sync vetoed): each refusal puts back what the
// install had written, until the first step past the point of no return, which halts.
TEST(SnapshotInstallRefusal, AFailedSyncAtEachStepBeforeTheResetIsUndone) {
  Shipped& s = shipped();
  int refused = 0;
  bool reached_reset = false;
  for (int n = 1; n <= 80 && !reached_reset; n++) {
    SCOPED_TRACE("sync " + std::to_string(n));
    Follower f;
    ASSERT_EQ(f.stage(s.bytes), 0);
    LogCapture logs;
    Before b = before_of(f);
    g_syncs = 0;
    g_veto_at = n;
    g_ledger_sync_observer = veto_nth_sync;
    uint64_t seq = 0, term = 0;
    int past = -1;
    int rc = f.install(s.seq, &seq, &term, &past);
    g_ledger_sync_observer = nullptr;
    if (past == 1) {
      // Past the point of no return a failure is never undone: the engine halts and its log is failed closed.
      reached_reset = true;
      if (rc != 0) {
        EXPECT_EQ(engine_halted(f.e()), 1);
        EXPECT_NE(strstr(f.e()->halt_message, "snapshot install failed at stage="), nullptr) << f.e()->halt_message;
      }
      break;
    }
    ASSERT_EQ(rc, -1);
    refused++;
    EXPECT_TRUE(logged("install_refused"));
    expect_as_before(f, b);
  }
  EXPECT_TRUE(reached_reset);
  EXPECT_GE(refused, 5) << "marker, floor, gaps, segment mark and set-aside each sync before the reset";
}

// ---------------------------------------------------------------------------------------------------------------
// Killed for real at every sync of the install, files cut to what their syncs covered: what is on disk is
// always one a boot can settle.

// What the files said at the sync the child was killed at, written by the child into memory shared with the parent.
struct KillState {
  int preinstall;  // the set-aside generation existed
  int past_reset;  // it had existed and was gone again: the install had passed the WAL reset
};
KillState* g_kill_state = nullptr;
std::string g_kill_dir;
std::atomic<int> g_kill_countdown{0};
std::atomic<int> g_events{0};
bool g_seen_preinstall = false;
int kill_at_countdown(int, int, int) {
  g_events++;
  bool preinstall = slurp(at(g_kill_dir, "state_snapshot.dat.prev") + INSTALL_PREINSTALL_SUFFIX) != "<absent>";
  g_seen_preinstall = g_seen_preinstall || preinstall;
  if (g_kill_state != nullptr && g_kill_countdown.fetch_sub(1) == 1) {
    g_kill_state->preinstall = preinstall ? 1 : 0;
    g_kill_state->past_reset = g_seen_preinstall && !preinstall ? 1 : 0;
    raise(SIGKILL);
  }
  return 0;
}

TEST(SnapshotInstallCrash, KilledAtEverySyncTheFilesOnDiskAreOnesABootCanSettle) {
  Shipped& s = shipped();
  EngineView leader = view_of(s.leader.e());
  int events = 0;
  {
    Follower f;
    ASSERT_EQ(f.stage(s.bytes), 0);
    g_kill_dir = f.node.path;
    g_events = 0;
    waltest::set_sync_hook(kill_at_countdown);
    uint64_t seq = 0, term = 0;
    ASSERT_EQ(f.install(s.seq, &seq, &term, nullptr), 0);
    waltest::set_sync_hook(nullptr);
    g_ledger_sync_observer = nullptr;
    events = g_events.load();
  }
  ASSERT_GE(events, 10);
  void* shared = mmap(nullptr, sizeof(KillState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  KillState* state = static_cast<KillState*>(shared);
  int window = 0, past = 0;
  for (int n = 1; n <= events; n++) {
    SCOPED_TRACE("sync event " + std::to_string(n) + " of " + std::to_string(events));
    Follower f;
    ASSERT_EQ(f.stage(s.bytes), 0);
    waltest::PowerLoss loss(f.node.path);
    *state = KillState{-1, -1};
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      loss.arm_child();
      g_kill_dir = f.node.path;
      g_kill_state = state;
      g_seen_preinstall = false;
      g_kill_countdown = n;
      waltest::set_sync_hook(kill_at_countdown);
      uint64_t seq = 0, term = 0;
      f.install(s.seq, &seq, &term, nullptr);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_GE(state->preinstall, 0);
    loss.apply();
    // The installed file is current whatever happened: the staging published it before the install began.
    EXPECT_TRUE(slurp(at(f.node.path, "state_snapshot.dat")) == s.bytes);
    uint64_t floor = 0, pending = 0;
    int found = install_floor_read(f.e(), &floor, &pending, nullptr);
    ASSERT_GE(found, 0) << "the install floor record is never torn";
    std::string preinstall = slurp(at(f.node.path, "state_snapshot.dat.prev") + INSTALL_PREINSTALL_SUFFIX);
    if (found == 1 && pending != 0) {
      EXPECT_EQ(pending, s.seq);
      if (state->past_reset == 0) {
        EXPECT_NE(slurp(at(f.node.path, DEDUP_UNCOVERED_MARKER_FILE)), "<absent>")
            << "until its state is in place a pending install is marked dedup-uncovered";
      }
    }
    if (state->preinstall == 1) {
      // Between the set-aside and the WAL reset the set-aside files are the node's only own generation: kept,
      // and the floor says the install is pending, so the boot sweep keeps them.
      window++;
      EXPECT_TRUE(preinstall == f.own);
      EXPECT_EQ(slurp(at(f.node.path, "state_snapshot.dat.prev")), "<absent>");
      ASSERT_EQ(found, 1);
      EXPECT_EQ(pending, s.seq);
      EXPECT_EQ(install_preinstall_keep(f.e()), 1);
    } else if (state->past_reset == 0) {
      // Before the set-aside: the previous generation is where it was.
      EXPECT_TRUE(slurp(at(f.node.path, "state_snapshot.dat.prev")) == f.own);
      EXPECT_EQ(preinstall, "<absent>");
    } else {
      // Past the reset the set-aside generation is gone with the log it belonged to; the floor is recorded.
      past++;
      EXPECT_EQ(preinstall, "<absent>");
      ASSERT_EQ(found, 1);
    }
    // The gap files read back whole.
    applytest::BareEngine reader;
    snprintf(reader.e()->config.data_dir, sizeof(reader.e()->config.data_dir), "%s", f.node.path.c_str());
    EXPECT_EQ(engine_install_gap_load(reader.e()), 0);
    // A node restarted on these files boots the installed snapshot, whichever stage the kill fell in (a copy: the
    // follower still holds its directory), and settles the install.
    TempDir copy{"boot"};
    std::filesystem::copy(f.node.path, copy.path,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    TransferEngine booted(Follower::options(1000, nullptr), copy.path);
    ASSERT_NE(booted.w(), nullptr) << "the boot was refused";
    EngineView got = view_of(booted.e());
    EXPECT_TRUE(got.accounts == leader.accounts);
    EXPECT_TRUE(got.holds == leader.holds);
    EXPECT_EQ(booted.e()->applied.applied_seq.load(), s.seq);
    EXPECT_EQ(install_preinstall_keep(booted.e()), 0) << "the restart settled the install";
  }
  munmap(shared, sizeof(KillState));
  EXPECT_GE(window, 1) << "some kill fell between the set-aside and the WAL reset";
  EXPECT_GE(past, 1) << "some kill fell past the WAL reset";
}

// ===============================================================================================================
// What the file in place and the follower's own log decide: the chain mode a snapshot was written in, the dedup
// pre-checks reached by the section's bytes and the node's index, a membership config failing its CRC (past the
// reset, so it halts), whether the WAL suffix above the label is retained, and the whole-file check naming the part
// it found damaged.

// A snapshot written straight into a directory by the store's writer: no accounts or registries, one lane at the
// label, one chain entry, and the chain mode, head and membership config a case asks for.
struct WrittenSnapshot {
  uint64_t label = 0, term = 1;
  uint8_t chain_mode = 255;  // 255: chain off, 0: not recorded
  bool head_known = false;
  uint8_t head[32] = {};
  std::vector<uint8_t> config;
  std::vector<uint8_t> features;  // feature-activation records: a file that carries them is of version 8
  std::vector<uint8_t> coverage;  // the export-coverage section's body (none when empty)
  int write(const std::string& dir) const {
    snapshot_store_stage_currency_enforcement(0);
    snapshot_store_stage_feature_mask(0);
    snapshot_store_stage_replay_hole(0);
    snapshot_store_stage_history_floor(0);
    snapshot_store_stage_feature_records(features.empty() ? nullptr : features.data(), features.size());
    snapshot_store_stage_history_coverage(coverage.empty() ? nullptr : coverage.data(), coverage.size());
    SnapshotLanesInfo lanes{};
    lanes.lane_count = 1;
    lanes.global_seq = label;
    lanes.lane_seqs[0] = label;
    SnapshotChainInfo chain{};
    chain.entry_count = 1;
    chain.mode = chain_mode;
    snapshot_chain_entry_set(&chain.entries[0], label, head_known ? 1 : 0, head);
    return snapshot_store_write_full_v7(dir.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                        0, config.empty() ? nullptr : config.data(), uint32_t(config.size()), &lanes,
                                        nullptr, 0, &chain, nullptr, 0, label, term);
  }
};

// The whole-file check over bytes held in memory.
int snapshot_verify_fd_of(const std::string& bytes) {
  int fd = memfd_create("verify", MFD_CLOEXEC);
  if (fd < 0) return -2;
  int rc = ledger_pwrite_full(fd, bytes.data(), bytes.size(), 0) == 0 ? snapshot_verify_fd(nullptr, fd) : -2;
  close(fd);
  return rc;
}

std::string refused_text(uint64_t label, const char* stage) {
  return "[snapshot] install of seq=" + std::to_string(label) + " refused at stage=" + stage +
         " before the WAL reset; this node keeps its current state and the install can be retried\n";
}

std::vector<std::string> messages_of(const LogCapture& logs, const char* event) {
  std::vector<std::string> out;
  for (const auto& l : logs.of(event))
    out.push_back(l.message);
  return out;
}

void chain_off(NodeConfig* c) { c->wal_chain_mode = 0; }
void chain_on(NodeConfig* c) { c->wal_chain_mode = 1; }

TEST(SnapshotInstallFile, TheChainModeTheSnapshotWasWrittenInMustBeThisNodes) {
  struct Case {
    const char* what;
    void (*tweak)(NodeConfig*);
    uint32_t node_mode;
    uint8_t recorded;
    bool installs;
  } cases[] = {
      {"recorded mode 2, node runs 1", chain_on, 1, 2, false},
      {"recorded off, node runs 1", chain_on, 1, 255, false},
      {"recorded 1, node runs off", chain_off, 0, 1, false},
      {"not recorded, node runs 1: installs without seeding a head", chain_on, 1, 0, true},
      {"not recorded, node runs off", chain_off, 0, 0, true},
      {"recorded 1, node runs 1: the head is seeded", chain_on, 1, 1, true},
      {"recorded off, node runs off", chain_off, 0, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Follower f(1000, c.tweak);
    ASSERT_EQ(wal_chain_mode(f.node.w()), c.node_mode);
    WrittenSnapshot w;
    w.label = wal_lane_last_written_seq(f.node.w(), 0) + 100;
    w.chain_mode = c.recorded;
    w.head_known = true;
    memset(w.head, 0x5A, sizeof(w.head));
    ASSERT_EQ(w.write(f.node.path), 0);
    LogCapture logs;
    Before b = before_of(f);
    uint64_t refusals = f.e()->snapshot->install_chain_mode_refusals.load();
    uint64_t seq = 0, term = 0;
    int past = -1;
    int rc = f.install(w.label, &seq, &term, &past);
    if (!c.installs) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(past, 0);
      EXPECT_EQ(f.e()->snapshot->install_chain_mode_refusals.load(), refusals + 1);
      uint32_t mode = c.recorded == 255 ? 0 : c.recorded;
      char want[1024];
      snprintf(want, sizeof(want),
               "[snapshot] refusing the install: the snapshot's chain was computed in wal_chain_mode=%u, this node "
               "runs wal_chain_mode=%u, and the mode is fixed per data directory. This node cannot catch up from "
               "this leader. Run every node of a cluster in one mode: restart this node with wal_chain_mode=%u "
               "after wiping its data directory and its wal_dir (it then re-seeds from this leader); runbooks.md "
               "section 19\n",
               mode, c.node_mode, mode);
      EXPECT_EQ(messages_of(logs, "chain_snapshot_mode_refused"), std::vector<std::string>{want});
      EXPECT_EQ(messages_of(logs, "install_refused"),
                std::vector<std::string>{refused_text(w.label, "chain-mode-mismatch")});
      expect_as_before(f, b);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(seq, w.label);
    EXPECT_EQ(term, w.term);
    EXPECT_EQ(f.e()->snapshot->install_chain_mode_refusals.load(), refusals);
    EXPECT_TRUE(logs.of("chain_snapshot_mode_refused").empty());
    bool mismatch = c.recorded == 0 && c.node_mode != 0;
    std::vector<std::string> want_mismatch;
    if (mismatch) {
      want_mismatch.push_back(
          "[snapshot] installed snapshot's chain heads record no wal_chain_mode (written before the field), this "
          "node runs 1: not seeding them, the chain stays paused\n");
    }
    EXPECT_EQ(messages_of(logs, "chain_snapshot_mode_mismatch"), want_mismatch);
    // A chain-mode node continues its chain from the snapshot's head, unless the snapshot recorded no mode: then
    // no head is seeded and the chain stays paused (unknown) until something seeds it.
    uint64_t head_seq = 0;
    uint8_t head[32] = {};
    int known = wal_chain_head(f.node.w(), 0, &head_seq, head);
    if (c.node_mode != 0 && !mismatch) {
      ASSERT_EQ(known, 1);
      EXPECT_EQ(head_seq, w.label);
      EXPECT_EQ(memcmp(head, w.head, sizeof(head)), 0) << "the lane's chain continues from the snapshot's head";
    } else {
      EXPECT_EQ(known, 0);
    }
  }
}

void run_tier(NodeConfig* c) { snprintf(c->dedup_backend, sizeof(c->dedup_backend), "%s", "run"); }
// One partition whose slab may grow only to twice its initial size.
void small_index(NodeConfig* c) {
  c->partition_count = 1;
  c->idem_slab_max_slots = 512;
}

// Flips one byte in the middle of the dedup section of the snapshot in place.
void damage_dedup_section(const std::string& dir) {
  int fd = -1;
  uint64_t off = 0, len = 0;
  uint32_t crc = 0;
  uint16_t ver = 0;
  ASSERT_EQ(snapshot_store_locate_dedup_section(dir.c_str(), nullptr, &fd, &off, &len, &crc, &ver), 0);
  close(fd);
  ASSERT_GT(len, 0u);
  std::string path = at(dir, "state_snapshot.dat");
  std::string bytes = slurp(path);
  bytes[off + len / 2] = char(bytes[off + len / 2] ^ 0x20);
  FILE* out = fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
  fclose(out);
}

bool cold_tier_persists(LedgerEngine* e) {
  const DedupStoreHandle* h = e->dedup_store;
  return h != nullptr && h->ops != nullptr && (h->ops->persist_batch != nullptr || h->ops->persist_batch_uncovered);
}

// A live snapshot whose identity set outgrows one partition slab capped just past its initial size.
struct LargeSet {
  TransferEngine leader;
  uint64_t seq = 0;
  std::string bytes;
  LargeSet() {
    setup_registry(leader);
    write_load(leader, 47, 340, nullptr);
    EXPECT_GT(identities_of(&leader.e()->partition_index).size(), 600u);
    EXPECT_EQ(ledger_write_state_snapshot(leader.e(), &seq), SNAPSHOT_WRITTEN);
    bytes = slurp(at(leader.path, "state_snapshot.dat"));
  }
};

TEST(SnapshotInstallFile, TheDedupPrechecksRefuseADamagedOrOversizedSectionBeforeTheReset) {
  Shipped& s = shipped();
  struct Case {
    const char* what;
    void (*tweak)(NodeConfig*);
    uint64_t ram_max;  // 0: default
    bool damaged;
    bool large;  // the large set in place of the shipped one
    const char* stage;
  } cases[] = {
      {"damaged section read into RAM", nullptr, 0, true, false, "dedup-blob-read-precheck"},
      {"damaged section validated by streaming", run_tier, 1, true, false, "dedup-blob-read-precheck"},
      {"a resident index too small for the set", small_index, 0, false, true, "dedup-section-exceeds-resident"},
  };
  LargeSet large;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Follower f(1000, c.tweak);
    uint64_t label = c.large ? large.seq : s.seq;
    if (c.large) {
      applytest::write_file(at(f.node.path, "state_snapshot.dat"), large.bytes);
    } else {
      ASSERT_EQ(f.stage(s.bytes), 0);
    }
    int fd = -1;
    uint64_t off = 0, len = 0;
    uint32_t crc = 0;
    uint16_t ver = 0;
    ASSERT_EQ(snapshot_store_locate_dedup_section(f.node.path.c_str(), nullptr, &fd, &off, &len, &crc, &ver), 0);
    close(fd);
    if (c.damaged) damage_dedup_section(f.node.path);
    LogCapture logs;
    engine_test_set_install_dedup_ram_max(c.ram_max);
    Before b = before_of(f);
    uint64_t seq = 7, term = 7;
    int past = -1;
    EXPECT_EQ(f.install(label, &seq, &term, &past), -1);
    engine_test_set_install_dedup_ram_max(0);
    EXPECT_EQ(past, 0);
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(messages_of(logs, "install_refused"), std::vector<std::string>{refused_text(label, c.stage)});
    std::vector<LogCapture::Line> pre = logs.of("install_precheck_failed");
    ASSERT_EQ(pre.size(), 1u);
    std::string bytes = std::to_string(len);
    if (c.damaged && c.ram_max == 0) {
      EXPECT_EQ(pre[0].level, LOG_LEVEL_WARN);
      EXPECT_EQ(pre[0].message,
                "[snapshot] dedup section (" + bytes +
                    " bytes) is NOT readable \xe2\x80\x94 aborting the install BEFORE the WAL reset. The WAL is intact "
                    "and this node keeps its current state; the install can be retried. Previously this was "
                    "discovered after the reset and fail-stopped the node with neither its old WAL nor a complete "
                    "snapshot.\n");
    } else if (c.damaged) {
      ASSERT_TRUE(cold_tier_persists(f.e()));
      EXPECT_EQ(pre[0].message, "[snapshot] dedup section (" + bytes +
                                    " bytes) is NOT readable \xe2\x80\x94 aborting the install BEFORE the WAL reset. "
                                    "The WAL is intact and this node keeps its current state; the install can be "
                                    "retried.\n");
    } else {
      EXPECT_EQ(pre[0].level, LOG_LEVEL_ERROR);
      const std::string& m = pre[0].message;
      const std::string head =
          "[snapshot] the snapshot's dedup set does not fit this node's resident dedup index: partition ";
      const std::string tail =
          std::string(cold_tier_persists(f.e()) ? " open holds" : " entries") +
          ", beyond what idem_slab_max_slots=512 allows. Refusing the install BEFORE the WAL "
          "reset -- the WAL is intact and this node keeps its current state. " +
          (cold_tier_persists(f.e()) ? "Raise the cap"
                                     : "Configure a cold dedup tier (dedup_backend) or raise the cap") +
          "\n";
      EXPECT_EQ(m.compare(0, head.size(), head), 0) << m;
      ASSERT_GE(m.size(), tail.size());
      EXPECT_EQ(m.compare(m.size() - tail.size(), tail.size(), tail), 0) << m;
    }
    expect_as_before(f, b);
  }
}

// The membership config's CRC is checked after the reset: a snapshot in place whose config fails it halts the
// engine, reporting that the install passed the point of no return; an intact one installs.
TEST(SnapshotInstallFile, AMembershipConfigFailingItsCrcHaltsPastTheReset) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged config" : "intact config");
    Follower f;
    WrittenSnapshot w;
    w.label = wal_lane_last_written_seq(f.node.w(), 0) + 100;
    w.chain_mode = uint8_t(wal_chain_mode(f.node.w()) == 0 ? 255 : wal_chain_mode(f.node.w()));
    w.config.assign(40, 0x33);
    ASSERT_EQ(w.write(f.node.path), 0);
    if (damaged) {
      std::string path = at(f.node.path, "state_snapshot.dat");
      std::string bytes = slurp(path);
      uint8_t le[4];
      put_u32le(le, SNAP_SECTION_GCLC);
      size_t gclc = bytes.find(std::string(reinterpret_cast<const char*>(le), 4), SNAPSHOT_HEADER_BYTES);
      ASSERT_NE(gclc, std::string::npos);
      bytes[gclc + 32 + 3] = char(bytes[gclc + 32 + 3] ^ 0x01);
      FILE* out = fopen(path.c_str(), "wb");
      ASSERT_NE(out, nullptr);
      ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
      fclose(out);
    }
    LogCapture logs;
    uint64_t seq = 0, term = 0;
    int past = -1;
    int rc = f.install(w.label, &seq, &term, &past);
    EXPECT_EQ(past, 1);
    if (!damaged) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(engine_halted(f.e()), 0);
      EXPECT_TRUE(logs.of("snapshot_config_corrupt").empty());
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(messages_of(logs, "snapshot_config_corrupt"),
              std::vector<std::string>{"[snapshot] the membership config the snapshot carries failed its CRC check; "
                                       "refusing it rather than adopting a corrupted member list\n"});
    EXPECT_EQ(engine_halted(f.e()), 1);
    EXPECT_STREQ(f.e()->halt_message,
                 "snapshot install failed at stage=cluster-config-crc after WAL reset \xe2\x80\x94 engine state "
                 "inconsistent; halting reads+writes, node must restart to re-install");
    EXPECT_TRUE(logs.of("install_refused").empty()) << "nothing is undone past the reset";
    uint64_t floor = 0, pending = 0;
    ASSERT_EQ(install_floor_read(f.e(), &floor, &pending, nullptr), 1);
    EXPECT_EQ(pending, w.label) << "the boot finds the install pending";
  }
}

// The follower's own log: frames of term 3 appended past its history; the snapshot is labelled inside them.
struct OwnLog {
  std::vector<uint64_t> seqs;  // of the appended frames
  explicit OwnLog(Follower& f, int frames = 6) {
    for (int i = 0; i < frames; i++) {
      uint64_t seq = wal_noop_submit_and_wait(f.node.w(), 3, 0, 0);
      EXPECT_NE(seq, 0u);
      seqs.push_back(seq);
    }
  }
};

// Drops deferred inside an install window are the reclaim thread's: its install flush takes them and leaves an
// ordinary checkpoint's deferral for the checkpoint's own flush.
std::mutex g_install_drop_mu;
std::vector<ino_t> g_install_drops;
void note_install_drop(void*, int fd, uint64_t, uint64_t, uint32_t) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> g(g_install_drop_mu);
  g_install_drops.push_back(st.st_ino);
}

TEST(SnapshotInstallWindow, DropsDeferredInsideTheWindowAreFlushedAsInstallOnes) {
  TransferEngine node{EngineOptions{}};
  TempDir dir;
  std::string inside = at(dir.path, "inside"), after = at(dir.path, "after"), live = at(dir.path, "live");
  for (const std::string& p : {inside, after, live}) {
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("pages", f);
    fclose(f);
  }
  struct stat in_st {
  }, after_st{};
  ASSERT_EQ(stat(inside.c_str(), &in_st), 0);
  ASSERT_EQ(stat(after.c_str(), &after_st), 0);
  {
    std::lock_guard<std::mutex> g(g_install_drop_mu);
    g_install_drops.clear();  // an inode of an earlier run may be reused
  }
  ledger_io_drop_test_set_hook(note_install_drop, nullptr);
  ledger_install_window_begin(node.e());
  ledger_io_prev_drop_defer(inside.c_str(), live.c_str());
  ledger_install_window_end(node.e());
  ledger_io_prev_drop_defer(after.c_str(), live.c_str());
  ledger_io_prev_drop_flush_install();
  ledger_io_prev_drop_test_hold_flush(1);  // waits out a flush the reclaim thread may be running
  ledger_io_prev_drop_test_hold_flush(0);
  auto seen = [&](ino_t ino) {
    std::lock_guard<std::mutex> g(g_install_drop_mu);
    return std::count(g_install_drops.begin(), g_install_drops.end(), ino);
  };
  EXPECT_EQ(seen(in_st.st_ino), 1);
  EXPECT_EQ(seen(after_st.st_ino), 0);
  ledger_io_prev_drop_flush();
  EXPECT_EQ(seen(after_st.st_ino), 1);
  ledger_io_drop_test_set_hook(nullptr, nullptr);
}

TEST(SnapshotInstallLog, TheLogMatchesAtASeqOnlyWithItsTermAndChainHead) {
  Follower f;
  OwnLog log(f);
  WalState* wal = f.node.w();
  ASSERT_NE(wal_chain_mode(wal), 0u);
  uint64_t mid = log.seqs[2], last = log.seqs.back();
  ASSERT_EQ(wal_lane_last_written_seq(wal, 0), last);
  uint8_t head[32] = {}, other[32];
  ASSERT_EQ(wal_chain_head_at(wal, 0, mid, head), 1);
  memcpy(other, head, sizeof(other));
  other[7] ^= 0x01;
  struct Case {
    const char* what;
    uint64_t seq, term;
    const uint8_t* chain_entry;
    int matches, retains;
  } cases[] = {
      {"same term, no head given", mid, 3, nullptr, 1, 1},
      {"same term and head", mid, 3, head, 1, 1},
      {"same term, another head", mid, 3, other, 0, 0},
      {"another term", mid, 4, nullptr, 0, 0},
      {"term 0", mid, 0, nullptr, 0, 0},
      {"seq 0", 0, 3, nullptr, 0, 0},
      {"the last frame: matches, nothing above it to retain", last, 3, nullptr, 1, 0},
      {"beyond the log", last + 1, 3, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(engine_install_log_matches_at(f.e(), c.seq, c.term, c.chain_entry), c.matches);
    EXPECT_EQ(engine_install_can_retain_suffix(f.e(), c.seq, c.term, c.chain_entry), c.retains);
  }
  EXPECT_EQ(engine_install_log_matches_at(nullptr, mid, 3, nullptr), 0);
  EXPECT_EQ(engine_install_can_retain_suffix(nullptr, mid, 3, nullptr), 0);
}

// A snapshot labelled inside the follower's own log keeps the frames above the label when the log holds the same
// entry there (term and chain head): no WAL reset, no record gap, no chain reseed. Otherwise the log is reset to
// the label.
TEST(SnapshotInstallLog, TheSuffixAboveTheLabelIsRetainedOnlyWhenTheLogHoldsTheSameEntry) {
  struct Case {
    const char* what;
    size_t label_at;  // index into the appended frames
    uint64_t term;
    bool same_head;
    bool retained;
  } cases[] = {
      {"same term and head", 2, 3, true, true},
      {"another term", 2, 4, true, false},
      {"another chain head", 2, 3, false, false},
      {"labelled at the last frame: nothing above it", 5, 3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Follower f;
    OwnLog log(f);
    WalState* wal = f.node.w();
    uint64_t label = log.seqs[c.label_at], last = log.seqs.back();
    WrittenSnapshot w;
    w.label = label;
    w.term = c.term;
    w.chain_mode = uint8_t(wal_chain_mode(wal));
    w.head_known = true;
    ASSERT_EQ(wal_chain_head_at(wal, 0, label, w.head), 1);
    if (!c.same_head) w.head[0] ^= 0x01;
    ASSERT_EQ(w.write(f.node.path), 0);
    SeqRange meta[ENGINE_META_GAP_MAX];
    uint32_t meta_before = engine_meta_gap_get(f.e(), meta);
    LogCapture logs;
    uint64_t seq = 0, term = 0;
    int past = -1;
    ASSERT_EQ(f.install(label, &seq, &term, &past), 0);
    EXPECT_EQ(seq, label);
    EXPECT_EQ(term, c.term);
    EXPECT_EQ(past, 1);
    EXPECT_EQ(f.e()->applied.applied_seq.load(), label);
    EXPECT_EQ(f.e()->next_global_batch_seq.load(), label + 1);
    if (c.retained) {
      char want[512];
      snprintf(want, sizeof(want),
               "[snapshot] install at seq=%llu term=%llu: this node's WAL holds the same entry there, so the %llu "
               "frame(s) above it (through %llu) are RETAINED and re-applied on top of the snapshot rather than "
               "discarded -- they may be committed with this node's ack\n",
               (unsigned long long)label, (unsigned long long)c.term, (unsigned long long)(last - label),
               (unsigned long long)last);
      EXPECT_EQ(messages_of(logs, "install_retained_suffix"), std::vector<std::string>{want});
      // The frames above the label are still in the log, in their term.
      EXPECT_EQ(wal_lane_last_written_seq(wal, 0), last);
      uint64_t found = 0;
      ASSERT_EQ(wal_fetch_term(wal, 0, last, &found), 0);
      EXPECT_EQ(found, 3u);
      // Its records are complete through the label: no gap is recorded; the chain is not reseeded.
      EXPECT_EQ(engine_meta_gap_get(f.e(), meta), meta_before);
      EXPECT_TRUE(logs.of("install_record_gap").empty());
      EXPECT_TRUE(logs.of("chain_snapshot_seed").empty());
      EXPECT_EQ(f.e()->apply_driver.replica_committed[0].load(), label);
      continue;
    }
    EXPECT_TRUE(logs.of("install_retained_suffix").empty());
    // The log was reset to the label: the frames above it are gone, and its chain continues from the snapshot's head.
    uint64_t found = 0;
    EXPECT_NE(wal_fetch_term(wal, 0, last, &found), 0);
    uint64_t head_seq = 0;
    uint8_t head[32] = {};
    ASSERT_EQ(wal_chain_head(wal, 0, &head_seq, head), 1);
    EXPECT_EQ(head_seq, label);
    EXPECT_EQ(memcmp(head, w.head, sizeof(head)), 0);
    // The follower's records stop below the label: the gap is recorded, naming whether its log matched there.
    std::vector<std::string> gap = messages_of(logs, "install_record_gap");
    ASSERT_EQ(gap.size(), 1u);
    bool matches = c.term == 3 && c.same_head;
    EXPECT_NE(gap[0].find(std::string(" log_matches=") + (matches ? "1" : "0") + ")"), std::string::npos) << gap[0];
  }
}

// The whole-file check names the part it found damaged: every part of an unsealed live snapshot, and the
// export-coverage section and the exact end of a written one that carries that section.
TEST(SnapshotVerify, TheDamagedSectionIsNamed) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 43, 30, nullptr);
  uint64_t live_seq = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &live_seq), SNAPSHOT_WRITTEN);
  std::string live = slurp(at(leader.path, "state_snapshot.dat"));
  TempDir written_dir("verify-written");
  WrittenSnapshot w;
  w.label = 9;
  w.features.assign(16, 0);  // one join-full-sync activation record at seq 4
  put_u32le(w.features.data(), FEATURE_RECORD_JFS_ACTIVATION);
  put_u16le(w.features.data() + 4, 1);
  put_u16le(w.features.data() + 6, 8);
  put_u64le(w.features.data() + 8, 4);
  w.coverage.assign(24, 0x4C);
  ASSERT_EQ(w.write(written_dir.path), 0);
  std::string written = slurp(at(written_dir.path, "state_snapshot.dat"));
  for (const std::string* good : {&live, &written}) {
    ASSERT_EQ(snapshot_verify_fd_of(*good), 0);
  }
  // A section's tag: its magic, stored little-endian.
  auto tag = [](const std::string& bytes, uint32_t magic) {
    uint8_t le[4];
    put_u32le(le, magic);
    size_t where = bytes.find(std::string(reinterpret_cast<const char*>(le), 4), SNAPSHOT_HEADER_BYTES);
    EXPECT_NE(where, std::string::npos) << std::hex << magic;
    return where;
  };
  // Each section's CRC word (bytes 24..27 of the registry tag, 12..15 of the others) flipped.
  struct Case {
    const char* part;
    const std::string* file;
    size_t offset;  // a byte flipped there; npos: a byte appended
  } cases[] = {
      {"accounts", &live, SNAPSHOT_HEADER_BYTES + 3},
      {"REGS", &live, tag(live, SNAP_SECTION_REGS) + 24},
      {"GCLC", &live, tag(live, SNAP_SECTION_GCLC) + 12},
      {"SENL", &live, tag(live, SNAP_SECTION_SENL) + 12},
      {"DEDP", &live, tag(live, SNAP_SECTION_DEDP) + 12},
      {"CHNS", &live, tag(live, SNAP_SECTION_CHNS) + 12},
      {"FACT", &live, tag(live, SNAP_SECTION_FACT) + 12},
      {"HCOV", &live, std::string::npos},  // a byte after the last section reads as a damaged coverage section
      {"HCOV", &written, tag(written, SNAP_SECTION_HCOV) + 12},
      {"end", &written, std::string::npos},
  };
  TempDir scratch("verify");
  std::string damaged_path = scratch.path + "/state_snapshot.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.part) + (c.file == &live ? " of the live snapshot" : " of the written one"));
    std::string bytes = *c.file;
    if (c.offset == std::string::npos) {
      bytes.push_back('\0');
    } else {
      ASSERT_LT(c.offset, bytes.size());
      bytes[c.offset] = char(bytes[c.offset] ^ 0x01);
    }
    applytest::write_file(damaged_path, bytes);
    LogCapture logs;
    EXPECT_EQ(snapshot_store_verify_file(damaged_path.c_str(), nullptr), -1);
    uint64_t seq = c.file == &live ? live_seq : w.label;
    EXPECT_EQ(messages_of(logs, "snapshot_verify_failed"),
              std::vector<std::string>{"[snapshot] snapshot seq=" + std::to_string(seq) + " (" +
                                       std::to_string(bytes.size()) + " bytes) is damaged at its " + c.part +
                                       " part; refusing it"});
  }
  EXPECT_EQ(snapshot_store_verify_file((scratch.path + "/absent").c_str(), nullptr), -1);
  EXPECT_EQ(snapshot_store_verify_file(nullptr, nullptr), -1);
}

// Each durable step before the reset refused in turn by a vetoed sync: the refusal names its stage and that stage
// logs its own line. When every later sync fails as well, the undo cannot put things back either: each failed
// restore is logged and the node is left recorded dedup-uncovered (fail closed), never covered by default.
std::atomic<bool> g_veto_onward{false};
int veto_from_nth_sync(int, int, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE) return 0;
  int n = ++g_syncs;
  return (g_veto_onward.load() ? n >= g_veto_at.load() : n == g_veto_at.load()) ? 1 : 0;
}

TEST(SnapshotInstallRefusal, EachVetoedSyncNamesItsStageAndAFailedUndoFailsClosed) {
  Shipped& s = shipped();
  // The stages before the reset in their order, with the line each logs itself (null: the refusal line only).
  const std::vector<std::pair<std::string, const char*>> stages = {
      {"dedup-uncovered-mark", nullptr},
      {"install-floor-write", "install_floor_write_failed"},
      {"install-metadata-gap-write", "metadata_history_gap_write_failed"},
      {"install-record-gap-write", "install_record_gap_write_failed"},
      {"install-segment-mark", "install_segment_mark_write_failed"},
      {"set-aside-prev", "install_prev_aside_failed"},
  };
  auto rank_of = [&](const std::string& stage) {
    for (size_t i = 0; i < stages.size(); i++)
      if (stages[i].first == stage) return int(i);
    return -1;
  };
  for (bool onward : {false, true}) {
    std::vector<int> reached(stages.size(), 0);
    // A veto the install ignores (the floor's gap-recorded rewrite) lets it pass the reset; once several in a row
    // did, every later sync lies past the reset.
    int passed_in_a_row = 0;
    for (int n = 1; n <= 80 && passed_in_a_row < 4; n++) {
      SCOPED_TRACE(std::string(onward ? "every sync from " : "sync ") + std::to_string(n) + " vetoed");
      Follower f;
      ASSERT_EQ(f.stage(s.bytes), 0);
      LogCapture logs;
      g_syncs = 0;
      g_veto_at = n;
      g_veto_onward = onward;
      g_ledger_sync_observer = veto_from_nth_sync;
      uint64_t seq = 0, term = 0;
      int past = -1;
      int rc = f.install(s.seq, &seq, &term, &past);
      g_ledger_sync_observer = nullptr;
      if (past == 1) {
        passed_in_a_row++;
        continue;
      }
      passed_in_a_row = 0;
      ASSERT_EQ(rc, -1);
      std::vector<std::string> refused = messages_of(logs, "install_refused");
      ASSERT_EQ(refused.size(), 1u);
      size_t from = refused[0].find("stage=") + 6;
      std::string stage = refused[0].substr(from, refused[0].find(' ', from) - from);
      int rank = rank_of(stage);
      ASSERT_GE(rank, 0) << refused[0];
      reached[size_t(rank)]++;
      EXPECT_EQ(refused[0], refused_text(s.seq, stage.c_str()));
      if (stages[size_t(rank)].second != nullptr) {
        std::vector<LogCapture::Line> own = logs.of(stages[size_t(rank)].second);
        ASSERT_EQ(own.size(), 1u) << stages[size_t(rank)].second;
        EXPECT_EQ(own[0].level, LOG_LEVEL_ERROR);
        EXPECT_NE(own[0].message.find(std::string("(") + strerror(EIO) + ")"), std::string::npos) << own[0].message;
      }
      // What the undo could not put back, each said once; nothing when only the one sync failed. A marker whose
      // own write failed left nothing to take back.
      auto said = [&](const char* event) { return logs.of(event).size(); };
      EXPECT_EQ(said("install_floor_restore_failed"), onward && rank >= 1 ? 1u : 0u);
      EXPECT_EQ(said("install_record_gap_restore_failed") != 0, onward && rank >= 2);
      EXPECT_EQ(said("install_prev_restore_not_durable"), onward && rank == 5 ? 1u : 0u);
      // The marker is put back unless its own write failed before it replaced the file; past that, a restore that
      // fails leaves the node recorded uncovered.
      bool marker_restore_failed = said("dedup_uncovered_restore_failed") == 1;
      if (onward && rank >= 1) {
        EXPECT_TRUE(marker_restore_failed);
      }
      if (!onward) {
        EXPECT_FALSE(marker_restore_failed);
      }
      EXPECT_EQ(f.e()->latches.dedup_uncovered_install_hold.load(), 0);
      EXPECT_EQ(f.e()->latches.dedup_uncovered.load(), marker_restore_failed ? 1 : 0);
      if (marker_restore_failed) {
        EXPECT_EQ(f.e()->latches.dedup_uncovered.load(), 1);
        EXPECT_EQ(f.e()->latches.dedup_uncovered_marker_valid.load(), 1);
        EXPECT_EQ(f.e()->latches.dedup_uncovered_covering.load(), 0);
        EXPECT_EQ(f.e()->latches.dedup_uncovered_label.load(), 0u);
        EXPECT_EQ(f.e()->latches.dedup_coverage_ok.load(), 0);
      }
    }
    // Every stage but the segment mark's, whose write this follower never needs (its mark is not above what the
    // install lowers it to).
    for (size_t i = 0; i < stages.size(); i++) {
      if (stages[i].first == "install-segment-mark") continue;
      EXPECT_GE(reached[i], 1) << (onward ? "onward: " : "single: ") << stages[i].first;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Staged effects not yet durable: the install waits for them, refuses when they outlast the wait, and installs once
// they settled.

// Holds the data sync of every file under the armed directory whose path names "wal" until released; a held sync
// gives up after HOLD_MAX_MS so a failing test cannot hang the program.
constexpr uint32_t HOLD_MAX_MS = 20000;
std::string g_hold_dir;
std::atomic<bool> g_hold{false};
std::atomic<uint32_t> g_held_syncs{0};
int hold_wal_sync(int fd, int kind, int phase) {
  if (phase != LEDGER_SYNC_PHASE_BEFORE || kind != LEDGER_SYNC_FDATASYNC || !g_hold.load()) return 0;
  char link[64], target[1024];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  std::string path(target);
  if (path.rfind(g_hold_dir, 0) != 0 || path.find("wal", g_hold_dir.size()) == std::string::npos) return 0;
  g_held_syncs.fetch_add(1);
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(HOLD_MAX_MS);
  while (g_hold.load() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

struct WalSyncHold {
  explicit WalSyncHold(const std::string& dir) {
    g_hold_dir = dir;
    g_held_syncs.store(0);
    g_hold.store(true);
    g_ledger_sync_observer = hold_wal_sync;
  }
  void release() { g_hold.store(false); }
  ~WalSyncHold() {
    release();
    g_ledger_sync_observer = nullptr;
  }
};

bool wait_until(const std::function<bool()>& done, uint32_t ms) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int64_t posted_of(LedgerEngine* e, uint64_t id) {
  AccountSnapshot a{};
  AccountKey k = enginetest::key_of(id, LEDGER, CURRENCY);
  EXPECT_EQ(engine_get_balance(e, &a, &k), OK);
  return a.posted;
}

void short_settle_wait(NodeConfig* c) {
  c->quorum_ack_timeout_ms = 300;
  c->raft_append_timeout_ms = 100;
}
// Long enough for the rollback to become durable while the install still waits.
void longer_settle_wait(NodeConfig* c) {
  c->quorum_ack_timeout_ms = 3000;
  c->raft_append_timeout_ms = 100;
}

TEST(SnapshotInstallUncommitted, RefusedWhileAStagedEffectIsUnsettledAndInstalledOnceItSettles) {
  Shipped& s = shipped();
  Follower f(1000, short_settle_wait);
  ASSERT_EQ(f.stage(s.bytes), 0);
  const int64_t debit_before = posted_of(f.e(), 1), credit_before = posted_of(f.e(), 2);
  std::future<uint32_t> posted;
  {
    WalSyncHold hold(f.node.path);
    posted = std::async(std::launch::async, [&] {
      TransferRequest r = req("unsettled-1", 1, 2, 5);
      TransferResult result{};
      uint32_t status = 0;
      engine_transfer_batch(f.e(), &r, 1, &result, &status);
      return status;
    });
    ASSERT_TRUE(wait_until(
        [&] { return ledger_account_dir_unc_count(&f.e()->accounts) != 0 && g_held_syncs.load() != 0; }, 10000))
        << "the transfer never staged and reached its sync";
    // Reads see committed values only while the effect is staged.
    EXPECT_EQ(posted_of(f.e(), 1), debit_before);
    EXPECT_EQ(posted_of(f.e(), 2), credit_before);
    LogCapture logs;
    Before b = before_of(f);
    uint64_t seq = 7, term = 7;
    int past = -1;
    EXPECT_EQ(f.install(s.seq, &seq, &term, &past), -1);
    EXPECT_EQ(past, 0);
    EXPECT_EQ(f.e()->maint.unc_install_refused_total.load(), 1u);
    EXPECT_TRUE(logged("install_with_uncommitted"));
    expect_as_before(f, b);
    hold.release();
    ASSERT_EQ(posted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  EXPECT_EQ(posted.get(), uint32_t(OK));
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
  EXPECT_EQ(posted_of(f.e(), 1), debit_before - 5);
  uint64_t seq = 0, term = 0;
  int past = -1;
  ASSERT_EQ(f.install(s.seq, &seq, &term, &past), 0);
  EXPECT_EQ(seq, s.seq);
  EXPECT_EQ(f.e()->maint.unc_install_refused_total.load(), 1u);
  EXPECT_TRUE(view_of(f.e()).accounts == view_of(s.leader.e()).accounts);
}

// The install waits holding the apply lock exclusively while a durable rollback wants it for reading to release
// its hold: neither waits on the other for good. The install refuses at its bound, the rollback then finishes on
// the old state (never on the installed one), and the retry installs.
TEST(SnapshotInstallUncommitted, ADurableRollbackWaitingOnTheApplyLockNeverDeadlocksTheInstall) {
  Shipped& s = shipped();
  Follower f(1000, longer_settle_wait);
  TransferRequest hold_req = req("to-roll-back", 3, 4, 9);
  TransferResult reserved{};
  ASSERT_EQ(engine_reserve(f.e(), &hold_req, &reserved), OK);
  ASSERT_EQ(f.stage(s.bytes), 0);
  WalSyncHold hold(f.node.path);
  std::future<uint32_t> posted = std::async(std::launch::async, [&] {
    TransferRequest r = req("unsettled-2", 1, 2, 5);
    TransferResult result{};
    uint32_t status = 0;
    engine_transfer_batch(f.e(), &r, 1, &result, &status);
    return status;
  });
  ASSERT_TRUE(wait_until(
      [&] { return ledger_account_dir_unc_count(&f.e()->accounts) != 0 && g_held_syncs.load() != 0; }, 10000));
  // The install takes the apply lock and waits for the staged transfer.
  std::future<int> first = std::async(std::launch::async, [&] {
    uint64_t seq = 0, term = 0;
    int past = -1;
    return f.install(s.seq, &seq, &term, &past);
  });
  ASSERT_TRUE(wait_until(
      [&] {
        if (!f.e()->apply_driver.apply_lock.try_lock_shared()) return true;
        f.e()->apply_driver.apply_lock.unlock_shared();
        return false;
      },
      10000))
      << "the install never took the apply lock";
  // The rollback queues behind the held sync; then both frames become durable while the install still waits.
  std::future<LedgerStatus> rolled = std::async(std::launch::async, [&] {
    TransferResult result{};
    return engine_rollback(f.e(), &result, reserved.identity);
  });
  ASSERT_TRUE(wait_until([&] { return f.e()->write.cut.writers_inside.load() >= 2; }, 10000))
      << "the rollback never entered the write barrier";
  hold.release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the install hung";
  ASSERT_EQ(rolled.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the rollback hung";
  ASSERT_EQ(posted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The rollback was still settling when the wait ran out: refused before anything changed, and once the lock was
  // let go the rollback released its hold on the old state and the retry installs.
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(f.e()->maint.unc_install_refused_total.load(), 1u);
  EXPECT_EQ(rolled.get(), OK);
  EXPECT_EQ(posted.get(), uint32_t(OK));
  EXPECT_EQ(f.e()->write.counters.rollback_release_after_install_total.load(), 0u);
  EXPECT_EQ(engine_halted(f.e()), 0);
  uint64_t seq = 0, term = 0;
  int past = -1;
  ASSERT_EQ(f.install(s.seq, &seq, &term, &past), 0) << "the retry after the settle installs";
  EXPECT_EQ(ledger_account_dir_unc_count(&f.e()->accounts), 0u);
  EXPECT_TRUE(view_of(f.e()).accounts == view_of(s.leader.e()).accounts)
      << "a release after the install must not touch the installed balances";
}

}  // namespace
