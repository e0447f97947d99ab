// The chain base file: per lane, up to 8 (seq, head) points where a restarted node can pick the hash chain up
// again after old segments were reclaimed. Loaded here and written whole through a temporary file.
// Invariant: a reader trusts the file only when magic, version, sizes and CRC check out; anything else loads
// as "no bases", so a damaged file pauses chains rather than seeding them wrongly.
// Callers: offline chain verification and boot seeding (load); checkpoints (store).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_publish.h"
#include "planning/ledger_io_stats.h"
#include "wal/wal_internal.h"

// An entry uses 8 bytes of seq, 1 known flag and 32 of head, 41 in all; the other 7 are zero
// padding.
static_assert(WAL_CHAIN_BASE_BYTES == 48);
// File header offsets: magic 0, version 4, lane count 8, CRC 12, slots per lane 16, mode 20.
// Entries start at 24.
static_assert(WAL_CHAIN_BASE_FILE_HEAD == 24);

namespace {

constexpr size_t BASE_OFF_SEQ = 0;
constexpr size_t BASE_OFF_KNOWN = 8;
constexpr size_t BASE_OFF_HEAD = 9;

// Insertion sort by descending seq, cheap for these few entries. Index 0 is then the newest base,
// which wal_chain_base_seed reports and merge_known relies on when a list is full.
void sort_newest_first(WalChainBase* bases, uint32_t n) {
  for (uint32_t i = 1; i < n; i++)
    for (uint32_t j = i; j > 0 && bases[j - 1].seq < bases[j].seq; j--) {
      WalChainBase t = bases[j];
      bases[j] = bases[j - 1];
      bases[j - 1] = t;
    }
}

}  // namespace

// Returns 0 with an empty set when the file does not exist, and -1 when it cannot be opened or
// fails a check. out_present turns 1 as soon as the file opens, so -1 with present 1 means it is
// there but unusable.
int wal_chain_base_load(const char* wal_dir, WalChainBaseSet* out, int* out_present) {
  if (out != nullptr) memset(out, 0, sizeof(*out));
  if (out_present != nullptr) *out_present = 0;
  if (wal_dir == nullptr || out == nullptr) return -1;
  char path[WAL_PATH_MAX + 32];
  snprintf(path, sizeof(path), "%s/chain_base.dat", wal_dir);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  if (out_present != nullptr) *out_present = 1;
  uint8_t head[WAL_CHAIN_BASE_FILE_HEAD];
  int rc = -1;
  uint8_t* body = nullptr;
  do {
    // The first 16 bytes are read alone, so a file of another version gets its log line even if it
    // is too short for the full header.
    if (ledger_pread_full(fd, head, 16, 0) != 16) break;
    uint32_t lanes = get_u32le(head + 8);
    if (get_u32le(head) != WAL_CHAIN_BASE_MAGIC || lanes > WAL_MAX_LANES) break;
    uint32_t version = get_u32le(head + 4);
    if (version != WAL_CHAIN_BASE_VERSION) {
      WAL_LOG(LOG_LEVEL_ERROR, "chain_base_version_unsupported",
              "[WAL] %s is chain_base version %u; this build reads version %u -- ignoring it (chain verification "
              "pauses until the next checkpoint)",
              path, version, WAL_CHAIN_BASE_VERSION);
      break;
    }
    if (ledger_pread_full(fd, head + 16, 8, 16) != 8) break;
    uint32_t slots = get_u32le(head + 16);
    // The file states its own slot count, and fewer slots than this build uses are accepted; more
    // would overrun the per-lane arrays.
    if (slots < 1 || slots > WAL_CHAIN_BASES_PER_LANE) break;
    // Two lanes of 8 slots give 2 * 8 * 48 = 768 bytes. The lane and slot limits above keep this
    // allocation bounded.
    size_t body_len = size_t(lanes) * slots * WAL_CHAIN_BASE_BYTES;
    body = static_cast<uint8_t*>(malloc(8 + body_len));
    if (body == nullptr) break;
    memcpy(body, head + 16, 8);
    if (body_len > 0 && ledger_pread_full(fd, body + 8, body_len, WAL_CHAIN_BASE_FILE_HEAD) != (ssize_t)body_len) break;
    // The CRC runs from offset 16, so slots and mode are copied in front of the entries to
    // checksum them in one pass.
    if (wal_crc32(body, 8 + body_len) != get_u32le(head + 12)) break;
    out->lane_count = lanes;
    out->mode = get_u32le(head + 20);
    for (uint32_t l = 0; l < lanes; l++) {
      for (uint32_t s = 0; s < slots; s++) {
        const uint8_t* b = body + 8 + (size_t(l) * slots + s) * WAL_CHAIN_BASE_BYTES;
        uint64_t seq = get_u64le(b + BASE_OFF_SEQ);
        // Unused slots are all zero and are skipped here, so a lane's bases end up packed from
        // index 0.
        if (b[BASE_OFF_KNOWN] == 0 || seq == 0 || out->count[l] >= WAL_CHAIN_BASES_PER_LANE) continue;
        WalChainBase& base = out->bases[l][out->count[l]++];
        base.seq = seq;
        base.known = 1;
        memcpy(base.head, b + BASE_OFF_HEAD, WAL_CHAIN_HEAD_BYTES);
      }
      sort_newest_first(out->bases[l], out->count[l]);
    }
    rc = 0;
  } while (false);
  free(body);
  close(fd);
  if (rc != 0) memset(out, 0, sizeof(*out));
  return rc;
}

// Rewrites the whole file from the set, so a base absent from it is gone afterwards. The temporary
// name is fixed; record_locked and wal_chain_base_record_off hold chain_base_lock here, which
// keeps two writers off it.
int wal_chain_base_store(const char* wal_dir, const WalChainBaseSet* set) {
  if (wal_dir == nullptr || set == nullptr || set->lane_count > WAL_MAX_LANES) return -1;
  size_t body_len = size_t(set->lane_count) * WAL_CHAIN_BASES_PER_LANE * WAL_CHAIN_BASE_BYTES;
  // Zeroed memory makes unused slots read back as not known and keeps the padding under the CRC
  // constant.
  uint8_t* file = static_cast<uint8_t*>(calloc(1, WAL_CHAIN_BASE_FILE_HEAD + body_len));
  if (file == nullptr) return -1;
  put_u32le(file, WAL_CHAIN_BASE_MAGIC);
  put_u32le(file + 4, WAL_CHAIN_BASE_VERSION);
  put_u32le(file + 8, set->lane_count);
  put_u32le(file + 16, WAL_CHAIN_BASES_PER_LANE);
  put_u32le(file + 20, set->mode);
  for (uint32_t l = 0; l < set->lane_count; l++) {
    uint32_t n = set->count[l] < WAL_CHAIN_BASES_PER_LANE ? set->count[l] : WAL_CHAIN_BASES_PER_LANE;
    for (uint32_t s = 0; s < n; s++) {
      uint8_t* b = file + WAL_CHAIN_BASE_FILE_HEAD + (size_t(l) * WAL_CHAIN_BASES_PER_LANE + s) * WAL_CHAIN_BASE_BYTES;
      put_u64le(b + BASE_OFF_SEQ, set->bases[l][s].seq);
      b[BASE_OFF_KNOWN] = set->bases[l][s].known ? 1 : 0;
      memcpy(b + BASE_OFF_HEAD, set->bases[l][s].head, WAL_CHAIN_HEAD_BYTES);
    }
  }
  // Computed last, once slots, mode and all entries are in place.
  put_u32le(file + 12, wal_crc32(file + 16, 8 + body_len));
  char path[WAL_PATH_MAX + 32], tmp[WAL_PATH_MAX + 40];
  snprintf(path, sizeof(path), "%s/chain_base.dat", wal_dir);
  snprintf(tmp, sizeof(tmp), "%s/chain_base.dat.tmp", wal_dir);
  int rc = -1;
  LedgerPublish pub;
  pub.sync_kind = LEDGER_SYNC_FDATASYNC;
  if (ledger_publish_begin(&pub, path, tmp, 0644) == LEDGER_PUBLISH_OK) {
    ledger_io_bytes_add(IO_CLASS_WAL, WAL_CHAIN_BASE_FILE_HEAD + body_len);
    ledger_publish_write(&pub, file, WAL_CHAIN_BASE_FILE_HEAD + body_len);
    // A failed directory sync still leaves the new file in place; the caller hears -1 either way.
    rc = ledger_publish_commit(&pub) == LEDGER_PUBLISH_OK ? 0 : -1;
  }
  free(file);
  return rc;
}

namespace {

// Merges a known base into a lane's list by the checkpoint rule (floor 0 keeps every older base).
void merge_known(WalChainBaseSet* set, uint32_t l, const WalChainBase& base, uint64_t floor) {
  WalChainBase out[WAL_CHAIN_BASES_PER_LANE + 1];
  uint32_t n = 0;
  // The new base goes in first, so a full list can never push it out.
  out[n++] = base;
  uint64_t newest_below = 0;
  for (uint32_t i = 0; i < set->count[l]; i++) {
    uint64_t s = set->bases[l][i].seq;
    // Finds the closest stored base older than the new one; it survives the floor rule below.
    if (s < base.seq && s > newest_below) newest_below = s;
  }
  // The stored list is newest first, so when it is full the oldest entries are the ones left out.
  for (uint32_t i = 0; i < set->count[l] && n < WAL_CHAIN_BASES_PER_LANE; i++) {
    const WalChainBase& b = set->bases[l][i];
    if (b.seq == base.seq) continue;
    // With floor 50, new base 100 and stored 90, 70 and 40, the list becomes 100, 90, 40: 90 is
    // the newest below, 40 is under the floor, and 70 is dropped.
    if (floor == 0 || b.seq <= floor || b.seq > base.seq || b.seq == newest_below) out[n++] = b;
  }
  sort_newest_first(out, n);
  memcpy(set->bases[l], out, sizeof(WalChainBase) * n);
  set->count[l] = n;
}

// Removes a lane's base of that seq; true when one went.
bool drop_seq(WalChainBaseSet* set, uint32_t l, uint64_t seq) {
  uint32_t kept = 0;
  bool dropped = false;
  for (uint32_t i = 0; i < set->count[l]; i++) {
    if (set->bases[l][i].seq == seq) {
      dropped = true;
      continue;
    }
    set->bases[l][kept++] = set->bases[l][i];
  }
  set->count[l] = kept;
  return dropped;
}

// Load, merge and store form one update, so the caller must hold chain_base_lock or a concurrent
// update could be lost. With force the old file is not read, and the bases passed in replace those
// of every lane.
int record_locked(WalState* wal, const WalChainBase* bases, uint32_t count, const uint64_t* floors, bool force) {
  WalChainBaseSet* set = new (std::nothrow) WalChainBaseSet();
  if (set == nullptr) return -1;
  if (!force) {
    // An unreadable file counts as empty and is overwritten once there is a base to add.
    if (wal_chain_base_load(wal->dir, set, nullptr) != 0) memset(set, 0, sizeof(*set));
    if (set->lane_count != wal->lane_count || set->mode != wal->chain_mode) {
      // Bases from another lane count or mode cannot be merged. Forcing the store replaces that
      // file even when this call brings no known base.
      if (set->lane_count != 0) force = true;
      memset(set, 0, sizeof(*set));
    }
  }
  set->lane_count = wal->lane_count;
  set->mode = wal->chain_mode;
  bool changed = false;
  // Lanes past count keep the bases loaded from the file.
  for (uint32_t l = 0; l < wal->lane_count && l < count; l++) {
    const WalChainBase& b = bases[l];
    // Seq 0 means there is nothing to record for this lane.
    if (b.seq == 0) continue;
    uint64_t floor = floors != nullptr ? floors[l] : 0;
    if (b.known) {
      merge_known(set, l, b, floor);
      // A seq without a known head withdraws the stored base of that seq, unless the floor has
      // reached it: with seq 100, floor 80 removes it and floor 100 keeps it.
      changed = true;
    } else if (floor == 0 || floor < b.seq) {
      // drop_seq stands left of the || so that it still runs when an earlier lane has already set
      // changed.
      changed = drop_seq(set, l, b.seq) || changed;
    }
  }
  int rc = (changed || force) ? wal_chain_base_store(wal->dir, set) : 0;
  delete set;
  return rc;
}

// Looks up the head for each lane's seq through wal_chain_head_at, then records the results with
// no floors. The lookups need no lock; just the file update takes it.
int bases_from_ring(WalState* wal, const uint64_t* seqs, uint32_t count, bool replace) {
  if (wal == nullptr || seqs == nullptr) return -1;
  if (wal->chain_mode == 0) return 0;
  WalChainBase bases[WAL_MAX_LANES] = {};
  uint32_t n = count < WAL_MAX_LANES ? count : WAL_MAX_LANES;
  for (uint32_t l = 0; l < n; l++) {
    bases[l].seq = seqs[l];
    // Seq 0 is excluded first because a lane at genesis would answer for it. A failed lookup
    // leaves known at 0, which makes record_locked drop any stored base of that seq.
    bases[l].known = seqs[l] != 0 && wal_chain_head_at(wal, l, seqs[l], bases[l].head) == 1 ? 1 : 0;
  }
  pthread_mutex_lock(&wal->chain_base_lock);
  int rc = record_locked(wal, bases, n, nullptr, replace);
  pthread_mutex_unlock(&wal->chain_base_lock);
  return rc;
}

}  // namespace

// Both bases and floors, when given, must have an entry for each lane below count. Chaining off or
// an empty list is a successful no-op, even with force.
int wal_chain_base_record(WalState* wal, const WalChainBase* bases, uint32_t count, const uint64_t* floors, int force) {
  if (wal == nullptr) return -1;
  if (wal->chain_mode == 0 || bases == nullptr || count == 0) return 0;
  pthread_mutex_lock(&wal->chain_base_lock);
  int rc = record_locked(wal, bases, count, floors, force != 0);
  pthread_mutex_unlock(&wal->chain_base_lock);
  return rc;
}

// Merges into the stored bases; older ones stay until the lane's slots run out.
int wal_chain_base_persist(WalState* wal, const uint64_t* seqs, uint32_t count) {
  return bases_from_ring(wal, seqs, count, false);
}

// Starts from an empty set, so lanes beyond count, with seq 0 or without a head in the ring lose
// their stored bases.
int wal_chain_base_reset(WalState* wal, const uint64_t* seqs, uint32_t count) {
  return bases_from_ring(wal, seqs, count, true);
}

// With chaining off, leaves a file that says mode 0 and holds no bases, so
// wal_chain_base_peek_mode can tell a directory recorded as off from one with no record.
int wal_chain_base_record_off(WalState* wal) {
  if (wal == nullptr || wal->chain_mode != 0 || wal->dir[0] == 0) return 0;
  pthread_mutex_lock(&wal->chain_base_lock);
  WalChainBaseSet* set = new (std::nothrow) WalChainBaseSet();
  int rc = -1;
  if (set != nullptr) {
    int present = 0;
    // present is needed because a missing file also loads successfully, as a zeroed set whose mode
    // is 0. A matching file is not written again.
    bool same = wal_chain_base_load(wal->dir, set, &present) == 0 && present && set->mode == 0 &&
                set->lane_count == wal->lane_count;
    for (uint32_t l = 0; same && l < WAL_MAX_LANES; l++) same = set->count[l] == 0;
    if (same) {
      rc = 0;
    } else {
      memset(set, 0, sizeof(*set));
      set->lane_count = wal->lane_count;
      rc = wal_chain_base_store(wal->dir, set);
    }
    delete set;
  }
  pthread_mutex_unlock(&wal->chain_base_lock);
  return rc;
}

int wal_chain_base_remove(WalState* wal) {
  if (wal == nullptr || wal->dir[0] == 0) return -1;
  char path[WAL_PATH_MAX + 32];
  snprintf(path, sizeof(path), "%s/chain_base.dat", wal->dir);
  pthread_mutex_lock(&wal->chain_base_lock);
  // A file already gone counts as removed, but the directory is still synced, so a retry after a
  // failed sync can make the earlier unlink durable.
  int rc = (unlink(path) == 0 || errno == ENOENT) && ledger_fsync_dir(wal->dir) == 0 ? 0 : -1;
  pthread_mutex_unlock(&wal->chain_base_lock);
  return rc;
}

// Answers 0 for no file, 1 for a readable one with its mode in out_mode, and 3 when it cannot be
// read or memory ran out. Mode 0 in out_mode means something just with answer 1.
int wal_chain_base_peek_mode(const char* wal_dir, uint32_t* out_mode) {
  if (out_mode != nullptr) *out_mode = 0;
  if (wal_dir == nullptr || wal_dir[0] == 0) return 0;
  WalChainBaseSet* set = new (std::nothrow) WalChainBaseSet();
  if (set == nullptr) return 3;
  int present = 0;
  int rc = wal_chain_base_load(wal_dir, set, &present);
  int answer = rc != 0 ? 3 : (present ? 1 : 0);
  if (answer == 1 && out_mode != nullptr) *out_mode = set->mode;
  delete set;
  return answer;
}

// Prepares lanes before replay: seeds those whose start has a stored base and pauses the rest. It
// must follow wal_chain_alloc, which resets lanes to genesis, and precede wal_chain_replay_frame,
// which expects the first frame right after the seeded seq.
void wal_chain_base_seed(WalState* wal, const uint64_t* starts, uint32_t count, uint64_t scalar_start) {
  if (wal == nullptr || wal->chain_mode == 0) return;
  WalChainBaseSet* set = new (std::nothrow) WalChainBaseSet();
  int present = 0;
  bool loaded = set != nullptr && wal_chain_base_load(wal->dir, set, &present) == 0 && present;
  if (loaded && set->mode != wal->chain_mode) {
    WAL_LOG(LOG_LEVEL_ERROR, "chain_mode_changed",
            "[WAL] wal_chain_mode is %u but this node's chain bases were recorded in mode %u: not seeding from them "
            "(the chain mode is fixed per data directory; ledger_init refuses this)",
            wal->chain_mode, set->mode);
  }
  bool usable = loaded && set->mode == wal->chain_mode;
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    // Per-lane starts win over the scalar one; a lane beyond count gets 0, meaning nothing is
    // skipped.
    uint64_t e = starts != nullptr ? (l < count ? starts[l] : 0) : scalar_start;
    if (e == 0) {
      uint64_t oldest = wal_oldest_retained_seq(wal, l);
      // With nothing skipped, the genesis state fits a log that begins at seq 1. If the oldest
      // kept frame is 200, the heads for 1 to 199 cannot be rebuilt.
      if (oldest > 1) {
        wal_chain_pause(wal, l);
        WAL_LOG(LOG_LEVEL_WARN, "chain_base_missing",
                "[WAL] lane %u replay starts at seq %llu with no chain base for it; chain paused until next snapshot",
                l, (unsigned long long)oldest);
      }
      continue;
    }
    const WalChainBase* match = nullptr;
    uint32_t stored = 0;
    uint64_t newest = 0;
    if (usable && l < set->lane_count) {
      stored = set->count[l];
      newest = stored > 0 ? set->bases[l][0].seq : 0;
      for (uint32_t i = 0; i < stored && match == nullptr; i++)
        if (set->bases[l][i].known && set->bases[l][i].seq == e) match = &set->bases[l][i];
    } else if (loaded && l < set->lane_count) {
      stored = set->count[l];
      newest = stored > 0 ? set->bases[l][0].seq : 0;
    }
    if (match != nullptr) {
      wal_chain_seed(wal, l, e, match->head);
      continue;
    }
    wal_chain_pause(wal, l);
    WAL_LOG(LOG_LEVEL_WARN, "chain_base_missing",
            "[WAL] lane %u replay skips through seq %llu without a chain base (%u stored in mode %u, chain mode %u, "
            "newest seq %llu); chain paused until next snapshot",
            l, (unsigned long long)e, stored, loaded ? set->mode : 0u, wal->chain_mode, (unsigned long long)newest);
  }
  delete set;
}
