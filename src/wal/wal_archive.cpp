// WAL archive: per-lane queues and threads that copy sealed segments, with their SHA3-256 and a JSON manifest,
// into <archive_dir>/lane_NN, run the configured command per published copy, retract copies of rewound
// segments and prune the archive by age and size.
// Invariant: a copy is published (renamed to its final name) only while its job still matches the slot's
// segment id and archive generation; a slot is marked archived only for the generation that was published, or
// when a copy published by an earlier run still matches the segment byte for byte (so a restart copies nothing
// twice); with a command configured, only a copy whose command finished (its ".uploaded" marker) counts.
// Callers: the segment roll (hand-off), reclaim (probe, enqueue), truncation and resets (rewound), wal_init and
// wal_shutdown (threads), the daemon's one-second loop (prune).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "planning/ledger_io_stats.h"
#include "wal/wal_internal.h"

// Handed to posix_spawn in run_command, so the configured archive command runs with this process's
// environment.
extern char** environ;

namespace {

// Unit in which segments are read, hashed and written. A copy job allocates one buffer of this
// size and uses it both for checking an existing copy and for making a new one.
constexpr size_t COPY_CHUNK = 1u << 20;
// Longest manifest text, not counting the terminating NUL. The writer refuses to pass it, and the
// reader treats a longer file as no valid manifest.
constexpr size_t MANIFEST_MAX = 2047;
constexpr size_t NAME_MAX_LEN = 512;
// Longest expanded command, not counting the terminating NUL; buffers that receive one are a byte
// larger.
constexpr size_t COMMAND_MAX = 2047;

// The acquire load pairs with the release store in wal_archive_stop.
bool archive_stopping(const WalState* wal) { return wal->archive_stop.load(std::memory_order_acquire) != 0; }

// The job at the head of the queue still names its slot's current content (queue mutex held).
bool job_matches_slot_locked(const WalState* wal, uint32_t lane_index, const WalArchiveJob* job) {
  const WalLane* lane = &wal->lanes[lane_index];
  // The segment count may have shrunk since the job was queued, so the index is checked before the
  // slot is read.
  if (job->slot >= lane->seg_count) return false;
  const WalSegmentSlot& s = lane->slots[job->slot];
  // The id alone is not enough: a rewind keeps the segment id and raises the generation, and that
  // is what makes an already queued or running job stale.
  return s.segment_id == job->segment_id && s.archive_generation == job->archive_generation;
}

// True while the job a worker copied out is still the queue's head. The worker leaves its entry in
// the ring until the copy is finished, so a mismatch means the entry was changed meanwhile. The
// queue mutex must be held.
bool head_is(const WalArchiveQueue* q, const WalArchiveJob* job) {
  if (q->count == 0) return false;
  const WalArchiveJob& h = q->jobs[q->read_index];
  return h.segment_id == job->segment_id && h.archive_generation == job->archive_generation && h.slot == job->slot;
}

void inflight_raise(WalState* wal) {
  // fetch_add returns the old value, so adding 1 gives the depth that includes this job; the
  // maximum is raised from that number and not from a second load that other lanes could have
  // moved.
  uint64_t now = wal->counters.archive_inflight.fetch_add(1) + 1;
  wal_atomic_raise(wal->counters.archive_inflight_max, now);
}

// Appends a job to the lane's ring with the queue mutex held. Returns -1 with EIO once the lane's
// archive has failed and with EAGAIN when the queue is full; the caller decides whether to wait,
// retry or give up.
int enqueue_locked_q(WalState* wal, uint32_t lane, WalArchiveQueue* q, const WalArchiveJob* job) {
  if (wal->lanes[lane].archive_failed.load()) {
    errno = EIO;
    return -1;
  }
  // The configured backlog is forced into 1..WAL_ARCHIVE_QUEUE_RING: a bound of 0 still admits one
  // job, and a bound above the ring size cannot overrun the ring.
  uint32_t cap = wal->archive_backlog_bound == 0 ? 1 : wal->archive_backlog_bound;
  if (cap > WAL_ARCHIVE_QUEUE_RING) cap = WAL_ARCHIVE_QUEUE_RING;
  bool stopping = archive_stopping(wal);
  // Shutdown lifts the configured backlog so that last segments can still be queued and drained,
  // but the physical ring size holds in both cases, since writing past it would overwrite unread
  // jobs.
  if ((q->count >= cap && !stopping) || q->count >= WAL_ARCHIVE_QUEUE_RING) {
    errno = EAGAIN;
    return -1;
  }
  q->jobs[q->write_index] = *job;
  q->write_index = (q->write_index + 1) % WAL_ARCHIVE_QUEUE_RING;
  q->count++;
  inflight_raise(wal);
  // Broadcast, not signal: the same condition variable serves the worker waiting for jobs, rolls
  // waiting for room and wal_archive_wait_idle, so waking a single waiter could wake the wrong
  // one.
  pthread_cond_broadcast(&q->cond);
  return 0;
}

void lane_archive_dir(const WalState* wal, uint32_t lane, char* out, size_t size) {
  snprintf(out, size, "%s/lane_%02u", wal->archive_dir, lane);
}

// All paths of one copy. For lane 3 and segment 42 the copy is
// <archive_dir>/lane_03/0000000000000042.wal; the manifest and marker add ".manifest" and
// ".uploaded", and the temporary names add ".tmp.<pid>.<attempt>". Temporaries sit in the same
// directory as their targets, so publishing is a rename within one filesystem.
struct ArchiveNames {
  char lane_dir[NAME_MAX_LEN];
  char copy[NAME_MAX_LEN];
  char manifest[NAME_MAX_LEN];
  char uploaded[NAME_MAX_LEN];
  char copy_tmp[NAME_MAX_LEN];
  char manifest_tmp[NAME_MAX_LEN];
  char file_name[64];
};

// The published names of a segment's copy: 0, or -1 with ENAMETOOLONG when a name reaches 512 characters.
int published_names(const WalState* wal, uint32_t lane, uint64_t segment_id, ArchiveNames* n) {
  int a = snprintf(n->lane_dir, sizeof(n->lane_dir), "%s/lane_%02u", wal->archive_dir, lane);
  int b = snprintf(n->copy, sizeof(n->copy), "%s/%016llu.wal", n->lane_dir, (unsigned long long)segment_id);
  int c = snprintf(n->manifest, sizeof(n->manifest), "%s.manifest", n->copy);
  int d = snprintf(n->uploaded, sizeof(n->uploaded), "%s.uploaded", n->copy);
  snprintf(n->file_name, sizeof(n->file_name), "%016llu.wal", (unsigned long long)segment_id);
  // snprintf returns the length it wanted to write, so a value of 512 or more means the name was
  // cut. A cut name could point at another file, hence the error before any name is used.
  for (int len : {a, b, c, d}) {
    if (len < 0 || size_t(len) >= NAME_MAX_LEN) {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  return 0;
}

// The published and temporary names of one copy attempt: 0, or -1 with ENAMETOOLONG.
int build_names(WalState* wal, uint32_t lane, uint64_t segment_id, ArchiveNames* n) {
  // The process id together with this counter gives each attempt its own temporary names, so lanes
  // or retries do not write into each other's files.
  unsigned long attempt = (unsigned long)wal->archive_copy_attempts.fetch_add(1);
  long pid = (long)getpid();
  if (published_names(wal, lane, segment_id, n) != 0) return -1;
  int d = snprintf(n->copy_tmp, sizeof(n->copy_tmp), "%s.tmp.%ld.%lu", n->copy, pid, attempt);
  int e = snprintf(n->manifest_tmp, sizeof(n->manifest_tmp), "%s.tmp.%ld.%lu", n->manifest, pid, attempt);
  for (int len : {d, e}) {
    if (len < 0 || size_t(len) >= NAME_MAX_LEN) {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  return 0;
}

// Removes a published copy, its manifest and its command marker (the marker first: a copy left without it is
// only uploaded again); 1 when something was removed, 0 when nothing was there, -1 with errno when a removal
// or the directory sync failed.
int remove_published(const ArchiveNames& n) {
  bool removed = false;
  // Stops at the first removal that fails, leaving the later names in place. A missing file is not
  // an error, so calling this again after a partial removal completes it.
  for (const char* p : {n.uploaded, n.manifest, n.copy}) {
    if (unlink(p) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return -1;
    }
  }
  // Without the directory sync a crash could bring the removed names back, and a stale copy would
  // look published again.
  if (removed && ledger_fsync_dir(n.lane_dir) != 0) return -1;
  return removed ? 1 : 0;
}

int make_dir(const char* path) {
  // An existing path counts as success, which lets each copy job call this without checking first.
  if (mkdir(path, 0755) == 0 || errno == EEXIST) return 0;
  return -1;
}

// Appends one manifest line; false when the text would pass the bound.
struct ManifestText {
  char text[MANIFEST_MAX + 1];
  size_t used = 0;
  // Sticky: after one line fails to fit, later lines are dropped too, so the text never continues
  // after a gap. build_manifest tests it once at the end and not after each line.
  bool overflow = false;
  void line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (overflow) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text + used, sizeof(text) - used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the untruncated length. With 10 bytes left, a 9-character line fits
    // together with its NUL, while a 10-character line sets overflow and leaves used where it was.
    if (n < 0 || size_t(n) >= sizeof(text) - used) {
      overflow = true;
      return;
    }
    used += size_t(n);
  }
};

// Writes the manifest as one key per line, indented by two spaces. manifest_u64 and
// manifest_digest_hex search for exactly that layout, so a change of spacing, key names or the
// format line makes existing copies fail the check in published_copy_is_current and be copied
// again.
int build_manifest(const WalArchiveJob* job, uint32_t lane, uint64_t bytes, const char* sha_hex, bool supersedes,
                   ManifestText* m) {
  m->line("{\n");
  m->line("  \"format\": \"obridb-wal-archive-segment-v1\",\n");
  m->line("  \"wal_version\": %u,\n", unsigned(WAL_FORMAT_VERSION));
  m->line("  \"lane_id\": %u,\n", lane);
  m->line("  \"segment_id\": %llu,\n", (unsigned long long)job->segment_id);
  m->line("  \"min_batch_seq\": %llu,\n", (unsigned long long)job->first_seq);
  m->line("  \"max_batch_seq\": %llu,\n", (unsigned long long)job->last_seq);
  m->line("  \"bytes\": %llu,\n", (unsigned long long)bytes);
  m->line("  \"sha3_256\": \"%s\",\n", sha_hex);
  m->line("  \"encrypted\": %u,\n", unsigned(job->encrypted ? 1 : 0));
  m->line("  \"archive_generation\": %u,\n", job->archive_generation);
  m->line("  \"supersedes_prior_copy\": %s,\n", supersedes ? "true" : "false");
  m->line("  \"chain_mode\": %u,\n", unsigned(job->chain_mode));
  char hex[65];
  // The chain lines are left out, not written as zeros, when the head was not available, so a
  // reader can tell an unknown head from a genesis head of zero bytes.
  if (job->chain_start_known) {
    wal_hex32(job->chain_start_head, hex);
    m->line("  \"chain_prev_seq\": %llu,\n", (unsigned long long)job->chain_start_seq);
    m->line("  \"chain_prev_head\": \"%s\",\n", hex);
  }
  if (job->chain_end_known) {
    wal_hex32(job->chain_end_head, hex);
    m->line("  \"chain_end_seq\": %llu,\n", (unsigned long long)job->chain_end_seq);
    m->line("  \"chain_end_head\": \"%s\",\n", hex);
  }
  // This line is unconditional and has no trailing comma. It must stay last so that the JSON is
  // valid whether or not the optional chain lines before it were written.
  m->line("  \"archived_unix_seconds\": %lld\n", (long long)time(nullptr));
  m->line("}\n");
  if (m->overflow) {
    errno = EOVERFLOW;
    return -1;
  }
  return 0;
}

// Runs the expanded command through the shell: 0 on exit status 0, else -1 (status in *out_status).
int run_command(const char* command, int* out_status) {
  const char* argv[] = {"/bin/sh", "-c", command, nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number as its result, so rc is tested against 0 and not against
  // -1.
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    *out_status = -1;
    return -1;
  }
  int status = 0;
  pid_t w;
  // A signal can interrupt the wait while the command still runs; the wait is repeated, otherwise
  // a running upload would be reported as failed and its child left unreaped.
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    *out_status = -1;
    return -1;
  }
  *out_status = status;
  // A command killed by a signal did not exit normally and counts as a failure, as does a nonzero
  // exit status such as 1.
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
}

void pace_pause(uint64_t ns) {
  if (ns == 0) return;
  struct timespec ts = {time_t(ns / 1000000000ULL), long(ns % 1000000000ULL)};
  // nanosleep writes the remaining time back into ts, so an interrupted pause continues with what
  // is left and does not start over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Copies the open segment into `dst_fd`, hashing it. 0 with the byte count, or -1 with errno.
int copy_segment(WalState* wal, int src_fd, uint64_t size, int dst_fd, uint8_t* buf, uint8_t digest[32],
                 uint64_t* out_bytes) {
  Sha3State sha;
  ledger_sha3_init(&sha);
  uint64_t done = 0, paced_from = 0;
  while (done < size) {
    // The last chunk is what remains: a segment of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
    // size is the length taken before the copy began, so bytes appended later are not included.
    size_t chunk = size - done < COPY_CHUNK ? size_t(size - done) : COPY_CHUNK;
    ssize_t n = ledger_pread_full(src_fd, buf, chunk, done);
    if (n != (ssize_t)chunk) {
      // A non-negative count that is too small means the file ended before the expected size. That
      // sets no errno by itself, so EIO is supplied for the caller's log.
      if (n >= 0) errno = EIO;
      return -1;
    }
    ledger_sha3_update(&sha, buf, chunk);
    if (ledger_write_full(dst_fd, buf, chunk) != 0) return -1;
    ledger_io_bytes_add(IO_CLASS_WAL_ARCHIVE, chunk);
    done += chunk;
    // Pacing works in whole chunks: with a setting of 1.5 MiB the pause comes after 2 MiB. Each
    // pause first starts writeback of the new range and drops the source pages already read, so
    // the copy does not pile up dirty pages or push other data out of the cache. A setting of 0
    // turns pacing off.
    if (wal->archive_pace_bytes != 0 && done - paced_from >= wal->archive_pace_bytes) {
      if (sync_file_range(dst_fd, off64_t(paced_from), off64_t(done - paced_from), SYNC_FILE_RANGE_WRITE) != 0) {
        return -1;
      }
      (void)posix_fadvise(src_fd, off_t(paced_from), off_t(done - paced_from), POSIX_FADV_DONTNEED);
      paced_from = done;
      pace_pause(wal->archive_pace_ns);
    }
  }
  ledger_sha3_final(&sha, digest);
  *out_bytes = done;
  return 0;
}

// The decimal value of a manifest key ("\n  \"key\": N"); false when absent or not a number.
bool manifest_u64(const char* text, const char* key, uint64_t* out) {
  char pattern[64];
  // The leading newline and indent tie the match to the start of a line, so a key is not found
  // inside a value or as the tail of a longer key.
  snprintf(pattern, sizeof(pattern), "\n  \"%s\": ", key);
  const char* at = strstr(text, pattern);
  if (at == nullptr) return false;
  at += strlen(pattern);
  // strtoull would also accept blanks and a sign; demanding a digit first keeps "-1" from being
  // read as a huge unsigned value.
  if (*at < '0' || *at > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(at, &end, 10);
  // Catches a number too large for 64 bits through errno, and trailing text through the
  // terminator: "12," and "12" before a newline pass, "12x" does not.
  if (errno != 0 || (*end != ',' && *end != '\n')) return false;
  *out = v;
  return true;
}

// The manifest's "sha3_256" as 64 lower-case hex digits.
bool manifest_digest_hex(const char* text, char out[65]) {
  const char* key = "\n  \"sha3_256\": \"";
  const char* at = strstr(text, key);
  if (at == nullptr) return false;
  at += strlen(key);
  for (int i = 0; i < 64; i++) {
    char c = at[i];
    // The NUL that ends the text is not a hex digit, so a truncated manifest stops the loop here
    // before anything past its end is read.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    out[i] = c;
  }
  out[64] = 0;
  return at[64] == '"';
}

// SHA3-256 of the first `size` bytes of a file, as hex; false on a short or failed read.
bool hash_file_hex(int fd, uint64_t size, uint8_t* buf, char out[65]) {
  Sha3State sha;
  ledger_sha3_init(&sha);
  // Reads by explicit offset and so does not depend on the descriptor's file position; the segment
  // can be hashed here and then copied from byte 0 through the same descriptor.
  for (uint64_t done = 0; done < size;) {
    size_t chunk = size - done < COPY_CHUNK ? size_t(size - done) : COPY_CHUNK;
    if (ledger_pread_full(fd, buf, chunk, done) != (ssize_t)chunk) return false;
    ledger_sha3_update(&sha, buf, chunk);
    done += chunk;
  }
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  uint8_t digest[32];
  ledger_sha3_final(&sha, digest);
  wal_hex32(digest, out);
  return true;
}

// True when the copy an earlier run published under this segment's name is this segment's content: its
// manifest names the segment, its first seq, its size and digest, the segment and the copy both hash to that
// digest, and, with a command configured, the command finished for it. Anything else is copied again.
bool published_copy_is_current(const WalState* wal, const WalArchiveJob* job, int src_fd, uint64_t size,
                               const ArchiveNames& n, uint8_t* buf) {
  struct stat st;
  // The cheap tests (marker, file size, manifest) come before the two full hashes, so a segment
  // with no earlier copy, the usual case, costs a few system calls and no extra read of its data.
  if (wal->archive_command[0] != 0 && stat(n.uploaded, &st) != 0) return false;
  if (stat(n.copy, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != size) return false;
  // One byte more than the longest manifest is read on purpose: a count of 2048 shows that the
  // file is over the 2047 limit, and one byte is still left for the NUL.
  char text[MANIFEST_MAX + 2];
  int mfd = open(n.manifest, O_RDONLY | O_CLOEXEC);
  if (mfd < 0) return false;
  ssize_t got = ledger_read_full(mfd, text, sizeof(text) - 1);
  close(mfd);
  if (got <= 0 || size_t(got) > MANIFEST_MAX) return false;
  text[got] = 0;
  uint64_t segment_id = 0, first_seq = 0, bytes = 0;
  char want[65], have[65];
  if (strstr(text, "\n  \"format\": \"obridb-wal-archive-segment-v1\",\n") == nullptr ||
      !manifest_u64(text, "segment_id", &segment_id) || !manifest_u64(text, "min_batch_seq", &first_seq) ||
      !manifest_u64(text, "bytes", &bytes) || !manifest_digest_hex(text, want)) {
    return false;
  }
  // A segment id can be reused with other content after a rewind or reset, so the first sequence
  // and the size must match as well. The digests below settle the rest.
  if (segment_id != job->segment_id || first_seq != job->first_seq || bytes != size) return false;
  // The live segment is hashed first. If it differs from the manifest the published file need not
  // be read at all; if it agrees, the copy is hashed too, because its data may have been damaged
  // or altered since the manifest was written.
  if (!hash_file_hex(src_fd, size, buf, have) || strcmp(have, want) != 0) return false;
  int cfd = open(n.copy, O_RDONLY | O_CLOEXEC);
  if (cfd < 0) return false;
  bool same = hash_file_hex(cfd, size, buf, have) && strcmp(have, want) == 0;
  close(cfd);
  return same;
}

// Records durably that the command finished for the published copy; a failure only means the command runs
// again for it after a restart.
void mark_uploaded(const ArchiveNames& n, uint64_t segment_id, uint32_t lane) {
  // The marker is an empty file and its existence is the whole record. It is created after the
  // command succeeded, then made durable through the directory sync.
  int fd = open(n.uploaded, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int rc = fd < 0 ? -1 : 0;
  if (fd >= 0 && close(fd) != 0) rc = -1;
  if (rc == 0) rc = ledger_fsync_dir(n.lane_dir);
  if (rc != 0) {
    WAL_LOG(LOG_LEVEL_WARN, "archive_upload_mark_failed",
            "[WAL] could not record that wal_archive_command finished for segment %llu lane=%u (%s): the command "
            "runs again for this copy after a restart",
            (unsigned long long)segment_id, lane, strerror(errno));
  }
}

// A name this archiver gives a copy or manifest while it is written: "<16 digits>.wal[.manifest].tmp.<pid>.<n>".
bool is_archive_temporary(const char* name) {
  // A name shorter than 16 characters ends in a NUL, which is not a digit, so the loop returns
  // before reading past it.
  for (int i = 0; i < 16; i++)
    if (name[i] < '0' || name[i] > '9') return false;
  const char* p = name + 16;
  if (strncmp(p, ".wal", 4) != 0) return false;
  p += 4;
  if (strncmp(p, ".manifest", 9) == 0) p += 9;
  if (strncmp(p, ".tmp.", 5) != 0) return false;
  p += 5;
  // Two numbers separated by a dot must follow. "0000000000000042.wal.manifest.tmp.1234.7"
  // matches; the published "0000000000000042.wal" and names with anything after the second number
  // do not, and are left alone.
  for (int field = 0; field < 2; field++) {
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') p++;
    if (field == 0 && *p++ != '.') return false;
  }
  return *p == 0;
}

// Copies and manifests a crash left under their temporary names are never published: remove them before the
// archive threads start (nothing of this WAL is being copied yet).
void remove_leftover_temporaries(WalState* wal) {
  // Runs over WAL_MAX_LANES and not lane_count, so directories left by a run with more lanes are
  // cleaned too. A lane directory that does not exist is skipped.
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    char dir[NAME_MAX_LEN];
    lane_archive_dir(wal, l, dir, sizeof(dir));
    DIR* d = opendir(dir);
    if (d == nullptr) continue;
    uint32_t removed = 0;
    while (struct dirent* e = readdir(d)) {
      if (is_archive_temporary(e->d_name) && unlinkat(dirfd(d), e->d_name, 0) == 0) removed++;
    }
    closedir(d);
    if (removed == 0) continue;
    (void)ledger_fsync_dir(dir);
    WAL_LOG(LOG_LEVEL_INFO, "archive_temporaries_removed",
            "[WAL] removed %u leftover temporary archive file(s) in %s: copies a crash interrupted before they were "
            "published",
            removed, dir);
  }
}

// Bookkeeping for a job that ended with result 1. retracted is passed as true only from the path
// where the copy had already been published before the rewind was noticed.
void count_superseded(WalState* wal, uint32_t lane, const WalArchiveJob* job, bool retracted) {
  wal->counters.archive_superseded.fetch_add(1);
  if (retracted) wal->counters.archive_retracted.fetch_add(1);
  WAL_LOG(LOG_LEVEL_WARN, "segment_archive_superseded",
          "[WAL] discarded archive copy of segment %llu lane=%u (gen %u): the segment was rewound by a "
          "truncation/reset while the copy was queued, in flight or uploading%s; the rewritten content is archived "
          "when it seals",
          (unsigned long long)job->segment_id, lane, job->archive_generation,
          retracted ? " (published copy retracted after the upload hook)" : "");
}

}  // namespace

void wal_hex32(const uint8_t digest[32], char out[65]) {
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    // High half of the byte first: 0xaf becomes "af". manifest_digest_hex accepts lower-case
    // digits only, so the digit table must stay lower case.
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  out[64] = 0;
}

int wal_archive_entry_cmp(const void* a, const void* b) {
  uint64_t x = static_cast<const WalArchiveEntry*>(a)->segment_id;
  uint64_t y = static_cast<const WalArchiveEntry*>(b)->segment_id;
  // Compared and not subtracted, because the difference of two 64-bit ids does not fit the int
  // that qsort expects and could come out with the wrong sign.
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Expands %p to the copy's full path, %f to its file name and %% to a percent sign; other
// characters, including a lone %, pass through unchanged. "cp %p /mnt/%f" for segment 7 becomes cp
// '<dir>/0000000000000007.wal' /mnt/'0000000000000007.wal'. Placeholders should stand unquoted in
// the configured command, since the quotes are added here.
int wal_archive_expand_command(const char* command, const char* full_path, const char* file_name, char* out,
                               size_t out_size) {
  // Leaves room for the NUL. An out_size of 0 gives a limit of 0, so the first character already
  // fails and nothing is written.
  size_t limit = out_size == 0 ? 0 : (out_size - 1 < COMMAND_MAX ? out_size - 1 : COMMAND_MAX);
  size_t used = 0;
  auto put = [&](char c) {
    if (used >= limit) return false;
    out[used++] = c;
    return true;
  };
  // Each expansion goes to the shell as one single-quoted word: an embedded quote closes the quoting, is
  // escaped, and reopens it, so no character of a path is ever read as shell syntax.
  auto put_quoted = [&](const char* text) {
    if (!put('\'')) return false;
    for (const char* p = text; *p != 0; p++) {
      if (*p == '\'') {
        // A quote takes four characters, so the path it's becomes 'it'\''s'. The length limit
        // applies to this longer form.
        if (!put('\'') || !put('\\') || !put('\'') || !put('\'')) return false;
      } else if (!put(*p)) {
        return false;
      }
    }
    return put('\'');
  };
  bool ok = true;
  for (const char* p = command; ok && *p != 0; p++) {
    if (p[0] == '%' && p[1] == 'p') {
      ok = put_quoted(full_path);
      p++;
    } else if (p[0] == '%' && p[1] == 'f') {
      ok = put_quoted(file_name);
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      // Both characters are consumed, so "%%p" yields a literal "%p" and is not expanded again.
      ok = put('%');
      p++;
    } else {
      ok = put(*p);
    }
  }
  // The output is terminated on failure too, but it then holds a cut command; callers must check
  // the result before running it.
  if (out_size > 0) out[used < out_size ? used : out_size - 1] = 0;
  if (!ok) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// Takes a snapshot of everything the copy needs, so the worker does not read the slot's fields
// while it runs. next_seq is the first sequence after the segment: with first_seq 101 and next_seq
// 151 the job covers 101 to 150, and the chain head before it is the one at 100.
void wal_archive_job_from_segment(WalState* wal, uint32_t lane, WalArchiveJob* out, const WalSegmentSlot* slot,
                                  const WalSegmentHeader* header, uint64_t next_seq, uint32_t slot_index) {
  memset(out, 0, sizeof(*out));
  out->fd = slot->fd;
  out->segment_id = slot->segment_id;
  out->first_seq = header->first_seq;
  out->last_seq = next_seq > 0 ? next_seq - 1 : 0;
  out->slot = slot_index;
  out->encrypted = (header->flags & WAL_SEGMENT_FLAG_SEALED) ? 1 : 0;
  out->archive_generation = slot->archive_generation;
  out->chain_mode = uint8_t(wal->chain_mode);
  snprintf(out->path, sizeof(out->path), "%s", slot->path);
  if (wal->chain_mode == 0) return;
  // The head before the segment's first frame and the head at its last frame, while the chain ring holds them.
  if (out->first_seq >= 1) {
    uint64_t prev = out->first_seq - 1;
    if (wal_chain_head_at(wal, lane, prev, out->chain_start_head) == 1) {
      out->chain_start_known = 1;
      out->chain_start_seq = prev;
    } else if (prev == 0 && wal->lanes[lane].chain_known.load()) {
      out->chain_start_known = 1;  // genesis: 32 zero bytes at seq 0
      out->chain_start_seq = 0;
    }
  }
  // An empty segment has next_seq equal to first_seq, which puts last_seq one below first_seq; it
  // has no end head, and the manifest then omits those lines.
  if (out->last_seq >= out->first_seq && out->last_seq != 0 &&
      wal_chain_head_at(wal, lane, out->last_seq, out->chain_end_head) == 1) {
    out->chain_end_known = 1;
    out->chain_end_seq = out->last_seq;
  }
}

// Takes the queue mutex itself, unlike wal_archive_free_leading_locked and
// wal_archive_reslot_locked, which leave locking to their caller. It does not wait: a full queue
// returns EAGAIN at once.
int wal_archive_enqueue_locked(WalState* wal, uint32_t lane, const WalArchiveJob* job) {
  if (wal == nullptr || job == nullptr || lane >= wal->lane_count) {
    errno = EINVAL;
    return -1;
  }
  WalArchiveQueue* q = &wal->lanes[lane].archive_queue;
  pthread_mutex_lock(&q->mutex);
  int rc = enqueue_locked_q(wal, lane, q, job);
  int err = errno;
  pthread_mutex_unlock(&q->mutex);
  // The reason for a refusal travels in errno, so it is saved before the unlock and restored after
  // it.
  errno = err;
  return rc;
}

// Builds a job for a slot from its (re-read, checked) header; -1 with errno when the header is not valid.
static int job_for_slot(WalState* wal, uint32_t lane, uint32_t slot_index, uint64_t next_seq, WalArchiveJob* job) {
  const WalSegmentSlot* slot = &wal->lanes[lane].slots[slot_index];
  if (slot->fd < 0) {
    errno = EBADF;
    return -1;
  }
  uint8_t hb[WAL_SEGMENT_HEADER_SIZE];
  if (ledger_pread_full(slot->fd, hb, sizeof(hb), 0) != (ssize_t)sizeof(hb)) {
    errno = EIO;
    return -1;
  }
  WalSegmentHeader h;
  if (wal_segment_header_decode(hb, sizeof(hb), &h) != WAL_SEGHDR_VALID) {
    errno = EIO;
    return -1;
  }
  wal_archive_job_from_segment(wal, lane, job, slot, &h, next_seq, slot_index);
  return 0;
}

// Queues a segment at roll time and, unlike the enqueue functions, waits for room. Returns 0 when
// queued, when archiving is off, or when a failure is tolerated because fail-closed is not set; -1
// with EAGAIN asks the writer to retry the roll; other errors mark the WAL unhealthy first.
int wal_archive_hand_off(WalState* wal, uint32_t lane, uint32_t slot_index, uint64_t next_seq) {
  if (wal == nullptr || !wal->archive_enabled) return 0;
  WalLane* l = &wal->lanes[lane];
  WalSegmentSlot* slot = &l->slots[slot_index];
  WalArchiveQueue* q = &l->archive_queue;
  WalArchiveJob job;
  int err = 0;
  if (job_for_slot(wal, lane, slot_index, next_seq, &job) != 0) {
    err = errno;
  } else {
    uint32_t cap = wal->archive_backlog_bound == 0 ? 1 : wal->archive_backlog_bound;
    uint64_t timeout_ms = wal->archive_backpressure_timeout_ms;
    // A timeout of 0 means waiting without a limit; 0 then also serves as the "no deadline" value
    // tested in the loop.
    uint64_t deadline = timeout_ms == 0 ? 0 : ledger_mono_ns() + timeout_ms * 1000000ULL;
    bool counted_wait = false;
    pthread_mutex_lock(&q->mutex);
    for (;;) {
      // Tested on each pass, because the worker may fail while this roll waits; the backlog would
      // then not be worth waiting for and the roll ends with EIO.
      if (l->archive_failed.load()) {
        err = EIO;
        break;
      }
      if (q->count < cap || archive_stopping(wal)) {
        if (enqueue_locked_q(wal, lane, q, &job) != 0) err = errno;
        break;
      }
      // Counts rolls that had to wait, not wake-ups: the broadcasts can wake this loop several
      // times for one roll.
      if (!counted_wait) {
        wal->counters.archive_bp_waits.fetch_add(1);
        counted_wait = true;
      }
      if (deadline == 0) {
        pthread_cond_wait(&q->cond, &q->mutex);
      } else if (wal_cond_timedwait_cancel_safe(&q->cond, &q->mutex, deadline) != 0 &&
                 ledger_mono_ns() >= deadline) {
        // Room is tested once more at the deadline, so a place freed at the last moment is still
        // used and not reported as a timeout.
        if (q->count >= cap && !archive_stopping(wal)) {
          wal->counters.archive_bp_timeouts.fetch_add(1);
          err = EAGAIN;
          break;
        }
      }
    }
    pthread_mutex_unlock(&q->mutex);
  }
  if (err == 0) return 0;
  // A backlog is not treated as a failure: it touches neither archive_failures nor the health
  // state.
  if (err == EAGAIN) {
    WAL_LOG(LOG_LEVEL_WARN, "segment_archive_backpressure",
            "[WAL] archive-on-roll deferred for segment %llu lane=%u: archive worker behind (queue at max_backlog for "
            "%u ms). Roll retried by the writer; node stays healthy. Raise wal_archive_max_backlog / archive "
            "throughput if this persists.",
            (unsigned long long)slot->segment_id, lane, wal->archive_backpressure_timeout_ms);
    errno = EAGAIN;
    return -1;
  }
  wal->counters.archive_failures.fetch_add(1);
  WAL_LOG(LOG_LEVEL_ERROR, "segment_archive_failed", "[WAL] archive-on-roll failed for segment %llu lane=%u path=%s: %s",
          (unsigned long long)slot->segment_id, lane, slot->path, strerror(err));
  if (!wal->archive_fail_closed) return 0;  // reclaim retries the archive later
  wal_mark_unhealthy(wal, ERR_DISK_WRITE, "segment archive-on-roll failure");
  errno = err;
  return -1;
}

int wal_archive_enqueue_slot(WalState* wal, uint32_t lane, uint32_t slot_index, uint64_t last_seq) {
  WalArchiveJob job;
  // The job builder expects the sequence after the last one and subtracts 1 again, so last_seq 150
  // is passed as 151.
  if (job_for_slot(wal, lane, slot_index, last_seq + 1, &job) != 0) return -1;
  return wal_archive_enqueue_locked(wal, lane, &job);
}

// Returns whether the slot's current generation is queued, and reports the lane's failure flag and
// the archived flag under the same lock. The worker sets archived and removes its job in one
// critical section, so a finished segment is not seen as neither queued nor archived. A job being
// copied still counts as queued.
int wal_archive_probe(WalState* wal, uint32_t lane, uint32_t slot_index, int* failed, int* archived) {
  WalLane* l = &wal->lanes[lane];
  WalArchiveQueue* q = &l->archive_queue;
  pthread_mutex_lock(&q->mutex);
  const WalSegmentSlot& slot = l->slots[slot_index];
  int queued = 0;
  for (uint32_t k = 0, i = q->read_index; k < q->count; k++, i = (i + 1) % WAL_ARCHIVE_QUEUE_RING) {
    if (q->jobs[i].segment_id == slot.segment_id && q->jobs[i].archive_generation == slot.archive_generation) {
      queued = 1;
      break;
    }
  }
  *failed = l->archive_failed.load() ? 1 : 0;
  *archived = slot.archived ? 1 : 0;
  pthread_mutex_unlock(&q->mutex);
  return queued;
}

// Returns how many of the first run slots no queued job refers to, counted from slot 0. With run 5
// and jobs for slots 3 and 7 the answer is 3, so slots 0 to 2 can go. The queue mutex must be
// held.
uint32_t wal_archive_free_leading_locked(WalState* wal, uint32_t lane, uint32_t run) {
  const WalArchiveQueue* q = &wal->lanes[lane].archive_queue;
  uint32_t lowest = run;
  for (uint32_t k = 0, i = q->read_index; k < q->count; k++, i = (i + 1) % WAL_ARCHIVE_QUEUE_RING) {
    if (q->jobs[i].slot < lowest) lowest = q->jobs[i].slot;
  }
  return lowest;
}

// Follows the removal of the first run slots: queued jobs name slots by index and must move with
// them. After removing 3 slots, jobs for slots 3 and 7 point at 0 and 4. It must run under the
// same hold of the queue mutex as the shift, or a job would name another segment's slot.
void wal_archive_reslot_locked(WalState* wal, uint32_t lane, uint32_t run) {
  WalArchiveQueue* q = &wal->lanes[lane].archive_queue;
  for (uint32_t k = 0, i = q->read_index; k < q->count; k++, i = (i + 1) % WAL_ARCHIVE_QUEUE_RING) {
    if (q->jobs[i].slot >= run) {
      q->jobs[i].slot -= run;
      wal->counters.archive_reslotted.fetch_add(1);
    }
  }
}

// Copies one job and publishes it. Returns 0 when the segment is archived or archiving is off, 1
// when a rewind made the job stale, -1 with errno on failure. The job must still be the queue's
// head, because head_is decides at each step whether it is current. Copying, syncing and the
// command run without the queue mutex, so rewinds and rolls are not blocked; the short locked
// checks between them catch what changed.
int wal_archive_copy_job(WalState* wal, uint32_t lane, const WalArchiveJob* job) {
  if (wal == nullptr || !wal->archive_enabled) return 0;
  if (job->fd < 0) {
    errno = EBADF;
    return -1;
  }
  WalArchiveQueue* q = &wal->lanes[lane].archive_queue;
  // A job whose segment was rewound while it waited is stale before any byte is copied.
  pthread_mutex_lock(&q->mutex);
  bool still = head_is(q, job) && job_matches_slot_locked(wal, lane, job);
  pthread_mutex_unlock(&q->mutex);
  if (!still) {
    count_superseded(wal, lane, job, false);
    return 1;
  }
  // Opening the path gives the job its own descriptor, which stays valid if the slot's descriptor
  // is closed during the copy. If the path cannot be opened, the slot's descriptor is duplicated
  // instead.
  int src = job->path[0] != 0 ? open(job->path, O_RDONLY | O_CLOEXEC) : -1;
  if (src < 0) src = fcntl(job->fd, F_DUPFD_CLOEXEC, 0);
  if (src < 0) return -1;
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) close(fd);
    }
  } src_guard{src};
  (void)posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st;
  if (fstat(src, &st) != 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  // A file shorter than 64 bytes is refused before its header is read.
  if (st.st_size <= 63) {
    errno = EIO;
    return -1;
  }
  // The file must still be this segment: a descriptor taken over after the file was freed is never copied.
  uint8_t hb[WAL_SEGMENT_HEADER_SIZE];
  WalSegmentHeader sh;
  if (ledger_pread_full(src, hb, sizeof(hb), 0) != (ssize_t)sizeof(hb) ||
      wal_segment_header_decode(hb, sizeof(hb), &sh) != WAL_SEGHDR_VALID || sh.segment_id != job->segment_id) {
    errno = EIO;
    return -1;
  }
  std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t*>(malloc(COPY_CHUNK)), &free);
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  // Each directory is created and then its parent is synced; otherwise a crash could lose the
  // directory entry together with synced copies inside it.
  if (make_dir(wal->archive_dir) != 0 || wal_fsync_parent_dir_path(wal->archive_dir) != 0) return -1;
  ArchiveNames n;
  lane_archive_dir(wal, lane, n.lane_dir, sizeof(n.lane_dir));
  if (make_dir(n.lane_dir) != 0 || ledger_fsync_dir(wal->archive_dir) != 0) return -1;
  if (build_names(wal, lane, job->segment_id, &n) != 0) return -1;
  if (published_copy_is_current(wal, job, src, uint64_t(st.st_size), n, buf.get())) {
    // Hashing both files can take long, and the segment may have been rewound meanwhile, so the
    // job is checked again before the old copy is accepted.
    pthread_mutex_lock(&q->mutex);
    still = head_is(q, job) && job_matches_slot_locked(wal, lane, job);
    pthread_mutex_unlock(&q->mutex);
    if (!still) {
      count_superseded(wal, lane, job, false);
      return 1;
    }
    WAL_LOG(LOG_LEVEL_INFO, "segment_archive_kept",
            "[WAL] segment %llu lane=%u is already archived: the published copy matches it (size and SHA3-256 of its "
            "manifest), nothing copied: %s",
            (unsigned long long)job->segment_id, lane, n.copy);
    return 0;
  }
  bool copy_tmp_made = false, manifest_tmp_made = false;
  auto cleanup = [&]() {
    // unlink may overwrite errno, so the original cause is kept for the worker's log.
    int err = errno;
    if (copy_tmp_made) unlink(n.copy_tmp);
    if (manifest_tmp_made) unlink(n.manifest_tmp);
    errno = err;
  };
  int dst = open(n.copy_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (dst < 0) return -1;
  copy_tmp_made = true;
  uint8_t digest[32];
  uint64_t bytes = 0;
  int rc = copy_segment(wal, src, uint64_t(st.st_size), dst, buf.get(), digest, &bytes);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing contents.
  if (rc == 0) rc = ledger_sync_fd(dst, LEDGER_SYNC_FDATASYNC);
  if (rc == 0) (void)posix_fadvise(dst, 0, 0, POSIX_FADV_DONTNEED);
  if (close(dst) != 0 && rc == 0) rc = -1;
  if (rc != 0) {
    cleanup();
    return -1;
  }
  char sha_hex[65];
  wal_hex32(digest, sha_hex);
  struct stat prior;
  // Goes into the manifest: true when a file with the copy's final name exists at this point and
  // will be replaced by the rename.
  bool supersedes = stat(n.copy, &prior) == 0;
  ManifestText m;
  if (build_manifest(job, lane, bytes, sha_hex, supersedes, &m) != 0) {
    cleanup();
    return -1;
  }
  int mfd = open(n.manifest_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (mfd < 0) {
    cleanup();
    return -1;
  }
  manifest_tmp_made = true;
  rc = ledger_write_full(mfd, m.text, m.used);
  if (rc == 0) rc = ledger_sync_fd(mfd, LEDGER_SYNC_FDATASYNC);
  if (close(mfd) != 0 && rc == 0) rc = -1;
  if (rc != 0) {
    cleanup();
    return -1;
  }
  // A marker left by an earlier copy of this segment must not vouch for the new one.
  bool marker_cleared = unlink(n.uploaded) == 0 ? ledger_fsync_dir(n.lane_dir) == 0 : errno == ENOENT;
  // The marker is removed, and the removal synced, before the renames. In the opposite order a
  // crash in between could leave the new copy beside the old marker, and the next run would take
  // its command as finished.
  if (!marker_cleared) {
    cleanup();
    return -1;
  }
  // Publish only while the job still names the slot's content.
  pthread_mutex_lock(&q->mutex);
  still = head_is(q, job) && job_matches_slot_locked(wal, lane, job);
  if (still) {
    if (rename(n.copy_tmp, n.copy) != 0) {
      rc = -1;
    } else {
      // Each flag is cleared once its file has its final name, so cleanup unlinks only temporaries
      // that still exist.
      copy_tmp_made = false;
      if (rename(n.manifest_tmp, n.manifest) != 0) {
        rc = -1;
      } else {
        manifest_tmp_made = false;
      }
    }
  }
  pthread_mutex_unlock(&q->mutex);
  if (!still) {
    errno = 0;
    cleanup();
    count_superseded(wal, lane, job, false);
    return 1;
  }
  if (rc != 0) {
    int err = errno;
    cleanup();
    // A copy renamed without its manifest is not a publication: take it back.
    unlink(n.copy);
    errno = err;
    return -1;
  }
  // Makes both renames durable before the command sees the copy and before the job can be reported
  // as done.
  if (ledger_fsync_dir(n.lane_dir) != 0) return -1;
  ledger_io_bytes_add(IO_CLASS_WAL_ARCHIVE, m.used);
  // The command runs with the uploading flag set, so a concurrent rewind leaves the retraction to this job.
  int command_rc = 0;
  pthread_mutex_lock(&q->mutex);
  still = head_is(q, job) && job_matches_slot_locked(wal, lane, job);
  // Set in the same critical section as the check. A rewind before this point has taken on the
  // removal itself, and the command is then skipped; one after it sees the flag and leaves the
  // files alone while the command reads them.
  if (still) q->uploading = 1;
  pthread_mutex_unlock(&q->mutex);
  int command_err = 0;
  if (still && wal->archive_command[0] != 0) {
    char expanded[COMMAND_MAX + 1];
    if (wal_archive_expand_command(wal->archive_command, n.copy, n.file_name, expanded, sizeof(expanded)) != 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "archive_command_too_long",
              "[WAL] wal_archive_command expansion overflows for segment %llu lane=%u",
              (unsigned long long)job->segment_id, lane);
      command_rc = -1;
      command_err = ENAMETOOLONG;
    } else {
      int status = 0;
      if (run_command(expanded, &status) != 0) {
        WAL_LOG(LOG_LEVEL_ERROR, "archive_command_failed",
                "[WAL] wal_archive_command failed for segment %llu lane=%u (status=%d); treating as archive failure "
                "(fail-closed)",
                (unsigned long long)job->segment_id, lane, status);
        command_rc = -1;
        command_err = EIO;
      }
    }
    // Written before the final check. If the job turns out to be stale, remove_published deletes
    // this marker along with the copy.
    if (command_rc == 0) mark_uploaded(n, job->segment_id, lane);
  }
  pthread_mutex_lock(&q->mutex);
  // The flag is cleared and the job checked in one critical section, so exactly one side retracts:
  // a rewind before it shows up as a mismatch here, and one after it finds the flag clear and
  // removes the files itself.
  q->uploading = 0;
  bool matches = head_is(q, job) && job_matches_slot_locked(wal, lane, job);
  pthread_mutex_unlock(&q->mutex);
  if (matches) {
    // The copy stays published but has no marker, so a later run does not accept it as current and
    // copies the segment and runs the command again.
    if (command_rc != 0) {
      errno = command_err;
      return -1;
    }
    wal->counters.archived.fetch_add(1);
    wal->counters.archived_bytes.fetch_add(bytes);
    WAL_LOG(LOG_LEVEL_INFO, "segment_archived", "[WAL] archived segment %llu lane=%u bytes=%llu: %s",
            (unsigned long long)job->segment_id, lane, (unsigned long long)bytes, n.copy);
    return 0;
  }
  // Rewound while the command ran: the published copy is stale and is retracted here.
  if (remove_published(n) < 0) return -1;
  count_superseded(wal, lane, job, true);
  return 1;
}

// One worker per lane, so a lane's segments are archived one at a time in queue order. The mutex
// is held except while a job is being copied. On stop the thread ends once the queue is empty, so
// jobs already queued are still archived.
void* wal_archive_thread_fn(void* lane_context) {
  WalLane* lane = static_cast<WalLane*>(lane_context);
  WalState* wal = lane->wal;
  uint32_t l = lane->index;
  char name[16];
  // Linux thread names hold 15 characters and a NUL; the prefix takes 13, which leaves two digits
  // for the lane.
  snprintf(name, sizeof(name), "odb-wal-arch-%u", l);
  prctl(PR_SET_NAME, name, 0, 0, 0);
  WalArchiveQueue* q = &lane->archive_queue;
  pthread_mutex_lock(&q->mutex);
  for (;;) {
    while (q->count == 0 && !archive_stopping(wal)) pthread_cond_wait(&q->cond, &q->mutex);
    if (q->count == 0) break;  // stopping with nothing left
    // The job is copied out, and its ring entry stays at the head until the work is done. head_is
    // depends on that, and so do the probe and wal_archive_wait_idle, which count a running job as
    // queued.
    WalArchiveJob job = q->jobs[q->read_index];
    pthread_mutex_unlock(&q->mutex);
    int rc = wal_archive_copy_job(wal, l, &job);
    int err = errno;
    pthread_mutex_lock(&q->mutex);
    if (rc < 0) {
      // Makes further enqueues for this lane fail with EIO. The thread itself goes on with the
      // jobs already queued.
      lane->archive_failed.store(1);
      wal->counters.archive_failures.fetch_add(1);
      WAL_LOG(LOG_LEVEL_ERROR, "segment_archive_failed", "[WAL] async archive failed for segment %llu lane=%u: %s",
              (unsigned long long)job.segment_id, l, strerror(err));
    } else if (rc == 0 && job_matches_slot_locked(wal, l, &job)) {
      // Checked again under the lock, since a rewind may have come after the copy job's last
      // check; the flag would then vouch for content that is no longer in the segment. A stale
      // job, result 1, does not set it.
      lane->slots[job.slot].archived = 1;
    }
    q->read_index = (q->read_index + 1) % WAL_ARCHIVE_QUEUE_RING;
    q->count--;
    wal->counters.archive_inflight.fetch_sub(1);
    // Wakes rolls waiting for room and wal_archive_wait_idle. It follows the removal for failed
    // and stale jobs as well, so neither is left waiting on them.
    pthread_cond_broadcast(&q->cond);
  }
  pthread_mutex_unlock(&q->mutex);
  return nullptr;
}

int wal_archive_start(WalState* wal) {
  // Must come before the threads start: a running worker's temporaries have the same kind of name
  // and would be deleted under it.
  remove_leftover_temporaries(wal);
  wal->archive_stop.store(0);
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalLane* lane = &wal->lanes[l];
    int rc = pthread_create(&lane->archive_queue.thread, nullptr, wal_archive_thread_fn, lane);
    if (rc != 0) {
      WAL_LOG(LOG_LEVEL_ERROR, "thread_start_failed", "[WAL] archive thread pthread_create lane=%u: %s", l,
              strerror(rc));
      // Ends the threads of the lanes before this one; lanes without thread_started are skipped.
      // errno is set afterwards so that the stop cannot replace the cause.
      wal_archive_stop(wal);
      errno = rc;
      return -1;
    }
    lane->archive_queue.thread_started = 1;
  }
  return 0;
}

// Raises the stop flag and joins the threads. It returns after the queues have been drained, so it
// can take as long as the remaining copies and their commands. A second call finds no started
// thread and does nothing more than set the flag.
void wal_archive_stop(WalState* wal) {
  wal->archive_stop.store(1, std::memory_order_release);
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    WalArchiveQueue* q = &wal->lanes[l].archive_queue;
    if (!q->thread_started) continue;
    // A worker may have tested the flag but not yet be asleep. Taking the mutex makes the
    // broadcast wait until it sleeps, so the wake-up is not lost.
    pthread_mutex_lock(&q->mutex);
    pthread_cond_broadcast(&q->cond);
    pthread_mutex_unlock(&q->mutex);
    pthread_join(q->thread, nullptr);
    q->thread_started = 0;
  }
}

// Called when a truncation or reset changes a segment's content. It makes queued and running jobs
// stale and removes a copy already published. If the removal fails, the lane is marked failed,
// because the archive might still offer frames that no longer exist.
void wal_segment_archive_rewound(WalState* wal, uint32_t lane, uint32_t slot_index) {
  if (wal == nullptr || lane >= wal->lane_count) return;
  WalLane* l = &wal->lanes[lane];
  if (slot_index >= WAL_MAX_SEGMENTS) return;
  WalSegmentSlot* slot = &l->slots[slot_index];
  WalArchiveQueue* q = &l->archive_queue;
  pthread_mutex_lock(&q->mutex);
  // Raised before any file is touched: from here on no job of the old generation can publish, so
  // the removal below is not undone by a worker.
  slot->archive_generation++;
  slot->archived = 0;
  uint64_t id = slot->segment_id;
  bool leave_to_job = false;
  if (wal->archive_enabled && q->count > 0 && q->uploading) {
    const WalArchiveJob& head = q->jobs[q->read_index];
    // Compares id and slot but not the generation, which was raised just above and so differs from
    // the running job's. That job finds the mismatch after its command ends and retracts the copy.
    leave_to_job = head.segment_id == id && head.slot == slot_index;
  }
  pthread_mutex_unlock(&q->mutex);
  if (!wal->archive_enabled || id == 0 || leave_to_job) return;
  ArchiveNames n;
  int rc = published_names(wal, lane, id, &n) != 0 ? -1 : remove_published(n);
  if (rc == 1) {
    wal->counters.archive_retracted.fetch_add(1);
    WAL_LOG(LOG_LEVEL_WARN, "segment_archive_retracted",
            "[WAL] retracted archived copy of segment %llu lane=%u: a truncation removed frames it holds; re-archived "
            "when it re-seals",
            (unsigned long long)id, lane);
  } else if (rc < 0) {
    int err = errno;
    l->archive_failed.store(1);
    wal->counters.archive_failures.fetch_add(1);
    WAL_LOG(LOG_LEVEL_ERROR, "segment_archive_failed",
            "[WAL] could not retract the archived copy of truncated segment %llu lane=%u (%s): archive fails closed",
            (unsigned long long)id, lane, strerror(err));
  }
}

void wal_archive_note_rewound(WalState* wal, uint32_t lane, uint32_t slot) { wal_segment_archive_rewound(wal, lane, slot); }

// Decides how many entries to delete from the front; entries must be ordered oldest first. With
// four entries of 10 bytes, max_bytes 25 and min_kept 2, the total falls from 40 to 30 to 20 and
// the result is 2. A limit of 0 is off.
uint32_t wal_archive_prune_count(const uint64_t* sizes, const uint64_t* ages_s, uint32_t count, uint64_t max_age_s,
                                 uint64_t max_bytes, uint32_t min_kept) {
  if (sizes == nullptr || ages_s == nullptr || count <= min_kept) return 0;
  if (max_age_s == 0 && max_bytes == 0) return 0;
  uint32_t deletable = count - min_kept;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) total += sizes[i];
  auto over_size = [&]() { return max_bytes != 0 && total > max_bytes; };
  uint32_t deleted = 0;
  for (uint32_t i = 0; i < count && deleted < deletable; i++) {
    bool too_old = max_age_s != 0 && ages_s[i] > max_age_s;
    // Stops at the first entry that is neither too old nor needed for size, so what remains is an
    // unbroken run of the newest segments, with no gap in the middle.
    if (!too_old && !over_size()) break;
    total -= sizes[i];
    deleted++;
  }
  return deleted;
}

// Applies the limits to each lane directory separately: wal_archive_max_bytes bounds one lane's
// copies, not the sum over lanes. Sizes count the segment copies and not their manifests. Returns
// the number of copies deleted.
uint32_t wal_archive_prune(WalState* wal) {
  if (wal == nullptr || !wal->archive_enabled) return 0;
  if (wal->archive_retention_hours == 0 && wal->archive_max_bytes == 0) return 0;
  uint64_t max_age_s = uint64_t(wal->archive_retention_hours) * 3600;
  uint32_t total_deleted = 0;
  time_t now = time(nullptr);
  for (uint32_t l = 0; l < wal->lane_count; l++) {
    char dir[NAME_MAX_LEN];
    lane_archive_dir(wal, l, dir, sizeof(dir));
    DIR* d = opendir(dir);
    if (d == nullptr) continue;
    std::unique_ptr<WalArchiveEntry[]> entries;
    uint32_t count = 0, capacity = 0;
    while (struct dirent* e = readdir(d)) {
      const char* name = e->d_name;
      // 16 digits and ".wal" make 20 characters. Manifests, markers and temporaries are longer, so
      // they are neither counted nor deleted as entries of their own.
      if (strlen(name) != 20 || strcmp(name + 16, ".wal") != 0) continue;
      bool digits = true;
      for (int i = 0; i < 16; i++) digits = digits && name[i] >= '0' && name[i] <= '9';
      if (!digits) continue;
      char path[NAME_MAX_LEN + 260];
      snprintf(path, sizeof(path), "%s/%s", dir, name);
      struct stat st;
      // lstat does not follow links, so a symbolic link with a matching name is skipped.
      if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (count == capacity) {
        uint32_t grown = capacity == 0 ? 64 : capacity * 2;
        std::unique_ptr<WalArchiveEntry[]> bigger(new WalArchiveEntry[grown]);
        for (uint32_t i = 0; i < count; i++) bigger[i] = entries[i];
        entries = std::move(bigger);
        capacity = grown;
      }
      uint64_t id = strtoull(name, nullptr, 10);
      // A modification time in the future, as after a clock change, gives age 0 and not a wrapped
      // huge age that would delete the copy at once.
      uint64_t age = st.st_mtime < now ? uint64_t(now - st.st_mtime) : 0;
      entries[count++] = WalArchiveEntry{id, uint64_t(st.st_size), age};
    }
    closedir(d);
    if (count == 0) continue;
    // readdir returns names in no set order. Sorting by segment id puts the oldest segments first,
    // as wal_archive_prune_count needs.
    qsort(entries.get(), count, sizeof(WalArchiveEntry), wal_archive_entry_cmp);
    std::unique_ptr<uint64_t[]> sizes(new uint64_t[count]), ages(new uint64_t[count]);
    for (uint32_t i = 0; i < count; i++) {
      sizes[i] = entries[i].size;
      ages[i] = entries[i].age_s;
    }
    // The last argument keeps the two newest copies of the lane, whatever their age or size.
    uint32_t doomed = wal_archive_prune_count(sizes.get(), ages.get(), count, max_age_s, wal->archive_max_bytes, 2);
    uint32_t deleted = 0;
    for (uint32_t i = 0; i < doomed; i++) {
      ArchiveNames n;
      if (published_names(wal, l, entries[i].segment_id, &n) != 0) continue;
      // The copy goes first, and its manifest and marker are removed only once that worked, so a
      // copy that could not be deleted keeps the files that vouch for it. A copy already gone, for
      // example retracted by a rewind, is passed over without a warning.
      if (unlink(n.copy) != 0) {
        if (errno != ENOENT) {
          WAL_LOG(LOG_LEVEL_WARN, "archive_prune_unlink_failed", "[WAL] archive prune unlink(%s): %s", n.copy,
                  strerror(errno));
        }
        continue;
      }
      deleted++;
      wal->counters.archive_pruned.fetch_add(1);
      unlink(n.manifest);
      unlink(n.uploaded);
      WAL_LOG(LOG_LEVEL_INFO, "archive_pruned", "[WAL] pruned archived segment %llu (lane=%u): %s",
              (unsigned long long)entries[i].segment_id, l, n.copy);
    }
    if (deleted > 0) (void)ledger_fsync_dir(dir);
    total_deleted += deleted;
  }
  return total_deleted;
}

// Waits until the lane has no queued or running job: 0 when idle, -1 on timeout or a bad lane. A
// timeout of 0 only tests the current state. Idle does not mean success, since failed jobs leave
// the queue too.
int wal_archive_wait_idle(WalState* wal, uint32_t lane, uint64_t timeout_ms) {
  if (wal == nullptr || lane >= wal->lane_count) return -1;
  WalArchiveQueue* q = &wal->lanes[lane].archive_queue;
  uint64_t deadline = ledger_mono_ns() + timeout_ms * 1000000ULL;
  pthread_mutex_lock(&q->mutex);
  while (q->count > 0 && ledger_mono_ns() < deadline) {
    (void)wal_cond_timedwait_cancel_safe(&q->cond, &q->mutex, deadline);
  }
  // The result depends on the count and not on how the loop ended, so a queue that empties right
  // at the deadline still counts as idle.
  int rc = q->count == 0 ? 0 : -1;
  pthread_mutex_unlock(&q->mutex);
  return rc;
}
