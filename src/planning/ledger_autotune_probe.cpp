// The disk probe: fsync latency and sequential throughput of the WAL and data directories, then WAL latency while
// a background writer loads the data directory.
// Invariant: never more than max_bytes written, each latency loop bounded by time, bytes and 512 samples, never
// started without the reserve + reserve/8 + max_bytes free, and no probe file left behind.
// Called by the daemon's autotune start (before the engine opens, on the main thread).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <initializer_list>

#include "planning/ledger_autotune.h"

namespace {

// The sequential phase and the background writer send their data in pieces of this size, and every
// AlignedBuffer is exactly this long, so no write may ask for more than PROBE_PIECE bytes.
constexpr size_t PROBE_PIECE = 1 << 20;
// Size of one latency sample and also the buffer alignment. Direct I/O generally demands aligned
// addresses, lengths and offsets; the latency loop keeps the offset a multiple of this value.
constexpr size_t PROBE_BLOCK = 4096;
constexpr uint32_t PROBE_SAMPLES_MAX = 512;
constexpr uint64_t BG_SYNC_EVERY = 8ULL << 20;

// Monotonic time, so that a change of the wall clock in the middle of a probe cannot distort a
// latency or stretch a time limit.
uint64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
}

// Owns one aligned block, or holds null when the allocation failed, which callers must test before
// use. Copying is deleted because two owners would free the same pointer.
struct AlignedBuffer {
  void* p = nullptr;
  explicit AlignedBuffer(uint8_t fill) {
    if (posix_memalign(&p, PROBE_BLOCK, PROBE_PIECE) != 0) p = nullptr;
    if (p != nullptr) memset(p, fill, PROBE_PIECE);
  }
  ~AlignedBuffer() { free(p); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

// False when the joined path does not fit. The caller must then not use out, since it holds a cut
// path that could name another file.
bool join_path(char* out, size_t size, const char* dir, const char* name) {
  int n = snprintf(out, size, "%s/%s", dir, name);
  return n > 0 && (size_t)n < size;
}

int open_probe_file(const char* path, bool want_direct, uint32_t* direct_used) {
  *direct_used = 0;
  // O_NOFOLLOW makes the open fail if the probe name is a symbolic link, so O_TRUNC cannot empty
  // the file such a link points to.
  int flags = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  // A filesystem may refuse O_DIRECT. The open is then repeated without it, and direct_used stays
  // 0 so the report can say "buffered".
  if (want_direct) {
    int fd = open(path, flags | O_DIRECT, 0600);
    if (fd >= 0) {
      *direct_used = 1;
      return fd;
    }
  }
  return open(path, flags, 0600);
}

// One directory: latency loop (time T, byte cap L, budget B shared through *used), then S sequential bytes.
// Answers 0, or the errno of the failure that kept it from taking any sample.
int probe_dir(const char* dir, bool want_direct, uint64_t t_ns, uint64_t l_bytes, uint64_t s_bytes,
              uint64_t budget, uint64_t* used, AutotuneDirProbe* out) {
  memset(out, 0, sizeof(*out));
  char path[4200];
  if (!join_path(path, sizeof(path), dir, AUTOTUNE_PROBE_FILE)) return ENAMETOOLONG;
  AlignedBuffer buffer(0x5A);
  if (buffer.p == nullptr) return ENOMEM;
  int fd = open_probe_file(path, want_direct, &out->direct_io);
  if (fd < 0) return errno;
  int error = 0;
  uint64_t samples[PROBE_SAMPLES_MAX];
  uint32_t n = 0;
  uint64_t start = now_ns();
  uint64_t writes_max = l_bytes / PROBE_BLOCK;
  uint64_t offset = 0;
  // Four limits end the loop, whichever comes first. With the default 64 MiB, l_bytes is 16 MiB
  // and allows 4096 writes, so the 512-sample cap stops it after 2 MiB at the latest.
  while (n < PROBE_SAMPLES_MAX && now_ns() - start < t_ns && budget >= *used + PROBE_BLOCK && n < writes_max) {
    // One sample covers the write and its fdatasync together, the cost of making one block
    // durable.
    uint64_t t0 = now_ns();
    ssize_t w = pwrite(fd, buffer.p, PROBE_BLOCK, (off_t)offset);
    if (w != (ssize_t)PROBE_BLOCK) {
      // A short write does not set errno, so EIO stands in for it.
      error = w < 0 ? errno : EIO;
      break;
    }
    *used += PROBE_BLOCK;
    offset += PROBE_BLOCK;
    if (fdatasync(fd) != 0) {
      error = errno;
      break;
    }
    samples[n++] = now_ns() - t0;
  }
  if (n > 0) {
    // The percentiles are read by position from the sorted samples. For 512 samples p50 is index
    // 256, p99 is index 506 and the maximum is index 511; a single sample serves as all three.
    std::sort(samples, samples + n);
    out->samples = n;
    out->fsync_p50_ns = samples[n / 2];
    out->fsync_p99_ns = samples[(uint64_t)n * 99 / 100];
    out->fsync_max_ns = samples[n - 1];
  }
  // All or nothing: the phase is left out when its whole size does not fit in the remaining
  // budget. The run under load passes 0 to ask for latency only.
  if (s_bytes != 0 && budget >= *used + s_bytes) {
    uint64_t written = 0;
    uint64_t t0 = now_ns();
    while (written < s_bytes) {
      size_t piece = (size_t)std::min<uint64_t>(PROBE_PIECE, s_bytes - written);
      ssize_t w = pwrite(fd, buffer.p, piece, (off_t)(offset + written));
      if (w <= 0) break;
      written += (uint64_t)w;
      // A short piece ends the phase, but its bytes stay in written and so count in both the speed
      // and the budget.
      if ((size_t)w != piece) break;
    }
    // The fsync belongs inside the timed span. Without it, buffered writes would mostly measure
    // copying into the page cache. If it fails, seq_mib_s stays 0.
    if (written != 0 && fsync(fd) == 0) {
      uint64_t elapsed = now_ns() - t0;
      // For example, 8 MiB in 20 ms gives 8 / 0.02 = 400 MiB/s.
      out->seq_mib_s = elapsed != 0 ? ((double)written / (double)(1 << 20)) / ((double)elapsed / 1e9) : 0.0;
    }
    *used += written;
  }
  close(fd);
  unlink(path);
  // An error after the first sample does not fail the probe, since the samples taken are still
  // usable. EIO also covers a loop that never ran, such as one whose byte cap is below a single
  // block.
  return n > 0 ? 0 : (error != 0 ? error : EIO);
}

// Shared between the probing thread and the writer. path and limit are set before the thread
// starts, and stop is the only field touched from both sides while it runs. written is a plain
// integer and may be read only after pthread_join.
struct BackgroundWriter {
  char path[4200];
  uint64_t limit = 0;
  std::atomic<int> stop{0};
  uint64_t written = 0;
};

void* background_writer(void* arg) {
  BackgroundWriter* bg = static_cast<BackgroundWriter*>(arg);
  AlignedBuffer buffer(0xA5);
  if (buffer.p == nullptr) return nullptr;
  int fd = open(bg->path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  uint64_t since_sync = 0;
  // stop is looked at between pieces, so the join waits for at most one write and perhaps one
  // fsync.
  while (bg->written < bg->limit && bg->stop.load() == 0) {
    size_t piece = (size_t)std::min<uint64_t>(PROBE_PIECE, bg->limit - bg->written);
    ssize_t w = write(fd, buffer.p, piece);
    if (w <= 0) break;
    bg->written += (uint64_t)w;
    since_sync += (uint64_t)w;
    // Regular syncs push the load out to the device while the WAL latency is being measured,
    // instead of letting it gather in memory.
    if (since_sync >= BG_SYNC_EVERY) {
      since_sync = 0;
      if (fsync(fd) != 0) break;
    }
  }
  close(fd);
  unlink(bg->path);
  return nullptr;
}

// Free bytes for an unprivileged writer, or false when the filesystem cannot be read.
bool free_bytes(const char* dir, uint64_t* out) {
  struct statvfs st {};
  if (statvfs(dir, &st) != 0) return false;
  *out = (uint64_t)st.f_bavail * (uint64_t)st.f_frsize;
  return true;
}

}  // namespace

// With these defaults the free space needed is just the 64 MiB probe itself, and the WAL file is
// opened buffered.
void autotune_probe_limits_default(AutotuneProbeLimits* out) {
  memset(out, 0, sizeof(*out));
  out->max_bytes = 64ULL << 20;
  out->max_ns = 2000000000ULL;
  out->reserve_bytes = 0;
  out->direct_io = 0;
}

void autotune_probe_cleanup(const char* wal_dir, const char* data_dir) {
  char path[4200];
  for (const char* dir : {wal_dir, data_dir}) {
    if (dir == nullptr || dir[0] == '\0') continue;
    // The unlink result is ignored because a missing file is the normal case.
    if (join_path(path, sizeof(path), dir, AUTOTUNE_PROBE_FILE)) unlink(path);
    if (join_path(path, sizeof(path), dir, AUTOTUNE_PROBE_BG_FILE)) unlink(path);
  }
}

void autotune_probe_run(const char* wal_dir, const char* data_dir, const AutotuneProbeLimits* limits,
                        AutotuneProbe* out) {
  memset(out, 0, sizeof(*out));
  // Leftovers of an interrupted run go first, so that their space is counted as free below.
  autotune_probe_cleanup(wal_dir, data_dir);
  const uint64_t max_bytes = limits->max_bytes;
  const uint64_t reserve = limits->reserve_bytes;
  // Saturating: a reserve near the top of the range must skip the probe, not wrap into a small need.
  uint64_t need = max_bytes;
  // For example, a reserve of 8 GiB with a 64 MiB probe needs 8 GiB + 1 GiB + 64 MiB free in each
  // directory.
  for (uint64_t part : {reserve, reserve / 8}) need = need > UINT64_MAX - part ? UINT64_MAX : need + part;
  for (const char* dir : {wal_dir, data_dir}) {
    uint64_t free_now = 0;
    // A directory whose free space cannot be read does not stop the run here; if it cannot be
    // written either, the probe's own error is reported at the end.
    if (!free_bytes(dir, &free_now) || free_now >= need) continue;
    snprintf(out->skipped_why, sizeof(out->skipped_why),
             "%s has %llu MiB free, under the disk reserve + reserve/8 + %llu MiB probe (%llu MiB)", dir,
             (unsigned long long)(free_now >> 20), (unsigned long long)(max_bytes >> 20),
             (unsigned long long)(need >> 20));
    return;
  }
  uint64_t start = now_ns();
  uint64_t used = 0;
  // Each of the three latency loops gets a fifth of the time, 400 ms by default. The sequential
  // phases have no time limit of their own, only a byte limit.
  const uint64_t t_ns = limits->max_ns / 5;
  int wal_error = probe_dir(wal_dir, limits->direct_io != 0, t_ns, max_bytes / 4, max_bytes / 8, max_bytes, &used,
                            &out->wal);
  int data_error = probe_dir(data_dir, false, t_ns, max_bytes / 4, max_bytes / 8, max_bytes, &used, &out->data);
  if (used < max_bytes) {
    BackgroundWriter bg;
    if (join_path(bg.path, sizeof(bg.path), data_dir, AUTOTUNE_PROBE_BG_FILE)) {
      // The writer may use half of what is left. If the first two probes used 20 of 64 MiB, it
      // gets 22 MiB and the probe beside it has a ceiling of 42 MiB, 20 of them already used.
      bg.limit = (max_bytes - used) / 2;
      pthread_t thread{};
      if (pthread_create(&thread, nullptr, background_writer, &bg) == 0) {
        // A separate result, so that the figures under load do not overwrite the idle ones in
        // out->wal.
        AutotuneDirProbe loaded{};
        // The writer's share is kept out of this probe's budget, so both together stay within max_bytes.
        probe_dir(wal_dir, limits->direct_io != 0, t_ns, max_bytes / 4, 0, max_bytes - bg.limit, &used, &loaded);
        // The order matters: raise stop, join, then read written. bg lives on this stack frame, so
        // the thread must have ended before the block is left.
        bg.stop.store(1);
        pthread_join(thread, nullptr);
        used += bg.written;
        out->wal_p99_under_data_ns = loaded.fsync_p99_ns;
      }
    }
  }
  out->bytes_written = used;
  out->elapsed_ns = now_ns() - start;
  autotune_probe_cleanup(wal_dir, data_dir);
  // Both directories need at least one sample for the probe to count as run. The measurement under
  // load is optional and leaves 0 when it gave nothing.
  if (out->wal.samples > 0 && out->data.samples > 0) {
    out->ran = 1;
    return;
  }
  // When both directories failed, the WAL directory is the one named.
  bool wal_failed = out->wal.samples == 0;
  snprintf(out->skipped_why, sizeof(out->skipped_why), "could not write a probe file in %s (%s)",
           wal_failed ? wal_dir : data_dir, strerror(wal_failed ? wal_error : data_error));
}

// Copies the result field by field; a skip reason longer than the record's field is cut but stays
// terminated.
void autotune_record_set_probe(AutotuneRecord* record, const AutotuneProbe* probe) {
  record->probe_ran = probe->ran;
  snprintf(record->probe_skipped_why, sizeof(record->probe_skipped_why), "%s", probe->skipped_why);
  record->probe_wal = probe->wal;
  record->probe_data = probe->data;
  record->probe_wal_fsync_p99_under_data_ns = probe->wal_p99_under_data_ns;
  record->probe_elapsed_ns = probe->elapsed_ns;
  record->probe_bytes_written = probe->bytes_written;
}
