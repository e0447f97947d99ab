// Recovery latches and their marker files: the durable writes, the removals, the boot restore and the latch
// operations over the engine's RecoveryLatchState.
// Invariant: a marker is replaced whole (temporary, fsync, rename, directory fsync) or not at all, and is removed
// before its latch is lowered; every write and removal holds the latch state's file mutex.
// Called by boot recovery, engine open, the TTL thread, the identity rebuild, the coverage indexer and install.
#include "engine/ledger_recovery_latch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"

namespace {

constexpr const char* COMPONENT = "recovery";
// Starts with its own separator because the log lines append it straight after their last word;
// strerror text follows it, and on success both trailing fields are empty strings.
constexpr const char* WRITE_WARNING = "; WARNING: the durable flag could not be written: ";

// A fixed buffer on the caller's stack, so a path needs no allocation and nobody has to free it.
// The wrapping struct keeps the array size visible through a pointer, which sizeof(out->text)
// relies on.
struct MarkerPath {
  char text[REGISTRY_PATH_MAX];
};

// 0 with the path of name in dir, or -1 with errno: an engine without a directory has nowhere to keep a marker.
int marker_path(const char* dir, const char* name, MarkerPath* out) {
  // An empty directory must be refused here: the format below would otherwise build
  // "/replay_hole", a file at the filesystem root.
  if (dir == nullptr || dir[0] == 0) {
    errno = ENOENT;
    return -1;
  }
  int n = snprintf(out->text, sizeof(out->text), "%s/%s", dir, name);
  // snprintf answers the length it wanted to write, without the NUL, so a result equal to the
  // buffer size is already truncated. A cut path could name a different file and must never reach
  // open or unlink.
  if (n < 0 || size_t(n) >= sizeof(out->text)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// The durable small-file replace of one marker; the file mutex is held by the caller.
int marker_write_locked(LedgerEngine* engine, const char* name, const char* text, size_t len) {
  MarkerPath path;
  if (marker_path(engine_snapshot_dir(engine), name, &path) != 0) return -1;
  RegistryReplaceResult rc = registry_durable_replace(path.text, reinterpret_cast<const uint8_t*>(text), len, nullptr,
                                                      0, 0644, METADATA_FAULT_SITE_OTHER);
  if (rc == REGISTRY_REPLACE_OK) return 0;
  // After a failed directory sync the new marker may be in place, but its name may not survive a power loss.
  if (rc == REGISTRY_REPLACE_PATH_TOO_LONG) errno = ENAMETOOLONG;
  // Callers print strerror(errno) after a -1, so a failure that left errno at 0 is given a real
  // code instead of reading as success.
  if (errno == 0) errno = EIO;
  return -1;
}

// Needs file_mutex held and a non-null engine. The text cannot be cut: 15 header bytes, "seq="
// with up to 20 digits, " status=" with up to 11 characters and a newline make at most 59, below
// the 96 here and the 127 a reader takes.
int replay_hole_write_locked(LedgerEngine* engine, uint64_t seq, int status) {
  char text[96];
  int len = snprintf(text, sizeof(text), "replay-hole v1\nseq=%llu status=%d\n", (unsigned long long)seq, status);
  return marker_write_locked(engine, REPLAY_HOLE_FILE, text, size_t(len));
}

// Takes file_mutex itself, and std::mutex is not recursive, so code that already holds it must
// call marker_write_locked, as engine_replay_hole_latch does.
int marker_write(LedgerEngine* engine, const char* name, const char* text, size_t len) {
  std::lock_guard<std::mutex> guard(engine->latches.file_mutex);
  return marker_write_locked(engine, name, text, len);
}

// unlink, then a directory fsync that makes the removal durable; an absent file needs neither.
int remove_durably(const char* dir, const char* name) {
  MarkerPath path;
  if (marker_path(dir, name, &path) != 0) return -1;
  if (unlink(path.text) != 0) return errno == ENOENT ? 0 : -1;
  // A failed sync is answered as a failure although the name is already gone, so callers keep
  // their latch up rather than trust a removal that a power loss could undo.
  return ledger_fsync_dir(dir);
}

// The tick calls this through dedup_uncovered_clear while it holds dedup_uncovered_mutex. The lock
// order is therefore dedup_uncovered_mutex first, file_mutex second; taking them the other way
// round could deadlock.
int marker_clear(LedgerEngine* engine, const char* name) {
  if (engine == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> guard(engine->latches.file_mutex);
  return remove_durably(engine_snapshot_dir(engine), name);
}

// Both codes are negative so they share one int with the byte count. They are kept apart because a
// missing file means no latch, while a file that exists but cannot be read must still raise one.
enum : int { READ_MISSING = -2, READ_FAILED = -1 };

// Up to max bytes of a marker into buf (NUL-terminated, buf holds max + 1): the count read, READ_MISSING when the
// file does not exist, READ_FAILED on any other error.
int marker_read(const LedgerEngine* engine, const char* name, char* buf, size_t max) {
  buf[0] = 0;
  MarkerPath path;
  // The writers build their path with the same function, so where it fails they could not have
  // stored a marker either, and the answer is "no file".
  if (marker_path(engine_snapshot_dir(engine), name, &path) != 0) return READ_MISSING;
  int fd = open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? READ_MISSING : READ_FAILED;
  ssize_t n = ledger_read_full(fd, buf, max);
  close(fd);
  if (n < 0) return READ_FAILED;
  // n can equal max, which is why buf needs one byte more. The terminator bounds the sscanf calls
  // that parse the buffer; anything in the file beyond max bytes is ignored.
  buf[n] = 0;
  return int(n);
}

bool header_matches(const char* buf, int n, const char* header, size_t header_len) {
  // The length is cast to int on purpose: compared with a size_t, READ_MISSING (-2) would turn
  // into a huge unsigned number and pass. As it stands, the error codes, an empty file and a short
  // file all fail before memcmp runs.
  return n >= int(header_len) && memcmp(buf, header, header_len) == 0;
}

// Lowers word to value, with 0 meaning "not set yet": from 0, the values 50, 30, 40 in turn leave
// 50, 30, 30. A failed exchange reloads cur, so the test runs again against what another thread
// stored. The value must not be 0, which would erase the record; callers refuse 0 or replace it
// with 1.
void lower_to(std::atomic<uint64_t>& word, uint64_t value) {
  uint64_t cur = word.load();
  while ((cur == 0 || value < cur) && !word.compare_exchange_weak(cur, value)) {
  }
}

// The two trailing fields of a latch line: empty, or the warning and the error text of a failed write.
const char* write_warning(int rc) { return rc == 0 ? "" : WRITE_WARNING; }
// Takes a saved errno because the calls made between the write and the log line may change the
// thread's current one.
const char* write_error_text(int rc, int saved_errno) { return rc == 0 ? "" : strerror(saved_errno); }

// Per thread, as errno is: the errno of this thread's last failed mark.
thread_local int tl_mark_uncovered_errno = 0;

// Writes a non-covering dedup-uncovered marker; the dedup-uncovered mutex is held by the caller.
int write_uncovered_marker(LedgerEngine* engine, uint64_t label) {
  char text[128];
  // Boot restore accepts the record only when all four fields parse, so bound and mclock must be
  // written even though their values are not used there. Leaving one out would make the marker
  // restore as invalid and lose the label.
  int len = snprintf(text, sizeof(text), "dedup-uncovered v2\nlabel=%llu covering=%d bound=0 mclock=0\n",
                     (unsigned long long)label, 0);
  return dedup_uncovered_write_raw(engine, text, len);
}

// The caller holds dedup_uncovered_mutex. The label and the covering word are stored before the
// flag, so a reader without the lock that sees this call raise the flag finds them already set.
// With covering at 0 the tick will not lift this latch.
void set_uncovered_locked(RecoveryLatchState& l, uint64_t label) {
  l.dedup_uncovered_label.store(label);
  l.dedup_uncovered_covering.store(0);
  l.dedup_uncovered.store(1);
  l.dedup_uncovered_marker_valid.store(1);
}

}  // namespace

// An empty data_dir comes back as it is and is refused later by marker_path. The engine is not
// checked for null here; callers do that first.
const char* engine_snapshot_dir(const LedgerEngine* engine) {
  return engine->config.snapshot_dir[0] != 0 ? engine->config.snapshot_dir : engine->config.data_dir;
}

// ---------------------------------------------------------------------------------------------------------------
// Writers, clearers, reader.

int replay_hole_write(LedgerEngine* engine, uint64_t seq, int status) {
  // Writes the file alone and leaves replay_hole_seq untouched. It also replaces a record that
  // names a lower seq: the rule that the lowest hole wins is kept by engine_replay_hole_latch, not
  // here.
  if (engine == nullptr) return -1;
  std::lock_guard<std::mutex> guard(engine->latches.file_mutex);
  return replay_hole_write_locked(engine, seq, status);
}

// The text is stored as given, without a format check. Text that the boot restore cannot parse
// still raises the latch there, but with marker_valid, label and covering at 0.
int dedup_uncovered_write_raw(LedgerEngine* engine, const char* text, int len) {
  if (engine == nullptr || text == nullptr || len <= 0) {
    errno = EINVAL;
    return -1;
  }
  return marker_write(engine, DEDUP_UNCOVERED_MARKER_FILE, text, size_t(len));
}

int dedup_missing_write(LedgerEngine* engine, uint64_t missing, uint64_t through, uint64_t lowest) {
  if (engine == nullptr) return -1;
  char text[128];
  // With three 20-digit numbers the text is 111 bytes, so it fits the buffer. The restore wants
  // all three fields and treats a record with fewer as malformed.
  int len = snprintf(text, sizeof(text), "dedup-rebuild-missing v2\nmissing=%llu through=%llu lowest=%llu\n",
                     (unsigned long long)missing, (unsigned long long)through, (unsigned long long)lowest);
  return marker_write(engine, DEDUP_REBUILD_MISSING_FILE, text, size_t(len));
}

int install_floor_write(LedgerEngine* engine, uint64_t floor, uint64_t pending, const InstallFloorExtra* extra) {
  if (engine == nullptr) return -1;
  char text[320];
  int len;
  // Both forms share one header, and the reader tells them apart by how many fields it can parse:
  // 9 for the full form, 2 for the short one.
  if (pending != 0 && extra != nullptr && extra->present != 0) {
    // The flags are reduced to 0 or 1 because the reader takes only an exact 1 as set; a raw 4
    // would read back as 0. The longest text is 204 bytes, under both this buffer and
    // LATCH_MARKER_READ_MAX, so no field is cut off on reading.
    len = snprintf(text, sizeof(text),
                   "dedup-install-floor v1\nfloor=%llu pending=%llu committed=%llu bseg=%llu bslot=%u retained=%d "
                   "gaplo=%llu gapx=%d div=%d\n",
                   (unsigned long long)floor, (unsigned long long)pending, (unsigned long long)extra->committed,
                   (unsigned long long)extra->bseg, extra->bslot, extra->retained != 0 ? 1 : 0,
                   (unsigned long long)extra->gaplo, extra->gapx != 0 ? 1 : 0, extra->div != 0 ? 1 : 0);
  } else {
    len = snprintf(text, sizeof(text), "dedup-install-floor v1\nfloor=%llu pending=%llu\n", (unsigned long long)floor,
                   (unsigned long long)pending);
  }
  return marker_write(engine, DEDUP_INSTALL_FLOOR_FILE, text, size_t(len));
}

// This and the next two clearers remove only the file. The word in memory stays up until the
// caller has seen a 0 and lowers it, so a failed removal never leaves a lowered latch with its
// file still in place.
int replay_hole_clear(LedgerEngine* engine) { return marker_clear(engine, REPLAY_HOLE_FILE); }
int dedup_uncovered_clear(LedgerEngine* engine) { return marker_clear(engine, DEDUP_UNCOVERED_MARKER_FILE); }
int dedup_missing_clear(LedgerEngine* engine) { return marker_clear(engine, DEDUP_REBUILD_MISSING_FILE); }

void install_clear_control_diverged(LedgerEngine* engine, uint64_t install_seq) {
  if (engine == nullptr || engine->latches.control_account_diverged.load() == 0) return;
  // This marker lives in the account store directory, not in the snapshot directory that
  // marker_clear works on.
  const char* dir = engine_account_store_dir(engine);
  {
    std::lock_guard<std::mutex> guard(engine->latches.file_mutex);
    // The steps are spelled out instead of calling remove_durably because a failed directory sync
    // is tolerated here, whereas that function would report it as a failure.
    MarkerPath path;
    if (marker_path(dir, CONTROL_ACCOUNT_DIVERGED_FILE, &path) != 0) return;
    // If the file cannot be removed the latch stays up: lowering it now would only have the next
    // boot raise it again from the file.
    if (unlink(path.text) != 0 && errno != ENOENT) return;
    // Best effort: should the removal not survive a power loss, the next boot latches diverged again.
    (void)ledger_fsync_dir(dir);
  }
  engine->latches.control_account_diverged.store(0);
  ledger_log_message(LOG_LEVEL_WARN, "metadata", "control_account_diverged_cleared",
                     "[metadata] snapshot install at %llu replaced this node's accounts and ledger registry with the "
                     "cluster's: control_account.diverged cleared; it may lead again and reports ready\n",
                     (unsigned long long)install_seq);
}

int install_floor_read(LedgerEngine* engine, uint64_t* floor, uint64_t* pending, InstallFloorExtra* extra) {
  // The outputs are zeroed before any check, so they hold defined values after a 0 or a -1 as
  // well.
  if (floor != nullptr) *floor = 0;
  if (pending != nullptr) *pending = 0;
  if (extra != nullptr) *extra = InstallFloorExtra{};
  if (engine == nullptr) return -1;
  char buf[LATCH_MARKER_READ_MAX + 1];
  int n = marker_read(engine, DEDUP_INSTALL_FLOOR_FILE, buf, LATCH_MARKER_READ_MAX);
  if (n == READ_MISSING) return 0;
  // Covers a read error, an empty file and a foreign header alike: the file exists but its floor
  // is unknown, which must not be mistaken for "no file".
  if (n <= 0 || !header_matches(buf, n, DEDUP_INSTALL_FLOOR_HEADER, DEDUP_INSTALL_FLOOR_HEADER_LEN)) return -1;
  unsigned long long f = 0, p = 0, committed = 0, bseg = 0, gaplo = 0;
  unsigned bslot = 0;
  int retained = 0, gapx = 0, div = 0;
  // sscanf stops at the first field that does not match, so the count tells how far the record is
  // usable, and the fields after that point keep their zero initial values.
  int fields = sscanf(buf + DEDUP_INSTALL_FLOOR_HEADER_LEN,
                      "floor=%llu pending=%llu committed=%llu bseg=%llu bslot=%u retained=%d gaplo=%llu gapx=%d div=%d",
                      &f, &p, &committed, &bseg, &bslot, &retained, &gaplo, &gapx, &div);
  if (fields < 2) return -1;
  if (floor != nullptr) *floor = f;
  if (pending != nullptr) *pending = p;
  // The extra part counts only when committed, bseg and bslot are all there. "floor=900
  // pending=950 committed=940 bseg=3" parses 4 fields, so floor and pending are returned and extra
  // stays not present. Later fields are optional one by one: with 7, gaplo is taken while gapx and
  // div stay 0.
  if (fields >= 5 && extra != nullptr) {
    extra->present = 1;
    extra->committed = committed;
    extra->bseg = bseg;
    extra->bslot = bslot;
    if (fields >= 6) extra->retained = retained == 1 ? 1 : 0;
    if (fields >= 7) {
      extra->gaplo = gaplo;
      // Tells a recorded gaplo of 0 from a record that ends before that field.
      extra->gaplo_present = 1;
    }
    if (fields >= 8) extra->gapx = gapx == 1 ? 1 : 0;
    if (fields >= 9) extra->div = div == 1 ? 1 : 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Latch operations.

int engine_replay_hole_latch(LedgerEngine* engine, uint64_t seq, int status) {
  // Seq 0 is the word's "no hole" value and could not be latched.
  if (engine == nullptr || seq == 0) return -1;
  RecoveryLatchState& l = engine->latches;
  // The word is lowered before the file is touched, so admissions are already refused while the
  // write runs and remain so if it fails. With a hole at 30 standing, a call for 40 keeps 30 and
  // writes 30 to the file again.
  lower_to(l.replay_hole_seq, seq);
  l.dedup_coverage_ok.store(0);
  int rc;
  uint64_t latched;
  {
    // The seq is read under the file mutex, so whichever write lands last carries the lowest hole.
    std::lock_guard<std::mutex> guard(l.file_mutex);
    latched = l.replay_hole_seq.load();
    rc = replay_hole_write_locked(engine, latched, status);
  }
  // Logging may overwrite errno, so it is kept for the message and put back for the caller.
  int saved_errno = errno;
  ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "replay_hole_latched",
                     "[recovery] committed transfer frame seq=%llu was NOT applied during replay (%s); every later "
                     "frame applied on top of the hole, and nothing re-applies a frame below the cursor. This node "
                     "refuses admissions and is not promotable; it keeps voting and following. Re-seed it with a "
                     "snapshot install (wipe the data directory and let it rejoin); an install covering seq %llu "
                     "clears this. Metric: replay_hole_seq%s%s\n",
                     (unsigned long long)seq, ledger_status_str(LedgerStatus(status)), (unsigned long long)latched,
                     write_warning(rc), write_error_text(rc, saved_errno));
  errno = saved_errno;
  return rc;
}

int engine_dedup_latch_uncovered(LedgerEngine* engine, uint64_t label) {
  if (engine == nullptr) return -1;
  RecoveryLatchState& l = engine->latches;
  // Held across the file write and the stores, so the tick cannot remove the new marker by judging
  // it on the old fields.
  std::lock_guard<std::mutex> guard(l.dedup_uncovered_mutex);
  int rc = write_uncovered_marker(engine, label);
  int saved_errno = errno;
  // Runs whatever rc is: a node whose marker could not be written stays uncovered for this run.
  // recovery_mark_uncovered_bad_dexp differs, leaving these fields alone on failure because the
  // start is refused.
  set_uncovered_locked(l, label);
  l.dedup_coverage_ok.store(0);
  errno = saved_errno;
  return rc;
}

int recovery_mark_uncovered_bad_dexp(LedgerEngine* engine, uint64_t seq) {
  if (engine == nullptr) return -1;
  RecoveryLatchState& l = engine->latches;
  // Lowered before the write is tried, so it is down on the failure path too.
  l.dedup_coverage_ok.store(0);
  std::lock_guard<std::mutex> guard(l.dedup_uncovered_mutex);
  if (write_uncovered_marker(engine, seq) != 0) {
    // Saved before logging can change errno, and never 0, so recovery_mark_uncovered_errno has a
    // real code to give after a failure.
    tl_mark_uncovered_errno = errno != 0 ? errno : EIO;
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "recovery_dedup_deadlines_bad_mark_failed",
                       "[recovery] the dedup deadline section of this node's snapshot (seq=%llu) is unusable, and "
                       "recording the node as dedup-uncovered failed (%s); refusing to start\n",
                       (unsigned long long)seq, strerror(tl_mark_uncovered_errno));
    errno = tl_mark_uncovered_errno;
    return -1;
  }
  set_uncovered_locked(l, seq);
  ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "recovery_dedup_deadlines_bad",
                     "[recovery] the dedup deadline section of this node's snapshot (seq=%llu) is unusable; its open "
                     "holds were reloaded without their deadlines. Node marked dedup-uncovered (recorded durably); "
                     "re-seed it from a covering snapshot\n",
                     (unsigned long long)seq);
  return 0;
}

// A later successful mark does not reset the value, so it means something only right after a -1 on
// the same thread.
int recovery_mark_uncovered_errno(void) { return tl_mark_uncovered_errno; }

int engine_dedup_rebuild_missing_latch(LedgerEngine* engine, uint64_t missing, uint64_t through, const char* what) {
  if (engine == nullptr) return -1;
  RecoveryLatchState& l = engine->latches;
  // An install removes the file when cleared_through is set and the latch is down. Both words of
  // such a pending removal are reset before the latch rises, so it cannot take away the marker
  // this call is about to write.
  l.dedup_missing_cleared_through.store(0);
  l.dedup_missing_removal_armed.store(0);
  l.dedup_missing_latched.store(1);
  // An unknown count of 0 is recorded as 1, since a raised latch must not report zero missing
  // identities.
  uint64_t count = missing != 0 ? missing : 1;
  l.dedup_missing_count.store(count);
  l.dedup_coverage_ok.store(0);
  uint64_t zero = 0;
  // Fills in 1 only when no lowest seq has been recorded; a value already there is kept. The word
  // may not stay 0, because engine_install_clears_latches skips a latch whose lowest is 0 and no
  // install could then lift it.
  l.dedup_missing_lowest.compare_exchange_strong(zero, 1);
  int rc = dedup_missing_write(engine, count, through, l.dedup_missing_lowest.load());
  int saved_errno = errno;
  uint32_t configured = engine->config.idem_slab_max_slots;
  uint64_t cap = configured != 0 ? configured : engine->partition_index.slot_cap;
  ledger_log_message(
      LOG_LEVEL_ERROR, COMPONENT, "dedup_rebuild_missing_latched",
      "[recovery] %s could not re-create %llu idempotency entr%s through seq=%llu (%s; per-slab cap "
      "%llu, idem_slab_max_slots=%u, 0 = derived from max_transfers). The node serves READS but "
      "refuses %s: a retry of such a transfer could otherwise be admitted again. Raise "
      "idem_slab_max_slots (or max_transfers) and restart -- the next boot rebuilds the dedup index "
      "from segments and lifts this only if it re-creates every identity. Metric: "
      "dedup_rebuild_missing%s%s\n",
      what != nullptr ? what : "the dedup rebuild", (unsigned long long)count, count == 1 ? "y" : "ies",
      (unsigned long long)through,
      l.dedup_missing_cause_full.load() != 0 ? "insert_full: a partition slab is at its capacity cap"
                                             : "partition_insert failed",
      (unsigned long long)cap, configured,
      engine_is_solo_now_pub(engine) != 0 ? "every write" : "promotion, and hands leadership off if it leads",
      write_warning(rc), write_error_text(rc, saved_errno));
  errno = saved_errno;
  return rc;
}

void engine_dedup_coverage_mark_ok(LedgerEngine* engine) {
  if (engine == nullptr) return;
  RecoveryLatchState& l = engine->latches;
  // Every latch lowers this one word, so clearing a single latch is not enough to raise it again;
  // the other two causes are tested here. dedup_uncovered is not tested, which is why the tick
  // lowers it before calling.
  if (l.dedup_missing_latched.load() == 0 && l.replay_hole_seq.load() == 0) l.dedup_coverage_ok.store(1);
}

void engine_dedup_uncovered_tick(LedgerEngine* engine) {
  if (engine == nullptr || engine_halted(engine) != 0) return;
  RecoveryLatchState& l = engine->latches;
  if (l.dedup_uncovered.load() == 0) return;  // the common case takes no lock
  // The first test ran without the lock, so the state is read again under it: an install may have
  // replaced the marker in between.
  std::lock_guard<std::mutex> guard(l.dedup_uncovered_mutex);
  // Only a covering marker may go: recovery restored the full set its install shipped. A non-covering one names
  // identities nothing here can prove again; only an install that ships full coverage replaces it.
  if (l.dedup_uncovered.load() == 0 || l.dedup_uncovered_marker_valid.load() == 0 ||
      l.dedup_uncovered_covering.load() == 0 || l.dedup_uncovered_install_hold.load() != 0) {
    return;
  }
  // On failure nothing has changed in memory, so a later tick simply tries again.
  if (dedup_uncovered_clear(engine) != 0) return;
  l.dedup_uncovered_covering.store(0);
  l.dedup_uncovered_label.store(0);
  l.dedup_uncovered.store(0);
  l.dedup_uncovered_marker_valid.store(0);
  engine_dedup_coverage_mark_ok(engine);
  ledger_log_message(LOG_LEVEL_WARN, "cluster", "dedup_uncovered_expired",
                     "[cluster] dedup-uncovered marker cleared: the interrupted install's snapshot was covering and "
                     "recovery restored its dedup set; this node is eligible for promotion again\n");
}

void engine_install_clears_latches(LedgerEngine* engine, uint64_t install_seq, uint64_t snapshot_hole_seq) {
  if (engine == nullptr || install_seq == 0) return;
  RecoveryLatchState& l = engine->latches;
  // A hole at or below the install point is part of the installed state. With install_seq 900 and
  // a snapshot hole at 400, transfer 400 is missing here too; a hole at 950 lies past that state
  // and does not count.
  if (snapshot_hole_seq != 0 && snapshot_hole_seq <= install_seq) {
    // Goes through the lowest-wins rule, so an own hole at 300 stays 300. The result can be
    // dropped: the latch is up in memory even when the write fails, and the latch call logs that
    // failure.
    engine_replay_hole_latch(engine, snapshot_hole_seq, int(ERR_INVARIANT_VIOLATED));
    ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "replay_hole_inherited",
                       "[snapshot] the installed snapshot (seq=%llu) was taken from state that lacks committed "
                       "transfer seq=%llu; this node is latched too. Re-seed from an unlatched leader\n",
                       (unsigned long long)install_seq, (unsigned long long)snapshot_hole_seq);
    // Leaves before any clearing, so the missing-identity latch and its file stay as they were as
    // well.
    return;
  }
  uint64_t hole = l.replay_hole_seq.load();
  // The removal comes last in the condition, so the file is touched only for a hole the install
  // covers, and a failed removal skips the lowering.
  if (hole != 0 && hole <= install_seq && replay_hole_clear(engine) == 0) {
    // Stores 0 only if the word still holds the seq tested above; a lower hole latched by another
    // thread meanwhile is kept.
    l.replay_hole_seq.compare_exchange_strong(hole, 0);
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "replay_hole_cleared",
                       "[snapshot] install at seq=%llu covers the replay hole at %llu; the node's state is the "
                       "snapshot's now\n",
                       (unsigned long long)install_seq, (unsigned long long)hole);
  }
  // Non-zero when the latch is already down but its file still waits for the rebuilt identities to
  // become durable. With 700 here, an install at 650 does not reach far enough and the file stays;
  // one at 700 or later removes it.
  uint64_t cleared = l.dedup_missing_cleared_through.load();
  if (cleared != 0 && cleared > install_seq) {
    l.dedup_missing_removal_armed.store(0);
  } else if (cleared != 0 && l.dedup_missing_latched.load() == 0 && dedup_missing_clear(engine) == 0) {
    l.dedup_missing_cleared_through.compare_exchange_strong(cleared, 0);
    l.dedup_missing_removal_armed.store(0);
    ledger_log_message(LOG_LEVEL_INFO, "snapshot", "dedup_rebuild_missing_flag_removed",
                       "[%s] the identities the boot rebuilt are durable; the missing-identity flag is removed\n",
                       "snapshot");
  }
  // Read after the branch above, which deals with a latch already lowered; this one deals with a
  // latch still up. A lowest of 120 is covered by an install at 500, while one of 600 keeps the
  // latch.
  uint64_t lowest = l.dedup_missing_lowest.load();
  if (l.dedup_missing_latched.load() != 0 && lowest != 0 && lowest <= install_seq && dedup_missing_clear(engine) == 0) {
    l.dedup_missing_latched.store(0);
    l.dedup_missing_count.store(0);
    // Back to "not set", so that a later latch records its own lowest seq instead of inheriting
    // this one. dedup_coverage_ok is not raised by this function; that takes a call to
    // engine_dedup_coverage_mark_ok.
    l.dedup_missing_lowest.store(0);
    ledger_log_message(LOG_LEVEL_WARN, "snapshot", "dedup_rebuild_missing_cleared",
                       "[snapshot] install at seq=%llu replaced the dedup set, which holds every identity this node "
                       "was missing (lowest at %llu); admissions resume\n",
                       (unsigned long long)install_seq, (unsigned long long)lowest);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Boot restore.

void recovery_restore_latches(LedgerEngine* engine) {
  if (engine == nullptr) return;
  RecoveryLatchState& l = engine->latches;
  char buf[LATCH_MARKER_READ_MAX + 1];
  {
    std::lock_guard<std::mutex> guard(l.dedup_uncovered_mutex);
    int n = marker_read(engine, DEDUP_UNCOVERED_MARKER_FILE, buf, LATCH_MARKER_READ_MAX);
    unsigned long long label = 0, bound = 0, mclock = 0;
    int covering = 0;
    // A failed read leaves buf empty and n negative, so it ends up invalid by the same test as a
    // damaged record.
    bool valid = header_matches(buf, n, DEDUP_UNCOVERED_HEADER, DEDUP_UNCOVERED_HEADER_LEN) &&
                 sscanf(buf + DEDUP_UNCOVERED_HEADER_LEN, "label=%llu covering=%d bound=%llu mclock=%llu", &label,
                        &covering, &bound, &mclock) == 4;
    // Presence alone raises the latch, not validity. An unreadable or malformed marker gives
    // uncovered 1, valid 0, covering 0, a state the tick refuses to clear.
    l.dedup_uncovered.store(n == READ_MISSING ? 0 : 1);
    l.dedup_uncovered_marker_valid.store(valid ? 1 : 0);
    l.dedup_uncovered_label.store(valid ? label : 0);
    // Covering is what permits the tick to lift the latch, so it is believed only from a record
    // that parsed whole.
    l.dedup_uncovered_covering.store(valid && covering != 0 ? 1 : 0);
    if (n != READ_MISSING) {
      l.dedup_coverage_ok.store(0);
      ledger_log_message(LOG_LEVEL_WARN, COMPONENT, "dedup_uncovered_restored",
                         "[recovery] this node's dedup coverage is incomplete (recorded by an earlier snapshot "
                         "install); it is NOT eligible for promotion until it is re-seeded by an install that ships "
                         "full coverage\n");
    }
  }
  int n = marker_read(engine, REPLAY_HOLE_FILE, buf, REPLAY_HOLE_READ_MAX);
  if (n != READ_MISSING) {
    unsigned long long seq = 0;
    int status = 0;
    bool valid = header_matches(buf, n, REPLAY_HOLE_HEADER, REPLAY_HOLE_HEADER_LEN) &&
                 sscanf(buf + REPLAY_HOLE_HEADER_LEN, "seq=%llu status=%d", &seq, &status) == 2;
    // A damaged record, or one naming seq 0, becomes hole 1: storing 0 would read as "no hole" and
    // let admissions resume.
    uint64_t hole = valid && seq != 0 ? seq : 1;
    l.replay_hole_seq.store(hole);
    l.dedup_coverage_ok.store(0);
    ledger_log_message(LOG_LEVEL_ERROR, COMPONENT, "replay_hole_restored",
                       "[recovery] an earlier boot's replay left committed transfer frame seq=%llu unapplied; "
                       "admissions stay refused until a snapshot install covering it (re-seed this node)\n",
                       (unsigned long long)hole);
  }
  n = marker_read(engine, DEDUP_REBUILD_MISSING_FILE, buf, LATCH_MARKER_READ_MAX);
  if (n != READ_MISSING) {
    unsigned long long missing = 0, through = 0, lowest = 0;
    bool valid = header_matches(buf, n, DEDUP_REBUILD_MISSING_HEADER, DEDUP_REBUILD_MISSING_HEADER_LEN) &&
                 sscanf(buf + DEDUP_REBUILD_MISSING_HEADER_LEN, "missing=%llu through=%llu lowest=%llu", &missing,
                        &through, &lowest) == 3;
    // Can only move the word down, so a lower seq already recorded survives; a malformed file
    // counts as 1.
    lower_to(l.dedup_missing_lowest, valid && lowest != 0 ? lowest : 1);
    l.dedup_missing_latched.store(1);
    uint64_t zero = 0;
    // The number in the file is parsed only to prove the record whole. The count starts at 1
    // unless something has already set it.
    l.dedup_missing_count.compare_exchange_strong(zero, 1);
    l.dedup_coverage_ok.store(0);
  }
}

void recovery_restore_control_diverged(LedgerEngine* engine) {
  if (engine == nullptr) return;
  MarkerPath path;
  bool present = false;
  if (marker_path(engine_account_store_dir(engine), CONTROL_ACCOUNT_DIVERGED_FILE, &path) == 0) {
    struct stat st;
    // A file that cannot be looked at may be there: fail closed.
    present = stat(path.text, &st) == 0 || errno != ENOENT;
  }
  // Stored in both cases, so the word follows the file exactly: no file, or no directory to hold
  // one, means not diverged.
  engine->latches.control_account_diverged.store(present ? 1 : 0);
}

int recovery_latch_any_up(const LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  const RecoveryLatchState& l = engine->latches;
  // The three words are loaded one after another without a lock, so the answer is not a picture of
  // a single moment while another thread is raising or clearing latches.
  return l.dedup_uncovered.load() != 0 || l.replay_hole_seq.load() != 0 || l.dedup_missing_latched.load() != 0;
}
