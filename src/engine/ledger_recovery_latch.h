// Recovery latches: verdicts of boot recovery and snapshot install that must outlive a restart, each an in-memory
// latch in the engine backed by a small marker file, with the writers, clearers and readers of those files.
// Invariant: a latch is raised together with its file (a failed write keeps the latch up for this run), boot
// restores every latch from its file before anything else, and only a named later event removes the file first
// and then lowers the latch; a malformed file latches the most restrictive value.
// Callers: boot recovery, engine open and the TTL thread (tick), the identity rebuild, the coverage indexer,
// snapshot install, the admission gates and the fingerprints.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

struct LedgerEngine;

// Marker files; all live in the snapshot directory except control_account.diverged (meta directory).
constexpr const char* REPLAY_HOLE_FILE = "replay_hole";
constexpr const char* DEDUP_UNCOVERED_MARKER_FILE = "dedup_uncovered.marker";
constexpr const char* DEDUP_REBUILD_MISSING_FILE = "dedup_rebuild_missing";
constexpr const char* DEDUP_INSTALL_FLOOR_FILE = "dedup_install_floor";

// First lines, and how much of each file a reader looks at.
constexpr const char* REPLAY_HOLE_HEADER = "replay-hole v1\n";
constexpr const char* DEDUP_UNCOVERED_HEADER = "dedup-uncovered v2\n";
constexpr const char* DEDUP_REBUILD_MISSING_HEADER = "dedup-rebuild-missing v2\n";
constexpr const char* DEDUP_INSTALL_FLOOR_HEADER = "dedup-install-floor v1\n";
constexpr size_t REPLAY_HOLE_HEADER_LEN = 15;
constexpr size_t DEDUP_UNCOVERED_HEADER_LEN = 19;
constexpr size_t DEDUP_REBUILD_MISSING_HEADER_LEN = 25;
constexpr size_t DEDUP_INSTALL_FLOOR_HEADER_LEN = 23;
constexpr size_t REPLAY_HOLE_READ_MAX = 127;
constexpr size_t LATCH_MARKER_READ_MAX = 255;

// The latch state embedded in the engine (all zero at creation). The dedup-uncovered group changes only under
// dedup_uncovered_mutex; every field is an atomic word so readers on other threads need no lock.
struct RecoveryLatchState {
  std::mutex dedup_uncovered_mutex;
  std::atomic<uint8_t> dedup_uncovered{0};               // dedup_uncovered.marker present or unreadable
  std::atomic<uint8_t> dedup_uncovered_marker_valid{0};  // the marker parsed as a well-formed v2 record
  std::atomic<uint8_t> dedup_uncovered_covering{0};      // written for an install whose snapshot covers fully
  std::atomic<uint64_t> dedup_uncovered_label{0};        // the snapshot seq it was written for; 0 unknown
  std::atomic<uint8_t> dedup_uncovered_install_hold{0};  // an install's own marker is in force: the tick waits

  std::atomic<uint8_t> dedup_coverage_ok{0};  // lowered by every latch; raised by mark_ok and the tick only
  std::atomic<uint64_t> replay_hole_seq{0};   // lowest committed frame replay left unapplied; 0 none
  std::atomic<int32_t> dedup_missing_latched{0};
  std::atomic<uint64_t> dedup_missing_count{0};   // at least 1 while latched
  std::atomic<uint64_t> dedup_missing_lowest{0};  // at least 1 while latched; only moves down while latched
  std::atomic<uint64_t> dedup_missing_cleared_through{0};
  std::atomic<int32_t> dedup_missing_removal_armed{0};
  std::atomic<int32_t> dedup_missing_cause_full{0};  // the rebuild hit a slab's capacity cap
  std::atomic<uint8_t> control_account_diverged{0};  // control_account.diverged exists

  // Serialises the marker files' writes and removals: two writers of one file share its "<file>.tmp".
  std::mutex file_mutex;
};

// The fields of dedup_install_floor after `pending`.
struct InstallFloorExtra {
  uint64_t committed;
  uint64_t bseg;
  uint32_t bslot;
  uint8_t present;
  uint8_t retained;
  uint64_t gaplo;
  uint8_t gaplo_present;
  uint8_t gapx;
  uint8_t div;
};

// The snapshot directory: snapshot_dir, else data_dir (the meta directory is engine_account_store_dir).
const char* engine_snapshot_dir(const LedgerEngine* engine);

// Writers: the durable small-file replace, mode 0644. 0, or -1 with errno (nothing written without a directory).
int replay_hole_write(LedgerEngine* engine, uint64_t seq, int status);
int dedup_uncovered_write_raw(LedgerEngine* engine, const char* text, int len);  // len <= 0 fails (EINVAL)
int dedup_missing_write(LedgerEngine* engine, uint64_t missing, uint64_t through, uint64_t lowest);
// The full form when pending is non-zero and extra is given with present set, else the short form.
int install_floor_write(LedgerEngine* engine, uint64_t floor, uint64_t pending, const InstallFloorExtra* extra);

// Clearers: unlink, then fsync the directory; an absent file succeeds without the sync. 0, or -1 with errno.
int replay_hole_clear(LedgerEngine* engine);
int dedup_uncovered_clear(LedgerEngine* engine);
int dedup_missing_clear(LedgerEngine* engine);
// Snapshot install replaced accounts and registries: removes control_account.diverged and lowers its latch.
void install_clear_control_diverged(LedgerEngine* engine, uint64_t install_seq);

// 1 record found, 0 no file, -1 unreadable (every output zeroed first; outputs may be null).
int install_floor_read(LedgerEngine* engine, uint64_t* floor, uint64_t* pending, InstallFloorExtra* extra);

// Latch operations; those answering an int answer -1 for a null engine.
// The lowest hole wins; seq 0 is refused. Answers the file write's result.
int engine_replay_hole_latch(LedgerEngine* engine, uint64_t seq, int status);
// Non-covering marker with the label; the latch holds even when the write failed. Answers the write's result.
int engine_dedup_latch_uncovered(LedgerEngine* engine, uint64_t label);
// Boot: the snapshot's dedup deadline section is unusable. 0, or -1 with the fields unchanged and the errno kept
// for recovery_mark_uncovered_errno.
int recovery_mark_uncovered_bad_dexp(LedgerEngine* engine, uint64_t seq);
int recovery_mark_uncovered_errno(void);  // this thread's errno of the last failed mark (EIO when it was 0)
// `what` names the rebuild that failed and starts the log line. Answers the file write's result.
int engine_dedup_rebuild_missing_latch(LedgerEngine* engine, uint64_t missing, uint64_t through, const char* what);
// Raises dedup_coverage_ok unless the missing-identity latch or a replay hole is up.
void engine_dedup_coverage_mark_ok(LedgerEngine* engine);
// Clears a covering dedup-uncovered marker (not while an install holds it); a non-covering one stays.
void engine_dedup_uncovered_tick(LedgerEngine* engine);
// Snapshot install at install_seq, after its state is in place: inherits the snapshot's own hole or clears the
// latches the install covers. install_seq 0 does nothing.
void engine_install_clears_latches(LedgerEngine* engine, uint64_t install_seq, uint64_t snapshot_hole_seq);

// Boot restore: dedup_uncovered.marker, replay_hole, dedup_rebuild_missing, in this order.
void recovery_restore_latches(LedgerEngine* engine);
// Boot restore: control_account.diverged in the meta directory.
void recovery_restore_control_diverged(LedgerEngine* engine);
// 1 while any latch that keeps the node from proving dedup coverage is up (uncovered, hole, missing identities).
int recovery_latch_any_up(const LedgerEngine* engine);
