// Direct I/O for frame writes: the start-up probe that decides the mode and alignment, the per-lane staging
// buffer that mirrors the tail of the active segment, its flush, and the switch back to buffered writes.
// Invariant: only whole aligned blocks go through O_DIRECT; the file holds every staged byte once a flush
// returns 0; a stage never outlives its segment with unflushed bytes (that latches the WAL unhealthy).
// Callers: wal_open (probe), the frame writer (stage), the writer and the roll (flush), shutdown.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <new>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_watchdog.h"
#include "planning/ledger_io_stats.h"
#include "wal/wal_internal.h"

// Mirror of one lane's active segment from base on: the byte at file offset o lives at buf[o -
// base]. While the stage is bound the code relies on base <= flushed <= staged_end <= base + size,
// and the bytes from flushed to staged_end may exist in memory only. segment_id, fd and generation
// record which state of the slot the bytes belong to, so a roll or a cut-back can be told from
// plain appending. With inline_flush set, a full disk can fail the append instead of latching the
// WAL.
struct WalDioStage {
  uint8_t* buf;
  uint64_t size;
  uint64_t base;        // file offset of buf[0], a multiple of the I/O alignment
  uint64_t staged_end;  // file offset just past the last staged frame
  uint64_t flushed;     // the file holds the staged bytes up to here
  uint64_t segment_id;
  int32_t fd;
  uint64_t generation;
  uint8_t bound;
  uint8_t inline_flush;
  uint8_t defer_flush;  // the writer flushes at the end of its group
};

namespace {

// Division instead of masking, so the alignment need not be a power of two, but it must not be
// zero. With a = 4096, 10000 rounds down to 8192 and up to 12288.
uint64_t round_down(uint64_t v, uint64_t a) { return v / a * a; }
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
bool pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// With "on" the operator asked for direct I/O, so not getting it is a warning; with "auto" a
// fallback is an ordinary outcome and is logged at info level.
void log_init_fallback(WalState* wal, uint32_t reason, int err) {
  const char* req = wal->dio_requested == WAL_DIO_REQ_ON ? "on" : "auto";
  int level = wal->dio_requested == WAL_DIO_REQ_ON ? LOG_LEVEL_WARN : LOG_LEVEL_INFO;
  WAL_LOG(level, "direct_io_fallback", "[WAL] wal_direct_io=%s: using buffered WAL writes on %s (%s%s%s)", req,
          wal->dir, wal_dio_fallback_name(reason), err != 0 ? ", " : "", err != 0 ? strerror(err) : "");
}

uint32_t sysfs_block_size(dev_t dev) {
  char path[128];
  // A partition has no queue directory of its own in sysfs; its parent disk does. The second form
  // steps up one level to find it.
  const char* forms[] = {"/sys/dev/block/%u:%u/queue/logical_block_size",
                         "/sys/dev/block/%u:%u/../queue/logical_block_size"};
  for (const char* form : forms) {
    snprintf(path, sizeof(path), form, major(dev), minor(dev));
    FILE* f = fopen(path, "r");
    if (f == nullptr) continue;
    unsigned v = 0;
    int got = fscanf(f, "%u", &v);
    fclose(f);
    if (got == 1 && v != 0) return v;
  }
  // Zero means the size is unknown; the probe then derives an alignment from the page size alone.
  return 0;
}

// Sized so that a frame of the largest payload fits even after wal_dio_stage_prepare has compacted
// the buffer, when up to dio_align - 1 bytes of a partial block still sit in front of it. With a
// 16 MiB payload and 4096 alignment, largest is 16777728 + 4096 = 16781824, doubled 33563648,
// rounded up 33566720. Small payloads get the 8 MiB floor.
uint64_t stage_bytes(const WalState* wal) {
  uint64_t largest = round_up(uint64_t(wal->max_payload) + 88, 512) + wal->dio_align;
  uint64_t size = largest * 2;
  if (size < (8ULL << 20)) size = 8ULL << 20;
  return round_up(size, wal->dio_align);
}

// Shared by the direct and the buffered path, so both feed the same latency, stall and byte
// counters. The result is that of pwrite: the callers must handle a short count themselves.
ssize_t timed_pwrite(WalState* wal, int fd, const void* buf, size_t len, uint64_t offset) {
  if (int fail = g_wal_test_faults.dio_write_fail_errno.load(); fail != 0) {
    errno = fail;
    return -1;
  }
  uint64_t inv0 = 0, vol0 = 0;
  int have_csw = wal->csw_probe ? (wal_read_thread_csw(&inv0, &vol0) == 0) : 0;
  uint64_t t0 = ledger_mono_ns();
  ssize_t n = pwrite(fd, buf, len, (off_t)offset);
  // The accounting below may change errno, yet the callers decide by it between falling back,
  // failing the append and latching; it is saved here and restored before the return.
  int err = errno;
  uint64_t dt = ledger_mono_ns() - t0;
  if (n > 0) ledger_io_bytes_add(IO_CLASS_WAL, uint64_t(n));
  ledger_stall_note_deferred(STALL_WAL_PWRITE, dt);
  uint64_t inv1 = 0, vol1 = 0;
  // The second context-switch reading is taken only for writes slower than 5 ms, which keeps the
  // fast path to one reading. The differences are clamped at zero.
  if (have_csw && dt > 5000000 && wal_read_thread_csw(&inv1, &vol1) == 0) {
    wal_pwrite_latency_record(wal, dt, 1, inv1 > inv0 ? inv1 - inv0 : 0, vol1 > vol0 ? vol1 - vol0 : 0);
  } else {
    wal_pwrite_latency_record(wal, dt, 0, 0, 0);
  }
  errno = err;
  return n;
}

// Writes [from, to) of the stage through the buffered descriptor.
int buffered_range(WalState* wal, WalDioStage* st, uint64_t from, uint64_t to, const char** what) {
  if (from >= to) return 0;
  ssize_t n = timed_pwrite(wal, st->fd, st->buf + (from - st->base), to - from, from);
  if (n != (ssize_t)(to - from)) {
    // A short write sets no errno, so the caller would otherwise log and act on a stale value.
    if (n >= 0) errno = EIO;
    *what = "tail write failed";
    return -1;
  }
  return 0;
}

// Opens the segment a second time with O_DIRECT on first use and keeps the descriptor in the slot.
// It is stored plus one so that a zeroed slot means "not open": descriptor 7 is stored as 8.
int dio_descriptor(WalState* wal, WalSegmentSlot& slot) {
  if (slot.dio_fd_plus1 != 0) return int(slot.dio_fd_plus1) - 1;
  if (slot.path[0] == 0) {
    errno = ENOENT;
    return -1;
  }
  int fd = open(slot.path, O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat a, b;
  // The path is opened anew, so it could name another file than the one behind slot.fd. Device and
  // inode must match, or direct blocks and buffered tails would land in different files.
  if (fstat(fd, &a) != 0 || fstat(slot.fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  slot.dio_fd_plus1 = uint32_t(fd) + 1;
  return fd;
}

// Drops the stage together with any unflushed bytes: an unbound stage has nothing to flush, and
// the next prepare reloads it from the slot's write offset. The generation bump makes the lane's
// frame cache stop vouching for what it held.
void unbind(WalState* wal, uint32_t lane, WalDioStage* st) {
  st->bound = 0;
  wal_fc_bump_generation(wal->lanes[lane].frame_cache);
}

}  // namespace

void wal_dio_init_fallback(WalState* wal, uint32_t reason, int err) {
  wal->dio_active.store(0);
  wal->dio_mode = WAL_DIO_OFF;
  wal->dio_fallback = uint8_t(reason);
  log_init_fallback(wal, reason, err);
}

// The exchange makes the switch, and its log line, happen once even when several lanes are refused
// at the same time; the reason is still overwritten by later calls. Stages stay allocated, and
// their flushes write through the buffered descriptor from then on.
void wal_dio_disable(WalState* wal, uint32_t reason, int err, const char* path) {
  uint8_t was = wal->dio_active.exchange(0);
  wal->dio_fallback = uint8_t(reason);
  if (!was) return;
  const char* name = reason == WAL_DIO_FALLBACK_NOT_BLOCK_DEVICE_FS ? "not_block_device_fs"
                     : reason == WAL_DIO_FALLBACK_WRITE_EINVAL    ? "write_einval"
                                                                  : "open_failed";
  WAL_LOG(LOG_LEVEL_WARN, "direct_io_fallback",
          "[WAL] direct I/O refused on %s (%s, errno %d %s); WAL frame writes are buffered from now on "
          "(wal_direct_io_fallback_reason=%s)",
          path != nullptr ? path : "?", name, err, strerror(err), wal_dio_fallback_name(reason));
}

// Decides by experiment: a scratch file in the WAL directory is opened with O_DIRECT and one
// aligned block is written to it. Stages are allocated only after that write succeeded, and
// dio_active is raised only once each lane has one. A failing step ends in wal_dio_init_fallback
// with the scratch file removed.
void wal_dio_probe(WalState* wal) {
  if (wal->dio_requested == WAL_DIO_REQ_AUTO) {
    struct statfs sfs;
    long type = 0;
    if (statfs(wal->dir, &sfs) == 0) type = long(sfs.f_type);
    int forced = g_wal_test_faults.dio_fs_type_override.load();
    if (forced != 0) type = forced;
    struct stat st;
    // Linux gives device major 0 to file systems that are not mounted straight from a block
    // device. A forced type switches this check off, so a test sees the effect of the type alone.
    // A request of "on" skips the whole screening and lets the probe write decide.
    bool major0 = stat(wal->dir, &st) == 0 && major(st.st_dev) == 0 && forced == 0;
    const long refused[] = {0x6969, 0x01021994, 0x01021997, 0x65735546, 0x794C7630, 0x858458F6, (long)0xFF534D42};
    bool refuse = major0;
    for (long r : refused) refuse = refuse || type == r;
    if (refuse) {
      wal_dio_init_fallback(wal, WAL_DIO_FALLBACK_NOT_BLOCK_DEVICE_FS, 0);
      return;
    }
  }
  char path[WAL_DIR_MAX + 32];
  snprintf(path, sizeof(path), "%s/.direct_io_probe", wal->dir);
  // Created through an ordinary descriptor first, so that a failure of the second open points at
  // O_DIRECT and not at permissions or a missing directory.
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    wal_dio_init_fallback(wal, WAL_DIO_FALLBACK_OPEN_FAILED, errno);
    return;
  }
  int dfd = -1;
  if (g_wal_test_faults.dio_open_fail.load()) {
    errno = EINVAL;
  } else {
    dfd = open(path, O_WRONLY | O_DIRECT | O_CLOEXEC);
  }
  if (dfd < 0) {
    int err = errno;
    close(fd);
    unlink(path);
    wal_dio_init_fallback(wal, WAL_DIO_FALLBACK_OPEN_FAILED, err);
    return;
  }
  uint32_t offset_align = 0, mem_align = 0;
  struct statx stx;
  // The mask has to be checked as well: statx succeeds on kernels that do not know the field and
  // leaves the bit clear. A zero offset alignment counts as no answer; the estimate below is then
  // put to the test by the probe write.
  if (statx(AT_FDCWD, path, 0, STATX_DIOALIGN, &stx) == 0 && (stx.stx_mask & STATX_DIOALIGN) &&
      stx.stx_dio_offset_align != 0) {
    offset_align = stx.stx_dio_offset_align;
    mem_align = stx.stx_dio_mem_align;
  } else {
    struct stat st;
    uint32_t page = uint32_t(sysconf(_SC_PAGESIZE));
    uint32_t lbs = fstat(fd, &st) == 0 ? sysfs_block_size(st.st_dev) : 0;
    if (lbs != 0) {
      // A block size below the page size is raised to the page size: 512-byte blocks with
      // 4096-byte pages give 4096. Without a block size the result is at least 4096, or the page
      // size when that lies between 4096 and 65536.
      offset_align = lbs < page && page <= 65536 ? page : lbs;
    } else {
      offset_align = page > 4096 && page <= 65536 ? page : 4096;
    }
  }
  if (offset_align < 512 || offset_align > 65536 || !pow2(offset_align)) {
    close(dfd);
    close(fd);
    unlink(path);
    wal_dio_init_fallback(wal, WAL_DIO_FALLBACK_ALIGNMENT_UNUSABLE, 0);
    return;
  }
  if (mem_align != 0) {
    // dio_align governs offsets and lengths and is raised to the memory alignment if that is
    // larger, while dio_buf_align governs only the address. Offset 512 with memory 4 gives 512 and
    // 4; offset 512 with memory 4096 gives 4096 for both.
    wal->dio_align = offset_align > mem_align ? offset_align : mem_align;
    wal->dio_buf_align = mem_align;
  } else {
    wal->dio_align = offset_align;
    wal->dio_buf_align = offset_align;
  }
  size_t buf_align = wal->dio_align > 4096 ? wal->dio_align : 4096;
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding here and
  // for the stages below.
  void* probe = aligned_alloc(buf_align, round_up(wal->dio_align, buf_align));
  int err = 0;
  bool ok = false;
  if (probe != nullptr) {
    memset(probe, 0, wal->dio_align);
    ssize_t n = pwrite(dfd, probe, wal->dio_align, 0);
    err = errno;
    ok = n == (ssize_t)wal->dio_align;
    free(probe);
  } else {
    err = ENOMEM;
  }
  close(dfd);
  close(fd);
  unlink(path);
  if (!ok) {
    wal_dio_init_fallback(wal, WAL_DIO_FALLBACK_PROBE_WRITE_FAILED, err);
    return;
  }
  uint64_t size = stage_bytes(wal);
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalDioStage* st = static_cast<WalDioStage*>(calloc(1, sizeof(WalDioStage)));
    uint8_t* buf = st != nullptr ? static_cast<uint8_t*>(aligned_alloc(buf_align, round_up(size, buf_align))) : nullptr;
    if (buf == nullptr) {
      // All lanes get a stage or none does. This st is not yet attached to its lane, so it is
      // freed here and wal_dio_free takes care of the earlier lanes.
      free(st);
      wal_dio_free(wal);
      wal_dio_init_fallback(wal, WAL_DIO_FALLBACK_NO_MEMORY, ENOMEM);
      return;
    }
    st->buf = buf;
    st->size = size;
    st->fd = -1;
    wal->lanes[l].dio_stage = st;
  }
  wal->dio_mode = WAL_DIO_O_DIRECT;
  wal->dio_fallback = WAL_DIO_FALLBACK_NONE;
  wal->dio_active.store(1);
  uint64_t cache_mib = 0;
  // The cache is optional, unlike the stage: a lane whose allocation fails goes on without one and
  // direct I/O stays on. Sizes below 1 MiB turn it off for the whole WAL.
  if (wal->frame_cache_bytes >= (1ULL << 20)) {
    for (uint32_t l = 0; l < wal->lane_count; l++) {
      WalFrameCache* fc = new (std::nothrow) WalFrameCache();
      if (fc == nullptr) continue;
      fc->capacity = wal->frame_cache_bytes;
      fc->buf = static_cast<uint8_t*>(malloc(fc->capacity));
      fc->entries = static_cast<WalFrameCacheEntry*>(calloc(WAL_SEQ_INDEX_ENTRIES, sizeof(WalFrameCacheEntry)));
      fc->lane = &wal->lanes[l];
      if (fc->buf == nullptr || fc->entries == nullptr) {
        free(fc->buf);
        free(fc->entries);
        delete fc;
        continue;  // this lane reads from the file only
      }
      wal->lanes[l].frame_cache = fc;
    }
    cache_mib = wal->frame_cache_bytes >> 20;
  }
  WAL_LOG(LOG_LEVEL_INFO, "direct_io",
          "[WAL] direct I/O on (%s): alignment %u B, buffer alignment %u B, stage %llu KiB/lane, frame cache %llu "
          "MiB/lane",
          wal_dio_mode_name(wal->dio_mode), wal->dio_align, wal->dio_buf_align, (unsigned long long)(size / 1024), (unsigned long long)cache_mib);
}

// Does not flush. Bytes still staged are lost, so wal_dio_flush has to run first when they matter.
void wal_dio_free_lane(WalState* wal, uint32_t lane) {
  WalDioStage* st = wal->lanes[lane].dio_stage;
  if (st == nullptr) return;
  free(st->buf);
  free(st);
  wal->lanes[lane].dio_stage = nullptr;
}

void wal_fc_free(WalState* wal, uint32_t lane) {
  WalFrameCache* fc = wal->lanes[lane].frame_cache;
  if (fc == nullptr) return;
  free(fc->buf);
  free(fc->entries);
  delete fc;
  wal->lanes[lane].frame_cache = nullptr;
}

void wal_dio_free(WalState* wal) {
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) wal_dio_free_lane(wal, l);
}

int wal_dio_has_staged(WalState* wal, uint32_t lane) {
  const WalDioStage* st = wal->lanes[lane].dio_stage;
  return st != nullptr && st->bound && st->flushed != st->staged_end ? 1 : 0;
}

void wal_dio_set_defer(WalState* wal, uint32_t lane, int defer) {
  WalDioStage* st = wal->lanes[lane].dio_stage;
  if (st != nullptr) st->defer_flush = defer ? 1 : 0;
}

// Answers whether a frame can be added without forcing a flush inside prepare. Without a bound
// stage, or with direct I/O off, the answer is 1.
int wal_dio_stage_fits(WalState* wal, uint32_t lane, uint64_t aligned) {
  const WalDioStage* st = wal->lanes[lane].dio_stage;
  if (st == nullptr || !st->bound || !wal->dio_active.load()) return 1;
  return st->staged_end + aligned <= st->base + st->size ? 1 : 0;
}

// Returns in out_buf the place where the next frame is to be built; the frame does not count until
// wal_dio_stage_commit is called with the same aligned size. The lane must have a stage, since st
// is not checked for null. The pointer is good until the next prepare, which may move the buffer
// contents.
int wal_dio_stage_prepare(WalState* wal, uint32_t lane_index, uint64_t aligned, uint8_t** out_buf) {
  WalLane* lane = &wal->lanes[lane_index];
  WalDioStage* st = lane->dio_stage;
  WalSegmentSlot& slot = lane->slots[lane->active];
  // The write offset is compared too, because a cut-back or a write that went past the stage
  // leaves the same segment at another position.
  bool same = st->bound && st->segment_id == slot.segment_id && st->fd == slot.fd &&
              st->generation == slot.generation && st->staged_end == slot.write_offset;
  if (!same) {
    if (st->bound && st->flushed != st->staged_end) {
      WAL_LOG(LOG_LEVEL_ERROR, "write_failed",
              "[WAL] lane=%u: staged direct-I/O frames for segment %llu outlived a segment change (now %llu at %llu)",
              lane_index, (unsigned long long)st->segment_id, (unsigned long long)slot.segment_id,
              (unsigned long long)slot.write_offset);
      unbind(wal, lane_index, st);
      wal_mark_unhealthy(wal, ERR_DISK_WRITE, "staged direct-I/O frames lost their segment");
      return -1;
    }
    // The block that holds the write offset is loaded from the file, since the next direct write
    // replaces that block as a whole and would otherwise wipe the frames before the offset. At
    // offset 10240 with 4096 alignment, base is 8192 and 2048 bytes are read back.
    st->base = round_down(slot.write_offset, wal->dio_align);
    uint64_t partial = slot.write_offset - st->base;
    memset(st->buf, 0, partial);
    if (partial > 0) {
      ssize_t got = ledger_pread_full(slot.fd, st->buf, partial, st->base);
      if (got < 0) return -1;
    }
    st->staged_end = st->flushed = slot.write_offset;
    st->segment_id = slot.segment_id;
    st->fd = slot.fd;
    st->generation = slot.generation;
    st->bound = 1;
  }
  if (st->staged_end + aligned > st->base + st->size) {
    // The stage is full: flush, then slide the unfinished block to the front. With base 0, size
    // 8388608, staged_end 8386560 and a 4096-byte frame, new_base becomes 8384512 and 2048 bytes
    // move. inline_flush is not set here, so even a full disk latches the WAL; the bytes belong to
    // frames committed earlier.
    if (wal_dio_flush(wal, lane_index) != 0) return -1;
    uint64_t new_base = round_down(st->staged_end, wal->dio_align);
    memmove(st->buf, st->buf + (new_base - st->base), st->staged_end - new_base);
    st->base = new_base;
    // A frame that does not fit an emptied stage is refused instead of running over the buffer.
    if (st->staged_end + aligned > st->base + st->size) return -1;
  }
  *out_buf = st->buf + (st->staged_end - st->base);
  return 0;
}

int wal_dio_stage_commit(WalState* wal, uint32_t lane_index, uint64_t aligned, int flush_now) {
  WalLane* lane = &wal->lanes[lane_index];
  WalDioStage* st = lane->dio_stage;
  st->staged_end += aligned;
  // The slot's offset moves before the bytes reach the file. With a deferred flush the file
  // therefore lags behind write_offset until wal_dio_flush returns 0.
  lane->slots[lane->active].write_offset = st->staged_end;
  if (!flush_now && st->defer_flush) return 0;
  // Marks the flush as part of an append, whose caller can still be told of a failure; dio_flush
  // reads the flag when the disk is full.
  st->inline_flush = 1;
  int rc = wal_dio_flush(wal, lane_index);
  st->inline_flush = 0;
  return rc;
}

namespace {

// Writes whole blocks directly and the unfinished last block through the page cache. With 4096
// alignment, flushed 10240 and staged_end 20992, the direct write covers 8192 to 20480, repeating
// 2048 bytes the file already has, and the buffered write adds the 512 bytes from 20480 on. If
// both ends lie in one block, the direct part is skipped. Each failure breaks out to the shared
// handling below the loop.
int dio_flush(WalState* wal, uint32_t lane_index) {
  WalLane* lane = &wal->lanes[lane_index];
  WalDioStage* st = lane->dio_stage;
  WalSegmentSlot& slot = lane->slots[lane->active];
  const char* what = nullptr;
  int err = 0;
  uint64_t before = st->flushed;
  do {
    if (st->segment_id != slot.segment_id || st->fd != slot.fd) {
      what = "staged frames belong to a segment that is no longer active";
      err = ESTALE;
      break;
    }
    uint64_t b = round_down(st->flushed, wal->dio_align);
    uint64_t e = round_down(st->staged_end, wal->dio_align);
    uint64_t buffered_from = st->flushed > e ? st->flushed : e;
    if (b < e) {
      bool buffered = !wal->dio_active.load();
      int dfd = buffered ? -1 : dio_descriptor(wal, slot);
      if (!buffered && dfd < 0) {
        wal_dio_disable(wal, WAL_DIO_FALLBACK_OPEN_FAILED, errno, slot.path);
        buffered = true;
      }
      if (!buffered) {
        const uint8_t* src = st->buf + (b - st->base);
        if (b % wal->dio_align != 0 || (e - b) % wal->dio_align != 0 ||
            uintptr_t(src) % (wal->dio_buf_align == 0 ? 1 : wal->dio_buf_align) != 0) {
          what = "misaligned direct write (offset, length or buffer)";
          err = EINVAL;
          break;
        }
        ssize_t n;
        if (g_wal_test_faults.dio_write_einval.load()) {
          errno = EINVAL;
          n = -1;
        } else {
          n = timed_pwrite(wal, dfd, src, e - b, b);
        }
        if (n < 0 && errno == EINVAL) {
          wal_dio_disable(wal, WAL_DIO_FALLBACK_WRITE_EINVAL, EINVAL, slot.path);
          buffered = true;
        } else if (n < 0) {
          what = "direct write failed";
          err = errno;
          break;
        } else if (n != (ssize_t)(e - b)) {
          what = "direct write failed";
          err = EIO;
          break;
        } else {
          wal->counters.dio_writes.fetch_add(1);
          wal->counters.dio_bytes.fetch_add(e - b);
          if (b < st->flushed) {
            wal->counters.dio_tail_rewrites.fetch_add(1);
            wal->counters.dio_tail_rewrite_bytes.fetch_add(st->flushed - b);
          }
        }
      }
      // Once buffered, nothing has to be aligned, so the write starts at flushed rather than at
      // the block start. A refusal by the open or by EINVAL thus costs no frame: the same flush
      // finishes through the other descriptor.
      if (buffered) buffered_from = st->flushed;
    }
    if (buffered_from < st->staged_end) {
      if (buffered_range(wal, st, buffered_from, st->staged_end, &what) != 0) {
        err = errno;
        break;
      }
      wal->counters.dio_buffered_tail_bytes.fetch_add(st->staged_end - buffered_from);
    }
    // Moved only after both parts succeeded, so a failed flush still knows the end of the good
    // bytes through before.
    st->flushed = st->staged_end;
    return 0;
  } while (false);
  if (err == ENOSPC || err == EDQUOT) {
    wal->counters.disk_full.fetch_add(1);
    if (st->inline_flush) {
      wal->counters.write_errors.fetch_add(1);
      unbind(wal, lane_index, st);
      uint64_t elapsed = 0;
      // The part of the range that did get written must be gone durably before the append may fail
      // without a latch; otherwise a replay could find frames whose caller was told they failed.
      // If the truncation or its sync fails, control falls through to the latch.
      if (ftruncate(slot.fd, (off_t)before) == 0 && wal_fdatasync_checked(wal, slot.fd, &elapsed) == 0) {
        slot.write_offset = before;
        // The new generation keeps the stage and other holders of the old slot state from treating
        // the cut range as valid.
        slot.generation = wal->slot_generation.fetch_add(1) + 1;
        wal->layout_epoch.fetch_add(1);
        wal_lane_publish_active(lane);
        WAL_LOG(LOG_LEVEL_ERROR, "disk_full",
                "[WAL] direct-I/O write lane=%u segment=%llu at %llu: %s; the frame is NACKed (an append failure, not "
                "a latch)",
                lane_index, (unsigned long long)slot.segment_id, (unsigned long long)before, strerror(err));
        errno = err;
        return -1;
      }
    }
  }
  WAL_LOG(LOG_LEVEL_ERROR, "write_failed",
          "[WAL] direct-I/O flush FAILED lane=%u segment=%llu range=[%llu,%llu): %s (errno %d %s)", lane_index,
          (unsigned long long)st->segment_id, (unsigned long long)before, (unsigned long long)st->staged_end, what, err,
          strerror(err));
  wal->counters.write_errors.fetch_add(1);
  // Unbinding discards the unflushed bytes, so no later flush can write frames that were already
  // reported as failed.
  unbind(wal, lane_index, st);
  wal_mark_unhealthy(wal, ERR_DISK_WRITE, "direct-I/O WAL write failed");
  errno = err;
  return -1;
}

}  // namespace

int wal_dio_flush(WalState* wal, uint32_t lane_index) {
  WalLane* lane = &wal->lanes[lane_index];
  WalDioStage* st = lane->dio_stage;
  if (st == nullptr || !st->bound || st->flushed == st->staged_end) return 0;
  wal_test_write_stall();
  return dio_flush(wal, lane_index);
}
