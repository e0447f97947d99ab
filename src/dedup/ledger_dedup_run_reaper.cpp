// Run reaper: a FIFO of at most 64 retired runs (and a byte cap) torn down by one paced, niced thread.
// Invariant: a marked run is torn down exactly once: by the reaper, by a drain, or inline on the releasing
// thread when no reaper runs or the queue is full; the thread never holds the mutex while tearing down.
// Callers: dedup_run_unref (last releases), the sharded run tier (acquire, release, drain).
#include "dedup/ledger_dedup_run_reaper.h"

#include <pthread.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedup/ledger_dedup_run_internal.h"
#include "foundation/ledger_log.h"

namespace {

struct Queued {
  DedupRun* run;
  uint64_t bytes;
  std::string path;
};

struct RunReaper {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<Queued> queue;
  DedupRun* current = nullptr;
  std::string current_path;
  uint64_t current_bytes = 0;
  uint32_t users = 0;
  bool running = false;
  bool stop = false;
  bool paused = false;
  std::thread thread;
  std::mutex lifetime;
};

RunReaper& reaper() {
  static RunReaper* r = new RunReaper();  // process lifetime; never destroyed under a running thread
  return *r;
}

// Per process: one reaper serves every store's runs, so its queue figures and byte cap are the reaper's.
std::atomic<uint64_t> g_queued_bytes{0};
std::atomic<uint64_t> g_byte_cap{DEDUP_RUN_REAPER_DEFAULT_BYTE_CAP};
std::atomic<uint64_t> g_deferred{0};
std::atomic<uint64_t> g_reaped{0};
std::atomic<uint64_t> g_fallbacks{0};
std::atomic<uint64_t> g_inline{0};
std::atomic<uint64_t> g_drained{0};
// Test seam: installed only by tests, called on every teardown.
std::atomic<DedupRunTeardownHook> g_hook{nullptr};
std::atomic<void*> g_hook_context{nullptr};
// Per thread: true only on the reaper's own thread.
thread_local bool t_is_reaper = false;

constexpr auto WAIT_SLICE = std::chrono::milliseconds(100);

void reaper_main() {
  RunReaper& r = reaper();
  t_is_reaper = true;
  pthread_setname_np(pthread_self(), "odb-run-reap");
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
  std::unique_lock<std::mutex> lock(r.mu);
  for (;;) {
    while (!r.stop && (r.queue.empty() || r.paused)) r.work.wait_for(lock, WAIT_SLICE);
    if (r.queue.empty()) break;  // stopping with nothing left
    Queued q = std::move(r.queue.front());
    r.queue.pop_front();
    r.current = q.run;
    r.current_path = q.path;
    r.current_bytes = q.bytes;
    bool stopping = r.stop;
    lock.unlock();
    dedup_run_teardown(q.run, !stopping, RUN_TEARDOWN_REAPED);
    g_queued_bytes.fetch_sub(q.bytes);
    lock.lock();
    r.current = nullptr;
    r.current_path.clear();
    r.current_bytes = 0;
    r.idle.notify_all();
  }
  r.idle.notify_all();
}

bool below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

void dedup_run_reaper_note_teardown(int kind, uint64_t busy_ns) {
  (void)busy_ns;
  if (kind == RUN_TEARDOWN_REAPED) g_reaped.fetch_add(1);
  else if (kind == RUN_TEARDOWN_DRAINED) g_drained.fetch_add(1);
  else g_inline.fetch_add(1);
  DedupRunTeardownHook hook = g_hook.load();
  if (hook) hook(kind, g_hook_context.load());
}

void dedup_run_reaper_on_last_release(DedupRun* run) {
  if (!dedup_run_internal_marked(run)) {
    dedup_run_teardown(run, false, RUN_TEARDOWN_INLINE);
    return;
  }
  if (t_is_reaper) {
    dedup_run_teardown(run, false, RUN_TEARDOWN_REAPED);
    return;
  }
  RunReaper& r = reaper();
  uint64_t bytes = dedup_run_internal_bytes(run);
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.running && !r.stop) {
      // An empty queue takes a run of any size, so one huge run never falls back to the releasing thread.
      if (r.queue.size() < DEDUP_RUN_REAPER_QUEUE_MAX &&
          (r.queue.empty() || g_queued_bytes.load() + bytes <= g_byte_cap.load())) {
        r.queue.push_back(Queued{run, bytes, dedup_run_internal_path(run)});
        g_queued_bytes.fetch_add(bytes);
        g_deferred.fetch_add(1);
        r.work.notify_one();
        return;
      }
      g_fallbacks.fetch_add(1);
    }
  }
  dedup_run_teardown(run, false, RUN_TEARDOWN_INLINE);
}

int dedup_run_reaper_acquire() {
  RunReaper& r = reaper();
  std::lock_guard<std::mutex> life(r.lifetime);
  if (r.users == 0) {
    {
      std::lock_guard<std::mutex> lock(r.mu);
      r.running = true;
      r.stop = false;
    }
    try {
      r.thread = std::thread(reaper_main);
    } catch (...) {
      std::lock_guard<std::mutex> lock(r.mu);
      r.running = false;
      ledger_log_message(LOG_LEVEL_WARN, "dedup", "dedup_run_reaper_start_failed",
                         "[dedup-run] the run reaper thread could not start; retired runs are freed on the thread "
                         "that releases them last\n");
      return -1;
    }
  }
  r.users++;
  return 0;
}

void dedup_run_reaper_release() {
  RunReaper& r = reaper();
  std::lock_guard<std::mutex> life(r.lifetime);
  if (r.users == 0) return;
  if (--r.users > 0) return;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.stop = true;
    r.work.notify_all();
  }
  if (r.thread.joinable()) r.thread.join();
  std::lock_guard<std::mutex> lock(r.mu);
  r.running = false;
  r.stop = false;
  r.idle.notify_all();
}

void dedup_run_reaper_drain_prefix(const char* directory) {
  if (!directory || directory[0] == 0) return;
  std::string dir(directory);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  RunReaper& r = reaper();
  std::vector<Queued> mine;
  {
    std::unique_lock<std::mutex> lock(r.mu);
    std::deque<Queued> keep;
    for (auto& q : r.queue) {
      if (below(q.path, dir)) mine.push_back(std::move(q));
      else keep.push_back(std::move(q));
    }
    r.queue.swap(keep);
    // A teardown in progress ends on its own; the slice only keeps the wait bounded while it runs.
    while (r.current && below(r.current_path, dir)) r.idle.wait_for(lock, WAIT_SLICE);
  }
  for (auto& q : mine) {
    dedup_run_teardown(q.run, false, RUN_TEARDOWN_DRAINED);
    g_queued_bytes.fetch_sub(q.bytes);
  }
}

void dedup_run_reaper_stats(DedupRunReaperStats* out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  RunReaper& r = reaper();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    out->queued = r.queue.size() + (r.current ? 1 : 0);
  }
  out->queued_bytes = g_queued_bytes.load();
  out->byte_cap = g_byte_cap.load();
  out->deferred = g_deferred.load();
  out->reaped = g_reaped.load();
  out->fallbacks = g_fallbacks.load();
  out->inline_teardowns = g_inline.load();
  out->drained = g_drained.load();
  out->longest_teardown_ns = dedup_run_teardown_longest_ns();
  out->longest_at_unix_ms = dedup_run_teardown_longest_at_ms();
}

uint64_t dedup_run_reaper_set_byte_cap(uint64_t bytes) {
  g_byte_cap.store(bytes == 0 ? DEDUP_RUN_REAPER_DEFAULT_BYTE_CAP : bytes);
  return DEDUP_RUN_REAPER_DEFAULT_BYTE_CAP;
}

void dedup_run_reaper_test_pause(int on) {
  RunReaper& r = reaper();
  std::lock_guard<std::mutex> lock(r.mu);
  r.paused = on != 0;
  r.work.notify_all();
}

void dedup_run_reaper_test_wait_idle() {
  RunReaper& r = reaper();
  std::unique_lock<std::mutex> lock(r.mu);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (r.running && !r.paused && (!r.queue.empty() || r.current) && std::chrono::steady_clock::now() < deadline) {
    r.idle.wait_for(lock, WAIT_SLICE);
  }
}

void dedup_run_test_set_teardown_hook(DedupRunTeardownHook hook, void* context) {
  g_hook_context.store(context);
  g_hook.store(hook);
}
