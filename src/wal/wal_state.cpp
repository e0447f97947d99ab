// WAL lifecycle: wal_open opens or creates every lane, chooses the back end and direct-I/O mode and starts
// the lane threads; wal_shutdown stops them, fails batches that arrived too late, syncs and closes all.
// Invariant: a failed wal_open leaves nothing allocated and no thread running; a segment that may hold frames
// is never skipped at open (unreadable, other version or damaged with frames stops the open).
// Callers: the engine's open (through wal_init) and shutdown thread, the WAL tests and the bench, with no submitter
// active.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "planning/ledger_io_stats.h"
#include "wal/wal_internal.h"

namespace {

// Timed waits on these conditions are measured against CLOCK_MONOTONIC, so deadlines must come
// from that clock too. A step of the wall clock then neither cuts a timeout short nor stretches
// it.
void init_cond_monotonic(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

// A settings text left unset reads as empty.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Copies at most size - 1 bytes and always terminates: with size 8, "segments" becomes "segment".
// The size must be at least 1, because size - 1 would wrap at zero. Where a cut path would name
// another directory, wal_open checks the length first.
void copy_text(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Accepts exactly 16 decimal digits followed by ".wal", so "0000000000000042.wal" gives 42.
// Sixteen digits stay below 2^64, so the sum cannot overflow. The id is written only on success.
bool is_segment_name(const char* name, uint64_t* id) {
  if (strlen(name) != 20 || strcmp(name + 16, ".wal") != 0) return false;
  uint64_t v = 0;
  for (int i = 0; i < 16; i++) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + uint64_t(name[i] - '0');
  }
  *id = v;
  return true;
}

// Frees every resource wal_open may have taken; safe on a partly opened WAL.
void release_all(WalState* wal, bool locks_ready) {
  wal_chain_free(wal);
  // Walks the full table rather than lane_count, because the open can fail before the count is
  // validated and a count above the maximum would run past the array. Lanes never opened hold -1
  // descriptors and null buffers, so they cost nothing here.
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    WalLane* lane = &wal->lanes[l];
    for (uint32_t s = 0; s < WAL_MAX_SEGMENTS; s++) {
      WalSegmentSlot& slot = lane->slots[s];
      // This descriptor is stored plus one so that a zeroed slot means none: descriptor 7 is kept
      // as 8. The main descriptor uses -1 for none instead.
      if (slot.dio_fd_plus1 != 0) close(int(slot.dio_fd_plus1) - 1);
      slot.dio_fd_plus1 = 0;
      if (slot.fd >= 0) close(slot.fd);
      slot.fd = -1;
    }
    free(lane->frame_buf);
    lane->frame_buf = nullptr;
    free(lane->seq_index);
    lane->seq_index = nullptr;
    wal_fc_free(wal, l);
  }
  wal_dio_free(wal);
  // The null tests here and on the records below are also how wal_shutdown keeps a pool whose
  // batches are still out: it nulls both pointers first, and the memory stays allocated.
  if (wal->pool_payload != nullptr) munmap(wal->pool_payload, wal->pool_payload_bytes);
  wal->pool_payload = nullptr;
  if (wal->pool_records != nullptr) {
    // pool_ready is set only after every record's mutex and condition are initialised. If the
    // payload mapping fails, the records exist without them, and destroying them would be
    // undefined.
    if (wal->pool_ready) {
      for (uint32_t i = 0; i < wal->pool_size; i++) {
        pthread_mutex_destroy(&wal->pool_records[i].lock);
        pthread_cond_destroy(&wal->pool_records[i].cond);
      }
    }
    delete[] wal->pool_records;
  }
  wal->pool_records = nullptr;
  free(wal->inflight);
  wal->inflight = nullptr;
  if (wal->synced_fd >= 0) close(wal->synced_fd);
  wal->synced_fd = -1;
  wal_cfglog_destroy(wal);
  // False for failures in the settings, archive directory and key steps, which come before these
  // locks are initialised. The open initialises the locks of all WAL_MAX_LANES lanes together, so
  // one flag covers every lane.
  if (locks_ready) {
    pthread_mutex_destroy(&wal->pool_lock);
    pthread_cond_destroy(&wal->pool_cond);
    pthread_mutex_destroy(&wal->inflight_lock);
    for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
      WalLane* lane = &wal->lanes[l];
      pthread_mutex_destroy(&lane->lock);
      pthread_cond_destroy(&lane->cond);
      pthread_rwlock_destroy(&lane->write_lock);
      pthread_mutex_destroy(&lane->sync_req.mutex);
      pthread_cond_destroy(&lane->sync_req.cond);
      pthread_mutex_destroy(&lane->archive_queue.mutex);
      pthread_cond_destroy(&lane->archive_queue.cond);
    }
  }
}

// Highest seq of any verified frame of a lane, stepping 512 bytes past anything that does not verify.
uint64_t lane_highest_valid_seq(WalState* wal, WalLane* lane) {
  uint64_t best = 0;
  for (uint32_t s = 0; s < lane->seg_count; s++) {
    const WalSegmentSlot& slot = lane->slots[s];
    if (slot.fd < 0) continue;
    struct stat st;
    if (fstat(slot.fd, &st) != 0) continue;
    uint64_t size = uint64_t(st.st_size);
    uint32_t tag_len = wal_tag_len(slot.sealed_frames);
    uint64_t off = WAL_SEGMENT_HEADER_SIZE;
    while (off + WAL_FRAME_HEADER_SIZE <= size) {
      WalFrameHeader h;
      uint32_t len = 0;
      // A frame that verifies moves the scan by its whole aligned size, tag included; anything
      // else moves it by one alignment unit. A valid frame lying beyond a damaged stretch is
      // therefore still found.
      if (wal_read_frame_at_fd(wal, slot.fd, slot.segment_id, slot.sealed_frames, off, 0, &h, nullptr, &len) == 0) {
        // Keeps the maximum rather than the last seq read, so the answer does not depend on the
        // order of slots or frames.
        if (h.batch_seq > best) best = h.batch_seq;
        off += wal_frame_aligned_size(h.payload_len, tag_len);
      } else {
        off += WAL_FRAME_ALIGN;
      }
    }
  }
  return best;
}

// Lists the lane directory, sorts the segment ids, then opens and checks each file and fills the
// slots in ascending id order. That order matters: wal_open makes the last slot the active one and
// find_boot_holes compares neighbours. Returns 0 even when no segment was kept. On -1, errno is
// set, the refused file is closed here, and slots already filled are closed by release_all through
// fail_init.
int open_existing_segments(WalState* wal, uint32_t l, bool* listed) {
  WalLane* lane = &wal->lanes[l];
  char lane_dir[WAL_DIR_MAX + 16];
  snprintf(lane_dir, sizeof(lane_dir), "%s/lane_%02u", wal->dir, l);
  *listed = false;
  DIR* d = opendir(lane_dir);
  if (d == nullptr) return 0;
  *listed = true;
  uint64_t ids[WAL_MAX_SEGMENTS];
  uint32_t n = 0;
  while (struct dirent* e = readdir(d)) {
    uint64_t id = 0;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!is_segment_name(e->d_name, &id)) {
      WAL_LOG(LOG_LEVEL_DEBUG, "wal_scan_ignored_name", "[WAL] %s: ignoring '%s' (not a <16 digits>.wal segment)",
              lane_dir, e->d_name);
      continue;
    }
    // Recorded before the table limit and before the file is examined, so it also covers ids that
    // end up without a slot.
    if (id > lane->highest_id_seen) lane->highest_id_seen = id;
    if (n < WAL_MAX_SEGMENTS) {
      ids[n++] = id;
    } else {
      // With the table full, a new id replaces the lowest kept one if it is larger. In a table of
      // three holding 5, 6 and 7, id 9 replaces 5 and id 2 is passed over. The highest ids survive
      // whatever order readdir returns.
      uint32_t low = 0;
      for (uint32_t i = 1; i < n; i++)
        if (ids[i] < ids[low]) low = i;
      if (id > ids[low]) ids[low] = id;
    }
  }
  closedir(d);
  // Insertion sort, enough for a table this small: 3, 1, 2 becomes 1, 3, 2 and then 1, 2, 3.
  // Directory order is arbitrary, so the sort cannot be skipped.
  for (uint32_t i = 1; i < n; i++)
    for (uint32_t j = i; j > 0 && ids[j - 1] > ids[j]; j--) {
      uint64_t t = ids[j];
      ids[j] = ids[j - 1];
      ids[j - 1] = t;
    }
  for (uint32_t i = 0; i < n; i++) {
    char path[WAL_DIR_MAX + 48];
    snprintf(path, sizeof(path), "%s/%016llu.wal", lane_dir, (unsigned long long)ids[i]);
    // Opened for writing as well as reading because the segment with the highest id goes on as the
    // lane's active one.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      ledger_fd_exhausted_note(err);
      WAL_LOG(LOG_LEVEL_FATAL, "wal_segment_open_failed",
              "[WAL] FATAL: cannot open WAL segment %s: %s (errno %d) -- refusing to start rather than replay the "
              "lane without its frames. Fix the cause (permissions, file descriptors, the device) and restart",
              path, strerror(err), err);
      // Logging may change errno, so the saved value is put back for wal_open, which passes errno
      // on to its caller.
      errno = err;
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    uint64_t size = uint64_t(st.st_size);
    uint8_t hb[WAL_SEGMENT_HEADER_SIZE];
    ssize_t got = ledger_pread_full(fd, hb, sizeof(hb), 0);
    WalSegmentHeader h{};
    int check = got < 0 ? WAL_SEGHDR_SHORT : wal_segment_header_decode(hb, size_t(got), &h);
    if (check == WAL_SEGHDR_OTHER_VERSION) {
      WAL_LOG(LOG_LEVEL_FATAL, "wal_version_refused",
              "[WAL] FATAL: segment %s is WAL version %u; this build reads version %u only. Refusing to open rather "
              "than skip it. Recreate the store, or wipe this node and re-seed it from a peer",
              path, h.version, WAL_FORMAT_VERSION);
      close(fd);
      errno = EPROTONOSUPPORT;
      return -1;
    }
    // The header cannot be used, so the file's content decides: one frame marker at any aligned
    // offset stops the open, and none means the file is ignored.
    if (check != WAL_SEGHDR_VALID) {
      bool has_frame = false;
      for (uint64_t off = WAL_SEGMENT_HEADER_SIZE; off + 4 <= size; off += WAL_FRAME_ALIGN) {
        uint8_t m[4];
        // Only the frame's magic is compared, not its checksum, so a frame that is itself damaged
        // still counts. A chance match would refuse the open, which is preferred to dropping
        // entries.
        if (ledger_pread_full(fd, m, 4, off) == 4 && get_u32le(m) == WAL_FRAME_MAGIC) {
          has_frame = true;
          break;
        }
      }
      close(fd);
      if (has_frame) {
        WAL_LOG(LOG_LEVEL_ERROR, "integrity_error",
                "[WAL] segment %s has a damaged header but holds WAL frames -- refusing to open rather than silently "
                "dropping its entries",
                path);
        errno = EBADMSG;
        return -1;
      }
      WAL_LOG(LOG_LEVEL_WARN, "wal_event", "[WAL] ignoring invalid segment header in %s", path);
      continue;
    }
    if (size > WAL_SEGMENT_HEADER_SIZE) {
      uint32_t version = 0;
      uint64_t at = 0;
      // The result is -1 for frames of another version, -2 for a damaged first frame with frame
      // data present, and 0 for no frame at all; any other value keeps the segment. The offset
      // reported for -2 goes into the messages below.
      int c = seg_frames_compatible_at(fd, size, &version, &at);
      if (c == -1) {
        WAL_LOG(LOG_LEVEL_FATAL, "wal_version_refused",
                "[WAL] FATAL: segment %s holds WAL frames of version %u; this build reads version %u only. Refusing "
                "to open rather than skip the segment. Recreate the store, or wipe this node and re-seed it from a "
                "peer",
                path, version, WAL_FORMAT_VERSION);
        close(fd);
        errno = EPROTONOSUPPORT;
        return -1;
      }
      if (c == -2) {
        // A single node keeps no synced-through record that could settle the matter, so it refuses
        // here. A clustered node only warns and still takes the segment into its table, leaving
        // the decision to the replay.
        if (wal->single_node) {
          WAL_LOG(LOG_LEVEL_FATAL, "wal_first_frame_damaged",
                  "[WAL] FATAL: segment %s: its first frame (offset %llu) is damaged and frame data is present at "
                  "offset %llu (the first valid frame after it, or the damaged frame itself) -- skipping the segment "
                  "would silently drop those frames. Refusing to open. Re-seed this node from a peer, or restore the "
                  "WAL from a backup",
                  path, (unsigned long long)WAL_SEGMENT_HEADER_SIZE, (unsigned long long)at);
          close(fd);
          errno = EBADMSG;
          return -1;
        }
        WAL_LOG(LOG_LEVEL_WARN, "wal_first_frame_damaged",
                "[WAL] segment %s: its first frame (offset %llu) is damaged and frame data is present at offset %llu; "
                "the recovery replay decides (commit floor, synced-through record)",
                path, (unsigned long long)WAL_SEGMENT_HEADER_SIZE, (unsigned long long)at);
      } else if (c == 0) {
        WAL_LOG(LOG_LEVEL_WARN, "wal_event", "[WAL] ignoring %s: it holds no frame (a torn create)", path);
        close(fd);
        continue;
      }
    } else if (h.first_seq == 0) {
      close(fd);  // a spare never activated: a new spare replaces it
      continue;
    }
    // Skipped files do not advance seg_count, so the slots stay dense and in id order. The id list
    // holds at most WAL_MAX_SEGMENTS entries, so this index stays inside the table.
    WalSegmentSlot& slot = lane->slots[lane->seg_count];
    memset(&slot, 0, sizeof(slot));
    slot.segment_id = ids[i];
    slot.first_seq = h.first_seq;
    slot.fd = fd;
    // Every slot starts as sealed; wal_open clears the mark on the last one once it is chosen as
    // active.
    slot.sealed_inactive = 1;
    slot.capacity = wal->segment_bytes;
    slot.sealed_frames = (h.flags & WAL_SEGMENT_FLAG_SEALED) ? 1 : 0;
    slot.prev_last_valid = (h.flags & WAL_SEGMENT_FLAG_PREV_LAST) ? 1 : 0;
    // Meaningful only with its flag. find_boot_holes compares it with the last seq found on disk,
    // so it is left at 0 when the header does not carry it.
    slot.prev_last_seq = slot.prev_last_valid ? h.prev_last_seq : 0;
    if (strlen(path) < WAL_PATH_MAX) memcpy(slot.path, path, strlen(path) + 1);
    // Appending resumes at the end of the file, and never inside the header.
    slot.write_offset = size < WAL_SEGMENT_HEADER_SIZE ? WAL_SEGMENT_HEADER_SIZE : size;
    // fetch_add returns the value before the addition, so the extra 1 makes the numbers start at
    // 1. Both numbers rise with the segment id within a lane.
    slot.creation = wal->creation_counter.fetch_add(1) + 1;
    slot.generation = wal->slot_generation.fetch_add(1) + 1;
    lane->seg_count++;
  }
  return 0;
}

// Looks for seqs missing between neighbouring slots, which must already be sorted by id. If
// segment 4 ends at seq 900 and the next slot is segment 7 starting at 1201, seqs 901 to 1200 are
// a hole. Its first seq is stored on the later slot, where wal_oldest_retained_seq sees it and
// restarts its answer at 1201.
void find_boot_holes(WalState* wal, uint32_t l) {
  WalLane* lane = &wal->lanes[l];
  for (uint32_t s = 1; s < lane->seg_count; s++) {
    WalSegmentSlot& a = lane->slots[s - 1];
    WalSegmentSlot& b = lane->slots[s];
    // Consecutive ids mean no segment is absent between the two, and a slot with first seq 0 has
    // no range to compare.
    if (b.segment_id == a.segment_id + 1 || a.first_seq == 0 || b.first_seq == 0) continue;
    uint64_t last = a.write_offset < 120 ? 0 : wal_segment_last_seq(a, l);
    // A segment without a readable last seq counts as ending just before its own start. One that
    // starts at 500 gives 499, so a neighbour starting at 500 shows no gap. The first seq is not 0
    // here, so the subtraction cannot wrap.
    if (last == 0) last = a.first_seq - 1;
    if (last + 1 >= b.first_seq) continue;
    // The later header names the same last seq that the disk shows, so nothing written is missing
    // between the two. The gap is counted apart and leaves the retained floor alone.
    if (b.prev_last_valid && b.prev_last_seq == last) {
      lane->unwritten_gaps++;
      WAL_LOG(LOG_LEVEL_INFO, "wal_boot_seq_gap_unwritten",
              "[WAL] lane=%u: seqs %llu..%llu between segments %llu and %llu were never written (segment %llu records "
              "the lane's last written seq %llu at its activation: a roll that failed while seqs were allocated). Not "
              "a hole",
              l, (unsigned long long)(last + 1), (unsigned long long)(b.first_seq - 1),
              (unsigned long long)a.segment_id, (unsigned long long)b.segment_id, (unsigned long long)b.segment_id,
              (unsigned long long)last);
      continue;
    }
    // hole_count adds up over the lane while the last_hole fields are overwritten, so after the
    // loop they describe the hole nearest the tail, the one that sets the floor.
    b.hole_first_seq = last + 1;
    lane->hole_count++;
    lane->last_hole_first = last + 1;
    lane->last_hole_last = b.first_seq - 1;
  }
  if (lane->hole_count > 0) {
    ledger_log_message_audit(
        LOG_LEVEL_WARN, "wal", "wal_boot_hole_floor_raised",
        "[WAL] lane=%u: the retained WAL on disk has %u hole(s); the last is seqs %llu..%llu (no segment holds them). "
        "The retained floor is %llu, not %llu: an export cursor below it answers RANGE_RECLAIMED (follower catch-up "
        "fetches each frame and installs a snapshot at the hole). Nothing was deleted; the segments below the hole "
        "reclaim as usual. Left by an older build's non-prefix reclaim (fixed 53a9807b)",
        l, lane->hole_count, (unsigned long long)lane->last_hole_first, (unsigned long long)lane->last_hole_last,
        (unsigned long long)(lane->last_hole_last + 1), (unsigned long long)lane->slots[0].first_seq);
  }
}

// The caller's errno is evaluated as an argument before release_all runs, so closing descriptors
// cannot overwrite it. An error of 0 becomes EIO, so that -1 never comes with an errno of 0. Only
// for use while no thread is running, because it frees the buffers threads work on.
int fail_init(WalState* wal, bool locks_ready, int err) {
  release_all(wal, locks_ready);
  wal->lane_count = 0;  // a later wal_shutdown finds nothing to do
  errno = err != 0 ? err : EIO;
  return -1;
}

// Sets the stop flag, wakes all lanes and only then joins, so the writers wind down side by side.
// Broadcasting under the lane lock keeps the wake-up from falling between the check and the wait
// of a thread that does both under that lock.
void stop_writers(WalState* wal) {
  wal->stop.store(1);
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    pthread_mutex_lock(&lane->lock);
    pthread_cond_broadcast(&lane->cond);
    pthread_mutex_unlock(&lane->lock);
  }
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    // The flag lets a partly started log be stopped, since a lane without a thread has nothing to
    // join. Clearing it prevents a second join of the same thread.
    if (lane->writer_started) pthread_join(lane->writer, nullptr);
    lane->writer_started = 0;
  }
}

// Does not set the stop flag itself: stop_writers must have run before, as it does in
// wal_shutdown. Otherwise the joins below could wait for threads that were never told to end.
void stop_sync_threads(WalState* wal) {
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    pthread_mutex_lock(&lane->sync_req.mutex);
    pthread_cond_broadcast(&lane->sync_req.cond);
    pthread_mutex_unlock(&lane->sync_req.mutex);
  }
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    if (lane->sync_started) pthread_join(lane->sync_thread, nullptr);
    lane->sync_started = 0;
  }
}

}  // namespace

// Creates each prefix in turn by ending the string at every slash: "/a/b" makes "/a" and then
// "/a/b". Components that already exist are accepted. The path may have at most 511 characters. On
// failure errno is set and the directories made so far remain.
int wal_mkdir_p(const char* path) {
  if (path == nullptr || path[0] == 0) {
    errno = EINVAL;
    return -1;
  }
  size_t len = strlen(path);
  if (len >= 512) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char buf[512];
  memcpy(buf, path, len + 1);
  while (len > 1 && buf[len - 1] == '/') buf[--len] = 0;
  // Starts at 1 so that the leading slash of an absolute path does not produce an empty name, and
  // runs up to len so that the terminator triggers the last component.
  for (size_t i = 1; i <= len; i++) {
    if (buf[i] == '/' || buf[i] == 0) {
      char saved = buf[i];
      buf[i] = 0;
      if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
      buf[i] = saved;
    }
  }
  return 0;
}

// Creating or removing a file changes its directory, and syncing the file alone does not make that
// entry survive a crash. Returns 0, or -1 with the errno of the failing call.
int wal_fsync_dir_path(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    WAL_LOG(LOG_LEVEL_ERROR, "dir_fsync_open_failed", "[WAL] could not open %s for fsync: %s", path, strerror(err));
    errno = err;
    return -1;
  }
  int rc = ledger_sync_fd(fd, LEDGER_SYNC_FSYNC);
  // Taken before close and the log call, either of which may overwrite it.
  int err = errno;
  close(fd);
  if (rc != 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "dir_fsync_failed", "[WAL] fsync(%s): %s", path, strerror(err));
    errno = err;
    return -1;
  }
  return 0;
}

// The name must match the one wal_open creates and open_existing_segments lists: lane 3 is
// lane_03.
int wal_fsync_lane_dir(WalState* wal, uint32_t lane) {
  char path[WAL_DIR_MAX + 16];
  snprintf(path, sizeof(path), "%s/lane_%02u", wal->dir, lane);
  return wal_fsync_dir_path(path);
}

// Syncs the directory that holds the path's last component: "/data/archive" syncs "/data",
// "/archive" syncs "/", and "archive" syncs the working directory. A trailing slash would make it
// pick the path itself, so callers strip it first.
int wal_fsync_parent_dir_path(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return wal_fsync_dir_path(".");
  if (slash == path) return wal_fsync_dir_path("/");
  char buf[512];
  size_t n = size_t(slash - path);
  if (n >= sizeof(buf)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(buf, path, n);
  buf[n] = 0;
  return wal_fsync_dir_path(buf);
}

// Expects a constructed state that is not currently open, because step 1 discards whatever it
// holds. Returns 0, or -1 with errno set. Failures before the writers run are undone by fail_init;
// once all writers are running, wal_shutdown does it, since threads must be joined before their
// buffers are freed.
int wal_open(WalState* wal, const WalSettings* cfg) {
  if (wal == nullptr || cfg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // 1. A cleared state: every atomic zero, every descriptor -1.
  wal->~WalState();
  new (wal) WalState();
  wal->cfglog_on = 1;
  pthread_mutex_init(&wal->cfglog_mutex, nullptr);
  pthread_mutex_init(&wal->synced_mutex, nullptr);
  wal->local_open_term.store(-1);
  wal->synced_fd = -1;
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    wal->lanes[l].wal = wal;
    wal->lanes[l].index = l;
    // Zero is a valid descriptor. Every slot must read -1 before the first possible fail_init, or
    // release_all would close descriptor 0.
    for (uint32_t s = 0; s < WAL_MAX_SEGMENTS; s++) wal->lanes[l].slots[s].fd = -1;
  }
  // 2. Settings.
  const char* data_dir = text_or_empty(cfg->data_dir);
  const char* log_dir = text_or_empty(cfg->wal_dir);
  const char* archive_dir = text_or_empty(cfg->archive_dir);
  // A configured log directory wins; otherwise the log goes under the data directory, so "/srv"
  // gives "/srv/wal". The 4 in the second length check counts the characters of "/wal".
  if (log_dir[0] != 0) {
    if (strlen(log_dir) >= WAL_DIR_MAX) return fail_init(wal, false, ENAMETOOLONG);
    copy_text(wal->dir, sizeof(wal->dir), log_dir);
  } else {
    if (strlen(data_dir) + 4 >= WAL_DIR_MAX) return fail_init(wal, false, ENAMETOOLONG);
    snprintf(wal->dir, sizeof(wal->dir), "%s/wal", data_dir);
  }
  // Zero lanes means one, but too many lanes are refused rather than lowered. The segment count
  // below is the reverse: too many are lowered to the table size and zero is refused.
  wal->lane_count = cfg->lane_count == 0 ? 1 : cfg->lane_count;
  if (wal->lane_count > WAL_MAX_LANES) return fail_init(wal, false, EINVAL);
  wal->segment_bytes = cfg->segment_bytes;
  wal->segment_count = cfg->segment_count > WAL_MAX_SEGMENTS ? WAL_MAX_SEGMENTS : cfg->segment_count;
  if (wal->segment_count == 0) return fail_init(wal, false, EINVAL);
  wal->pinned_segments = cfg->pinned_segments;
  wal->group_max_batches = cfg->group_max_batches == 0 ? 1 : cfg->group_max_batches;
  wal->group_flush_ns = cfg->group_flush_ns;
  uint32_t early = cfg->group_early_flush_batches;
  // A threshold outside 1 to group_max falls back to group_max, which means no early flush. With
  // group_max 8, a setting of 4 stays 4, while 0 and 9 both become 8.
  wal->group_early_flush = (early >= 1 && early <= wal->group_max_batches) ? early : wal->group_max_batches;
  if (wal->group_early_flush == 0) wal->group_early_flush = 1;
  wal->fsync_timeout_us = cfg->fsync_timeout_us;
  wal->write_timeout_us = cfg->write_timeout_us;
  wal->max_payload = cfg->max_payload_bytes;
  wal->pool_size = cfg->max_inflight_batches == 0 ? 1 : cfg->max_inflight_batches;
  // No replicas makes this a single node, which changes the open twice: a damaged first frame
  // stops it, and the synced-through record is removed instead of read.
  wal->single_node = cfg->replica_count == 0 ? 1 : 0;
  wal->backend_requested = cfg->backend;
  wal->iouring_depth = cfg->iouring_ring_depth == 0 ? 256 : cfg->iouring_ring_depth;
  wal->async_flush = cfg->async_flush ? 1 : 0;
  wal->dio_requested = cfg->direct_io;
  wal->frame_cache_bytes = cfg->direct_io_frame_cache_bytes;
  wal->encryption = cfg->encryption ? 1 : 0;
  wal->csw_probe = cfg->pwrite_csw_probe ? 1 : 0;
  wal->chain_mode = cfg->chain_mode;
  // The engine copies this again right after the open; the configured value is the default until then.
  wal->halt_on_stranded = cfg->halt_on_stranded ? 1 : 0;
  wal->archive_enabled = cfg->archive_enabled ? 1 : 0;
  wal->archive_fail_closed = cfg->archive_fail_closed ? 1 : 0;
  {
    // Bounds the archive backlog by the segments left after the pinned ones and one more. With 8
    // segments and 2 pinned, 5 are left: a setting of 0 counts as 4 and gives 4, and a setting of
    // 10 gives 5. With 3 segments and 2 pinned none is left and the bound stays 1. The test on p +
    // 1 keeps the unsigned subtraction from wrapping.
    uint32_t n = wal->segment_count, p = wal->pinned_segments;
    uint32_t bound = 1;
    if (p + 1 < n) {
      uint32_t cap = cfg->archive_max_backlog == 0 ? 4 : cfg->archive_max_backlog;
      bound = n - p - 1;
      if (cap < bound) bound = cap;
    }
    wal->archive_backlog_bound = bound < 1 ? 1 : bound;
  }
  wal->archive_backpressure_timeout_ms = cfg->archive_backpressure_timeout_ms;
  wal->archive_pace_bytes = cfg->archive_copy_pace_bytes;
  // One pacing pause is limited to a second.
  wal->archive_pace_ns = cfg->archive_copy_pace_ns > 1000000000ULL ? 1000000000ULL : cfg->archive_copy_pace_ns;
  wal->archive_retention_hours = cfg->archive_retention_hours;
  wal->archive_max_bytes = cfg->archive_max_bytes;
  copy_text(wal->archive_command, sizeof(wal->archive_command), text_or_empty(cfg->archive_command));
  // 3. Archive directory (the archive thread itself arrives with the archive work).
  if (wal->archive_enabled) {
    char archive[600];
    if (archive_dir[0] != 0) {
      snprintf(archive, sizeof(archive), "%s", archive_dir);
    } else {
      snprintf(archive, sizeof(archive), "%s/wal_archive", data_dir);
    }
    // Trailing slashes go first, because the comparison with the log directory is textual and
    // because wal_fsync_parent_dir_path would otherwise sync the archive directory instead of its
    // parent.
    size_t alen = strlen(archive);
    while (alen > 1 && archive[alen - 1] == '/') archive[--alen] = 0;
    if (alen >= WAL_DIR_MAX) {
      WAL_LOG(LOG_LEVEL_ERROR, "config_error", "[WAL] wal_archive_dir path is too long");
      return fail_init(wal, false, ENAMETOOLONG);
    }
    char waldir[WAL_DIR_MAX];
    copy_text(waldir, sizeof(waldir), wal->dir);
    size_t wlen = strlen(waldir);
    while (wlen > 1 && waldir[wlen - 1] == '/') waldir[--wlen] = 0;
    // The character after the shared prefix must be a slash. With the log in "/d/wal",
    // "/d/wal/old" is refused while "/d/wal2" is allowed.
    if (strcmp(archive, waldir) == 0 || (strncmp(archive, waldir, wlen) == 0 && archive[wlen] == '/')) {
      WAL_LOG(LOG_LEVEL_ERROR, "config_error",
              "[WAL] wal_archive_dir must not be inside active wal_dir (archive_dir=%s wal_dir=%s)", archive, wal->dir);
      return fail_init(wal, false, EINVAL);
    }
    if (wal_mkdir_p(archive) != 0) {
      int err = errno;
      WAL_LOG(LOG_LEVEL_ERROR, "archive_dir_create_failed", "[WAL] mkdir archive dir %s: %s", archive, strerror(err));
      return fail_init(wal, false, err);
    }
    // Runs even when the directory already existed, since an earlier start may have created it and
    // stopped before its entry was synced.
    if (wal_fsync_parent_dir_path(archive) != 0) {
      int err = errno;
      WAL_LOG(LOG_LEVEL_ERROR, "archive_dir_not_durable", "[WAL] archive dir entry is not durable: %s", strerror(err));
      return fail_init(wal, false, err);
    }
    copy_text(wal->archive_dir, sizeof(wal->archive_dir), archive);
  }
  // 4. Storage key.
  if (wal->encryption) {
    char err[256] = {0};
    // A key that cannot be loaded ends the open before any lane is touched, so a log configured
    // for encryption never goes on without its key.
    if (ledger_storage_seal_load(&wal->seal, 1, text_or_empty(cfg->encryption_key_hex),
                                 text_or_empty(cfg->encryption_key_file), err, sizeof(err)) != 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "config_error", "[WAL] storage encryption setup failed: %s",
              err[0] != 0 ? err : "unknown error");
      return fail_init(wal, false, EINVAL);
    }
  }
  // 5. Tables, buffers, pool and locks.
  pthread_mutex_init(&wal->pool_lock, nullptr);
  init_cond_monotonic(&wal->pool_cond);
  pthread_mutex_init(&wal->inflight_lock, nullptr);
  // Covers all WAL_MAX_LANES lanes, not only those in use, because release_all destroys the full
  // set. From here on, failures pass true for locks_ready.
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    WalLane* lane = &wal->lanes[l];
    pthread_mutex_init(&lane->lock, nullptr);
    init_cond_monotonic(&lane->cond);
    pthread_rwlock_init(&lane->write_lock, nullptr);
    pthread_mutex_init(&lane->sync_req.mutex, nullptr);
    init_cond_monotonic(&lane->sync_req.cond);
    lane->sync_req.fd = -1;
    pthread_mutex_init(&lane->archive_queue.mutex, nullptr);
    init_cond_monotonic(&lane->archive_queue.cond);
  }
  // Asks for at least four table entries per pool record, with a floor of 1024: a pool of 100 gets
  // the floor, and a pool of 300 asks for 1200 before rounding to a power of two.
  wal->inflight_size = wal->pool_size < 256 ? ledger_next_pow2_u32(1024) : ledger_next_pow2_u32(4 * wal->pool_size);
  wal->inflight = static_cast<WalSubmitBatch**>(calloc(wal->inflight_size, sizeof(WalSubmitBatch*)));
  if (wal->inflight == nullptr) return fail_init(wal, true, ENOMEM);
  uint32_t buf_size = uint32_t(wal_frame_aligned_size(wal->max_payload, 0));
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    lane->seq_index = static_cast<WalSeqIndexEntry*>(calloc(WAL_SEQ_INDEX_ENTRIES, sizeof(WalSeqIndexEntry)));
    // aligned_alloc wants a size that is a multiple of the alignment, so 5000 bytes are allocated
    // as 8192. frame_buf_size keeps the unrounded figure.
    lane->frame_buf = static_cast<uint8_t*>(aligned_alloc(4096, (buf_size + 4095) / 4096 * 4096));
    lane->frame_buf_size = buf_size;
    if (lane->seq_index == nullptr || lane->frame_buf == nullptr) return fail_init(wal, true, ENOMEM);
  }
  if (wal_chain_alloc(wal) != 0) return fail_init(wal, true, ENOMEM);
  wal->pool_records = new (std::nothrow) WalSubmitBatch[wal->pool_size]();
  if (wal->pool_records == nullptr) return fail_init(wal, true, ENOMEM);
  // A mapping of length 0 is an error, so a payload limit of 0 still maps one byte per record. The
  // anonymous mapping takes memory only for pages that are touched, so a large pool costs little
  // until it is used.
  wal->pool_payload_bytes = size_t(wal->pool_size) * (wal->max_payload == 0 ? 1 : wal->max_payload);
  void* area = mmap(nullptr, wal->pool_payload_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (area == MAP_FAILED) return fail_init(wal, true, ENOMEM);
  wal->pool_payload = static_cast<uint8_t*>(area);
  for (uint32_t i = 0; i < wal->pool_size; i++) {
    WalSubmitBatch* b = &wal->pool_records[i];
    // Each record owns one slice of the mapping for its whole life: with a limit of 1000 bytes,
    // record 3 starts at byte 3000.
    b->payload = wal->pool_payload + size_t(i) * wal->max_payload;
    b->capacity = wal->max_payload;
    pthread_mutex_init(&b->lock, nullptr);
    init_cond_monotonic(&b->cond);
    // Pushing at the head builds the free list in reverse, so the highest-numbered record is at
    // its front.
    b->next = wal->pool_free;
    wal->pool_free = b;
  }
  wal->pool_ready = 1;
  // 6. Directories.
  {
    char parent[WAL_DIR_MAX];
    copy_text(parent, sizeof(parent), wal->dir);
    char* slash = strrchr(parent, '/');
    if (slash != nullptr && slash != parent) {
      *slash = 0;
      // The result is not checked: if the parent is still absent, the mkdir of the log directory
      // below fails and reports it. Only one level above is created, so deeper missing levels end
      // the open.
      mkdir(parent, 0755);
    }
    if (mkdir(wal->dir, 0755) != 0 && errno != EEXIST) {
      int err = errno;
      WAL_LOG(LOG_LEVEL_ERROR, "mkdir_failed", "[WAL] mkdir %s: %s", wal->dir, strerror(err));
      return fail_init(wal, true, err);
    }
  }
  // 7. Direct I/O.
  if (wal->dio_requested != WAL_DIO_REQ_OFF) wal_dio_probe(wal);
  // 8. Synced-through record.
  bool seed_record = false;
  {
    char path[WAL_DIR_MAX + 32];
    snprintf(path, sizeof(path), "%s/synced_through.dat", wal->dir);
    if (wal->single_node) {
      if (unlink(path) == 0) {
        // Without this sync a crash could bring the removed record back, and a later clustered
        // start would read the stale file instead of seeding a new one from the log.
        if (wal_fsync_dir_path(wal->dir) != 0) {
          int err = errno;
          WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] could not remove %s/synced_through.dat: %s", wal->dir,
                  strerror(err));
          return fail_init(wal, true, err);
        }
        WAL_LOG(LOG_LEVEL_INFO, "synced_record_removed",
                "[WAL] single-node open: removed %s (a single-node node keeps no synced-through record; a later "
                "clustered start re-seeds it from the WAL)",
                path);
      } else if (errno != ENOENT) {
        int err = errno;
        WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] could not remove %s/synced_through.dat: %s", wal->dir,
                strerror(err));
        return fail_init(wal, true, err);
      }
    } else {
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      // Only a file that does not exist may be seeded later. Any other open error stops here,
      // because the record may be there and hold seqs this node has to respect.
      if (fd < 0 && errno == ENOENT) {
        seed_record = true;
      } else if (fd < 0) {
        int err = errno;
        WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] %s is damaged: this node cannot tell which synced frames it "
                "may have acknowledged, failing closed", path);
        return fail_init(wal, true, err);
      } else {
        // One byte larger than the record, so that a file that is too long gives a different count
        // and is refused just like a short one.
        uint8_t rec[WAL_SYNCED_RECORD_BYTES + 1];
        ssize_t got = ledger_pread_full(fd, rec, sizeof(rec), 0);
        close(fd);
        uint32_t lanes = 0;
        if (got != (ssize_t)WAL_SYNCED_RECORD_BYTES ||
            wal_synced_record_decode(rec, size_t(got), &lanes, wal->synced) != 0) {
          WAL_LOG(LOG_LEVEL_ERROR, "integrity_error", "[WAL] %s is damaged: this node cannot tell which synced frames "
                  "it may have acknowledged, failing closed", path);
          return fail_init(wal, true, EBADMSG);
        }
      }
    }
  }
  // 9. Lanes.
  bool any_segments = false;
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    char lane_dir[WAL_DIR_MAX + 16];
    snprintf(lane_dir, sizeof(lane_dir), "%s/lane_%02u", wal->dir, l);
    if (mkdir(lane_dir, 0755) != 0 && errno != EEXIST) {
      int err = errno;
      WAL_LOG(LOG_LEVEL_ERROR, "mkdir_failed", "[WAL] mkdir %s: %s", lane_dir, strerror(err));
      return fail_init(wal, true, err);
    }
    bool listed = false;
    if (open_existing_segments(wal, l, &listed) != 0) return fail_init(wal, true, errno);
    if (lane->seg_count > 0) {
      any_segments = true;
      // The segment with the highest id continues as the active one, so its sealed mark is removed
      // before the active slot is published.
      lane->active = lane->seg_count - 1;
      lane->slots[lane->active].sealed_inactive = 0;
      wal_lane_publish_active(lane);
      find_boot_holes(wal, l);
    } else if (wal->pinned_segments > 0) {
      // A lane without segments starts with the pinned number of slots, or with a single one when
      // none are pinned, so that there is a segment to write to.
      if (seg_precreate_slots(wal, l, 1, wal->pinned_segments, 1) != 0) return fail_init(wal, true, errno);
    } else {
      if (seg_precreate_slots(wal, l, 1, 1, 1) != 0) return fail_init(wal, true, errno);
    }
    if (seg_ensure_spares(wal, l, 0) != 0) return fail_init(wal, true, errno);
  }
  // 10. Seed a missing record of a clustered node from the frames on disk.
  if (seed_record && any_segments) {
    // Stays false when no lane holds a valid frame, and then no record is written: there is
    // nothing that could have been acknowledged.
    bool any = false;
    for (uint32_t l = 0; l < wal->lane_count; l++) {
      // Needs the slots opened in step 9. A lane without valid frames gets 0; for the others a
      // figure that is too high only treats more frames as acknowledged, while one too low could
      // let an acknowledged frame be dropped.
      wal->synced[l] = lane_highest_valid_seq(wal, &wal->lanes[l]);
      any = any || wal->synced[l] != 0;
    }
    if (any) {
      pthread_mutex_lock(&wal->synced_mutex);
      int rc = wal_synced_record_write_locked(wal);
      int err = errno;
      pthread_mutex_unlock(&wal->synced_mutex);
      if (rc != 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] could not seed %s/synced_through.dat: %s", wal->dir,
                strerror(err));
        return fail_init(wal, true, err);
      }
      WAL_LOG(LOG_LEVEL_WARN, "synced_record_seeded",
              "[WAL] %s/synced_through.dat is missing but the WAL holds frames (history written single-node, or the "
              "record was removed by a single-node open): seeded it to lane 0 seq %llu, the highest valid frame -- "
              "every frame on disk is treated as possibly acknowledged",
              wal->dir, (unsigned long long)wal->synced[0]);
    }
  }
  // 11. Lane state.
  for (uint32_t l = 0; l < wal->lane_count; l++)
    memset(wal->lanes[l].seq_index, 0, WAL_SEQ_INDEX_ENTRIES * sizeof(WalSeqIndexEntry));
  // Reset before any thread is created, so no writer can start with an old stop request or health
  // state.
  wal->stop.store(0);
  wal->unhealthy.store(0);
  wal->unhealthy_status.store(0);
  // 14 (ahead of the threads, so no thread ever sees the back end change): io_uring.
  wal->backend_effective = WAL_BACKEND_SYNC;
  // AUTO and an explicit io_uring request behave alike here: both try the setup, and a failure
  // falls back to the synchronous back end with a flag for the warning below. It does not end the
  // open.
  if (wal->backend_requested != WAL_BACKEND_SYNC) {
    if (wal_iouring_setup(wal) == 0) {
      wal->backend_effective = WAL_BACKEND_IO_URING;
    } else {
      wal->backend_fallback = 1;
    }
  }
  wal->threads_started.store(1);
  // 12. Writers.
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    // If lane 2 fails to start, lanes 0 and 1 are already running and must be joined before
    // fail_init frees their buffers. pthread_create returns its error instead of setting errno,
    // which is why rc is passed on.
    int rc = pthread_create(&lane->writer, nullptr, wal_writer_thread, lane);
    if (rc != 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "thread_start_failed", "[WAL] pthread_create lane=%u: %s", l, strerror(rc));
      stop_writers(wal);
      wal_iouring_teardown(wal);
      return fail_init(wal, true, rc);
    }
    lane->writer_started = 1;
  }
  // 13. Archive threads (one per lane, archiving on), then sync threads.
  if (wal->archive_enabled && wal_archive_start(wal) != 0) {
    // Saved because wal_shutdown closes files and logs, which can change errno. It also resets
    // lane_count, so a later shutdown by the caller does nothing.
    int err = errno;
    wal_shutdown(wal);
    errno = err;
    return -1;
  }
  if (wal->async_flush) {
    for (uint32_t l = 0; l < wal->lane_count; l++) {
      WalLane* lane = &wal->lanes[l];
      int rc = pthread_create(&lane->sync_thread, nullptr, wal_sync_thread_fn, lane);
      if (rc != 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "thread_start_failed", "[WAL] sync thread pthread_create lane=%u: %s", l,
                strerror(rc));
        wal_shutdown(wal);
        errno = rc;
        return -1;
      }
      lane->sync_started = 1;
    }
  }
  // 15.
  WAL_LOG(LOG_LEVEL_INFO, "backend_selected",
          "[WAL] init complete — dir=%s backend=%s requested=%s single_node=%d async_flush=%d group_max=%u "
          "flush_ns=%llu pool=%u payload=%u",
          wal->dir, wal_backend_name(wal->backend_effective), wal_backend_name(wal->backend_requested),
          int(wal->single_node), int(wal->async_flush), wal->group_max_batches,
          (unsigned long long)wal->group_flush_ns, wal->pool_size, wal->max_payload);
  if (wal->backend_fallback) {
    WAL_LOG(LOG_LEVEL_WARN, "backend_fallback", "[WAL] requested backend %s unavailable — falling back to %s",
            wal_backend_name(wal->backend_requested), wal_backend_name(wal->backend_effective));
  }
  return 0;
}

// Stops threads before closing descriptors, and closes descriptors before freeing memory, since
// each stage still uses the next. Does nothing for a null state, after a failed open, or on a
// repeated call.
void wal_shutdown(WalState* wal) {
  if (wal == nullptr || wal->lane_count == 0) return;
  // 1. Writers.
  wal->threads_started.store(0);
  stop_writers(wal);
  // Wakes callers waiting for a free batch. The wait further down needs pool_waiters to reach
  // zero, so they have to be given the chance to leave.
  pthread_mutex_lock(&wal->pool_lock);
  pthread_cond_broadcast(&wal->pool_cond);
  pthread_mutex_unlock(&wal->pool_lock);
  // A batch that reached a lane after its writer took its last queue is failed here, and the stack is closed
  // so that a submit racing with shutdown is refused instead of waiting forever.
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    // Taking the list and closing the stack is one atomic step, so a racing batch is either in the
    // list taken here or finds the closed marker. The acquire side makes the submitter's writes to
    // the batch visible.
    WalSubmitBatch* late = lane->stack.exchange(wal_stack_closed(), std::memory_order_acq_rel);
    WalSubmitBatch* pending = lane->pending_head;
    lane->pending_head = lane->pending_tail = nullptr;
    for (WalSubmitBatch* list : {pending, late}) {
      // The marker is tested as well as null because the exchange returns it when the stack had
      // been closed before.
      while (list != nullptr && list != wal_stack_closed()) {
        // Read before the batch is failed, since from then on its owner may reuse it and change
        // the link.
        WalSubmitBatch* next = list->next;
        wal->counters.late_batches_failed.fetch_add(1);
        lane->pending_count.fetch_sub(1);
        wal_fail_batch(wal, list, ERR_CORRUPTION);
        list = next;
      }
    }
  }
  // 2. Archive threads (they drain their queues first; the segments are still open) and sync threads.
  wal_archive_stop(wal);
  stop_sync_threads(wal);
  // 3. io_uring.
  wal_iouring_teardown(wal);
  // Batches still waiting for a quorum can no longer complete: answer them rather than leave them waiting.
  if (wal->inflight != nullptr) {
    // Batches are moved to a private list under inflight_lock and failed after it is released, so
    // wal_fail_batch runs without that lock. The inflight_next field serves as the link of both
    // lists.
    WalSubmitBatch* orphans = nullptr;
    pthread_mutex_lock(&wal->inflight_lock);
    for (uint32_t i = 0; i < wal->inflight_size; i++) {
      while (WalSubmitBatch* b = wal->inflight[i]) {
        wal->inflight[i] = b->inflight_next;
        b->inflight_next = orphans;
        orphans = b;
      }
    }
    pthread_mutex_unlock(&wal->inflight_lock);
    while (orphans != nullptr) {
      WalSubmitBatch* b = orphans;
      orphans = b->inflight_next;
      b->inflight_next = nullptr;
      wal->counters.late_batches_failed.fetch_add(1);
      wal_fail_batch(wal, b, ERR_CORRUPTION);
    }
  }
  // 4. Segments, each under its lane's write lock so an inline writer finishes first.
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    pthread_rwlock_wrlock(&lane->write_lock);
    // Data still staged for direct I/O has to reach the file before the fdatasync below, or the
    // sync would not cover it.
    if (lane->dio_stage != nullptr && wal_dio_has_staged(wal, l)) wal_dio_flush(wal, l);
    for (uint32_t s = 0; s < lane->seg_count; s++) {
      WalSegmentSlot& slot = lane->slots[s];
      if (slot.fd < 0) continue;
      uint64_t elapsed = 0;
      // A failed sync is counted and logged, but the loop goes on so that the remaining segments
      // are still synced and closed.
      if (wal_fdatasync_checked(wal, slot.fd, &elapsed) != 0) {
        wal->counters.eio.fetch_add(1);
        WAL_LOG(LOG_LEVEL_ERROR, "fsync_failed", "[WAL] shutdown fdatasync failed for %s: %s", slot.path,
                strerror(errno));
      }
      if (slot.dio_fd_plus1 != 0) close(int(slot.dio_fd_plus1) - 1);
      slot.dio_fd_plus1 = 0;
      if (close(slot.fd) != 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "close_failed", "[WAL] shutdown close failed for %s: %s", slot.path, strerror(errno));
      }
      // Marks the slot closed for the slot walks and keeps release_all from closing the same
      // number again, which could by then belong to another file.
      slot.fd = -1;
    }
    pthread_rwlock_unlock(&lane->write_lock);
  }
  // 5. Memory. Batches still held by callers (a submit that raced with shutdown) must come back before the pool
  // goes; wait a bounded time, and leave the pool allocated rather than free it under a caller.
  uint64_t deadline = ledger_mono_ns() + 5000000000ULL;
  // Waiters count as well as batches, because a caller still blocked on the pool uses the very
  // lock and condition that release_all destroys.
  auto pool_idle = [wal]() {
    return wal->batches_out.load() == 0 && wal->pool_waiters.load() == 0;
  };
  while (!pool_idle() && ledger_mono_ns() < deadline) {
    // Polls once per millisecond until the pool is idle or the deadline of five seconds has
    // passed.
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  uint64_t appends = wal->counters.appends.load();
  uint64_t bytes = wal->counters.bytes.load();
  if (wal->batches_out.load() != 0) {
    WAL_LOG(LOG_LEVEL_ERROR, "wal_event", "[WAL] shutdown: %u batch(es) still held by callers; the batch pool is kept",
            wal->batches_out.load());
    // With these pointers null and pool_ready cleared, release_all skips the records, their locks
    // and the payload mapping, so a late caller still touches valid memory.
    wal->pool_records = nullptr;
    wal->pool_payload = nullptr;
    wal->pool_ready = 0;
  }
  release_all(wal, true);
  pthread_mutex_destroy(&wal->synced_mutex);
  pthread_mutex_destroy(&wal->cfglog_mutex);
  WAL_LOG(LOG_LEVEL_INFO, "shutdown_complete", "[WAL] shutdown complete — %llu batches %llu bytes",
          (unsigned long long)appends, (unsigned long long)bytes);
  // Comes last, since every loop above relies on the count; from here on a second shutdown returns
  // at once.
  wal->lane_count = 0;
}
