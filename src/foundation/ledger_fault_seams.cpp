// Fault seams: the questions are asked on the real paths, and the answer is "no fault" unless a test armed one.
// Invariant: production arms nothing; the metadata arm is test only, and the halt switch, the power-loss ledger and
// the kill switch are each taken from the environment once.
// Callers: see ledger_fault_seams.h.
#include "foundation/ledger_fault_seams.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"

namespace {

// Per process, as the seams that ask it: one arm for writes and one for syncs.
struct MetadataFaultArm {
  std::atomic<int64_t> site{-1};  // -1: disarmed, the one load an unarmed question costs
  std::mutex mu;
  uint64_t skip = 0;
  uint64_t fail_left = 0;  // 0 with the site set: every later question fails
  bool unbounded = false;
};
MetadataFaultArm g_metadata_fault_arms[2];

int metadata_fault_ask(MetadataFaultArm* arm, uint32_t site) {
  if (arm->site.load(std::memory_order_acquire) != int64_t(site)) return 0;
  std::lock_guard<std::mutex> hold(arm->mu);
  if (arm->site.load(std::memory_order_relaxed) != int64_t(site)) return 0;
  if (arm->skip > 0) {
    arm->skip--;
    return 0;
  }
  if (arm->unbounded) return 1;
  if (--arm->fail_left == 0) arm->site.store(-1, std::memory_order_release);
  return 1;
}

}  // namespace

int metadata_fault_should_fail_write(uint32_t site) { return metadata_fault_ask(&g_metadata_fault_arms[0], site); }
int metadata_fault_should_fail_fsync(uint32_t site) { return metadata_fault_ask(&g_metadata_fault_arms[1], site); }
int metadata_fault_should_fail_rename(void) { return 0; }
int recovery_fault_should_fail_read(void) { return 0; }
int ledger_writeback_fault_should_fail(void) { return 0; }

void metadata_fault_arm(uint32_t site, bool fsync, uint64_t skip, uint64_t fail_count) {
  MetadataFaultArm* arm = &g_metadata_fault_arms[fsync ? 1 : 0];
  std::lock_guard<std::mutex> hold(arm->mu);
  arm->skip = skip;
  arm->fail_left = fail_count;
  arm->unbounded = fail_count == 0;
  arm->site.store(int64_t(site), std::memory_order_release);
}

void metadata_fault_injection_reset(void) {
  for (MetadataFaultArm& arm : g_metadata_fault_arms) {
    std::lock_guard<std::mutex> hold(arm.mu);
    arm.site.store(-1, std::memory_order_release);
  }
}
void ledger_writeback_fault_arm(uint64_t after_calls) { (void)after_calls; }
uint64_t ledger_writeback_fault_calls(void) { return 0; }
uint64_t ledger_writeback_fault_injected(void) { return 0; }

uint64_t ledger_fault_halt_at_batch(void) {
  // Read once per process and cached: an environment switch, and the write path asks on every batch.
  static std::atomic<int64_t> cached{-1};
  int64_t v = cached.load(std::memory_order_relaxed);
  if (v >= 0) return uint64_t(v);
  const char* text = getenv("OBRIDB_FAULT_HALT_AT_BATCH");
  char* end = nullptr;
  unsigned long long parsed = text != nullptr ? strtoull(text, &end, 10) : 0;
  v = (text == nullptr || end == text || *end != 0 || parsed > uint64_t(INT64_MAX)) ? 0 : int64_t(parsed);
  cached.store(v, std::memory_order_relaxed);
  return uint64_t(v);
}

// ----------------------------------------------------------------------------------------------------------
// Power-loss ledger.

void power_loss_record_encode(const PowerLossRecord* rec, uint8_t out[POWER_LOSS_RECORD_SIZE]) {
  memset(out, 0, POWER_LOSS_RECORD_SIZE);
  put_u64le(out + POWER_LOSS_OFF_DEV, rec->dev);
  put_u64le(out + POWER_LOSS_OFF_INO, rec->ino);
  put_u64le(out + POWER_LOSS_OFF_LENGTH, rec->length);
  put_u32le(out + POWER_LOSS_OFF_FLAGS, rec->flags);
  size_t n = strnlen(rec->path, POWER_LOSS_PATH_BYTES - 1);
  memcpy(out + POWER_LOSS_OFF_PATH, rec->path, n);
}

int power_loss_record_decode(const uint8_t* buf, size_t len, PowerLossRecord* out) {
  if (buf == nullptr || len < POWER_LOSS_RECORD_SIZE) return -1;
  out->dev = get_u64le(buf + POWER_LOSS_OFF_DEV);
  out->ino = get_u64le(buf + POWER_LOSS_OFF_INO);
  out->length = get_u64le(buf + POWER_LOSS_OFF_LENGTH);
  out->flags = get_u32le(buf + POWER_LOSS_OFF_FLAGS);
  memcpy(out->path, buf + POWER_LOSS_OFF_PATH, POWER_LOSS_PATH_BYTES);
  out->path[POWER_LOSS_PATH_BYTES - 1] = 0;  // hostile bytes: always a terminated string
  return 0;
}

void power_loss_note(int ledger_fd, int file_fd, uint64_t dev, uint64_t ino, uint64_t size_now, uint64_t covered,
                     const char* path, uint32_t flags) {
  // Per process, as the power-loss ledger it feeds: keyed by file (device, inode), whichever engine syncs it.
  static std::mutex mu;
  static std::map<std::pair<uint64_t, uint64_t>, uint64_t> noted;
  std::lock_guard<std::mutex> lock(mu);
  auto key = std::make_pair(dev, ino);
  if ((flags & POWER_LOSS_NAME_ONLY) == 0) {
    // The caller's length may predate another sync's note taken meanwhile; only one read under the lock tells a
    // file that really shrank from one that grew past that note.
    struct stat st;
    if (file_fd >= 0 && fstat(file_fd, &st) == 0) size_now = uint64_t(st.st_size);
    auto it = noted.find(key);
    if (it != noted.end() && covered < it->second && size_now >= it->second) covered = it->second;
    noted[key] = covered;
  }
  PowerLossRecord rec{};
  rec.dev = dev;
  rec.ino = ino;
  rec.length = covered;
  rec.flags = flags;
  snprintf(rec.path, sizeof(rec.path), "%s", path != nullptr ? path : "");
  uint8_t bytes[POWER_LOSS_RECORD_SIZE];
  power_loss_record_encode(&rec, bytes);
  // One append per record: the reader drops only a torn last one.
  (void)!write(ledger_fd, bytes, sizeof(bytes));
}

namespace {

// Length of the file at this thread's last before-call: a blocking sync covers at least that much.
thread_local int t_before_fd = -1;
thread_local uint64_t t_before_size = 0;
// Regular files a directory held at this thread's last before-call of its sync: the sync makes their names durable.
thread_local std::vector<std::pair<std::string, struct stat>> t_before_names;

std::string fd_path_string(int fd) {
  char buf[4096];
  size_t n = ledger_fd_path(fd, buf, sizeof(buf));
  return std::string(buf, n);
}

// The regular files directly under the directory `fd` names.
std::vector<std::pair<std::string, struct stat>> dir_regular_files(int fd) {
  std::vector<std::pair<std::string, struct stat>> out;
  std::string dir = fd_path_string(fd);
  DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.emplace_back(path, st);
  }
  closedir(d);
  return out;
}

}  // namespace

size_t ledger_fd_path(int fd, char* out, size_t cap) {
  if (out == nullptr || cap == 0) return 0;
  out[0] = 0;
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, cap - 1);
  if (n <= 0) {
    out[0] = 0;
    return 0;
  }
  out[n] = 0;
  return size_t(n);
}

uint64_t power_loss_sync_covered(int fd, int phase, uint64_t size_now, int64_t after_bound) {
  if (phase == LEDGER_SYNC_PHASE_BEFORE) {
    t_before_fd = fd;
    t_before_size = size_now;
    return size_now;
  }
  uint64_t covered = after_bound >= 0 ? uint64_t(after_bound) : t_before_fd == fd ? t_before_size : size_now;
  t_before_fd = -1;
  return covered;
}

void power_loss_note_sync(int ledger_fd, int fd, int phase, const struct stat* st, uint64_t covered) {
  if (ledger_fd < 0 || st == nullptr) return;
  if (S_ISDIR(st->st_mode)) {
    // A directory sync makes durable the names present when it began.
    if (phase == LEDGER_SYNC_PHASE_BEFORE) {
      t_before_names = dir_regular_files(fd);
    } else {
      for (const auto& [name, fst] : t_before_names)
        power_loss_note(ledger_fd, -1, uint64_t(fst.st_dev), uint64_t(fst.st_ino), uint64_t(fst.st_size), 0,
                        name.c_str(), POWER_LOSS_NAME_ONLY);
      t_before_names.clear();
    }
  } else if (S_ISREG(st->st_mode) && phase == LEDGER_SYNC_PHASE_AFTER) {
    power_loss_note(ledger_fd, fd, uint64_t(st->st_dev), uint64_t(st->st_ino), uint64_t(st->st_size), covered,
                    fd_path_string(fd).c_str(), 0);
  }
}

namespace {

// Test seam: the power-loss ledger, installed once from the environment by tests of crash safety.
std::atomic<int> g_power_loss_ledger_fd{-1};
std::atomic<int64_t (*)(void)> g_power_loss_after_bound{nullptr};

int power_loss_observer(int fd, int kind, int phase) {
  (void)kind;
  int ledger = g_power_loss_ledger_fd.load(std::memory_order_relaxed);
  struct stat st;
  if (ledger < 0 || fstat(fd, &st) != 0) return 0;
  uint64_t covered = 0;
  if (S_ISREG(st.st_mode)) {
    int64_t (*bound_fn)(void) = g_power_loss_after_bound.load(std::memory_order_relaxed);
    int64_t bound = phase == LEDGER_SYNC_PHASE_AFTER && bound_fn != nullptr ? bound_fn() : -1;
    covered = power_loss_sync_covered(fd, phase, uint64_t(st.st_size), bound);
  }
  power_loss_note_sync(ledger, fd, phase, &st, covered);
  return 0;
}

}  // namespace

int ledger_fault_power_loss_install(int64_t (*after_bound)(void)) {
  const char* path = getenv("OBRIDB_TEST_POWER_LOSS_LEDGER");
  if (path == nullptr || path[0] == 0) return 0;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "OBRIDB_TEST_POWER_LOSS_LEDGER=%s: cannot open the power-loss ledger: %s\n", path, strerror(errno));
    return -1;
  }
  g_power_loss_after_bound.store(after_bound);
  g_power_loss_ledger_fd.store(fd);
  g_ledger_sync_observer = power_loss_observer;
  return 1;
}

// ----------------------------------------------------------------------------------------------------------
// Kill at a chosen sync.

int ledger_fault_kill_at_sync_parse(const char* text, KillAtSyncSpec* out) {
  // strtoull takes a sign (and wraps "-1"): only digits may start the count.
  if (text == nullptr || out == nullptr || text[0] < '0' || text[0] > '9') return -1;
  char* end = nullptr;
  errno = 0;
  unsigned long long nth = strtoull(text, &end, 10);
  if (end == text || errno != 0 || nth == 0 || *end != ':') return -1;
  const char* phase = end + 1;
  if ((phase[0] != '0' && phase[0] != '1') || phase[1] != ':') return -1;
  const char* substr = phase + 2;
  size_t len = strlen(substr);
  if (len == 0 || len >= sizeof(out->substr)) return -1;
  out->nth = nth;
  out->phase = phase[0] - '0';
  memcpy(out->substr, substr, len + 1);
  return 0;
}

namespace {

// Per process, as the sync observer it wraps: the armed switch, the observer before it and the calls counted.
KillAtSyncSpec g_kill_at_sync{};
LedgerSyncObserverFn g_kill_at_sync_next = nullptr;
std::atomic<uint64_t> g_kill_at_sync_calls{0};

int kill_at_sync_observer(int fd, int kind, int phase) {
  int rc = g_kill_at_sync_next != nullptr ? g_kill_at_sync_next(fd, kind, phase) : 0;
  if (phase != g_kill_at_sync.phase) return rc;
  char path[4096];
  if (ledger_fd_path(fd, path, sizeof(path)) == 0 || strstr(path, g_kill_at_sync.substr) == nullptr) return rc;
  if (g_kill_at_sync_calls.fetch_add(1) + 1 == g_kill_at_sync.nth) {
    // No handler, no flush: the process ends here as a power cut would end it.
    kill(getpid(), SIGKILL);
    for (int i = 0; i < 1000; i++)
      pause();  // SIGKILL cannot be caught; pause only until it lands
    _exit(137);
  }
  return rc;
}

}  // namespace

int ledger_fault_kill_at_sync_install(void) {
  const char* text = getenv("OBRIDB_TEST_KILL_AT_SYNC");
  if (text == nullptr || text[0] == 0) return 0;
  if (ledger_fault_kill_at_sync_parse(text, &g_kill_at_sync) != 0) {
    fprintf(stderr, "OBRIDB_TEST_KILL_AT_SYNC=%s: want <n>:<0|1>:<path part>, n >= 1\n", text);
    return -1;
  }
  g_kill_at_sync_next = g_ledger_sync_observer;
  g_ledger_sync_observer = kill_at_sync_observer;
  return 1;
}
