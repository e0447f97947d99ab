// Boot repair of a torn history tail and the cut guard: a damaged end that is provably the torn last append
// of a batch the coming replay writes again is cut off into accounts.history.log.cut, and the next append
// must be exactly that batch; anything else is left in place and reported.
// Invariant: the log is cut only after the guard file holding the cut bytes is durable; a refusal puts the
// bytes back when it can, and the history then fails closed.
// Callers: boot recovery (repair, states), the engine and frame apply (covers, frame done), snapshot install.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_publish.h"
#include "planning/ledger_io_stats.h"
#include "store/acct_store.h"
#include "store/acct_store_internal.h"

namespace {

// The store's guard while it has one (any state but none). Lock held.
HistoryCutGuard* hcut_find_locked(AcctStore* store) {
  // Callers test the pointer, not the state: null means no cut is pending, and a refused or lost
  // history still returns its guard.
  return store->hcut.state != HISTORY_CUT_NONE ? &store->hcut : nullptr;
}

// Fails with a nonzero result when the joined path does not fit in size bytes; callers give up
// before touching the log.
int guard_path(char* out, size_t size, const char* dir) {
  return acct_store_join(out, size, dir, "accounts.history.log.cut");
}

// Fixed little-endian layout, read back field by field in hcut_load, so offsets and version must
// change in both places together.
void encode_cut_record(const HistoryCutRecord& r, uint8_t out[HISTORY_CUT_RECORD_SIZE]) {
  // The zero fill also covers the checksum field at byte 48. The CRC is computed while that field
  // is zero, so write_guard_file depends on this step.
  memset(out, 0, HISTORY_CUT_RECORD_SIZE);
  put_u32le(out + 0, HISTORY_CUT_MAGIC);
  put_u32le(out + 4, HISTORY_CUT_VERSION);
  put_u64le(out + 8, r.cut_offset);
  put_u64le(out + 16, r.cut_length);
  put_u64le(out + 24, r.first_seq);
  put_u64le(out + 32, r.last_seq);
  put_u32le(out + 40, r.first_index);
  put_u32le(out + 44, r.record_count);
}

// Names the cut's frame for log messages. Equal ends mean the exact frame was known; otherwise
// just the lower bound is printed, because the upper end of such a range is UINT64_MAX.
std::string frame_text(const HistoryCutRecord& r) {
  char buf[64];
  if (r.first_seq == r.last_seq) {
    snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(r.first_seq));
  } else {
    snprintf(buf, sizeof buf, "at or after %llu", static_cast<unsigned long long>(r.first_seq));
  }
  return buf;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Writes the guard file durably: temporary file, one write, sync, rename, directory sync. 0 or -1 (errno).
int write_guard_file(const char* dir, const HistoryCutRecord& rec, const uint8_t* bytes) {
  char path[ACCT_STORE_PATH_MAX];
  char tmp[ACCT_STORE_PATH_MAX];
  if (guard_path(path, sizeof path, dir) != 0 || acct_store_join(tmp, sizeof tmp, dir, "accounts.history.log.cut.tmp")) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Record and cut bytes go into one buffer, so a single CRC covers both and a partly written
  // guard cannot pass for a whole one.
  size_t total = HISTORY_CUT_RECORD_SIZE + rec.cut_length;
  uint8_t* buf = static_cast<uint8_t*>(malloc(total));
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  encode_cut_record(rec, buf);
  if (rec.cut_length) memcpy(buf + HISTORY_CUT_RECORD_SIZE, bytes, rec.cut_length);
  put_u32le(buf + 48, wal_crc32(buf, total));
  LedgerPublish pub;
  pub.sync_kind = LEDGER_SYNC_FDATASYNC;
  int rc = -1;
  if (ledger_publish_begin(&pub, path, tmp, 0644) != LEDGER_PUBLISH_OK) {
    // unlink may overwrite errno, and the boot repair prints errno as the cause, so it is saved
    // around the cleanup.
    int err = errno;
    unlink(tmp);
    errno = err;
  } else if (ledger_publish_write(&pub, buf, total) != 0) {
    ledger_publish_abort(&pub);
  } else {
    ledger_io_bytes_add(IO_CLASS_ACCT_STORE, total);
    rc = ledger_publish_commit(&pub) == LEDGER_PUBLISH_OK ? 0 : -1;
  }
  free(buf);
  return rc;
}

}  // namespace

// Reads the guard file back. Returns 1 for a whole guard, 0 when there is none, -1 when it cannot
// be read or fails a check. On 1 the caller owns *bytes_out and must free it; it stays null when
// the cut length is 0.
int hcut_load(AcctStore* store, HistoryCutRecord* record_out, uint8_t** bytes_out) {
  if (bytes_out) *bytes_out = nullptr;
  char path[ACCT_STORE_PATH_MAX];
  if (!store || guard_path(path, sizeof path, store->dir) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st;
  // The lower bound keeps the later subtraction of the record size from wrapping below zero; the
  // upper bound of 1 GiB limits what a damaged file can make the boot allocate.
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(HISTORY_CUT_RECORD_SIZE) ||
      st.st_size > (static_cast<off_t>(1) << 30)) {
    close(fd);
    return -1;
  }
  size_t size = static_cast<size_t>(st.st_size);
  uint8_t* buf = static_cast<uint8_t*>(malloc(size));
  if (!buf) {
    close(fd);
    return -1;
  }
  ssize_t got = ledger_read_full(fd, buf, size);
  close(fd);
  int rc = -1;
  if (got == static_cast<ssize_t>(size) && get_u32le(buf) == HISTORY_CUT_MAGIC &&
      get_u32le(buf + 4) == HISTORY_CUT_VERSION) {
    HistoryCutRecord r;
    r.cut_offset = get_u64le(buf + 8);
    r.cut_length = get_u64le(buf + 16);
    r.first_seq = get_u64le(buf + 24);
    r.last_seq = get_u64le(buf + 32);
    r.first_index = get_u32le(buf + 40);
    r.record_count = get_u32le(buf + 44);
    uint32_t stored = get_u32le(buf + 48);
    // The stored checksum was computed with its own field zero, so the field is zeroed again
    // before the comparison.
    put_u32le(buf + 48, 0);
    // The length has to match the file size exactly. This also keeps the copy of the cut bytes
    // below inside buf.
    if (r.cut_length == size - HISTORY_CUT_RECORD_SIZE && wal_crc32(buf, size) == stored) {
      if (record_out) *record_out = r;
      if (bytes_out && r.cut_length > 0) {
        *bytes_out = static_cast<uint8_t*>(malloc(r.cut_length));
        if (!*bytes_out) {
          free(buf);
          return -1;
        }
        memcpy(*bytes_out, buf + HISTORY_CUT_RECORD_SIZE, r.cut_length);
      }
      rc = 1;
    }
  }
  free(buf);
  return rc;
}

// Returns the active guard unchanged, or a zeroed slot. The caller must then set a state itself;
// until it does, hcut_find_locked still reports no guard.
HistoryCutGuard* hcut_take_locked(AcctStore* store) {
  HistoryCutGuard* g = hcut_find_locked(store);
  if (g) return g;
  memset(&store->hcut, 0, sizeof(store->hcut));
  return &store->hcut;
}

// Resets the guard in memory; the guard file stays, so callers that end a guard for good unlink it
// themselves.
void hcut_clear_locked(AcctStore* store) {
  HistoryCutGuard* g = hcut_find_locked(store);
  if (g) memset(g, 0, sizeof(*g));
}

// Gives up on the rewrite: restores the cut bytes if the guard file is whole, then marks the
// history refused so that hcut_gate_locked turns down later appends. The state becomes refused
// whether or not the restore worked; the log message tells which.
void hcut_refuse_locked(AcctStore* store, const char* reason) {
  const char* dir = store->dir;
  char log_path[ACCT_STORE_PATH_MAX];
  char gpath[ACCT_STORE_PATH_MAX];
  if (acct_store_join(log_path, sizeof log_path, dir, "accounts.history.log") != 0 ||
      guard_path(gpath, sizeof gpath, dir) != 0) {
    return;
  }
  HistoryCutGuard* slot = hcut_take_locked(store);
  // Fallback for the message: if the guard file cannot be loaded, the record held in memory still
  // tells what was cut.
  HistoryCutRecord rec = slot->record;
  uint8_t* bytes = nullptr;
  bool put_back = false;
  if (hcut_load(store, &rec, &bytes) == 1) {
    int fd = open(log_path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      // Drops whatever was written after the cut first, so the old bytes return to their exact
      // offset with nothing left behind them.
      bool ok = ftruncate(fd, static_cast<off_t>(rec.cut_offset)) == 0;
      size_t done = 0;
      while (ok && done < rec.cut_length) {
        ssize_t n = pwrite(fd, bytes + done, rec.cut_length - done, static_cast<off_t>(rec.cut_offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure too; otherwise this loop could spin without
        // progress.
        if (n <= 0) {
          ok = false;
          break;
        }
        done += static_cast<size_t>(n);
      }
      // The guard file holds the sole other copy of the cut bytes, so it is unlinked only after
      // the log with those bytes is synced.
      if (ok && ledger_sync_fd(fd, LEDGER_SYNC_FDATASYNC) != 0) ok = false;
      close(fd);
      if (ok) {
        unlink(gpath);
        put_back = true;
      }
    }
  }
  free(bytes);
  // The log's length may just have changed, so the index built from its earlier content must not
  // be used again.
  hidx_drop_dir_locked(store);
  slot->record = rec;
  slot->state = HISTORY_CUT_REFUSED;
  ledger_log_message(LOG_LEVEL_ERROR, "storage", "history_torn_cut_refused",
                     "[acct_store] %s: the %u record(s) cut off its end at byte %llu (frame %s) cannot be written "
                     "again exactly: %s. %s; the account history fails closed. Re-seed this node from a peer\n",
                     log_path, rec.record_count, static_cast<unsigned long long>(rec.cut_offset),
                     frame_text(rec).c_str(), reason,
                     put_back ? "The cut bytes are back in the log"
                              : "The cut bytes could not be put back (they stay in accounts.history.log.cut)");
}

// Returns 1 if the slot at offset holds one complete v3 record of exactly this size whose CRC
// matches, else 0; read errors also give 0. No key is needed, so a record that fails decryption
// can still count as whole.
int history_slot_whole(int fd, uint64_t offset, uint64_t size, uint8_t header_out[32]) {
  // Keeps the read within the stack buffer, which has room for a sealed record, the larger of the
  // two sizes.
  if (size < ACCT_HIST_RECORD_V3 || size > ACCT_HIST_RECORD_V3_SEALED) return 0;
  uint8_t rec[ACCT_HIST_RECORD_V3_SEALED];
  if (ledger_pread_full(fd, rec, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) return 0;
  if (get_u32le(rec) != ACCT_HISTORY_MAGIC || rec[ACCT_HIST_OFF_VERSION] != ACCT_HISTORY_VERSION) return 0;
  size_t want = (rec[ACCT_HIST_OFF_FLAGS] & ACCT_HIST_FLAG_SEALED) ? ACCT_HIST_RECORD_V3_SEALED : ACCT_HIST_RECORD_V3;
  if (size != want) return 0;
  // Copied before the CRC is checked, so the caller may use header_out only when the result is 1.
  if (header_out) memcpy(header_out, rec, ACCT_HIST_HEADER_V3);
  uint32_t stored = get_u32le(rec + ACCT_HIST_OFF_CRC);
  put_u32le(rec + ACCT_HIST_OFF_CRC, 0);
  return wal_crc32(rec, size) == stored ? 1 : 0;
}

// Scans the log to the first bad record, works out which batch it belongs to, and cuts only if
// every test shows that replay above replay_base writes that batch again. Returns 0 for a clean
// log, a cut, a pending guard and also for damage left in place; -1 is for failed I/O or
// memory-free setup errors such as a path too long. *cut_length_out is nonzero only after a cut
// made by this call.
int acct_store_history_repair_torn_tail(AcctStore* store, uint64_t replay_base, uint64_t* cut_length_out) {
  if (cut_length_out) *cut_length_out = 0;
  char path[ACCT_STORE_PATH_MAX];
  char gpath[ACCT_STORE_PATH_MAX];
  if (!store || acct_store_join(path, sizeof path, store->dir, "accounts.history.log") != 0 ||
      guard_path(gpath, sizeof gpath, store->dir) != 0) {
    return -1;
  }
  const char* dir = store->dir;
  const uint64_t Q = replay_base;
  pthread_mutex_lock(&store->lock);
  hcut_clear_locked(store);
  HistoryCutRecord pending{};
  int guard = hcut_load(store, &pending, nullptr);
  if (guard != 0) {
    struct stat st;
    // A size equal to the cut offset means that nothing has been appended since the cut, so the
    // guard resumes. With offset 1000 and size 1300, either the log was not cut after the guard
    // was written or the batch has been appended again; the guard is then dropped and the scan
    // judges the log afresh.
    if (guard == 1 && stat(path, &st) == 0 && static_cast<uint64_t>(st.st_size) == pending.cut_offset) {
      HistoryCutGuard* slot = hcut_take_locked(store);
      slot->record = pending;
      slot->state = HISTORY_CUT_GUARDING;
      ledger_log_message(LOG_LEVEL_WARN, "storage", "history_torn_cut_pending",
                         "[acct_store] %s was cut back to byte %llu by an earlier boot and its frame has not written "
                         "the %u cut record(s) again: the guard stays on\n",
                         path, static_cast<unsigned long long>(pending.cut_offset), pending.record_count);
      pthread_mutex_unlock(&store->lock);
      return 0;
    }
    unlink(gpath);
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int missing = errno == ENOENT;
    pthread_mutex_unlock(&store->lock);
    return missing ? 0 : -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    pthread_mutex_unlock(&store->lock);
    return -1;
  }
  const int64_t Z = st.st_size;

  // Scan: the last whole record, the last positioned record (Fp, Ip) and the trailing run of one batch.
  uint64_t last_size = 0;
  bool last_v3 = false;
  uint64_t Fp = 0;
  uint32_t Ip = 0;
  uint64_t run_seq = 0, run_start = 0;
  uint32_t run_first_index = 0, run_next = 0;
  int64_t S = -1;
  int reader = 0;
  for (;;) {
    // The start is noted before each read because a failed read may already have moved the file
    // position; S must be the first byte of the bad record.
    off_t start = lseek(fd, 0, SEEK_CUR);
    AccountHistoryPosition p;
    uint32_t version = 0;
    reader = history_read_next(store->key, fd, path, nullptr, &version, &p);
    if (reader != 1) {
      S = start;
      break;
    }
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (start < 0 || end < 0) {
      S = -1;
      reader = -1;
      break;
    }
    uint64_t size = static_cast<uint64_t>(end - start);
    // A run is a row of records with one frame, one size and consecutive indexes. Frame 7 with
    // indexes 0, 1, 2 from byte 700 gives run_start 700, run_first_index 0 and run_next 3. The run
    // is later compared with the start worked out for the torn batch.
    if (p.frame_seq != 0) {
      if (p.frame_seq == run_seq && size == last_size && p.event_index == run_next) {
        run_next++;
      } else {
        run_seq = p.frame_seq;
        run_start = static_cast<uint64_t>(start);
        run_first_index = p.event_index;
        run_next = p.event_index + 1;
      }
      Fp = p.frame_seq;
      Ip = p.event_index;
    } else {
      // A record without a frame breaks the run, but Fp and Ip keep the last positioned record
      // seen before it.
      run_seq = 0;
    }
    last_size = size;
    last_v3 = version == ACCT_HISTORY_VERSION;
  }
  const bool damage = reader < 0;
  // Ends here if the log stops cleanly at its size or a file position could not be read. An end
  // without damage but short of Z goes on: it is a partial last record.
  if ((!damage && S == Z) || S < 0) {
    close(fd);
    pthread_mutex_unlock(&store->lock);
    return 0;
  }

  // From here a non-null reason means no cut. R is the record size used as stride, F the frame of
  // the torn batch (0 while unknown) and T the byte where the cut would start.
  const char* reason = nullptr;
  uint64_t R = 0;
  uint64_t F = 0;
  int64_t T = 0;
  uint64_t first_seq = 0, last_seq = 0;
  uint32_t first_index = 0;
  bool cut = false;
  uint8_t head[ACCT_HIST_HEADER_V3];
  ssize_t head_len = ledger_pread_full(fd, head, sizeof head, S);
  bool head_named = false;
  uint64_t Fh = 0;
  uint32_t Ih = 0;
  if (head_len < 0) {
    reason = "unreadable";
  } else if (head_len == static_cast<ssize_t>(sizeof head) && get_u32le(head) == ACCT_HISTORY_MAGIC &&
             head[ACCT_HIST_OFF_VERSION] == ACCT_HISTORY_VERSION) {
    // The header is legible though its record is bad, so it gives the size, frame and index. The
    // frame is used below only if no whole record after the damage names one.
    head_named = true;
    R = (head[ACCT_HIST_OFF_FLAGS] & ACCT_HIST_FLAG_SEALED) ? ACCT_HIST_RECORD_V3_SEALED : ACCT_HIST_RECORD_V3;
    Fh = get_u64le(head + ACCT_HIST_OFF_FRAME_SEQ);
    Ih = get_u32le(head + ACCT_HIST_OFF_INDEX);
  } else if (head_len >= 5 && get_u32le(head) == ACCT_HISTORY_MAGIC &&
             head[ACCT_HIST_OFF_VERSION] != ACCT_HISTORY_VERSION) {
    reason = head[ACCT_HIST_OFF_VERSION] == ACCT_HISTORY_VERSION_OLD
                 ? "the bad record is an unpositioned (v2) one: no frame writes it again"
                 : "the bad record is not a v3 record (an unknown version is refused, F1)";
  } else {
    // Without a legible header the stride is taken from the last whole v3 record, or else from
    // whether the store has a key and so would seal its records.
    R = last_v3 ? last_size : (store->key != nullptr ? ACCT_HIST_RECORD_V3_SEALED : ACCT_HIST_RECORD_V3);
  }
  // A torn write would break the CRC. If it holds, the bytes arrived complete and the reader
  // failed for another reason, so cutting would discard a durable record.
  if (!reason && damage && history_slot_whole(fd, static_cast<uint64_t>(S), R, nullptr)) {
    reason = "the bad record's CRC holds (a crypto failure, not a torn write)";
  }
  if (!reason) {
    const int64_t r = static_cast<int64_t>(R);
    // Looks for whole records behind the bad one, since parts of a torn append can reach the disk
    // out of order. With S = 1000, r = 100 and Z = 1350 the slots at 1100 and 1200 are tested; the
    // partial one at 1300 is not.
    if (S + 2 * r <= Z) {
      for (int64_t j = S + r; j + r <= Z && !reason; j += r) {
        uint8_t h[ACCT_HIST_HEADER_V3];
        if (!history_slot_whole(fd, static_cast<uint64_t>(j), R, h)) continue;
        uint64_t seq = get_u64le(h + ACCT_HIST_OFF_FRAME_SEQ);
        if (seq == 0) {
          reason = "a node-local record follows the damage";
          break;
        }
        // A record's index tells where its batch began: index 4 at byte 1200 with 100-byte records
        // gives 1200 - 4 * 100 = 800. Every whole record found must agree on both frame and start,
        // or more than one append lies behind the damage.
        int64_t implied = j - static_cast<int64_t>(get_u32le(h + ACCT_HIST_OFF_INDEX)) * r;
        if (F == 0) {
          F = seq;
          T = implied;
        } else if (seq != F || implied != T) {
          reason = "a whole record of another batch follows the damage (that batch was acknowledged, so the "
                   "damaged one was durable)";
        }
      }
    }
    if (!reason && F == 0 && head_named) {
      if (Fh == 0) {
        reason = "the damaged record is a node-local one (no frame writes it again)";
      } else {
        F = Fh;
        // Same calculation from the damaged record's own header: index 2 at byte 1000 puts the
        // batch start at 800.
        T = S - static_cast<int64_t>(Ih) * r;
      }
    }
    if (!reason && F != 0) {
      // Frames at or below the base are not replayed, so cutting one would lose its events for
      // good.
      if (F <= Q) {
        reason = "its batch is at or below the replay base (no replay rewrites it)";
      } else if (T < 0 || T > S || (S - T) % r != 0) {
        reason = "its batch does not start at a record boundary before the damage";
      } else if (T == S) {
        // The damaged record is the batch's first. The run before it must then belong to another
        // frame, or the indexes would contradict the records already in the log.
        if (S != 0 && run_seq == F) {
          reason = "the batch's first record would follow a record of its own batch";
        } else {
          // Only the damaged slot and what follows it go; no whole record before it is part of
          // this batch.
          cut = true;
        }
      } else if (run_seq != F || run_start != static_cast<uint64_t>(T) || run_first_index != 0 || last_size != R ||
                 static_cast<uint64_t>(S - T) != uint64_t{run_next} * R) {
        reason = "the records before the damage are not that batch's first ones";
      } else {
        cut = true;
      }
      if (cut) {
        first_seq = F;
        last_seq = F;
        // The cut goes back to the batch's start, whole records included, so the rewrite has to
        // begin at index 0 of this one frame.
        first_index = 0;
      }
    } else if (!reason) {
      if (damage) {
        // B is the next 512-byte boundary strictly after S: 1000 gives 1024, and 1024 gives 1536.
        // The bytes from S to B must be zero and the file must go on past B; other unnamed damage
        // is not accepted as a torn write.
        int64_t B = (S / 512 + 1) * 512;
        bool zeros = false;
        if (B < Z) {
          std::string buf(static_cast<size_t>(B - S), '\1');
          zeros = ledger_pread_full(fd, buf.data(), buf.size(), S) == static_cast<ssize_t>(buf.size()) &&
                  all_zero(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
        }
        if (!zeros) {
          reason = "nothing names its frame and the damage is not a torn write's head (zeros from the record's "
                   "start to a 512-byte boundary, data after)";
        }
      }
      // The torn record may continue the batch of the last positioned record. If that frame is not
      // above the base, replay might not bring the record back, so nothing is cut.
      if (!reason && Q != 0 && Fp <= Q) {
        reason = "nothing names its frame and the last positioned record before it is at or below the replay base, "
                 "so its frame may be too (no replay rewrites it)";
      }
      if (!reason) {
        cut = true;
        T = S;
        // The frame is unknown, so the guard accepts a range. After a last record of frame 7,
        // index 2, the rewrite may start with frame 7 at index 3 or above, or with a later frame
        // at index 0. An empty history starts the range at frame 1, index 0.
        last_seq = UINT64_MAX;
        first_seq = Fp == 0 ? 1 : Fp;
        first_index = Fp == 0 ? 0 : Ip + 1;
      }
    }
  }

  uint8_t* bytes = nullptr;
  HistoryCutGuard* slot = nullptr;
  uint64_t L = 0;
  if (cut) {
    L = static_cast<uint64_t>(Z - T);
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is requested.
    bytes = static_cast<uint8_t*>(malloc(L ? L : 1));
    if (!bytes || ledger_pread_full(fd, bytes, L, T) != static_cast<ssize_t>(L)) {
      reason = "the bytes to cut could not be read";
      cut = false;
    } else {
      slot = hcut_take_locked(store);
    }
  }
  if (!cut) {
    free(bytes);
    close(fd);
    pthread_mutex_unlock(&store->lock);
    if (!damage) {
      ledger_log_message(LOG_LEVEL_WARN, "storage", "history_torn_end_not_cut",
                         "[acct_store] %s ends in a torn record at byte %lld that is not cut at boot (%s); the reader "
                         "reads it as the log's end, as before\n",
                         path, static_cast<long long>(S), reason);
    } else {
      ledger_log_message(LOG_LEVEL_ERROR, "storage", "history_damage_not_torn_batch",
                         "[acct_store] %s is damaged at byte %lld and it is not a torn last append: %s. The account "
                         "history fails closed; re-seed this node from a peer\n",
                         path, static_cast<long long>(S), reason);
    }
    return 0;
  }
  // The count rounds up so that a partial record counts as one: 350 bytes at R = 100 give (350 +
  // 99) / 100 = 4.
  HistoryCutRecord rec{static_cast<uint64_t>(T), L, first_seq, last_seq, first_index,
                       static_cast<uint32_t>((L + R - 1) / R)};
  // This must succeed before the log is shortened. A crash in between leaves the log longer than
  // the recorded offset, so the next boot discards the guard and scans again.
  if (write_guard_file(dir, rec, bytes) != 0) {
    int err = errno;
    free(bytes);
    close(fd);
    memset(slot, 0, sizeof(*slot));
    pthread_mutex_unlock(&store->lock);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "history_torn_cut_failed",
                       "[acct_store] %s: cannot record the cut of its torn end (byte %lld): %s\n", path,
                       static_cast<long long>(T), strerror(err));
    return -1;
  }
  free(bytes);
  close(fd);
  int wfd = open(path, O_WRONLY | O_CLOEXEC);
  // On failure the guard file stays on disk; the next boot compares its offset with the log's size
  // to learn whether the cut took effect.
  int ok = wfd >= 0 && ftruncate(wfd, T) == 0 && ledger_sync_fd(wfd, LEDGER_SYNC_FDATASYNC) == 0;
  // Saved at once, because close and the index drop may change errno before it is logged.
  int err = errno;
  if (wfd >= 0) close(wfd);
  hidx_drop_dir_locked(store);
  if (!ok) {
    memset(slot, 0, sizeof(*slot));
    pthread_mutex_unlock(&store->lock);
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "history_torn_batch_cut_failed",
                       "[acct_store] %s: cannot cut the torn last append back to byte %lld: %s\n", path,
                       static_cast<long long>(T), strerror(err));
    return -1;
  }
  // The guard is switched on under the same lock as the cut, so no append that takes this lock can
  // slip in between.
  slot->record = rec;
  slot->state = HISTORY_CUT_GUARDING;
  pthread_mutex_unlock(&store->lock);
  char frame[64];
  snprintf(frame, sizeof frame, last_seq == F && F != 0 ? "frame seq %llu" : "a frame at or after seq %llu",
           static_cast<unsigned long long>(first_seq));
  ledger_log_message(LOG_LEVEL_WARN, "storage", "history_torn_batch_cut",
                     "[acct_store] %s: the last history append (%s, above the replay base %llu) was torn at byte "
                     "%lld, a crash before its fsync returned: cut back to byte %lld (%u record(s), %lld bytes, kept "
                     "in accounts.history.log.cut); the replay of its frame writes it again, guarded\n",
                     path, frame, static_cast<unsigned long long>(Q), static_cast<long long>(S),
                     static_cast<long long>(T), rec.record_count, static_cast<long long>(L));
  if (cut_length_out) *cut_length_out = L;
  return 0;
}

// Checks an append before it is written. Returns 0 if no guard is on, 1 if the append is the
// awaited rewrite, -1 if it must not be written. The guard stays on after 1;
// hcut_end_rewritten_locked ends it. A mismatch also refuses the guard, so later appends fail as
// well.
int hcut_gate_locked(AcctStore* store, const char* log_path, const AccountHistoryPosition* positions,
                     const uint32_t* sizes, uint32_t n) {
  HistoryCutGuard* g = hcut_find_locked(store);
  if (!g) return 0;
  if (g->state == HISTORY_CUT_REFUSED || g->state == HISTORY_CUT_LOST) {
    ledger_log_message(LOG_LEVEL_ERROR, "storage", "history_torn_cut_refused_append",
                       "[acct_store] %s: not appending; %s and the history fails closed\n", log_path,
                       g->state == HISTORY_CUT_LOST
                           ? "it lost a record that cannot be written again exactly (history_record_lost)"
                           : "its torn end could not be written again exactly (history_torn_cut_refused)");
    return -1;
  }
  const HistoryCutRecord& r = g->record;
  uint32_t first = n;
  for (uint32_t i = 0; i < n; i++) {
    // Size 0 marks an event that writes no record, so the position test applies to the first event
    // that does.
    if (sizes[i] != 0) {
      first = i;
      break;
    }
  }
  const char* reason = nullptr;
  // A record without a frame would take the place of the cut bytes, and the batch could no longer
  // return to its old offset.
  if (first == n || !positions || positions[first].frame_seq == 0) {
    reason = "the first event written after the cut is a node-local one";
  } else {
    uint64_t f = positions[first].frame_seq;
    uint32_t i = positions[first].event_index;
    if (f < r.first_seq || f > r.last_seq) {
      reason = "the first event written after the cut is another frame's";
    } else if (r.first_seq == r.last_seq && i != r.first_index) {
      reason = "the first event written after the cut is not at the cut's first index";
    } else if (r.first_seq != r.last_seq &&
               ((f == r.first_seq && i < r.first_index) || (f != r.first_seq && i != 0))) {
      reason = "the first event written after the cut is not where the cut began";
    } else {
      uint32_t same = 0;
      for (uint32_t j = first; j < n; j++) {
        if (sizes[j] != 0 && positions[j].frame_seq == f) same++;
      }
      // Writing more events than were cut is fine, as the tail may have lost some entirely; fewer
      // would leave a known record unwritten. With 3 records cut, 4 events pass and 2 are refused.
      if (same < r.record_count) reason = "its frame writes fewer events than were cut";
    }
  }
  if (reason) {
    hcut_refuse_locked(store, reason);
    return -1;
  }
  return 1;
}

// To be called once the rewritten batch is durable, as it removes the saved copy. If a crash
// brings the guard file back, the grown log no longer matches its offset and the next boot drops
// it.
void hcut_end_rewritten_locked(AcctStore* store, const char* log_path) {
  char gpath[ACCT_STORE_PATH_MAX];
  if (guard_path(gpath, sizeof gpath, store->dir) == 0) unlink(gpath);
  hcut_clear_locked(store);
  ledger_log_message(LOG_LEVEL_INFO, "storage", "history_torn_cut_rewritten",
                     "[acct_store] %s: the frame of its cut torn end wrote its events again\n", log_path);
}

// Returns 1 if the event at this position falls in the guarded range and is not found in the log,
// so its absence is explained by the cut. A refused or lost history gives 0.
int acct_store_history_cut_covers(AcctStore* store, const AccountHistoryPosition* position) {
  if (!store || !position) return 0;
  char path[ACCT_STORE_PATH_MAX];
  if (acct_store_join(path, sizeof path, store->dir, "accounts.history.log") != 0) return 0;
  pthread_mutex_lock(&store->lock);
  int rc = 0;
  HistoryCutGuard* g = hcut_find_locked(store);
  if (g && g->state == HISTORY_CUT_GUARDING && position->frame_seq != 0 &&
      position->frame_seq >= g->record.first_seq && position->frame_seq <= g->record.last_seq) {
    HistoryLogIndex* ix = hidx_get_locked(store);
    if (!ix) {
      // Without an index the presence of the event cannot be checked, so it is reported as
      // covered.
      rc = 1;
    } else {
      const AccountHistoryPosition& m = ix->max_position;
      // Positions order by frame, then index. With a maximum of (7, 2), (7, 3) cannot be in the
      // log and needs no lookup, while (7, 1) is looked up; a lookup that fails counts as absent.
      bool above = position->frame_seq > m.frame_seq ||
                   (position->frame_seq == m.frame_seq && position->event_index > m.event_index);
      rc = (above || hidx_contains(ix, store->key, path, position) != 1) ? 1 : 0;
    }
  }
  pthread_mutex_unlock(&store->lock);
  return rc;
}

// Lets a caller end the guard as refused. It acts only while the guard is waiting, so a second
// call does not repeat the restore; 0 therefore does not mean that anything was refused.
int acct_store_history_cut_refuse(AcctStore* store, const char* reason) {
  if (!store) return -1;
  pthread_mutex_lock(&store->lock);
  HistoryCutGuard* g = hcut_find_locked(store);
  if (g && g->state == HISTORY_CUT_GUARDING) hcut_refuse_locked(store, reason ? reason : "refused");
  pthread_mutex_unlock(&store->lock);
  return 0;
}

// Called after a frame has been applied. If the guard is still on and the cut named just this
// frame, the rewrite did not happen, so the guard is refused and 1 is returned.
int acct_store_history_cut_frame_done(AcctStore* store, uint64_t frame_seq, int create_without_leader_ts) {
  if (!store || frame_seq == 0) return 0;
  pthread_mutex_lock(&store->lock);
  int rc = 0;
  HistoryCutGuard* g = hcut_find_locked(store);
  // While v2r_open_locked holds, no verdict is reached and the guard stays on.
  if (g && g->state == HISTORY_CUT_GUARDING && frame_seq >= g->record.first_seq && frame_seq <= g->record.last_seq &&
      !v2r_open_locked(store)) {
    bool one_frame = g->record.first_seq == g->record.last_seq;
    // With a range, a frame that wrote no history proves nothing, since the cut records may belong
    // to a later one. Only the create flag is reason enough to refuse there.
    if (create_without_leader_ts || one_frame) {
      hcut_refuse_locked(store, one_frame ? "its frame applied without writing them again"
                                          : "a create frame without the leader's HLC applied in the cut's range (no "
                                            "backfill writes its CREATE again)");
      rc = 1;
    }
  }
  pthread_mutex_unlock(&store->lock);
  return rc;
}

// Closes the history because of a missing record rather than a failed rewrite. The log and any
// guard file are left as they are; hcut_gate_locked then refuses appends.
int acct_store_history_lost_refuse(AcctStore* store, const char* reason) {
  if (!store) return -1;
  const char* dir = store->dir;
  pthread_mutex_lock(&store->lock);
  HistoryCutGuard* g = hcut_take_locked(store);
  // An earlier refusal is kept, but a waiting guard is overridden, so the rewrite it was waiting
  // for is no longer accepted.
  if (g->state != HISTORY_CUT_REFUSED) g->state = HISTORY_CUT_LOST;
  hidx_drop_dir_locked(store);
  pthread_mutex_unlock(&store->lock);
  ledger_log_message(LOG_LEVEL_ERROR, "storage", "history_record_lost",
                     "[acct_store] %s/accounts.history.log: %s. The event cannot be written again exactly (its old "
                     "limits are gone with it); the account history fails closed. Re-seed this node from a peer\n",
                     dir, reason ? reason : "a record is missing");
  return 0;
}

int acct_store_history_cut_state(AcctStore* store) {
  if (!store) return HISTORY_CUT_NONE;
  pthread_mutex_lock(&store->lock);
  HistoryCutGuard* g = hcut_find_locked(store);
  int state = g ? g->state : HISTORY_CUT_NONE;
  pthread_mutex_unlock(&store->lock);
  return state;
}

// Ends a waiting guard after a snapshot install. Returns 1 if one ended and 0 otherwise; a refused
// or lost state is not lifted here.
int acct_store_history_cut_installed(AcctStore* store, uint64_t installed_snapshot_seq) {
  if (!store) return 0;
  const char* dir = store->dir;
  char gpath[ACCT_STORE_PATH_MAX];
  if (guard_path(gpath, sizeof gpath, dir) != 0) return 0;
  pthread_mutex_lock(&store->lock);
  HistoryCutGuard* g = hcut_find_locked(store);
  HistoryCutRecord rec{};
  bool ended = false;
  if (g && g->state == HISTORY_CUT_GUARDING) {
    rec = g->record;
    memset(g, 0, sizeof(*g));
    ended = true;
  } else if (!g && hcut_load(store, &rec, nullptr) == 1) {
    ended = true;
  }
  if (ended) unlink(gpath);
  pthread_mutex_unlock(&store->lock);
  if (!ended) return 0;
  ledger_log_message(LOG_LEVEL_WARN, "storage", "history_torn_cut_installed",
                     "[acct_store] %s/accounts.history.log: the guard on the %u record(s) cut off its end (frame "
                     "%llu..%llu) ends with the snapshot installed at %llu; the log stays cut\n",
                     dir, rec.record_count, static_cast<unsigned long long>(rec.first_seq),
                     static_cast<unsigned long long>(rec.last_seq),
                     static_cast<unsigned long long>(installed_snapshot_seq));
  return 1;
}

// Ends a one-frame guard whose frame lies in (lo, hi]. For lo = 10 and hi = 20, frames 11 to 20
// qualify and frame 10 does not. A guard over a range stays, because its true frame is unknown.
void hcut_merge_covered_locked(AcctStore* store, uint64_t lo, uint64_t hi) {
  HistoryCutGuard* g = hcut_find_locked(store);
  if (!g || g->state != HISTORY_CUT_GUARDING || g->record.first_seq != g->record.last_seq) return;
  if (g->record.first_seq <= lo || g->record.first_seq > hi) return;
  char gpath[ACCT_STORE_PATH_MAX];
  if (guard_path(gpath, sizeof gpath, store->dir) == 0) unlink(gpath);
  memset(g, 0, sizeof(*g));
}
