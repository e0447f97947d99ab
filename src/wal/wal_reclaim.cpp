// Segment reclaim: frees a lane's sealed segments whose frames all lie at or below the caller's floor, in
// segment order, at most 32 per pass; also the ring-pressure floor and the reclaimed-through seq.
// Invariant: a segment is never freed ahead of an older one that is kept, never above the floor, and, with the
// archive on, never before its archive copy is published (fail-closed latches instead of freeing).
// Callers: the engine's reclaim step and the checkpoint, with floors they computed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_watchdog.h"
#include "foundation/ledger_endian.h"
#include "wal/wal_internal.h"

namespace {

constexpr uint32_t RECLAIM_PER_PASS = 32;
constexpr uint64_t DIAGNOSTIC_QUIET_NS = 60000000000ULL;

struct Doomed {
  int fd;
  uint64_t id;
  char path[WAL_PATH_MAX];
};

struct PassCounts {
  uint32_t unsealed, no_fd, above_floor, no_next_hdr, spare, behind_kept, candidates;
};

// First seq of slot i as its header records it (the slot's own field when it knows it); 0 when unknown.
uint64_t slot_first_seq(const WalSegmentSlot& slot) {
  if (slot.first_seq != 0 || slot.fd < 0) return slot.first_seq;
  uint8_t hb[WAL_SEGMENT_HEADER_SIZE];
  if (ledger_pread_full(slot.fd, hb, sizeof(hb), 0) != (ssize_t)sizeof(hb)) return 0;
  return get_u64le(hb + WAL_SEG_OFF_FIRST_SEQ);
}

// Highest seq a sealed slot can hold, or 0 when it cannot be told.
uint64_t seq_upper_bound(const WalLane* lane, uint32_t i) {
  const WalSegmentSlot& slot = lane->slots[i];
  if (slot.highest_seq != 0) return slot.highest_seq;
  if (i + 1 >= lane->seg_count) return 0;
  uint64_t next = slot_first_seq(lane->slots[i + 1]);
  return next > 1 ? next - 1 : 0;
}

uint64_t fnv1a(const char* text) {
  uint64_t h = 0x14650FB0739D0383ULL;
  for (const char* p = text; *p != 0; p++) {
    h ^= uint8_t(*p);
    h *= 0x100000001B3ULL;
  }
  return h;
}

void diagnose(WalLane* lane, const char* caller, uint64_t floor, const PassCounts& n) {
  char list[512];
  size_t used = 0;
  list[0] = 0;
  for (uint32_t i = 0; i < lane->seg_count && used < 448; i++) {
    const WalSegmentSlot& s = lane->slots[i];
    int w = snprintf(list + used, sizeof(list) - used, "[%u fd=%d sealed=%u min=%llu]", i, s.fd,
                     unsigned(s.sealed_inactive), (unsigned long long)s.first_seq);
    if (w < 0 || size_t(w) >= sizeof(list) - used) break;
    used += size_t(w);
  }
  char summary[768];
  snprintf(summary, sizeof(summary), "%s|%llu|%u|%u|%u|%u|%u|%u|%u|%s", caller, (unsigned long long)floor,
           lane->seg_count, n.unsealed, n.no_fd, n.above_floor, n.no_next_hdr, n.spare, lane->active, list);
  uint64_t hash = fnv1a(summary);
  uint64_t now = ledger_mono_ns();
  if (hash == lane->reclaim_last_hash && now - lane->reclaim_last_ns < DIAGNOSTIC_QUIET_NS) {
    lane->reclaim_unchanged++;
    return;
  }
  lane->reclaim_last_hash = hash;
  lane->reclaim_last_ns = now;
  uint64_t unchanged = lane->reclaim_unchanged;
  lane->reclaim_unchanged = 0;
  auto level = (n.above_floor + n.no_next_hdr + n.unsealed) != 0 ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG;
  WAL_LOG(level, "reclaim_slot_dump", "[WAL] lane=%u floor=%llu active=%u slots: %s", lane->index,
          (unsigned long long)floor, lane->active, list);
  WAL_LOG(level, "reclaim_freed_nothing",
          "[WAL] lane=%u caller=%s floor=%llu freed 0 of %u segments (unsealed=%u no_fd=%u above_floor=%u "
          "no_next_hdr=%u spare=%u active=%u behind_kept=%u) [%llu unchanged attempt(s) since the last line]",
          lane->index, caller, (unsigned long long)floor, lane->seg_count, n.unsealed, n.no_fd, n.above_floor,
          n.no_next_hdr, n.spare, lane->active, n.behind_kept, (unsigned long long)unchanged);
}

int lane_dir_sync(WalState* wal, uint32_t l) {
  if (wal_fsync_lane_dir(wal, l) != 0) {
    wal_mark_unhealthy(wal, ERR_DISK_WRITE, "segment reclaim directory fsync failure");
    return -1;
  }
  return 0;
}

void reclaim_lane(WalState* wal, uint32_t l, uint64_t floor, const char* caller) {
  WalLane* lane = &wal->lanes[l];
  uint64_t id_bound = 0;
  bool freed_any = false;
  for (;;) {
    Doomed doomed[RECLAIM_PER_PASS];
    uint32_t doomed_count = 0;
    bool cut_at_limit = false, archive_latched = false, blocked = false;
    PassCounts n{};
    uint64_t lock_start = ledger_mono_ns();
    pthread_rwlock_wrlock(&lane->write_lock);
    for (uint32_t i = 0; i < lane->seg_count; i++) {
      WalSegmentSlot& slot = lane->slots[i];
      if (i == lane->active || slot.segment_id < id_bound) continue;
      if (!slot.sealed_inactive) {
        n.unsealed++;
        if (slot.fd >= 0 && slot.first_seq != 0) blocked = true;
        continue;
      }
      if (slot.fd < 0) {
        n.no_fd++;
        continue;
      }
      if (slot.first_seq == 0 && slot.highest_seq == 0) {
        n.spare++;
        continue;
      }
      uint8_t hb[WAL_SEGMENT_HEADER_SIZE];
      if (ledger_pread_full(slot.fd, hb, sizeof(hb), 0) != (ssize_t)sizeof(hb)) blocked = true;
      uint64_t upper = seq_upper_bound(lane, i);
      if (upper == 0) {
        n.no_next_hdr++;
        blocked = true;
      } else if (upper > floor) {
        n.above_floor++;
        blocked = true;
      }
      if (doomed_count == RECLAIM_PER_PASS) {
        id_bound = slot.segment_id;
        cut_at_limit = true;
        break;
      }
      int archived = 1, queued = 0;
      if (wal->archive_enabled) {
        int failed = 0;
        queued = wal_archive_probe(wal, l, i, &failed, &archived);
        if (failed && wal->archive_fail_closed) {
          wal_mark_unhealthy(wal, ERR_DISK_WRITE, "segment archive failure");
          errno = EIO;
          archive_latched = true;
          break;
        }
        if (failed) queued = 0;  // fail-open: as if not queued
        if (queued) blocked = true;  // its copy is on the way: freed by a later reclaim
      }
      if (blocked) {
        n.behind_kept++;
        // A copy already queued is not queued twice.
        if (wal->archive_enabled && !archived && !queued && upper != 0) (void)wal_archive_enqueue_slot(wal, l, i, upper);
        continue;
      }
      n.candidates++;
      WAL_LOG(LOG_LEVEL_INFO, "segment_reclaim",
              "[WAL] reclaiming segment %llu (lane=%u caller=%s floor=%llu min=%llu max=%llu): %s",
              (unsigned long long)slot.segment_id, l, caller, (unsigned long long)floor,
              (unsigned long long)slot.first_seq, (unsigned long long)slot.highest_seq, slot.path);
      if (wal->archive_enabled && !archived) {
        // Its copy is not published yet: hand it to the archive and keep it (a later reclaim frees it). Until
        // the archive confirms a copy, nothing behind it is freed either.
        if (wal_archive_enqueue_slot(wal, l, i, upper) == 0 || errno == EAGAIN) {
          blocked = true;
          continue;
        }
        int err = errno;
        wal->counters.archive_failures.fetch_add(1);
        WAL_LOG(LOG_LEVEL_ERROR, "segment_archive_failed",
                "[WAL] archive-before-reclaim enqueue failed for segment %llu lane=%u path=%s: %s",
                (unsigned long long)slot.segment_id, l, slot.path, strerror(err));
        if (wal->archive_fail_closed) {
          wal_mark_unhealthy(wal, ERR_DISK_WRITE, "segment archive failure");
          errno = EIO;
          archive_latched = true;
          break;
        }
      }
      wal_atomic_raise(lane->reclaimed_through, upper);
      Doomed& d = doomed[doomed_count++];
      d.fd = slot.fd;
      d.id = slot.segment_id;
      snprintf(d.path, sizeof(d.path), "%s", slot.path);
      if (slot.dio_fd_plus1 != 0) close(int(slot.dio_fd_plus1) - 1);
      slot.dio_fd_plus1 = 0;
      slot.fd = -1;
      blocked = false;
    }
    if (n.candidates == 0 && !freed_any && lane->seg_count > 1) diagnose(lane, caller, floor, n);
    pthread_rwlock_unlock(&lane->write_lock);
    ledger_stall_note_deferred(STALL_WAL_RECLAIM_LOCK, ledger_mono_ns() - lock_start);
    bool unlinked = false, unlink_failed = false;
    for (uint32_t k = 0; k < doomed_count; k++) {
      close(doomed[k].fd);
      uint64_t t0 = ledger_mono_ns();
      int rc = unlink(doomed[k].path);
      ledger_stall_note_deferred(STALL_WAL_RECLAIM_UNLINK, ledger_mono_ns() - t0);
      if (rc != 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "segment_reclaim_unlink_failed", "[WAL] unlink(%s): %s", doomed[k].path,
                strerror(errno));
        wal_mark_unhealthy(wal, ERR_DISK_WRITE, "segment reclaim unlink failure");
        unlink_failed = true;
      } else {
        unlinked = true;
        freed_any = true;
      }
    }
    if (unlinked) {
      uint64_t t0 = ledger_mono_ns();
      int rc = lane_dir_sync(wal, l);
      ledger_stall_note_deferred(STALL_WAL_RECLAIM_DIR_FSYNC, ledger_mono_ns() - t0);
      if (rc != 0) return;
    }
    if (unlink_failed || archive_latched || !cut_at_limit) return;
  }
}

}  // namespace

void wal_reclaim_segments_lanes(WalState* wal, const uint64_t* floors, const char* caller) {
  if (wal == nullptr || floors == nullptr) return;
  std::lock_guard<std::mutex> hold(wal->reclaim_mutex);
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    reclaim_lane(wal, l, floors[l], caller != nullptr ? caller : "unknown");
  }
}

int wal_reclaim_segments_lanes_try(WalState* wal, const uint64_t* floors, const char* caller) {
  if (wal == nullptr || floors == nullptr) return 0;
  std::unique_lock<std::mutex> hold(wal->reclaim_mutex, std::try_to_lock);
  if (!hold.owns_lock()) return 0;
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    reclaim_lane(wal, l, floors[l], caller != nullptr ? caller : "unknown");
  }
  return 1;
}

void wal_reclaim_segments(WalState* wal, uint64_t floor) {
  if (wal == nullptr) return;
  uint64_t floors[WAL_MAX_LANES];
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) floors[l] = floor;
  wal_reclaim_segments_lanes(wal, floors, "compat-scalar");
}

uint64_t wal_ring_pressure_floor(WalState* wal, uint32_t lane_index, uint32_t percent, uint64_t* out_bytes_in_use,
                                 uint64_t* out_threshold) {
  if (out_bytes_in_use != nullptr) *out_bytes_in_use = 0;
  if (out_threshold != nullptr) *out_threshold = 0;
  if (wal == nullptr || lane_index >= wal->lane_count || percent < 1 || percent > 100) return 0;
  int64_t usable = int64_t(wal->segment_count) - int64_t(wal->pinned_segments);
  if (usable <= 0) usable = 1;
  uint64_t threshold = percent * ((uint64_t(usable) * wal->segment_bytes) / 100);
  if (out_threshold != nullptr) *out_threshold = threshold;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t sum = 0, result = 0, newer_first = 0;
  bool exceeded = false;
  pthread_rwlock_rdlock(&lane->write_lock);
  if (lane->seg_count > 0) {
    uint32_t start = lane->active < lane->seg_count ? lane->active : lane->seg_count - 1;
    for (int64_t i = start; i >= 0; i--) {
      const WalSegmentSlot& s = lane->slots[i];
      if (s.fd < 0) continue;
      sum += s.write_offset;
      if (!exceeded && sum > threshold) {
        exceeded = true;
        result = newer_first != 0 ? newer_first : s.first_seq;
      }
      if (s.first_seq != 0) newer_first = s.first_seq;
    }
  }
  pthread_rwlock_unlock(&lane->write_lock);
  if (out_bytes_in_use != nullptr) *out_bytes_in_use = sum;
  return result;
}

uint32_t wal_ring_fill_bp(WalState* wal, uint32_t lane_index) {
  if (wal == nullptr || lane_index >= wal->lane_count) return 0;
  uint64_t capacity = wal->segment_count > 1 ? wal->segment_count - 1 : 1;
  WalLane* lane = &wal->lanes[lane_index];
  uint64_t used = 0;  // in hundredths of a percent of one segment
  pthread_rwlock_rdlock(&lane->write_lock);
  for (uint32_t i = 0; i < lane->seg_count; i++) {
    const WalSegmentSlot& s = lane->slots[i];
    if (s.fd < 0 || s.first_seq == 0) continue;
    if (i == lane->active && s.capacity != 0) {
      used += std::min<uint64_t>(s.write_offset, s.capacity) * 10000 / s.capacity;
    } else {
      used += 10000;
    }
  }
  pthread_rwlock_unlock(&lane->write_lock);
  return uint32_t(std::min<uint64_t>(used / capacity, 10000));
}

uint64_t wal_reclaimed_through(WalState* wal, uint32_t lane) {
  if (wal == nullptr || lane >= wal->lane_count) return 0;
  return wal->lanes[lane].reclaimed_through.load();
}

int wal_test_reclaim_dir_sync(WalState* wal, uint32_t lane) {
  if (wal == nullptr || lane >= wal->lane_count) return -1;
  return lane_dir_sync(wal, lane);
}
