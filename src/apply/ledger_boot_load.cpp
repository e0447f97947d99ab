// Boot load of the registries (stage 6) and of the checkpointed state (stage 9): the newest readable snapshot
// generation, the previous one when the newest cannot be read, or the account store alone.
// Invariant: a refusal leaves on disk only what its text names (the uncovered marker of a fallback, the renamed
// snapshot and the rolled-back generation of unrestorable holds); accounts.dat is merged whole or the boot stops,
// so accounts created after the snapshot are never dropped silently.
// Called by ledger_recover; engine_load_snapshot_registries also by snapshot install and the checkpoint mirror.
#include "apply/ledger_boot_load.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "apply/ledger_apply_metadata.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_export_lease.h"
#include "engine/ledger_recovery_latch.h"
#include "engine/ledger_registry.h"
#include "foundation/ledger_fault_seams.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention.h"
#include "store/acct_store.h"
#include "store/ledger_pidx_checkpoint.h"
#include "store/ledger_segment.h"
#include "store/snapshot_store.h"
#include "twophase/ledger_pending.h"
#include "wal/wal.h"

namespace {

constexpr const char* COMPONENT = "recovery";
constexpr size_t BOOT_PATH_MAX = 1024;  // a path of 1,024 characters or more skips its file
// FEATURE_HISTORY_PURGE is a bit index, not a mask. The 1 is widened before the shift so that an
// index of 32 or more still lands inside the 64-bit feature mask.
constexpr uint64_t HISTORY_PURGE_MASK = uint64_t(1) << FEATURE_HISTORY_PURGE;

// ---------------------------------------------------------------------------------------------------------------
// Stage 6.

// "<dir>/<name>" into path; false when it does not fit (the file is then skipped).
bool meta_path(char (&path)[BOOT_PATH_MAX], const char* dir, const char* name) {
  // snprintf returns the length the whole path needs, without the terminator. With the 1,024-byte
  // buffer a path of 1,023 characters fits, while one of 1,024 returns n = 1024, which is not
  // below the size, so a cut-off path is never handed on as if it were the real one.
  int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
  return n >= 0 && size_t(n) < sizeof(path);
}

// Shared frame of the plain registry loads: builds the path, runs the given loader on it and turns
// a bad status into refusal text. loader is just the name printed in err, so ledgers.dat answers
// "ledger_directory_load failed (status=N)". What a file that does not exist means is left to the
// loader's own status.
template <typename Fn>
int load_registry_file(const char* dir, const char* name, const char* loader, Fn load, char* err, size_t err_size) {
  char path[BOOT_PATH_MAX];
  if (!meta_path(path, dir, name)) return 0;
  LedgerStatus st = load(path);
  if (st != OK) {
    snprintf(err, err_size, "%s failed (status=%d)", loader, int(st));
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Stage 9: the snapshot read.

int read_full(const char* dir, const StorageKey* key, SnapshotBuffers* b) {
  // The account buffer holds account_cap + 1 rows and size() - 1 passes account_cap as the limit;
  // the four registries pass their whole buffer. The counts, seq and term are written into b, so a
  // second call for the previous generation overwrites what a failed first one left there.
  int rc = snapshot_store_read_full(dir, key, b->accounts.data(), uint32_t(b->accounts.size() - 1), &b->n_accounts,
                                    b->ledgers.data(), uint32_t(b->ledgers.size()), &b->n_ledgers, b->sources.data(),
                                    uint32_t(b->sources.size()), &b->n_sources, b->currencies.data(),
                                    uint32_t(b->currencies.size()), &b->n_currencies, b->allow.data(),
                                    uint32_t(b->allow.size()), &b->n_allow, &b->seq, &b->term);
  if (rc != 0) return rc;
  // These two calls take no directory, so they answer from what the snapshot store holds after the
  // read just above. They must follow a successful read of the same generation. A bad config does
  // not fail the read: its status and length are carried in b and judged later by
  // adopt_membership_config.
  b->config_status = snapshot_store_read_cluster_config_status();
  b->config_len = snapshot_store_read_cluster_config(b->config.data(), b->config.size());
  return 0;
}

// The feature and coverage sections of the current generation: 0 readable, -2 out of memory or an I/O error,
// -1 damaged.
int read_tail_sections(const char* dir, const StorageKey* key) {
  // The bytes go into scratch buffers and are dropped: this pass only finds out whether both
  // sections can be read while a fallback is still possible. engine_load_snapshot_registries reads
  // them again to use them, and by then a damaged section refuses the load.
  uint8_t fact[BOOT_LOAD_FACT_MAX];
  uint32_t len = 0;
  int rc = snapshot_store_read_feature_section(dir, key, fact, sizeof(fact), &len);
  if (rc == -2) return -2;
  if (rc != 0) return -1;
  std::unique_ptr<uint8_t[]> hcov(new (std::nothrow) uint8_t[BOOT_LOAD_HCOV_MAX]);
  // A failed allocation answers -2 like an I/O error, not -1. Were it reported as damage, a
  // shortage of memory would make read_newest call a good snapshot unreadable and the previous
  // generation would be promoted over it.
  if (!hcov) return -2;
  rc = snapshot_store_read_history_coverage(dir, key, hcov.get(), BOOT_LOAD_HCOV_MAX, &len);
  if (rc == -2) return -2;
  return rc == 0 ? 0 : -1;
}

constexpr const char* TAIL_IO_REFUSAL =
    "the state snapshot's tail sections could not be read (out of memory or an I/O error); nothing was changed -- "
    "restart once the cause is fixed";

// 0 the newest generation read whole, 1 it is unreadable, -1 refused (err set).
int read_newest(const char* dir, const StorageKey* key, SnapshotBuffers* b, char* err, size_t err_size) {
  // The result steers the caller: 1 permits the fallback to the previous generation, -1 stops the
  // boot with the files as they are. A failure of the main read gives 1 and leaves err unset,
  // because load_from_snapshot first probes for an unsupported version and then reports on its
  // own.
  if (read_full(dir, key, b) != 0) return 1;
  int tail = read_tail_sections(dir, key);
  if (tail == 0) return 0;
  // A cause that may pass, such as lack of memory or a read error, must not demote the newest
  // generation, so this is a refusal and not a fallback. Damage, the remaining case below, will
  // not pass by itself and does go on to the fallback.
  if (tail == -2) {
    snprintf(err, err_size, "%s", TAIL_IO_REFUSAL);
    return -1;
  }
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "snapshot_tail_damaged",
                     "[recovery] the state snapshot's feature/coverage section is damaged (magic, bounds or CRC): "
                     "reading it as an unreadable snapshot\n");
  return 1;
}

// Records the node as dedup-uncovered before a fallback on a clustered node: the previous generation's coverage
// cannot be vouched for. 0, or -1 with err set and nothing promoted.
int mark_uncovered_for_fallback(LedgerEngine* engine, const char* dir, char* err, size_t err_size) {
  RecoveryLatchState& l = engine->latches;
  {
    std::lock_guard<std::mutex> guard(l.dedup_uncovered_mutex);
    // True when the node is already latched uncovered and no valid marker claims coverage; nothing
    // more needs recording then. For example uncovered=1, valid=0 returns at once, and so does
    // uncovered=1, valid=1, covering=0. With uncovered=1, valid=1, covering=1 the marker vouches
    // for coverage that the older generation may not have, so it has to be latched anew. The guard
    // ends with this block, so the latch call below runs without the mutex held.
    bool latched_non_covering = l.dedup_uncovered.load() != 0 &&
                                !(l.dedup_uncovered_marker_valid.load() != 0 && l.dedup_uncovered_covering.load() != 0);
    if (latched_non_covering) return 0;
  }
  // Cleared first so that the text below reports an error of this call and not one left by earlier
  // work. If the call fails without setting errno, EIO stands in, so strerror never prints
  // "Success" in a refusal.
  errno = 0;
  if (engine_dedup_latch_uncovered(engine, 0) == 0) return 0;
  int e = errno != 0 ? errno : EIO;
  snprintf(err, err_size,
           "the newest snapshot is unreadable and booting the previous generation requires recording this node as "
           "dedup-uncovered, which failed (%s writing %s/%s); refusing to start, with nothing promoted, rather than "
           "come up promotable over a possibly incomplete dedup set. Free space or fix the snapshot directory and "
           "restart, or re-seed the node from a healthy peer",
           strerror(e), dir, DEDUP_UNCOVERED_MARKER_FILE);
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "dedup_uncovered_fallback_mark_failed", "[recovery] %s\n", err);
  return -1;
}

// No generation could be booted. When a generation was refused only for being unsealed under storage encryption
// the text says so and names the remedy: such a file is never trusted, so retrying cannot help. promoted: the
// previous generation was moved to the current name (the newest kept as ".bad"). Always -1.
int refuse_no_usable_generation(const char* dir, bool newest_unsealed, bool prev_exists, bool prev_unsealed,
                                bool promoted, char* err, size_t err_size) {
  // With neither generation unsealed there is no special remedy to name, and the short text is
  // enough. Past this return at least one flag is set, which is why the last branch of the choice
  // below can take it that the previous generation is the unsealed one.
  if (!newest_unsealed && !prev_unsealed) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "read_failed",
                       "[recovery] snapshot_store_read failed (no usable generation)\n");
    snprintf(err, err_size, "snapshot_store_read failed");
    return -1;
  }
  const char* unsealed = "not sealed while storage encryption is on";
  char which[SNAPSHOT_PATH_MAX + 200];
  if (newest_unsealed && prev_unsealed) {
    snprintf(which, sizeof(which), "neither snapshot generation in %s is sealed while storage encryption is on", dir);
  } else if (newest_unsealed) {
    // prev_exists separates two states that both have prev_unsealed false: a previous file that is
    // there but could not be used, and no previous file at all. The operator is told which of the
    // two applies.
    snprintf(which, sizeof(which), "the newest snapshot generation in %s is %s, and %s", dir, unsealed,
             prev_exists ? "the previous one is unreadable" : "there is no previous one");
  } else {
    snprintf(which, sizeof(which), "the newest snapshot generation in %s is unreadable, and the previous one is %s",
             dir, unsealed);
  }
  char reason[SNAPSHOT_PATH_MAX + 720];
  snprintf(reason, sizeof(reason),
           "%s%s. A snapshot that is not sealed was written before encryption was turned on, or not by this node, "
           "and is never trusted; refusing to start. Restore the snapshot directory from a backup or re-seed the "
           "node from a peer; turning storage encryption on for an existing data directory is not supported in "
           "place",
           which,
           promoted ? " (the newest is kept as state_snapshot.dat.bad, the previous one is now state_snapshot.dat)"
                    : "");
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "read_failed",
                     "[recovery] snapshot_store_read failed (no usable generation): %s\n", reason);
  snprintf(err, err_size, "snapshot_store_read failed: %s", reason);
  return -1;
}

// The previous generation: promoted, read whole with its tail sections. 0, or -1 with the refusal in err.
// newest_unsealed: the newest generation was refused for not being sealed under storage encryption.
int boot_previous(LedgerEngine* engine, const char* dir, SnapshotBuffers* b, bool newest_unsealed, char* err,
                  size_t err_size) {
  // A node with no peers skips both the uncovered marker and the coverage latch below. Only a
  // clustered node has to be kept from counting as covered after it loads an older dedup set.
  bool clustered = engine->config.peer_count > 0;
  const StorageKey* key = engine_storage_key(engine);
  bool prev_exists = snapshot_store_prev_exists(dir) != 0;
  // Probed before the promotion renames it over the current name.
  bool prev_unsealed = prev_exists && snapshot_store_probe_unsealed(dir, key, 1) == 1;
  // The marker goes first, before any file is renamed. If it cannot be written the boot stops with
  // both generations under their old names, and the next start meets the same choice again.
  // Promoting first could leave a node that boots the older generation as its current one with no
  // record that its coverage is in doubt.
  if (clustered && prev_exists && mark_uncovered_for_fallback(engine, dir, err, err_size) != 0) {
    return -1;
  }
  bool promoted = snapshot_store_promote_previous(dir) == 0;
  // Short-circuit order matters: the reads use the current name, so they make sense only once the
  // promotion has moved the previous generation there. Here any non-zero tail result refuses,
  // damage and I/O error alike, since no older generation is left to try. promoted is passed on so
  // the refusal can say where the files now are.
  if (!promoted || read_full(dir, key, b) != 0 || read_tail_sections(dir, key) != 0) {
    return refuse_no_usable_generation(dir, newest_unsealed, prev_exists, prev_unsealed, promoted, err, err_size);
  }
  // Done after the snapshot has proved readable, so that the partition index steps back together
  // with the state it belongs to. A failure is logged and the boot goes on: the index is not the
  // state itself, and a live checkpoint that is ahead of the snapshot is discarded, as the message
  // says.
  if (pidx_store_promote_previous(dir) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_pidx_no_previous",
                       "[recovery] no previous partition-index checkpoint to promote alongside the fallback snapshot; "
                       "the live checkpoint will be discarded if it is ahead\n");
  }
  if (clustered) {
    engine->latches.dedup_coverage_ok.store(0);
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_uncovered_fallback_boot",
                       "[recovery] booted the PREVIOUS snapshot generation (seq=%llu) on a clustered node; its dedup "
                       "coverage cannot be vouched for, so this node is dedup-uncovered until re-seeded by an install "
                       "that ships full coverage\n",
                       (unsigned long long)b->seq);
  }
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_snapshot_fallback",
                     "[recovery] booted from the PREVIOUS snapshot generation (seq=%llu term=%llu); WAL replay covers "
                     "the gap\n",
                     (unsigned long long)b->seq, (unsigned long long)b->term);
  return 0;
}

// The reclaim hold for state_snapshot.dat.prev; the per-lane fallback values start at 0.
uint64_t arm_fallback_generation(LedgerEngine* engine, const char* dir, uint64_t snapshot_seq) {
  uint64_t prev = 0;
  int rc = snapshot_store_read_prev_seq(dir, &prev);
  // Copied straight after the read, before the counters and log calls below can change errno. It
  // is used just in the texts of the two failure branches.
  int e = errno != 0 ? errno : EIO;
  uint64_t hold = 0;
  // The hold needs a usable label that is really older than the booted snapshot. With
  // snapshot_seq=900 and prev=700 the hold becomes 700 and the log above 700 stays for a replay
  // from that generation. With prev=900, or prev=0, hold stays 0, as there is nothing older to
  // replay from.
  if (rc == 0 && prev > 0 && prev < snapshot_seq) {
    hold = prev;
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "fallback_generation_armed",
                       "[recovery] retained generation seq=%llu kept bootable: WAL reclaim held at or below it until "
                       "the next publish\n",
                       (unsigned long long)prev);
  } else if (rc == -1) {
    engine->snapshot_words.fallback_unusable_total.fetch_add(1);
    engine->snapshot_words.fallback_unusable.store(1);
    ledger_log_message(
        LOG_LEVEL_WARN, COMPONENT, "fallback_generation_unreadable",
        "[recovery] %s/state_snapshot.dat.prev is present but its header is unreadable (%s) \xe2\x80\x94 "
        "the fallback generation is UNUSABLE and WAL reclaim is no longer held for it; a boot that "
        "cannot read the live snapshot has nothing to fall back to until the next publish rotates a "
        "good one\n",
        dir, strerror(e));
  } else if (rc < -1) {
    engine->snapshot_words.fallback_unusable_total.fetch_add(1);
    engine->snapshot_words.fallback_unusable.store(1);
    // The file could not be opened, so its label is unknown and it may still be good. A hold of 1
    // is the lowest non-zero value: it keeps practically the whole log, whatever seq the file
    // turns out to have, whereas 0 would mean no hold.
    hold = 1;
    ledger_log_message(
        LOG_LEVEL_WARN, COMPONENT, "fallback_generation_unreadable",
        "[recovery] %s/state_snapshot.dat.prev exists but could not be opened (%s) \xe2\x80\x94 possibly "
        "transient (permissions, file descriptor limit); its usability and label are unknown, so WAL "
        "reclaim is held back entirely until the next publish rotates a readable fallback generation. "
        "Fix access to the file\n",
        dir, strerror(e));
  }
  // The hold is set in every case, also when it is 0, so a value from before does not survive. The
  // checkpoint mutex is taken here and not around the file read above.
  std::lock_guard<std::mutex> guard(engine->ckpt.checkpoint_mutex);
  engine_fallback_generation_set(engine, hold, nullptr);
  return hold;
}

// Open holds that cannot be restored: the snapshot is set aside and, when there is one, the retained generation
// put back, so the next boot starts from it. Always -1 with the refusal in err.
int refuse_unrestorable_holds(const char* dir, uint64_t seq, char* err, size_t err_size) {
  char current[SNAPSHOT_PATH_MAX], kept[SNAPSHOT_PATH_MAX];
  snprintf(current, sizeof(current), "%s/state_snapshot.dat", dir);
  snprintf(kept, sizeof(kept), "%s/%s", dir, UNREADABLE_SNAPSHOT_FILE);
  // The order is needed: the rollback moves the retained generation to the current name and would
  // replace the file that could not be restored. A failed rename is not reported and does not stop
  // the rollback, since getting a bootable generation back matters more than keeping the evidence.
  if (rename(current, kept) == 0) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "pending_snapshot_preserved",
                       "[recovery] kept the unreadable snapshot at %s for diagnosis; the rollback below would have "
                       "renamed the retained generation over it\n",
                       kept);
  }
  // outcome starts with the text for no retained generation and is replaced when there is one,
  // according to how the rollback went. The function returns -1 even after a good rollback: this
  // process has already taken state from the set-aside snapshot, so the older one is left to a
  // fresh start.
  const char* outcome = "; no retained generation to fall back to \xe2\x80\x94 restore from backup";
  bool rolled_back = false;
  if (snapshot_store_prev_exists(dir) != 0) {
    rolled_back = snapshot_store_rollback_to_prev(dir) == 0;
    outcome = rolled_back
                  ? "; rolled back to the retained generation \xe2\x80\x94 restart to boot from it, and the WAL "
                    "retained behind it replays the difference forward"
                  : "; ROLLBACK FAILED \xe2\x80\x94 restore from backup";
  }
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "pending_section_unrestorable",
                     "[recovery] the state snapshot at seq=%llu carries open 2PC holds that cannot be restored%s\n",
                     (unsigned long long)seq, outcome);
  snprintf(err, err_size,
           "state snapshot at seq=%llu carries open 2PC holds that could not be restored; refusing to start on "
           "balances whose reservations are lost%s",
           (unsigned long long)seq, rolled_back ? " (rolled back to the retained generation; restart to use it)" : "");
  return -1;
}

// The membership config the snapshot carries. 0, or -1 with the refusal in err.
int adopt_membership_config(LedgerEngine* engine, const SnapshotBuffers& b, char* err, size_t err_size) {
  // The length test also guards the pointer passed on below: b.config holds BOOT_LOAD_CCFG_MAX
  // bytes, and a longer config_len would make the adopter read past it. Both cases give the same
  // refusal, but just the CRC case is logged.
  if (b.config_status < 0 || b.config_len > BOOT_LOAD_CCFG_MAX) {
    if (b.config_status < 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "cluster", "snapshot_config_corrupt",
                         "[snapshot] the membership config the snapshot carries failed its CRC check; refusing it "
                         "rather than adopting a corrupted member list\n");
    }
    snprintf(err, err_size, "snapshot membership config failed its CRC check");
    return -1;
  }
  // A length of 0 means the snapshot carries no membership config. The engine then keeps the one
  // it has, and the boot goes on.
  if (b.config_len != 0) engine_adopt_snapshot_cluster_config(engine, b.config.data(), b.config_len, "recovery");
  return 0;
}

// Used directly as a snprintf format by both account store loads, with the store's directory as
// the one argument. A change of the text must keep exactly one %s.
constexpr const char* ACCT_VERSION_REFUSAL =
    "%s holds an account store of a version this build does not read; recreate the store or re-seed the node from a "
    "peer";

// Whether accounts.dat may be older than the booted snapshot: an install that promoted its snapshot and stopped
// before it rewrote the account store (its pending mark still names that snapshot) left the node's own store.
bool account_store_behind_install(LedgerEngine* engine, uint64_t snapshot_seq) {
  uint64_t floor = 0, pending = 0;
  // Three things must hold: the floor record reads, an install is pending, and it names the very
  // snapshot that was booted. With pending=900 and snapshot_seq=900 the store is taken as older.
  // With pending=900 after a fallback to seq 700 it is not, because the store is then compared
  // with a different snapshot.
  return install_floor_read(engine, &floor, &pending, nullptr) == 1 && pending != 0 && pending == snapshot_seq;
}

// Accounts of accounts.dat the snapshot lacks (created after it), and, for the accounts both hold, the store's
// limits and active flag: a change made after the snapshot was durable in the store before it was acknowledged,
// and a direct change has no log frame to replay it. Balances and record seqs stay the snapshot's (the log replay
// moves them on). The store must read whole: continuing with the snapshot's accounts only would lose accounts
// whose creation the WAL no longer holds. 0, or -1 with err set.
int merge_account_store(LedgerEngine* engine, uint32_t account_cap, uint64_t snapshot_seq, uint32_t* merged,
                        char* err, size_t err_size) {
  *merged = 0;
  // No account store is not an error: the snapshot's accounts stand alone, with *merged left at 0.
  // From here on the store exists, and failing to read it stops the boot.
  if (acct_store_exists(engine->acct_store) == 0) return 0;
  const char* meta = engine_account_store_dir(engine);
  std::vector<AccountRecord> records;
  try {
    records.resize(size_t(account_cap) + 1);
  } catch (...) {
    snprintf(err, err_size,
             "accounts.dat in %s could not be read during the snapshot merge (no memory for %u records); refusing to "
             "start rather than drop the accounts created after the snapshot -- restart once memory is available",
             meta, account_cap + 1);
    return -1;
  }
  // The fault seam, when it fires, replaces the read with -1, so it takes the same path as a real
  // unreadable store. A result of 0 or more is the number of records; -2 is kept apart because a
  // store of an unknown version needs another remedy than a damaged one.
  int n =
      recovery_fault_should_fail_read() != 0 ? -1 : acct_store_read(engine->acct_store, records.data(), account_cap);
  if (n == -2) {
    snprintf(err, err_size, ACCT_VERSION_REFUSAL, meta);
    return -1;
  }
  if (n < 0) {
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "read_failed",
                       "[recovery] acct_store_read failed during snapshot merge; refusing to start rather than "
                       "continue with the snapshot's accounts only\n");
    snprintf(err, err_size,
             "the account store in %s (accounts.dat, accounts.meta.log) could not be read during the snapshot merge; "
             "refusing to start rather than drop the accounts created after the snapshot. Restore the account store "
             "from a backup or re-seed the node from a peer",
             meta);
    return -1;
  }
  // Runs over the directory that load_from_snapshot has just filled, so "missing" means not in the
  // snapshot. If the snapshot holds accounts 1 and 2 and the store 1, 2 and 3, account 3 is added
  // and *merged becomes 1. Loading the snapshot after this call instead would defeat the
  // comparison.
  if (ledger_account_dir_merge_missing(&engine->accounts, records.data(), uint32_t(n), merged) != 0) {
    snprintf(err, err_size, "account directory capacity exceeded during snapshot merge");
    return -1;
  }
  if (*merged != 0) {
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "recovery",
                       "[recovery] merged %u account(s) from accounts.dat newer than snapshot\n", *merged);
  }
  // Tested after the missing accounts were added and before any settings are taken. A store left
  // behind by an interrupted install may still add accounts, but its limits and active flags are
  // older than the snapshot's and would undo newer ones.
  if (account_store_behind_install(engine, snapshot_seq)) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_account_settings_kept",
                       "[recovery] the snapshot install at seq=%llu stopped before it rewrote accounts.dat: the "
                       "snapshot's limits and active flags are kept, not the store's older ones\n",
                       (unsigned long long)snapshot_seq);
    return 0;
  }
  uint32_t adopted = 0;
  // Covers the accounts both sides hold, from the same n records as the merge above. adopted
  // counts the accounts changed and feeds just the log line; unlike *merged it is not handed to
  // the caller.
  if (ledger_account_dir_adopt_settings(&engine->accounts, records.data(), uint32_t(n), &adopted) != 0) {
    snprintf(err, err_size, "account limits and active flags of accounts.dat could not be merged over the snapshot");
    return -1;
  }
  if (adopted != 0) {
    ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "recovery",
                       "[recovery] took the limits and active flag of %u account(s) from accounts.dat, changed after "
                       "the snapshot\n",
                       adopted);
  }
  return 0;
}

// Stage 9 with a snapshot generation present. 0, or -1 with err set.
int load_from_snapshot(LedgerEngine* engine, RecoveryLoadResult* out, char* err, size_t err_size) {
  const char* dir = engine_snapshot_dir(engine);
  uint32_t account_cap = engine_account_capacity(engine);
  // A snapshot whose header reads but holds more accounts than this node may hold (max_accounts lowered) is not
  // damage: reading it as unreadable would promote the previous generation over a good one.
  uint32_t header_accounts = 0;
  // Just the header is read here, before any buffer is allocated or any file renamed. With room
  // for 1,000 accounts a header of 1,000 passes and one of 1,001 refuses. If the header itself
  // cannot be read the test is skipped and read_newest decides.
  if (snapshot_store_read_meta(dir, &header_accounts, nullptr, nullptr, nullptr) == 0 &&
      header_accounts > account_cap) {
    snprintf(err, err_size,
             "snapshot account directory capacity exceeded (%s/state_snapshot.dat holds %u accounts, this node fits "
             "%u); nothing was changed -- raise max_accounts and restart",
             dir, header_accounts, account_cap);
    return -1;
  }
  auto b = std::make_unique<SnapshotBuffers>();
  if (!snapshot_buffers_allocate(b.get(), account_cap)) {
    snprintf(err, err_size,
             "not enough memory for the state snapshot's buffers (%u accounts); nothing was changed -- restart once "
             "memory is available",
             account_cap);
    return -1;
  }
  int newest = read_newest(dir, engine_storage_key(engine), b.get(), err, err_size);
  if (newest < 0) return -1;
  if (newest == 1) {
    // A snapshot of another version fails the read just like a damaged one, but it is intact.
    // Without this probe it would be renamed away by the fallback and an older state booted in its
    // place, so the version is checked before boot_previous may touch the files.
    uint32_t version = 0;
    char path[SNAPSHOT_PATH_MAX] = {};
    if (snapshot_store_probe_unsupported(dir, 0, &version, path, sizeof(path)) == 1) {
      ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "snapshot_version_refused",
                         "[recovery] FATAL: %s is snapshot version %u; this build reads versions %s. Recreate the "
                         "store, or re-seed this node from a peer\n",
                         path, version, BOOT_LOAD_SNAPSHOT_READABLE_VERSIONS);
      snprintf(err, err_size,
               "%s is snapshot version %u (this build reads %s); recreate the store or re-seed the node "
               "from a peer",
               path, version, BOOT_LOAD_SNAPSHOT_READABLE_VERSIONS);
      return -1;
    }
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "read_failed",
                       "[recovery] snapshot_store_read failed \xe2\x80\x94 trying the previous snapshot generation\n");
    // Probed now because boot_previous moves the previous generation onto the current name, after
    // which the probe would look at the wrong file. The answer does not change whether the
    // fallback is tried; it only shapes the refusal text if that fails too.
    bool newest_unsealed = snapshot_store_probe_unsealed(dir, engine_storage_key(engine), 0) == 1;
    if (boot_previous(engine, dir, b.get(), newest_unsealed, err, err_size) != 0) return -1;
    out->fallback_boot = 1;
  }
  // From here b holds the booted generation, newest or previous, and out describes it. The fields
  // are set before the remaining steps, so they are filled in even when one of those steps
  // refuses.
  out->snapshot_loaded = 1;
  out->snapshot_seq = b->seq;
  out->snapshot_term = b->term;
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "recovery_snapshot_loaded",
                     "[recovery] loaded state snapshot \xe2\x80\x94 accounts=%u seq=%llu term=%llu\n", b->n_accounts,
                     (unsigned long long)b->seq, (unsigned long long)b->term);
  out->fallback_seq = arm_fallback_generation(engine, dir, b->seq);
  // Must come before the snapshot position is published and the balances are loaded: a balance
  // whose open holds are lost would show reserved money as free. It is also the one step here
  // whose failure moves files, since the same snapshot would fail the same way at each start.
  if (recovery_restore_pending_holds(engine, dir, "recovery") != 0) {
    return refuse_unrestorable_holds(dir, b->seq, err, err_size);
  }
  {
    // The snapshot position, and on one lane the reclaim boundary: nothing at or below it needs the log again.
    uint64_t lanes[RECLAIM_LANES] = {};
    // With no log or one lane, lanes[0] takes the snapshot's seq: at seq=500 the boundary is 500.
    // With two or more lanes the array stays zero, because one global seq does not say how far
    // each lane may be reclaimed.
    bool single = engine->wal == nullptr || wal_lane_count(engine->wal) < 2;
    if (single && b->seq > 0) lanes[0] = b->seq;
    std::lock_guard<std::mutex> guard(engine->ckpt.checkpoint_mutex);
    engine_snapshot_cursor_publish(engine, b->seq, b->term, lanes);
  }
  // Checked ahead of the call so that the refusal carries a capacity status. The buffers are sized
  // by the BOOT_LOAD limits and not by the engine's directories, so a snapshot can fit the former
  // and still not the latter.
  if (b->n_ledgers > engine->ledgers.capacity || b->n_sources > engine->sources.capacity ||
      b->n_currencies > engine->currencies.capacity || b->n_allow > engine->source_allow.capacity) {
    snprintf(err, err_size, "snapshot registry load failed (status=%d)", int(ERR_CAPACITY));
    return -1;
  }
  // dir is passed along because the feature and coverage sections are read from disk again. After
  // a fallback the promotion has already put the previous generation under the current name, so
  // those reads meet the same generation as the rows in b.
  LedgerStatus st =
      engine_load_snapshot_registries(engine, b->ledgers.data(), b->n_ledgers, b->sources.data(), b->n_sources,
                                      b->currencies.data(), b->n_currencies, b->allow.data(), b->n_allow, dir);
  if (st != OK) {
    snprintf(err, err_size, "snapshot registry load failed (status=%d)", int(st));
    return -1;
  }
  if (adopt_membership_config(engine, *b, err, err_size) != 0) return -1;
  if (ledger_account_dir_load(&engine->accounts, b->accounts.data(), b->n_accounts) != 0) {
    snprintf(err, err_size, "snapshot account directory capacity exceeded");
    return -1;
  }
  b.reset();  // the merge needs its own account buffer; do not hold both
  // b is gone, so the seq comes from out, which kept a copy. The merge has to follow the directory
  // load above, since it compares the store with the accounts already in memory.
  return merge_account_store(engine, account_cap, out->snapshot_seq, &out->merged_accounts, err, err_size);
}

// Stage 9 without any snapshot generation: accounts.dat alone. 0, or -1 with err set.
int load_from_account_store(LedgerEngine* engine, char* err, size_t err_size) {
  uint32_t account_cap = engine_account_capacity(engine);
  const char* meta = engine_account_store_dir(engine);
  std::vector<AccountRecord> records;
  int n = 0;
  // With neither a snapshot nor an account store, n stays 0 and the node starts with no accounts;
  // that is how a new node comes up. If the store exists it must read whole, and a failed
  // allocation refuses just like a failed read.
  if (acct_store_exists(engine->acct_store) != 0) {
    try {
      records.resize(size_t(account_cap) + 1);
    } catch (...) {
      snprintf(err, err_size, "acct_store_read failed");
      return -1;
    }
    n = recovery_fault_should_fail_read() != 0 ? -1 : acct_store_read(engine->acct_store, records.data(), account_cap);
    if (n < 0) {
      ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "read_failed", "[recovery] acct_store_read failed\n");
      if (n == -2) {
        snprintf(err, err_size, ACCT_VERSION_REFUSAL, meta);
      } else {
        snprintf(err, err_size, "acct_store_read failed");
      }
      return -1;
    }
  }
  ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "recovery_accounts_loaded", "[recovery] loaded %d accounts\n", n);
  char kept[SNAPSHOT_PATH_MAX];
  struct stat st;
  int len = snprintf(kept, sizeof(kept), "%s/%s", engine_snapshot_dir(engine), UNREADABLE_SNAPSHOT_FILE);
  // The kept file changes nothing in the load: it is looked for just to remind the operator. A
  // path that was cut off is not looked up, so the warning cannot name some other file.
  if (len > 0 && size_t(len) < sizeof(kept) && stat(kept, &st) == 0 && S_ISREG(st.st_mode)) {
    ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "unreadable_snapshot_retained",
                       "[recovery] a previously unrestorable snapshot is still kept at %s (%lld bytes) from an earlier "
                       "pending-section rollback. It is evidence, not state: backups skip it and nothing reads it. "
                       "Remove it once it has been examined\n",
                       kept, (long long)st.st_size);
  }
  if (ledger_account_dir_load(&engine->accounts, records.data(), uint32_t(n)) != 0) {
    snprintf(err, err_size, "account directory capacity exceeded during recovery");
    return -1;
  }
  return 0;
}

// A negative answer means the history log could not be read, a positive one that it holds records
// of the old version; both refuse the boot, and nothing is converted. recovery_load_state runs
// this last, whichever way the state was loaded.
int check_account_history_version(LedgerEngine* engine, char* err, size_t err_size) {
  int rc = acct_store_history_needs_migration(engine->acct_store);
  const char* meta = engine_account_store_dir(engine);
  if (rc < 0) {
    snprintf(err, err_size, "accounts.history.log unreadable");
    return -1;
  }
  if (rc > 0) {
    ledger_log_message(LOG_LEVEL_FATAL, COMPONENT, "acct_history_version_refused",
                       "[recovery] FATAL: %s/accounts.history.log holds version-1 (id-only) records; this build reads "
                       "version 2 only. Recreate the store, or re-seed this node from a peer\n",
                       meta);
    snprintf(err, err_size,
             "%s/accounts.history.log holds version-1 records (this build reads version 2); recreate the "
             "store or re-seed the node from a peer",
             meta);
    return -1;
  }
  return 0;
}

}  // namespace

// Each failed load stops the boot at once, with err naming the loader, and later files are not
// read. Export leases are the exception: a failure there leaves export_leases_ready unset and the
// node runs on. A null engine answers -1 without writing err.
int recovery_load_registries(LedgerEngine* engine, char* err, size_t err_size) {
  if (engine == nullptr) return -1;
  const char* dir = engine_account_store_dir(engine);
  if (load_registry_file(
          dir, "ledgers.dat", "ledger_directory_load",
          [&](const char* p) { return ledger_directory_load(&engine->ledgers, p); }, err, err_size) != 0) {
    return -1;
  }
  char path[BOOT_PATH_MAX];
  if (meta_path(path, dir, "export_leases.dat")) {
    const NodeConfig& c = engine->config;
    if (export_lease_init(&engine->export_leases, path, c.export_lease_ttl_ms, c.export_lease_max_hold_batches) == 0) {
      // Set once the table has loaded, also when the ttl is 0. The ttl only decides whether the
      // log announces that leases are enabled.
      engine->export_leases_ready.store(1);
      if (c.export_lease_ttl_ms != 0) {
        ledger_log_message(LOG_LEVEL_INFO, COMPONENT, "leases_enabled",
                           "[export-lease] enabled: ttl=%u ms max_hold=%llu batches; WAL reclaim will hold above "
                           "registered consumers",
                           c.export_lease_ttl_ms, (unsigned long long)c.export_lease_max_hold_batches);
      }
    } else {
      // Not a refusal: the node runs without lease holds, and says so.
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "leases_init_failed",
                         "[export-lease] %s could not be loaded; export leases are off until the next restart\n", path);
    }
  }
  if (history_retention_init(engine) != 0) {
    snprintf(err, err_size, "history retention: could not initialise the export-position registry");
    return -1;
  }
  // The chain stops at the first load that fails, so err keeps the text of that one and is not
  // overwritten by a later loader.
  if (load_registry_file(
          dir, "sources.dat", "source_directory_load",
          [&](const char* p) { return source_directory_load(&engine->sources, p); }, err, err_size) != 0 ||
      load_registry_file(
          dir, "currencies.dat", "currency_directory_load",
          [&](const char* p) { return currency_directory_load(&engine->currencies, p); }, err, err_size) != 0 ||
      load_registry_file(
          dir, "features.dat", "ledger_features_load",
          [&](const char* p) { return ledger_features_load(&engine->features, p); }, err, err_size) != 0 ||
      load_registry_file(
          dir, "ledger_sources.dat", "ledger_source_allow_load",
          [&](const char* p) { return ledger_source_allow_load(&engine->source_allow, p); }, err, err_size) != 0) {
    return -1;
  }
  return 0;
}

// Either generation is enough to take the snapshot path. If the current file is gone and just the
// previous one is left, going to the account store alone would lose the state that the older
// generation still holds. out is reset first, so nothing from an earlier call shows through.
int recovery_load_state(LedgerEngine* engine, RecoveryLoadResult* out, char* err, size_t err_size) {
  if (engine == nullptr || out == nullptr) return -1;
  *out = RecoveryLoadResult{};
  const char* dir = engine_snapshot_dir(engine);
  bool have_snapshot = snapshot_store_exists(dir) != 0 || snapshot_store_prev_exists(dir) != 0;
  int rc =
      have_snapshot ? load_from_snapshot(engine, out, err, err_size) : load_from_account_store(engine, err, err_size);
  if (rc != 0) return -1;
  // Counted after the load and the merge, so it includes accounts that came from accounts.dat.
  // With 1,000 accounts in the snapshot and 3 merged in, the live count is expected to be 1,003.
  out->account_count = uint32_t(engine->accounts.live_count.load());
  return check_account_history_version(engine, err, err_size);
}

// Replaces the ledger, source, currency and allow registries with the snapshot's and joins the
// feature state to it. The mask, floor and enforcement getters take no directory and answer for
// the snapshot the store read last, so the caller must have read this one just before. Later
// refusals do not put the old registries back: a caller that gets anything but OK must not go on
// with this engine.
LedgerStatus engine_load_snapshot_registries(LedgerEngine* engine, const LedgerRecord* ledgers, uint32_t n_ledgers,
                                             const SourceRecord* sources, uint32_t n_sources,
                                             const CurrencyRecord* currencies, uint32_t n_currencies,
                                             const SourceAllowPair* allow, uint32_t n_allow, const char* snapshot_dir) {
  if (engine == nullptr) return ERR_CONFIG;
  // All four counts are tested before anything is written, so ERR_CAPACITY leaves the registries
  // as they were. The copies below have no bounds check of their own and depend on this one.
  if (n_ledgers > engine->ledgers.capacity || n_sources > engine->sources.capacity ||
      n_currencies > engine->currencies.capacity || n_allow > engine->source_allow.capacity) {
    return ERR_CAPACITY;
  }
  ledger_directory_lock(&engine->ledgers);
  // The count is 0 while the rows are overwritten and is raised once the copy is done, so it never
  // covers a half-written row. The same pattern follows for sources and currencies, each under its
  // own lock, with no two locks held together.
  engine->ledgers.count = 0;
  // A caller may pass a null pointer with a count of 0. memcpy must not be given a null pointer
  // even for zero bytes, hence the test.
  if (n_ledgers != 0) memcpy(engine->ledgers.records, ledgers, sizeof(LedgerRecord) * n_ledgers);
  engine->ledgers.count = n_ledgers;
  ledger_directory_unlock(&engine->ledgers);
  source_directory_lock(&engine->sources);
  engine->sources.count = 0;
  if (n_sources != 0) memcpy(engine->sources.records, sources, sizeof(SourceRecord) * n_sources);
  engine->sources.count = n_sources;
  source_directory_unlock(&engine->sources);
  currency_directory_lock(&engine->currencies);
  engine->currencies.count = 0;
  if (n_currencies != 0) memcpy(engine->currencies.records, currencies, sizeof(CurrencyRecord) * n_currencies);
  engine->currencies.count = n_currencies;
  currency_directory_unlock(&engine->currencies);
  currency_directory_set_enforcement(&engine->currencies, snapshot_store_read_currency_enforcement() != 0 ? 1 : 0);

  if (snapshot_store_read_feature_mask_status() < 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "features", "snapshot_feature_mask_corrupt",
                       "[features] snapshot feature-activation mask failed its CRC check (on-disk corruption); "
                       "refusing to load rather than run with an undetectably-flipped feature set\n");
    return ERR_CORRUPTION;
  }
  uint64_t snapshot_mask = snapshot_store_read_feature_mask();
  // Bits set in the snapshot and not supported here. With a snapshot mask of 0x13 and a supported
  // mask of 0x0f the result is 0x10 and the load is refused, because running on without a feature
  // the cluster uses would make this node apply records differently.
  uint64_t unsupported = snapshot_mask & ~ledger_features_supported_mask();
  if (unsupported != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "features", "snapshot_unsupported_feature",
                       "[features] snapshot carries active feature mask 0x%llx with bit(s) 0x%llx this build does not "
                       "support; refusing to load \xe2\x80\x94 this binary is incompatible with a feature the cluster "
                       "has activated (downgrade or wrong build)\n",
                       (unsigned long long)snapshot_mask, (unsigned long long)unsupported);
    return ERR_CONFIG;
  }
  // A union: features already active on this node stay active although the snapshot lacks them. A
  // snapshot mask of 0x5 and a local mask of 0x2 give 0x7. The unsupported test above looked just
  // at the snapshot's bits.
  uint64_t mask = snapshot_mask | ledger_features_activated_mask(&engine->features);
  if (ledger_features_set_mask(&engine->features, mask) != OK) return ERR_CONFIG;
  if (snapshot_store_read_retired_idem_pad() != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "features", "snapshot_idem_deadline_refused",
                       "[features] snapshot carries the retired idem-deadline legacy floor (lanes header pad); this "
                       "build has no clock-based idempotency window. Refusing to load: re-seed from a store written "
                       "by this build\n");
    return ERR_CONFIG;
  }
  if (snapshot_store_read_history_floor_status() < 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "history", "snapshot_history_floor_corrupt",
                       "[history] snapshot history purge floor failed its CRC check; refusing to load\n");
    return ERR_CORRUPTION;
  }
  uint64_t floor = snapshot_store_read_history_floor();
  // A floor of 0 means nothing was purged and asks for nothing. Any other value says history below
  // it is gone, which makes sense only with the purge feature active, so the two are checked
  // against each other before the floor is applied. An engine without segments skips the advance.
  if (floor != 0) {
    if ((mask & HISTORY_PURGE_MASK) == 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "history", "snapshot_history_floor_without_feature",
                         "[history] snapshot carries history purge floor %llu but feature history-purge is not active "
                         "in it; refusing to load\n",
                         (unsigned long long)floor);
      return ERR_CORRUPTION;
    }
    // In memory only: a restart takes the floor from the snapshot again.
    if (engine->segments != nullptr) segment_dir_advance_history_floor(engine->segments, floor, 0, 0, 0, 0);
  }
  // Cleared before the records are decoded, so that values from an earlier load cannot pass for
  // the snapshot's. The check near the end relies on this: there an hp activation seq of 0 means
  // that no record was found.
  engine->features.hp_activation_seq.store(0);
  engine->features.hp_activation_hlc.store(0);
  engine->features.jfs_activation_seq.store(0);
  {
    uint8_t fact[BOOT_LOAD_FACT_MAX];
    uint32_t len = 0;
    if (snapshot_store_read_feature_section(snapshot_dir, engine_storage_key(engine), fact, sizeof(fact), &len) != 0) {
      ledger_log_message(LOG_LEVEL_ERROR, "features", "snapshot_feature_section_corrupt",
                         "[features] snapshot feature-activation section is unreadable or fails its CRC; refusing to "
                         "load\n");
      return ERR_CORRUPTION;
    }
    if (ledger_features_decode_records(&engine->features, fact, len) != OK) {
      ledger_log_message(LOG_LEVEL_ERROR, "features", "snapshot_feature_record_unknown",
                         "[features] snapshot carries a feature-activation record this build cannot read (unknown "
                         "feature or version); refusing to load\n");
      return ERR_CORRUPTION;
    }
  }
  {
    std::unique_ptr<uint8_t[]> hcov(new (std::nothrow) uint8_t[BOOT_LOAD_HCOV_MAX]);
    uint32_t len = 0;
    // The order protects the adoption: it runs only if the buffer exists and the section was read,
    // and it gets len as the read set it. Memory from the nothrow new is freed on both ways out of
    // the block.
    if (!hcov ||
        snapshot_store_read_history_coverage(snapshot_dir, engine_storage_key(engine), hcov.get(), BOOT_LOAD_HCOV_MAX,
                                             &len) != 0 ||
        history_retention_coverage_adopt(engine, hcov.get(), len) != OK) {
      ledger_log_message(LOG_LEVEL_ERROR, "history", "snapshot_history_coverage_corrupt",
                         "[history] snapshot export-coverage section is unreadable or malformed; refusing to load\n");
      return ERR_CORRUPTION;
    }
  }
  // Looks at the snapshot's own mask and not at the union, because a feature active just on this
  // node needs no record in the snapshot. It has to come after the decode above, which is what
  // fills in the activation seq.
  if ((snapshot_mask & HISTORY_PURGE_MASK) != 0 && ledger_features_hp_activation_seq(&engine->features) == 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "features", "snapshot_history_purge_without_activation",
                       "[features] snapshot has history-purge active but carries no activation record (position, "
                       "H_A); refusing to load\n");
    return ERR_CORRUPTION;
  }
  // The allow pairs come last and the status of their load is the result of the whole function, so
  // OK means that each earlier step has passed too.
  return ledger_source_allow_load_entries(&engine->source_allow, allow, n_allow);
}

// The smallest of three limits: the slots in the slabs, max_accounts, and UINT32_MAX - 1. Four
// slabs of 1,000 with max_accounts=3000 give 3,000; with max_accounts=9000 they give 4,000. The
// product is formed in 64 bits so it cannot wrap, and the last limit keeps account_cap + 1 within
// 32 bits.
uint32_t engine_account_capacity(const LedgerEngine* engine) {
  uint64_t capacity = uint64_t(engine->accounts.slab_count) * engine->accounts.slab_capacity;
  if (capacity > engine->config.max_accounts) capacity = engine->config.max_accounts;
  if (capacity > UINT32_MAX - 1) capacity = UINT32_MAX - 1;
  return uint32_t(capacity);
}

// The account rows follow this node's capacity, while the registries have fixed limits, each with
// one row more. read_full takes its limits from these sizes, so a change here changes how much a
// read may return. On failure the vectors already grown stay in b and are freed with it.
bool snapshot_buffers_allocate(SnapshotBuffers* b, uint32_t account_cap) {
  try {
    b->accounts.resize(size_t(account_cap) + 1);
    b->ledgers.resize(size_t(BOOT_LOAD_LEDGER_CAP) + 1);
    b->sources.resize(size_t(BOOT_LOAD_SOURCE_CAP) + 1);
    b->currencies.resize(size_t(BOOT_LOAD_CURRENCY_CAP) + 1);
    b->allow.resize(size_t(BOOT_LOAD_ALLOW_CAP) + 1);
    b->config.resize(BOOT_LOAD_CCFG_MAX);
  } catch (...) {
    return false;
  }
  return true;
}
