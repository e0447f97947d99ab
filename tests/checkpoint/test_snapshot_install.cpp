// Snapshot install on a follower: a snapshot shipped from a live leader installs on a second engine and the follower
// then holds the leader's accounts, open holds and identities at that seq; a damaged chunk never becomes current;
// every refusal before the WAL reset leaves the follower as it was; and a kill at any sync of the install leaves
// files a boot can settle (the install floor pending, the pre-install generation kept while it is).
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "apply/apply_test_support.h"
#include "checkpoint/ledger_ship_snapshot.h"
#include "checkpoint/ledger_snapshot_install.h"
#include "checkpoint/snapshot_test_support.h"
#include "dedup/ledger_dedup_store.h"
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
  explicit Follower(uint64_t max_accounts = 1000) : node(options(max_accounts)) {
    setup_registry(node);
    write_load(node, 7, 4, nullptr);
    uint64_t s = 0;
    EXPECT_EQ(ledger_write_state_snapshot(node.e(), &s), SNAPSHOT_WRITTEN);
    write_load(node, 8, 3, nullptr);
    EXPECT_EQ(ledger_write_state_snapshot(node.e(), &s), SNAPSHOT_WRITTEN);
    own = slurp(at(node.path, "state_snapshot.dat"));
    EXPECT_LT(wal_lane_last_written_seq(node.w(), 0), shipped().seq);
  }
  static EngineOptions options(uint64_t max_accounts) {
    EngineOptions o;
    o.max_accounts = max_accounts;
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
      int rc = snapshot_store_stage_chunk(node.path.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()) + off, off,
                                          len, bytes.size(), last ? 1 : 0, s.seq, s.term, &next);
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
  EXPECT_EQ(snapshot_verify_fd(fd), 0);
  for (size_t offset = 0; offset < s.bytes.size(); offset += 17) {
    char flipped = char(s.bytes[offset] ^ 0xFF);
    ASSERT_EQ(ledger_pwrite_full(fd, &flipped, 1, offset), 0);
    ASSERT_EQ(snapshot_verify_fd(fd), -1) << "byte " << offset;
    ASSERT_EQ(ledger_pwrite_full(fd, &s.bytes[offset], 1, offset), 0);
  }
  EXPECT_EQ(snapshot_verify_fd(fd), 0);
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
    TransferEngine booted(Follower::options(1000), copy.path);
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

}  // namespace
