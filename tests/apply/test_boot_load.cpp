// Boot load of the registries and the checkpointed state: a live engine's snapshot loads into a fresh engine whole
// (accounts, registries, open holds, snapshot position, fallback-generation hold); a damaged newest generation
// boots the previous one; an unsupported version, an unreadable account store during the merge, a merge beyond
// the account directory, snapshot registry facts and a membership config this build cannot trust, an unreadable or
// version-1 account history and a damaged registry file refuse with their texts; without a snapshot the account
// store alone is loaded.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "apply/ledger_boot_load.h"
#include "engine/ledger_recovery_latch.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_log.h"
#include "support/snapshot_test_support.h"

namespace {

using namespace snaptest;

std::vector<std::string>& captured() {
  static std::vector<std::string> events;
  return events;
}
std::vector<std::string>& captured_messages() {
  static std::vector<std::string> messages;
  return messages;
}
void capture(int, const char*, const char* event, const char* message) {
  captured().push_back(event != nullptr ? event : "");
  captured_messages().push_back(message != nullptr ? message : "");
}

// Captures WARN and above (what the log's capture sees) for the test's scope.
struct Events {
  FILE* sink = fopen("/dev/null", "w");
  Events() {
    captured().clear();
    captured_messages().clear();
    ledger_log_set_output(sink);
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    ledger_log_throttle_set_window_ns(0);
    ledger_log_set_capture(capture);
  }
  ~Events() {
    ledger_log_set_capture(nullptr);
    ledger_log_throttle_set_window_ns(1000000000ULL);
    waltest::quiet_logs();
    ledger_log_set_output(nullptr);
    if (sink != nullptr) fclose(sink);
  }
  static bool saw(const std::string& event) {
    for (const std::string& e : captured()) {
      if (e == event) return true;
    }
    return false;
  }
  // The text of the first line logged under the event ("<none>" when there is none).
  static std::string message(const std::string& event) {
    for (size_t i = 0; i < captured().size(); i++) {
      if (captured()[i] == event) return captured_messages()[i];
    }
    return "<none>";
  }
};

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void copy_file(const std::string& from, const std::string& to) {
  ASSERT_TRUE(exists(from)) << from;
  regtest::write_file(to, regtest::read_file(from));
}

void flip_byte(const std::string& path, size_t offset) {
  std::vector<uint8_t> bytes = regtest::read_file(path);
  ASSERT_LT(offset, bytes.size()) << path;
  bytes[offset] ^= 0x5A;
  regtest::write_file(path, bytes);
}

// The account store of the leader (checkpoint and change log) into a fresh node's meta directory.
void copy_account_store(const std::string& from, const std::string& to) {
  for (const char* name : {"accounts.dat", "accounts.meta.log"}) {
    if (exists(from + "/" + name)) copy_file(from + "/" + name, to + "/" + name);
  }
}

std::string snap(const std::string& dir, const char* suffix = "") { return dir + "/state_snapshot.dat" + suffix; }

std::map<std::string, std::string> accounts_of(LedgerEngine* e) {
  uint32_t n = uint32_t(e->accounts.live_count.load());
  std::vector<AccountRecord> records(n + 1);
  uint32_t got = ledger_account_dir_flatten(&e->accounts, records.data(), n + 1);
  return accounts_by_id(records.data(), got);
}

std::vector<std::string> ledgers_of(LedgerEngine* e) {
  std::vector<LedgerRecord> records(LEDGER_REGISTRY_CAPACITY);
  uint32_t n = ledger_directory_flatten(&e->ledgers, records.data(), LEDGER_REGISTRY_CAPACITY);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t bytes[LEDGER_RECORD_SIZE];
    ledger_record_encode(&records[i], bytes);
    out.emplace_back(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }
  return out;
}

struct Load {
  int rc = -1;
  RecoveryLoadResult result{};
  std::string err;
};

Load load_state(TransferEngine& node) {
  Load l;
  char err[1024] = {};
  l.rc = recovery_load_state(node.e(), &l.result, err, sizeof(err));
  l.err = err;
  return l;
}

// A started leader with the registry, open holds and two published generations (first, then second).
struct TwoGenerations {
  TransferEngine leader;
  uint64_t first = 0, second = 0;
  TwoGenerations() {
    setup_registry(leader);
    write_load(leader, 3, 60, nullptr);
    EXPECT_EQ(ledger_write_state_snapshot(leader.e(), &first), SNAPSHOT_WRITTEN);
    write_load(leader, 4, 60, nullptr);
    EXPECT_EQ(ledger_write_state_snapshot(leader.e(), &second), SNAPSHOT_WRITTEN);
    EXPECT_GT(second, first);
  }
  // Both generations into a fresh node's directory.
  void copy_to(const std::string& dir) {
    copy_file(snap(leader.path), snap(dir));
    copy_file(snap(leader.path, ".prev"), snap(dir, ".prev"));
  }
};

TEST(BootLoad, ALiveEnginesSnapshotLoadsWholeIntoAFreshEngine) {
  TwoGenerations g;
  ASSERT_FALSE(holds_of(g.leader.e()).empty());
  TransferEngine node;
  g.copy_to(node.path);
  Events events;
  Load l = load_state(node);
  ASSERT_EQ(l.rc, 0) << l.err;
  EXPECT_EQ(l.result.snapshot_loaded, 1);
  EXPECT_EQ(l.result.fallback_boot, 0);
  EXPECT_EQ(l.result.snapshot_seq, g.second);
  EXPECT_EQ(l.result.snapshot_term, g.leader.e()->ckpt.snapshot_term.load());
  // Accounts with their balances, registries, open holds and feature gates, as the leader had them at the cut.
  EXPECT_EQ(accounts_of(node.e()), accounts_of(g.leader.e()));
  EXPECT_EQ(l.result.account_count, uint32_t(g.leader.e()->accounts.live_count.load()));
  EXPECT_EQ(ledgers_of(node.e()), ledgers_of(g.leader.e()));
  EXPECT_EQ(ledgers_of(node.e()).size(), 2u);
  EXPECT_EQ(holds_of(node.e()), holds_of(g.leader.e()));
  EXPECT_EQ(ledger_features_activated_mask(&node.e()->features),
            ledger_features_activated_mask(&g.leader.e()->features));
  // The snapshot position and, on one lane, the reclaim boundary; the retained generation is held bootable.
  EXPECT_EQ(node.e()->ckpt.snapshot_index.load(), g.second);
  EXPECT_EQ(node.e()->ckpt.snapshot_lane_seqs[0].load(), g.second);
  EXPECT_EQ(l.result.fallback_seq, g.first);
  EXPECT_EQ(node.e()->ckpt.fallback_seq.load(), g.first);
  EXPECT_EQ(node.e()->snapshot_words.fallback_unusable.load(), 0);
  EXPECT_FALSE(Events::saw("recovery_snapshot_fallback"));
}

// The retained generation's hold: unreadable header (no hold, unusable), cannot be opened (hold everything,
// unusable), the same seq as the live one (no hold).
TEST(BootLoad, TheRetainedGenerationsHeaderDecidesTheReclaimHold) {
  TwoGenerations g;
  struct Case {
    const char* name;
    void (*damage)(const std::string& dir);
    uint64_t hold;  // 2: the first generation's seq
    uint8_t unusable;
  };
  const std::vector<Case> cases = {
      {"header unreadable", [](const std::string& dir) { flip_byte(snap(dir, ".prev"), SNAP_HDR_SEQ); }, 0, 1},
      {"cannot be opened",
       [](const std::string& dir) {
         std::string prev = snap(dir, ".prev");
         unlink(prev.c_str());
         ASSERT_EQ(symlink(prev.c_str(), prev.c_str()), 0);  // a loop: open fails with ELOOP
       },
       1, 1},
      {"same seq as the live one", [](const std::string& dir) { copy_file(snap(dir), snap(dir, ".prev")); }, 0, 0},
      {"older and readable", [](const std::string&) {}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine node;
    g.copy_to(node.path);
    c.damage(node.path);
    Events events;
    Load l = load_state(node);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(l.result.fallback_boot, 0);
    uint64_t want = c.hold == 2 ? g.first : c.hold;
    EXPECT_EQ(l.result.fallback_seq, want);
    EXPECT_EQ(node.e()->ckpt.fallback_seq.load(), want);
    EXPECT_EQ(node.e()->snapshot_words.fallback_unusable.load(), c.unusable);
    EXPECT_EQ(node.e()->snapshot_words.fallback_unusable_total.load(), uint64_t(c.unusable));
    EXPECT_EQ(Events::saw("fallback_generation_unreadable"), c.unusable != 0);
    for (uint32_t lane = 0; lane < RECLAIM_LANES; lane++)
      EXPECT_EQ(node.e()->ckpt.fallback_lane_seqs[lane].load(), 0u);
  }
}

// The newest generation damaged: the previous one is promoted and booted; the damaged file is kept aside. A node
// with configured peers records itself dedup-uncovered first; one without does not.
TEST(BootLoad, ADamagedNewestGenerationBootsThePreviousOne) {
  TwoGenerations g;
  TransferEngine reference;  // the first generation alone, for the accounts it carries
  copy_file(snap(g.leader.path, ".prev"), snap(reference.path));
  Load want = load_state(reference);
  ASSERT_EQ(want.rc, 0) << want.err;
  for (bool clustered : {false, true}) {
    SCOPED_TRACE(clustered ? "with peers" : "alone");
    TransferEngine node;
    g.copy_to(node.path);
    flip_byte(snap(node.path), SNAPSHOT_HEADER_BYTES + 20);
    if (clustered) node.e()->config.peer_count = 2;
    Events events;
    Load l = load_state(node);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(l.result.snapshot_loaded, 1);
    EXPECT_EQ(l.result.fallback_boot, 1);
    EXPECT_EQ(l.result.snapshot_seq, g.first);
    EXPECT_EQ(node.e()->ckpt.snapshot_index.load(), g.first);
    EXPECT_EQ(accounts_of(node.e()), accounts_of(reference.e()));
    EXPECT_EQ(holds_of(node.e()), holds_of(reference.e()));
    // The promoted generation left no .prev behind: nothing older to hold reclaim for.
    EXPECT_EQ(l.result.fallback_seq, 0u);
    EXPECT_EQ(node.e()->ckpt.fallback_seq.load(), 0u);
    EXPECT_TRUE(exists(snap(node.path, ".bad")));
    EXPECT_FALSE(exists(snap(node.path, ".prev")));
    EXPECT_EQ(Events::message("recovery_snapshot_fallback"),
              "[recovery] booted from the PREVIOUS snapshot generation (seq=" + std::to_string(g.first) +
                  " term=1); WAL replay covers the gap\n");
    // Only the snapshots were copied: there is no previous partition-index checkpoint to promote with them.
    EXPECT_EQ(Events::message("recovery_pidx_no_previous"),
              "[recovery] no previous partition-index checkpoint to promote alongside the fallback snapshot; the live "
              "checkpoint will be discarded if it is ahead\n");
    std::string marker = node.path + "/" + DEDUP_UNCOVERED_MARKER_FILE;
    EXPECT_EQ(exists(marker), clustered);
    EXPECT_EQ(node.e()->latches.dedup_uncovered.load(), clustered ? 1 : 0);
    EXPECT_EQ(Events::saw("dedup_uncovered_fallback_boot"), clustered);
    if (clustered) {
      EXPECT_EQ(node.e()->latches.dedup_coverage_ok.load(), 0);
    }
  }
}

// Without a readable generation to fall back to, the boot refuses and loads nothing.
TEST(BootLoad, ADamagedNewestGenerationWithoutAUsablePreviousOneRefuses) {
  TwoGenerations g;
  for (bool with_damaged_previous : {false, true}) {
    SCOPED_TRACE(with_damaged_previous ? "previous generation damaged too" : "no previous generation");
    TransferEngine node;
    copy_file(snap(g.leader.path), snap(node.path));
    flip_byte(snap(node.path), SNAPSHOT_HEADER_BYTES + 20);
    if (with_damaged_previous) {
      copy_file(snap(g.leader.path, ".prev"), snap(node.path, ".prev"));
      flip_byte(snap(node.path, ".prev"), SNAPSHOT_HEADER_BYTES + 20);
    }
    Events events;
    Load l = load_state(node);
    EXPECT_NE(l.rc, 0);
    EXPECT_EQ(l.err, "snapshot_store_read failed");
    EXPECT_TRUE(Events::saw("read_failed"));
    EXPECT_EQ(captured_messages().back(), "[recovery] snapshot_store_read failed (no usable generation)\n");
    EXPECT_FALSE(Events::saw("recovery_snapshot_fallback"));
    EXPECT_EQ(node.e()->accounts.live_count.load(), 0u);
    EXPECT_EQ(node.e()->ckpt.snapshot_index.load(), 0u);
  }
}

// Storage encryption on for one engine's stores while in scope.
struct EncryptionOn {
  explicit EncryptionOn(LedgerEngine* e) : engine(e) {
    char text[256];
    if (ledger_storage_seal_load(&engine->storage_seal, 1,
                                 "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr, text,
                                 sizeof text) != 0) {
      ADD_FAILURE() << text;
    }
  }
  ~EncryptionOn() { ledger_storage_seal_clear(&engine->storage_seal); }
  LedgerEngine* engine;
};

// Under storage encryption, generations written without it are refused, and when that leaves no usable generation
// the refusal says which generation is not sealed, why such a file is there and what to do; a generation refused
// for other damage is named as unreadable.
TEST(BootLoad, UnsealedGenerationsUnderEncryptionRefuseNamingTheRemedy) {
  TwoGenerations g;  // written with encryption off: neither generation is sealed
  const std::string remedy =
      ". A snapshot that is not sealed was written before encryption was turned on, or not by this node, and is "
      "never trusted; refusing to start. Restore the snapshot directory from a backup or re-seed the node from a "
      "peer; turning storage encryption on for an existing data directory is not supported in place";
  const std::string promoted =
      " (the newest is kept as state_snapshot.dat.bad, the previous one is now state_snapshot.dat)";
  struct Case {
    const char* name;
    bool with_previous;
    size_t newest_damage;    // a header byte flipped (0 none): unreadable for another reason than the seal
    size_t previous_damage;  // likewise for the previous generation
    const char* what;        // after "the newest snapshot generation in <dir> "
    bool promoted;
  } cases[] = {
      {"newest unsealed, no previous generation", false, 0, 0,
       "is not sealed while storage encryption is on, and there is no previous one", false},
      {"both unsealed", true, 0, 0, "", true},
      {"newest unsealed, previous damaged", true, 0, SNAP_HDR_SEQ,
       "is not sealed while storage encryption is on, and the previous one is unreadable", true},
      {"newest damaged, previous unsealed", true, SNAP_HDR_SEQ, 0,
       "is unreadable, and the previous one is not sealed while storage encryption is on", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TransferEngine node;
    copy_file(snap(g.leader.path), snap(node.path));
    if (k.newest_damage != 0) flip_byte(snap(node.path), k.newest_damage);
    if (k.with_previous) {
      copy_file(snap(g.leader.path, ".prev"), snap(node.path, ".prev"));
      if (k.previous_damage != 0) flip_byte(snap(node.path, ".prev"), k.previous_damage);
    }
    std::string reason = k.what[0] == 0
                             ? "neither snapshot generation in " + node.path +
                                   " is sealed while storage encryption is on"
                             : "the newest snapshot generation in " + node.path + " " + k.what;
    reason += (k.promoted ? promoted : "") + remedy;
    Events events;
    Load l;
    {
      EncryptionOn key(node.e());
      l = load_state(node);
    }
    EXPECT_NE(l.rc, 0);
    EXPECT_EQ(l.err, "snapshot_store_read failed: " + reason);
    EXPECT_EQ(captured_messages().back(), "[recovery] snapshot_store_read failed (no usable generation): " + reason +
                                              "\n");
    EXPECT_FALSE(Events::saw("recovery_snapshot_fallback"));
    EXPECT_EQ(node.e()->accounts.live_count.load(), 0u);
  }
  // With encryption off the same files boot.
  TransferEngine node;
  g.copy_to(node.path);
  Load l = load_state(node);
  EXPECT_EQ(l.rc, 0) << l.err;
}

// Open holds that do not fit the node's hold index: the snapshot is set aside as evidence and the retained
// generation put back, so the next boot starts from it; without a retained generation there is nothing to roll back
// to and the text says so; a boot without any snapshot reports the evidence file.
TEST(BootLoad, UnrestorableHoldsSetTheSnapshotAsideAndRollBack) {
  TwoGenerations g;
  ASSERT_GT(holds_of(g.leader.e()).size(), 8u);
  const std::string refused = "state snapshot at seq=" + std::to_string(g.second) +
                              " carries open 2PC holds that could not be restored; refusing to start on balances "
                              "whose reservations are lost";
  const std::string logged = "[recovery] the state snapshot at seq=" + std::to_string(g.second) +
                             " carries open 2PC holds that cannot be restored";
  struct Case {
    bool with_previous;
    std::string err, log;
  };
  const Case cases[] = {
      {true, refused + " (rolled back to the retained generation; restart to use it)",
       logged + "; rolled back to the retained generation \xe2\x80\x94 restart to boot from it, and the WAL retained "
                "behind it replays the difference forward\n"},
      {false, refused, logged + "; no retained generation to fall back to \xe2\x80\x94 restore from backup\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_previous ? "with a retained generation" : "alone");
    // An index of 8 slots (below what the open allows, so it is rebuilt here) cannot take the snapshot's holds.
    TransferEngine node;
    node.e()->config.pending_index_initial_slots = 8;
    node.e()->config.pending_index_max_slots = 8;
    ASSERT_EQ(pc_index_init(node.e()), 0);
    if (c.with_previous) {
      g.copy_to(node.path);
    } else {
      copy_file(snap(g.leader.path), snap(node.path));
    }
    Events events;
    Load l = load_state(node);
    EXPECT_NE(l.rc, 0);
    EXPECT_EQ(l.err, c.err);
    EXPECT_EQ(Events::message("pending_section_unrestorable"), c.log);
    EXPECT_EQ(Events::message("pending_snapshot_preserved"),
              "[recovery] kept the unreadable snapshot at " + node.path + "/" + UNREADABLE_SNAPSHOT_FILE +
                  " for diagnosis; the rollback below would have renamed the retained generation over it\n");
    EXPECT_TRUE(exists(node.path + "/" + UNREADABLE_SNAPSHOT_FILE));
    EXPECT_FALSE(exists(snap(node.path, ".prev")));
    if (!c.with_previous) {
      EXPECT_FALSE(exists(snap(node.path))) << "nothing stands in for the set-aside snapshot";
      continue;
    }
    uint32_t version = 0;
    uint64_t seq = 0;
    ASSERT_EQ(snapshot_store_peek_version(node.path.c_str(), &version, &seq), 0);
    EXPECT_EQ(seq, g.first);
    // The next boot (a node whose hold index fits) loads the retained generation.
    TransferEngine next;
    copy_file(snap(node.path), snap(next.path));
    Load again = load_state(next);
    ASSERT_EQ(again.rc, 0) << again.err;
    EXPECT_EQ(again.result.snapshot_seq, g.first);
    // With no snapshot at all, the evidence file is reported, never read.
    TransferEngine bare;
    copy_file(node.path + "/" + UNREADABLE_SNAPSHOT_FILE, bare.path + "/" + UNREADABLE_SNAPSHOT_FILE);
    Events bare_events;  // an engine's construction quiets the log
    Load alone = load_state(bare);
    ASSERT_EQ(alone.rc, 0) << alone.err;
    EXPECT_EQ(alone.result.snapshot_loaded, 0);
    EXPECT_TRUE(Events::saw("unreadable_snapshot_retained"));
  }
}

// A snapshot with more accounts than this node fits (max_accounts lowered) is refused as such, never taken for
// damage: the good generation is not set aside for the older one.
TEST(BootLoad, ASnapshotLargerThanTheAccountDirectoryRefusesWithoutPromoting) {
  TwoGenerations g;
  EngineOptions small;
  small.max_accounts = 4;
  TransferEngine node(small);
  g.copy_to(node.path);
  Load l = load_state(node);
  EXPECT_NE(l.rc, 0);
  EXPECT_EQ(l.err.find("snapshot account directory capacity exceeded"), 0u) << l.err;
  EXPECT_NE(l.err.find("raise max_accounts"), std::string::npos) << l.err;
  EXPECT_FALSE(exists(snap(node.path, ".bad")));
  EXPECT_TRUE(exists(snap(node.path, ".prev")));
}

// A clustered node that cannot record itself dedup-uncovered does not fall back: nothing is promoted.
TEST(BootLoad, AFallbackThatCannotMarkTheNodeUncoveredRefusesWithNothingPromoted) {
  TwoGenerations g;
  TransferEngine node;
  g.copy_to(node.path);
  flip_byte(snap(node.path), SNAPSHOT_HEADER_BYTES + 20);
  node.e()->config.peer_count = 2;
  // The marker's temporary name is taken by a directory, so the durable replace cannot create it.
  ASSERT_EQ(mkdir((node.path + "/" + DEDUP_UNCOVERED_MARKER_FILE + ".tmp").c_str(), 0755), 0);
  Events events;
  Load l = load_state(node);
  EXPECT_NE(l.rc, 0);
  EXPECT_EQ(l.err.find("the newest snapshot is unreadable and booting the previous generation requires recording this "
                       "node as dedup-uncovered, which failed ("),
            0u)
      << l.err;
  EXPECT_NE(l.err.find(node.path + "/" + DEDUP_UNCOVERED_MARKER_FILE + "); refusing to start, with nothing promoted"),
            std::string::npos)
      << l.err;
  EXPECT_TRUE(Events::saw("dedup_uncovered_fallback_mark_failed"));
  EXPECT_TRUE(exists(snap(node.path, ".prev")));
  EXPECT_FALSE(exists(snap(node.path, ".bad")));
}

// Account store files of a version this build does not read, on both paths, and a history log of version 1.
TEST(BootLoad, AccountStoreVersionsThisBuildDoesNotReadRefuse) {
  TransferEngine leader;
  setup_registry(leader);
  uint64_t seq = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &seq), SNAPSHOT_WRITTEN);
  for (bool with_snapshot : {false, true}) {
    SCOPED_TRACE(with_snapshot ? "snapshot merge" : "account store alone");
    TransferEngine node;
    if (with_snapshot) copy_file(snap(leader.path), snap(node.path));
    copy_account_store(leader.path, node.path);
    std::string log = node.path + "/accounts.meta.log";
    std::vector<uint8_t> bytes = regtest::read_file(log);
    ASSERT_GT(bytes.size(), ACCT_META_OFF_VERSION);
    bytes[ACCT_META_OFF_VERSION] = 3;
    regtest::write_file(log, bytes);
    Load l = load_state(node);
    EXPECT_NE(l.rc, 0);
    EXPECT_EQ(l.err, node.path +
                         " holds an account store of a version this build does not read; recreate the store or "
                         "re-seed the node from a peer");
  }
  // The account history log: version 1 (logged FATAL), or a file that cannot be opened.
  for (bool version_one : {true, false}) {
    SCOPED_TRACE(version_one ? "version-1 history" : "history log cannot be opened");
    TransferEngine node;
    std::string history = node.path + "/accounts.history.log";
    if (version_one) {
      std::vector<uint8_t> v1(ACCT_HIST_HEADER_V2 + AccountHistoryEvent::SIZE);
      put_u32le(v1.data() + ACCT_HIST_OFF_MAGIC, ACCT_HISTORY_MAGIC);
      v1[ACCT_HIST_OFF_VERSION] = 1;
      regtest::write_file(history, v1);
    } else {
      unlink(history.c_str());
      ASSERT_EQ(symlink(history.c_str(), history.c_str()), 0);  // a loop: open fails with ELOOP
    }
    Events events;
    Load l = load_state(node);
    EXPECT_NE(l.rc, 0);
    if (!version_one) {
      EXPECT_EQ(l.err, "accounts.history.log unreadable");
      continue;
    }
    EXPECT_EQ(l.err, node.path +
                         "/accounts.history.log holds version-1 records (this build reads version 2); recreate the "
                         "store or re-seed the node from a peer");
    EXPECT_EQ(Events::message("acct_history_version_refused"),
              "[recovery] FATAL: " + node.path +
                  "/accounts.history.log holds version-1 (id-only) records; this build reads version 2 only. "
                  "Recreate the store, or re-seed this node from a peer\n");
  }
}

// A version this build does not read is refused as such, never taken for damage: nothing is promoted over it.
TEST(BootLoad, AnUnsupportedSnapshotVersionRefusesWithTheReadableList) {
  TwoGenerations g;
  TransferEngine node;
  g.copy_to(node.path);
  std::vector<uint8_t> bytes = regtest::read_file(snap(node.path));
  ASSERT_GE(bytes.size(), SNAPSHOT_HEADER_BYTES);
  bytes[SNAP_HDR_VERSION] = 2;
  put_u32le(bytes.data() + SNAP_HDR_CRC, snapshot_header_crc(bytes.data()));
  regtest::write_file(snap(node.path), bytes);
  Events events;
  Load l = load_state(node);
  EXPECT_NE(l.rc, 0);
  EXPECT_EQ(l.err, snap(node.path) +
                       " is snapshot version 2 (this build reads 1, 3, 4, 5, 6, 7, 8 (sealed: 129, 131 to 136)); "
                       "recreate the store or re-seed the node from a peer");
  EXPECT_TRUE(Events::saw("snapshot_version_refused"));
  EXPECT_TRUE(exists(snap(node.path, ".prev")));
  EXPECT_FALSE(exists(snap(node.path, ".bad")));
}

// A snapshot built by the store's writer with the tail sections and the registry facts a case asks for.
struct Fixture {
  uint64_t seq = 5;
  uint64_t mask = 0;
  uint64_t history_floor = 0;
  uint32_t ledgers = 0;
  std::vector<uint8_t> fact;
  std::vector<uint8_t> config;  // the membership config the snapshot carries
  int write(const std::string& dir) const {
    snapshot_store_stage_currency_enforcement(0);
    snapshot_store_stage_feature_mask(mask);
    snapshot_store_stage_replay_hole(0);
    snapshot_store_stage_history_floor(history_floor);
    snapshot_store_stage_feature_records(fact.empty() ? nullptr : fact.data(), fact.size());
    snapshot_store_stage_history_coverage(nullptr, 0);
    std::vector<LedgerRecord> ledger_records(ledgers + 1);
    for (uint32_t i = 0; i < ledgers; i++)
      ledger_records[i].ledger_id = i + 1;
    SnapshotLanesInfo lanes{};
    lanes.lane_count = 1;
    lanes.global_seq = seq;
    lanes.lane_seqs[0] = seq;
    SnapshotChainInfo chain{};
    chain.entry_count = 1;
    chain.mode = 255;
    uint8_t head[32] = {};
    snapshot_chain_entry_set(&chain.entries[0], seq, 0, head);
    return snapshot_store_write_full_v7(dir.c_str(), nullptr, nullptr, 0, ledger_records.data(), ledgers, nullptr, 0,
                                        nullptr, 0, nullptr, 0, config.empty() ? nullptr : config.data(),
                                        uint32_t(config.size()), &lanes, nullptr, 0, &chain, nullptr, 0, seq, 1);
  }
};

// The offset of a section's tag (its magic) in a snapshot file's bytes; the file's size when there is none.
size_t section_at(const std::vector<uint8_t>& bytes, uint32_t magic) {
  for (size_t at = SNAPSHOT_HEADER_BYTES; at + 4 <= bytes.size(); at++) {
    if (get_u32le(bytes.data() + at) == magic) return at;
  }
  return bytes.size();
}

// Patches the newest snapshot file in place; the patch sees the whole file.
void patch_snapshot(const std::string& dir, void (*patch)(std::vector<uint8_t>&)) {
  std::vector<uint8_t> bytes = regtest::read_file(snap(dir));
  patch(bytes);
  regtest::write_file(snap(dir), bytes);
}

// One join-full-sync activation record, the feature section's TLV form.
std::vector<uint8_t> jfs_record(uint64_t position, uint16_t version = 1) {
  std::vector<uint8_t> out(16);
  put_u32le(out.data(), FEATURE_RECORD_JFS_ACTIVATION);
  put_u16le(out.data() + 4, version);
  put_u16le(out.data() + 6, 8);
  put_u64le(out.data() + 8, position);
  return out;
}

TEST(BootLoad, ADamagedTailSectionIsReadAsAnUnreadableSnapshot) {
  TransferEngine node;
  Fixture f;
  f.fact = jfs_record(4);
  ASSERT_EQ(f.write(node.path), 0);
  f.seq = 9;
  f.fact = jfs_record(8);
  ASSERT_EQ(f.write(node.path), 0);
  ASSERT_EQ(snapshot_store_read_version(node.path.c_str()), 8);
  // The last byte of the newest file lies in its feature section body: its CRC fails.
  std::vector<uint8_t> bytes = regtest::read_file(snap(node.path));
  flip_byte(snap(node.path), bytes.size() - 1);
  Events events;
  Load l = load_state(node);
  ASSERT_EQ(l.rc, 0) << l.err;
  EXPECT_TRUE(Events::saw("snapshot_tail_damaged"));
  EXPECT_EQ(l.result.fallback_boot, 1);
  EXPECT_EQ(l.result.snapshot_seq, 5u);
  // The activation position is the booted generation's, not the damaged one's.
  EXPECT_EQ(ledger_features_jfs_activation_seq(&node.e()->features), 4u);
}

// What the registry load refuses in a snapshot, with which status and which log line; the damaged cases patch bytes
// no CRC of the read covers, so the file still reads and the registry load must catch them.
TEST(BootLoad, SnapshotRegistryFactsThisBuildCannotTrustRefuse) {
  struct Case {
    const char* name;
    Fixture fixture;
    int status;
    const char* event;  // null: refused without a log line
    void (*damage)(std::vector<uint8_t>&);
  };
  std::vector<Case> cases;
  {
    Case c{"4,097 ledgers", Fixture{}, int(ERR_CAPACITY), nullptr, nullptr};
    c.fixture.ledgers = LEDGER_REGISTRY_CAPACITY + 1;
    cases.push_back(c);
  }
  {
    Case c{"a feature bit this build does not support", Fixture{}, int(ERR_CONFIG), "snapshot_unsupported_feature",
           nullptr};
    c.fixture.mask = uint64_t(1) << FEATURE_UNSUPPORTED_2;
    cases.push_back(c);
  }
  {
    Case c{"a history floor without history-purge", Fixture{}, int(ERR_CORRUPTION),
           "snapshot_history_floor_without_feature", nullptr};
    c.fixture.history_floor = 3;
    cases.push_back(c);
  }
  {
    Case c{"history-purge active without its activation record", Fixture{}, int(ERR_CORRUPTION),
           "snapshot_history_purge_without_activation", nullptr};
    c.fixture.mask = uint64_t(1) << FEATURE_HISTORY_PURGE;
    c.fixture.fact = jfs_record(2);
    cases.push_back(c);
  }
  {
    Case c{"a feature-activation record of a version this build cannot read", Fixture{}, int(ERR_CORRUPTION),
           "snapshot_feature_record_unknown", nullptr};
    c.fixture.fact = jfs_record(2, 2);
    cases.push_back(c);
  }
  {
    // The mask's own CRC (the last word of the configuration section's tag) no longer matches it.
    Case c{"a feature mask failing its CRC", Fixture{}, int(ERR_CORRUPTION), "snapshot_feature_mask_corrupt",
           [](std::vector<uint8_t>& b) { b[section_at(b, SNAP_SECTION_GCLC) + 28] ^= 0x01; }};
    c.fixture.mask = uint64_t(1) << FEATURE_JOIN_FULL_SYNC;
    cases.push_back(c);
  }
  {
    // A byte in the lanes header where the retired idempotency-deadline floor used to be.
    Case c{"the retired idempotency-deadline pad", Fixture{}, int(ERR_CONFIG), "snapshot_idem_deadline_refused",
           [](std::vector<uint8_t>& b) { b[section_at(b, SNAP_SECTION_SENL) + 30] = 0x07; }};
    cases.push_back(c);
  }
  {
    // The purge floor's guard (lanes header bytes 72..75) no longer matches the floor.
    Case c{"a history purge floor failing its CRC", Fixture{}, int(ERR_CORRUPTION), "snapshot_history_floor_corrupt",
           [](std::vector<uint8_t>& b) { b[section_at(b, SNAP_SECTION_SENL) + 72] ^= 0x01; }};
    c.fixture.history_floor = 3;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferEngine node;
    std::vector<std::string> before = ledgers_of(node.e());
    ASSERT_EQ(c.fixture.write(node.path), 0);
    if (c.damage != nullptr) patch_snapshot(node.path, c.damage);
    Events events;
    Load l = load_state(node);
    EXPECT_NE(l.rc, 0);
    EXPECT_EQ(l.err, "snapshot registry load failed (status=" + std::to_string(c.status) + ")");
    if (c.event != nullptr) {
      EXPECT_TRUE(Events::saw(c.event)) << c.event;
    }
    EXPECT_FALSE(Events::saw("recovery_snapshot_fallback")) << "the file read: it is not taken for damage";
    if (c.status == int(ERR_CAPACITY)) {
      EXPECT_EQ(ledgers_of(node.e()), before);  // refused before any registry was touched
    }
  }
}

// The membership config the snapshot carries: a body failing its CRC makes the whole read fail (the generation is
// unreadable, and with no other one the boot refuses); a config longer than 16,384 bytes reads whole and is refused
// with the CRC text rather than adopted in part.
TEST(BootLoad, AMembershipConfigThisBuildCannotAdoptRefuses) {
  struct Case {
    const char* what;
    size_t length;
    bool damaged;
    const char* err;  // null: loads
  } cases[] = {
      {"intact", 40, false, nullptr},
      {"a body byte flipped", 40, true, "snapshot_store_read failed"},
      {"longer than 16,384 bytes", 16385, false, "snapshot membership config failed its CRC check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferEngine node;
    Fixture f;
    f.config.resize(c.length);
    for (size_t i = 0; i < f.config.size(); i++)
      f.config[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(f.write(node.path), 0);
    if (c.damaged) {
      patch_snapshot(node.path, [](std::vector<uint8_t>& b) { b[section_at(b, SNAP_SECTION_GCLC) + 32 + 5] ^= 0x40; });
    }
    Events events;
    Load l = load_state(node);
    if (c.err == nullptr) {
      ASSERT_EQ(l.rc, 0) << l.err;
      EXPECT_FALSE(Events::saw("snapshot_config_corrupt"));
      continue;
    }
    EXPECT_NE(l.rc, 0);
    EXPECT_EQ(l.err, c.err);
    EXPECT_EQ(Events::message("snapshot_config_corrupt"),
              c.damaged ? "<none>"
                        : "[snapshot] the membership config the snapshot carries failed its CRC check; refusing it "
                          "rather than adopting a corrupted member list\n");
  }
}

// Accounts created after the snapshot come from accounts.dat; an account store that cannot be read stops the boot
// with the remedy instead of starting with the snapshot's accounts only.
TEST(BootLoad, TheSnapshotMergeTakesNewerAccountsAndRefusesAnUnreadableStore) {
  TransferEngine leader;
  setup_registry(leader);
  uint64_t seq = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &seq), SNAPSHOT_WRITTEN);
  commit_meta(leader, META_KIND_ACCOUNT_CREATE, account_body(40, LEDGER, 0, 0, engine_hlc_now(leader.e())));
  ASSERT_TRUE(exists(leader.path + "/accounts.meta.log"));
  {
    TransferEngine node;
    copy_file(snap(leader.path), snap(node.path));
    copy_account_store(leader.path, node.path);
    Events events;
    Load l = load_state(node);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(l.result.merged_accounts, 1u);
    EXPECT_EQ(l.result.account_count, uint32_t(leader.e()->accounts.live_count.load()));
    AccountRecord r{};
    EXPECT_TRUE(enginetest::find_account(node.e(), enginetest::key_of(40, LEDGER, CURRENCY), &r));
  }
  {
    TransferEngine node;
    copy_file(snap(leader.path), snap(node.path));
    copy_account_store(leader.path, node.path);
    std::string log = node.path + "/accounts.meta.log";
    flip_byte(log, regtest::read_file(log).size() - 40);
    Events events;
    Load l = load_state(node);
    EXPECT_NE(l.rc, 0);
    EXPECT_EQ(l.err, "the account store in " + node.path +
                         " (accounts.dat, accounts.meta.log) could not be read during the snapshot merge; refusing "
                         "to start rather than drop the accounts created after the snapshot. Restore the account "
                         "store from a backup or re-seed the node from a peer");
    EXPECT_EQ(Events::message("read_failed"),
              "[recovery] acct_store_read failed during snapshot merge; refusing to start rather than continue with "
              "the snapshot's accounts only\n");
  }
}

// The snapshot's accounts and the newer ones of accounts.dat together beyond the account directory: each fits
// alone, the union does not, and the boot refuses rather than start with some of them.
TEST(BootLoad, TheSnapshotMergeBeyondTheAccountDirectoryRefuses) {
  // One partition: the directory holds max_accounts plus its fixed headroom, so more new accounts than the headroom
  // on each side overflow it.
  constexpr uint64_t EACH_SIDE = ACCOUNT_SLAB_MIN_HEADROOM + 2;
  auto with_accounts = [](TransferEngine& leader, uint64_t first) {
    setup_registry(leader);
    uint64_t ts = engine_hlc_now(leader.e());
    for (uint64_t id = first; id < first + EACH_SIDE; id++)
      commit_meta(leader, META_KIND_ACCOUNT_CREATE, account_body(id, LEDGER, 0, 0, ts));
  };
  TransferEngine snapshotted;
  with_accounts(snapshotted, 1000);
  uint64_t seq = 0;
  ASSERT_EQ(ledger_write_state_snapshot(snapshotted.e(), &seq), SNAPSHOT_WRITTEN);
  TransferEngine stored;  // the same registry and as many accounts, none of them the snapshot's new ones
  with_accounts(stored, 2000);
  uint64_t each = stored.e()->accounts.live_count.load();
  ASSERT_EQ(snapshotted.e()->accounts.live_count.load(), each);
  for (bool fits : {false, true}) {
    SCOPED_TRACE(fits ? "the union fits" : "the union does not fit");
    EngineOptions o;
    o.partitions = 1;
    o.max_accounts = fits ? each + EACH_SIDE : each;
    TransferEngine node(o);
    copy_file(snap(snapshotted.path), snap(node.path));
    copy_account_store(stored.path, node.path);
    Load l = load_state(node);
    if (fits) {
      ASSERT_EQ(l.rc, 0) << l.err;
      EXPECT_EQ(l.result.merged_accounts, uint32_t(EACH_SIDE));
      EXPECT_EQ(l.result.account_count, uint32_t(each + EACH_SIDE));
      continue;
    }
    EXPECT_NE(l.rc, 0);
    EXPECT_EQ(l.err, "account directory capacity exceeded during snapshot merge");
  }
}

// Limits and active flags changed after the snapshot by the direct engine calls reach only the account store (no
// log frame carries them): the merge takes them for the accounts both hold, in both directions of the flag, while
// balances and record seqs stay the snapshot's for the log replay to move on. An install that promoted its
// snapshot but never rewrote the store keeps the snapshot's settings.
TEST(BootLoad, TheSnapshotMergeTakesLimitsAndActiveFlagsChangedAfterTheSnapshot) {
  TransferEngine leader;
  setup_registry(leader);
  write_load(leader, 5, 60, nullptr);
  AccountKey one = enginetest::key_of(1, LEDGER, CURRENCY);
  AccountKey two = enginetest::key_of(2, LEDGER, CURRENCY);
  ASSERT_EQ(engine_set_account_active(leader.e(), 0, &two), OK);
  uint64_t seq = 0;
  ASSERT_EQ(ledger_write_state_snapshot(leader.e(), &seq), SNAPSHOT_WRITTEN);
  std::map<std::string, std::string> at_snapshot = accounts_of(leader.e());
  AccountRecord one_before{};
  ASSERT_TRUE(enginetest::find_account(leader.e(), one, &one_before));
  int64_t low = int64_t(acct_get_u64(&one_before, AccountRecord::LIMIT_LOW)) - 7;
  int64_t high = INT64_MAX - 11;
  ASSERT_EQ(engine_set_account_active(leader.e(), 0, &one), OK);
  ASSERT_EQ(engine_update_account_limit_low(leader.e(), low, &one), OK);
  ASSERT_EQ(engine_update_account_limit_high(leader.e(), high, &one), OK);
  ASSERT_EQ(engine_set_account_active(leader.e(), 1, &two), OK);
  write_load(leader, 6, 60, nullptr);  // balances move on past the snapshot
  uint32_t moved = 0;
  for (const auto& [id, bytes] : accounts_of(leader.e())) {
    const std::string& then = at_snapshot.at(id);
    moved += bytes.compare(AccountRecord::CREDITS_POSTED, 32, then, AccountRecord::CREDITS_POSTED, 32) != 0;
  }
  ASSERT_GT(moved, 0u);

  // Expected: the snapshot's records with account 1 inactive at its new limits and account 2 active again.
  std::map<std::string, std::string> want = at_snapshot;
  for (auto& [id, bytes] : want) {
    AccountRecord r;
    memcpy(r.bytes, bytes.data(), AccountRecord::SIZE);
    AccountKey k = acct_record_key(&r);
    uint16_t flags = acct_get_u16(&r, AccountRecord::FLAGS);
    if (acct_key_equal(&k, &one)) {
      acct_put_u16(&r, AccountRecord::FLAGS, uint16_t(flags | ACCOUNT_FLAG_INACTIVE));
      acct_put_u64(&r, AccountRecord::LIMIT_LOW, uint64_t(low));
      acct_put_u64(&r, AccountRecord::LIMIT_HIGH, uint64_t(high));
    } else if (acct_key_equal(&k, &two)) {
      ASSERT_NE(flags & ACCOUNT_FLAG_INACTIVE, 0);
      acct_put_u16(&r, AccountRecord::FLAGS, uint16_t(flags & ~ACCOUNT_FLAG_INACTIVE));
    }
    bytes.assign(reinterpret_cast<const char*>(r.bytes), AccountRecord::SIZE);
  }
  ASSERT_NE(want, at_snapshot);
  {
    TransferEngine node;
    copy_file(snap(leader.path), snap(node.path));
    copy_account_store(leader.path, node.path);
    Events events;
    Load l = load_state(node);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(l.result.merged_accounts, 0u);
    EXPECT_EQ(accounts_of(node.e()), want);
    EXPECT_FALSE(Events::saw("recovery_account_settings_kept"));
  }
  {
    TransferEngine node;
    copy_file(snap(leader.path), snap(node.path));
    copy_account_store(leader.path, node.path);
    ASSERT_EQ(install_floor_write(node.e(), 0, seq, nullptr), 0);
    Events events;
    Load l = load_state(node);
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_EQ(accounts_of(node.e()), at_snapshot);
    EXPECT_TRUE(Events::saw("recovery_account_settings_kept"));
  }
}

TEST(BootLoad, WithoutASnapshotTheAccountStoreAloneIsLoaded) {
  TransferEngine leader;
  setup_registry(leader);
  TransferEngine node;
  copy_account_store(leader.path, node.path);
  Events events;
  Load l = load_state(node);
  ASSERT_EQ(l.rc, 0) << l.err;
  EXPECT_EQ(l.result.snapshot_loaded, 0);
  EXPECT_EQ(l.result.snapshot_seq, 0u);
  EXPECT_EQ(node.e()->ckpt.snapshot_index.load(), 0u);
  // The store holds images: the same accounts, without balances.
  std::map<std::string, std::string> want;
  for (const auto& [id, bytes] : accounts_of(leader.e())) {
    AccountRecord r;
    memcpy(r.bytes, bytes.data(), AccountRecord::SIZE);
    AccountRecord image;
    acct_store_image(&r, &image);
    want[id] = std::string(reinterpret_cast<const char*>(image.bytes), AccountRecord::SIZE);
  }
  EXPECT_EQ(accounts_of(node.e()), want);
  EXPECT_EQ(want.size(), 11u);
  // A damaged store refuses.
  TransferEngine damaged;
  copy_account_store(leader.path, damaged.path);
  std::string log = damaged.path + "/accounts.meta.log";
  flip_byte(log, regtest::read_file(log).size() - 40);
  Load bad = load_state(damaged);
  EXPECT_NE(bad.rc, 0);
  EXPECT_EQ(bad.err, "acct_store_read failed");
}

// Each registry file that exists but cannot be loaded refuses the boot with its loader's text.
TEST(BootLoad, ADamagedRegistryFileRefusesWithItsLoader) {
  const std::vector<std::pair<const char*, const char*>> files = {
      {"ledgers.dat", "ledger_directory_load"},           {"sources.dat", "source_directory_load"},
      {"currencies.dat", "currency_directory_load"},      {"features.dat", "ledger_features_load"},
      {"ledger_sources.dat", "ledger_source_allow_load"},
  };
  for (const auto& [name, loader] : files) {
    SCOPED_TRACE(name);
    TransferEngine node;
    regtest::write_file(node.path + "/" + name, std::vector<uint8_t>(40, 0xEE));
    char err[512] = {};
    EXPECT_NE(recovery_load_registries(node.e(), err, sizeof(err)), 0);
    std::string text = err;
    EXPECT_EQ(text.find(std::string(loader) + " failed (status="), 0u) << text;
  }
  // Missing files load as empty.
  TransferEngine fresh;
  char err[512] = {};
  EXPECT_EQ(recovery_load_registries(fresh.e(), err, sizeof(err)), 0) << err;
  EXPECT_EQ(fresh.e()->export_leases_ready.load(), 1);
}

}  // namespace
