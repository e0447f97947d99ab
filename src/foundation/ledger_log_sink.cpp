// Where finished log lines go: the output stream, syslog or a TCP peer, written by the logging thread or
// through the 4 MiB ring drained by one writer thread. A full ring drops and counts lines, never blocks
// (FATAL lines wait at most 200 ms); INFO and below leave the last 256 KiB of the ring to warnings.
// Entry points: ledger_log_deliver() from the log call; the daemon calls the setters, set_async and flush.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>

#include <atomic>

#include "foundation/ledger_log.h"
#include "foundation/ledger_log_internal.h"
#include "foundation/ledger_status.h"

namespace {

constexpr uint64_t LOG_RING_BELOW_WARN_LIMIT = 3932160;  // the last 256 KiB are kept for WARN and above
constexpr size_t LOG_RING_ENTRY_HEADER_BYTES = 8;
constexpr size_t LOG_BATCH_TAKE_BYTES = 65535;
constexpr size_t LOG_BATCH_BUFFER_BYTES = 73736;  // one more entry of a full line may follow the take limit
constexpr uint32_t LOG_FLUSH_FATAL_MS = 200;
constexpr uint32_t LOG_FLUSH_STOP_MS = 2000;
constexpr uint64_t LOG_WRITER_IDLE_WAIT_NS = 1000000000ULL;
// How long the writer stays busy after a write before it goes idle and must be woken again.
constexpr uint64_t LOG_WRITER_LINGER_NS = 1000000ULL;

static_assert((LOG_ASYNC_RING_BYTES & (LOG_ASYNC_RING_BYTES - 1)) == 0, "ring offsets are taken by mask");
static_assert(LOG_BATCH_BUFFER_BYTES >= LOG_BATCH_TAKE_BYTES + 1 + LOG_RING_ENTRY_HEADER_BYTES + LOG_LINE_MAX - 1,
              "a batch holds whatever the take limit lets in");

// Per process: one sink, ring and writer thread carry the process log.
// Sink switches: written under the sink lock and the logger lock, so either lock is enough to read them.
pthread_mutex_t g_sink_lock = PTHREAD_MUTEX_INITIALIZER;
FILE* g_output_stream = nullptr;
bool g_syslog_on = false;
int g_tcp_fd = -1;
std::atomic<bool> g_tcp_broken{false};

// Asynchronous state, guarded by the ring lock.
pthread_mutex_t g_ring_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_ring_wake = PTHREAD_COND_INITIALIZER;
pthread_cond_t g_ring_idle = PTHREAD_COND_INITIALIZER;
uint8_t* g_ring = nullptr;
uint64_t g_ring_head = 0;
uint64_t g_ring_tail = 0;
bool g_ring_stop = false;
bool g_writer_busy = false;
bool g_writer_detached = false;
pthread_t g_writer_thread;
bool g_atexit_registered = false;
std::atomic<bool> g_async_on{false};

// The one sink's drop counts, like the ring above: per process.
std::atomic<uint64_t> g_dropped_total{0};
std::atomic<uint64_t> g_dropped_warn{0};
std::atomic<uint64_t> g_dropped_error{0};
std::atomic<uint64_t> g_unreported_drops{0};
std::atomic<uint64_t> g_unreported_warn_drops{0};

void count_drop(int level, bool pending_report) {
  g_dropped_total.fetch_add(1, std::memory_order_relaxed);
  if (pending_report) g_unreported_drops.fetch_add(1, std::memory_order_relaxed);
  if (level >= static_cast<int>(LOG_LEVEL_WARN)) {
    g_dropped_warn.fetch_add(1, std::memory_order_relaxed);
    if (pending_report) g_unreported_warn_drops.fetch_add(1, std::memory_order_relaxed);
  }
  if (level >= static_cast<int>(LOG_LEVEL_ERROR)) g_dropped_error.fetch_add(1, std::memory_order_relaxed);
}

int syslog_priority(int level) {
  switch (level) {
    case LOG_LEVEL_TRACE:
    case LOG_LEVEL_DEBUG:
      return LOG_DEBUG;
    case LOG_LEVEL_WARN:
      return LOG_WARNING;
    case LOG_LEVEL_ERROR:
      return LOG_ERR;
    case LOG_LEVEL_FATAL:
      return LOG_CRIT;
    default:
      return LOG_INFO;
  }
}

FILE* output_stream(void) { return g_output_stream != nullptr ? g_output_stream : stderr; }

void syslog_write(int level, const char* text, size_t length) {
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
    length--;
  syslog(syslog_priority(level), "%.*s", static_cast<int>(length), text);
}

// Once a send has failed the peer is given up until a new socket is installed; lines meant for it are counted.
void tcp_send_line(int fd, const char* data, size_t length, int level) {
  if (g_tcp_broken.load(std::memory_order_acquire)) {
    count_drop(level, false);
    return;
  }
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    g_tcp_broken.store(true, std::memory_order_release);
    return;
  }
}

// The writer's write of one entry; the caller holds the sink lock.
void sink_write_entry(int level, const char* data, size_t length) {
  if (g_syslog_on) {
    syslog_write(level, data, length);
  } else if (g_tcp_fd < 0) {
    fwrite(data, 1, length, output_stream());
  } else {
    tcp_send_line(g_tcp_fd, data, length, level);
  }
}

void deliver_sync(const LogLine* line) {
  LogLockGuard lock(&g_logger_lock);
  int format = ledger_log_format_locked();
  char text[LOG_LINE_MAX];
  if (g_syslog_on) {
    size_t length = ledger_log_syslog_text(text, sizeof text, line);
    syslog_write(line->level, text, length);
    return;
  }
  bool truncated = false;
  size_t length = ledger_log_format_line(text, sizeof text, line, format, &truncated);
  if (g_tcp_fd >= 0) {
    tcp_send_line(g_tcp_fd, text, length, line->level);
    return;
  }
  // The stream takes the whole line: only a line that did not fit the buffer is rendered again, unbounded.
  FILE* stream = output_stream();
  if (truncated) {
    ledger_log_write_line_stream(stream, line, format);
  } else {
    fwrite(text, 1, length, stream);
  }
  fflush(stream);
}

void ring_copy_in(uint64_t position, const uint8_t* bytes, size_t count) {
  size_t offset = static_cast<size_t>(position & (LOG_ASYNC_RING_BYTES - 1));
  size_t first = count < LOG_ASYNC_RING_BYTES - offset ? count : LOG_ASYNC_RING_BYTES - offset;
  memcpy(g_ring + offset, bytes, first);
  memcpy(g_ring, bytes + first, count - first);
}

void ring_copy_out(uint64_t position, uint8_t* bytes, size_t count) {
  size_t offset = static_cast<size_t>(position & (LOG_ASYNC_RING_BYTES - 1));
  size_t first = count < LOG_ASYNC_RING_BYTES - offset ? count : LOG_ASYNC_RING_BYTES - offset;
  memcpy(bytes, g_ring + offset, first);
  memcpy(bytes + first, g_ring, count - first);
}

uint32_t entry_length(const uint8_t* header) {
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

// Returns false when there is no running ring and the caller must write the line itself.
bool async_enqueue(const LogLine* line) {
  int format;
  bool syslog_on;
  {
    LogLockGuard lock(&g_logger_lock);
    format = ledger_log_format_locked();
    syslog_on = g_syslog_on;
  }
  char text[LOG_LINE_MAX];
  size_t length = syslog_on ? ledger_log_syslog_text(text, sizeof text, line)
                            : ledger_log_format_line(text, sizeof text, line, format, nullptr);
  int level = line->level;
  {
    LogLockGuard lock(&g_ring_lock);
    if (g_ring == nullptr || g_ring_stop) return false;
    uint64_t needed = (g_ring_tail - g_ring_head) + length + LOG_RING_ENTRY_HEADER_BYTES;
    uint64_t limit = level < static_cast<int>(LOG_LEVEL_WARN) ? LOG_RING_BELOW_WARN_LIMIT : LOG_ASYNC_RING_BYTES;
    if (needed > limit) {
      count_drop(level, true);
    } else {
      uint8_t header[LOG_RING_ENTRY_HEADER_BYTES] = {static_cast<uint8_t>(length),
                                                     static_cast<uint8_t>(length >> 8),
                                                     static_cast<uint8_t>(length >> 16),
                                                     static_cast<uint8_t>(length >> 24),
                                                     static_cast<uint8_t>(level),
                                                     0,
                                                     0,
                                                     0};
      ring_copy_in(g_ring_tail, header, sizeof header);
      ring_copy_in(g_ring_tail + LOG_RING_ENTRY_HEADER_BYTES, reinterpret_cast<const uint8_t*>(text), length);
      g_ring_tail += length + LOG_RING_ENTRY_HEADER_BYTES;
    }
    // A busy writer takes what is queued before it waits again (it checks under this lock), so only an idle one
    // needs the wake: a signal per line cost every logging thread a futex call.
    if (!g_writer_busy) pthread_cond_signal(&g_ring_wake);
  }
  if (level >= static_cast<int>(LOG_LEVEL_FATAL)) ledger_log_flush(LOG_FLUSH_FATAL_MS);
  return true;
}

// The caller holds the sink lock.
void write_drop_report(uint64_t dropped, uint64_t dropped_warn) {
  char message[LOG_MESSAGE_MAX];
  snprintf(message, sizeof message,
           "%llu log lines dropped (%llu of them WARN or above): the log sink did not keep up and the async log "
           "buffer (%u bytes) was full",
           static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(dropped_warn),
           static_cast<unsigned>(LOG_ASYNC_RING_BYTES));
  char timestamp[32];
  ledger_log_timestamp(timestamp, sizeof timestamp);
  LogLine line{};
  line.level = LOG_LEVEL_WARN;
  line.component = "log";
  line.event = "async_lines_dropped";
  line.message = message;
  line.timestamp = timestamp;
  int format;
  {
    LogLockGuard lock(&g_logger_lock);
    format = ledger_log_format_locked();
  }
  char text[LOG_LINE_MAX];
  size_t length = g_syslog_on ? ledger_log_syslog_text(text, sizeof text, &line)
                              : ledger_log_format_line(text, sizeof text, &line, format, nullptr);
  sink_write_entry(LOG_LEVEL_WARN, text, length);
}

void* log_async_writer(void*) {
  uint8_t* batch = static_cast<uint8_t*>(malloc(LOG_BATCH_BUFFER_BYTES));
  pthread_mutex_lock(&g_ring_lock);
  for (;;) {
    while (g_ring_head == g_ring_tail && g_unreported_drops.load(std::memory_order_relaxed) == 0 && !g_ring_stop) {
      g_writer_busy = false;
      pthread_cond_broadcast(&g_ring_idle);
      struct timespec deadline;
      ledger_make_realtime_deadline(LOG_WRITER_IDLE_WAIT_NS, &deadline);
      pthread_cond_timedwait(&g_ring_wake, &g_ring_lock, &deadline);
    }
    // A pending drop report is written before the writer ends, so a stop never leaves one behind.
    if (g_ring_stop && g_ring_head == g_ring_tail && g_unreported_drops.load(std::memory_order_relaxed) == 0) {
      g_writer_busy = false;
      if (g_writer_detached) {
        free(g_ring);
        g_ring = nullptr;
        g_ring_head = 0;
        g_ring_tail = 0;
        g_ring_stop = false;
        g_writer_detached = false;
      }
      pthread_cond_broadcast(&g_ring_idle);
      pthread_mutex_unlock(&g_ring_lock);
      free(batch);
      return nullptr;
    }

    g_writer_busy = true;
    uint64_t report_dropped = g_unreported_drops.exchange(0, std::memory_order_relaxed);
    uint64_t report_dropped_warn = g_unreported_warn_drops.exchange(0, std::memory_order_relaxed);
    size_t taken = 0;
    while (g_ring_head != g_ring_tail && (batch == nullptr || taken <= LOG_BATCH_TAKE_BYTES)) {
      uint8_t header[LOG_RING_ENTRY_HEADER_BYTES];
      ring_copy_out(g_ring_head, header, sizeof header);
      uint32_t length = entry_length(header);
      if (batch != nullptr) {
        memcpy(batch + taken, header, sizeof header);
        ring_copy_out(g_ring_head + LOG_RING_ENTRY_HEADER_BYTES, batch + taken + sizeof header, length);
        taken += sizeof header + length;
      } else {
        // Without a batch buffer nothing can be written: discard, count and report.
        count_drop(header[4], false);
        report_dropped++;
        if (header[4] >= static_cast<int>(LOG_LEVEL_WARN)) report_dropped_warn++;
      }
      g_ring_head += LOG_RING_ENTRY_HEADER_BYTES + length;
    }
    pthread_mutex_unlock(&g_ring_lock);

    {
      LogLockGuard sink(&g_sink_lock);
      if (report_dropped != 0) write_drop_report(report_dropped, report_dropped_warn);
      for (size_t at = 0; at < taken;) {
        uint32_t length = entry_length(batch + at);
        sink_write_entry(batch[at + 4], reinterpret_cast<const char*>(batch + at + LOG_RING_ENTRY_HEADER_BYTES),
                         length);
        at += LOG_RING_ENTRY_HEADER_BYTES + length;
      }
      if (!g_syslog_on && g_tcp_fd < 0) fflush(output_stream());
    }
    pthread_mutex_lock(&g_ring_lock);
    // Under load a line comes with every request: the writer stays busy a moment before it goes idle, so the
    // threads logging meanwhile need not wake it one line at a time (a stop still wakes it at once).
    if (g_ring_head == g_ring_tail && !g_ring_stop && g_unreported_drops.load(std::memory_order_relaxed) == 0) {
      struct timespec linger;
      ledger_make_realtime_deadline(LOG_WRITER_LINGER_NS, &linger);
      pthread_cond_timedwait(&g_ring_wake, &g_ring_lock, &linger);
    }
  }
}

void log_async_atexit(void) { ledger_log_flush(LOG_FLUSH_STOP_MS); }

int async_start(void) {
  LogLockGuard lock(&g_ring_lock);
  if (g_ring != nullptr) return g_ring_stop || g_writer_detached ? -1 : 0;
  uint8_t* ring = static_cast<uint8_t*>(malloc(LOG_ASYNC_RING_BYTES));
  if (ring == nullptr) return -1;
  g_ring = ring;
  g_ring_head = 0;
  g_ring_tail = 0;
  g_ring_stop = false;
  g_writer_busy = false;
  g_writer_detached = false;
  g_unreported_drops.store(0, std::memory_order_relaxed);
  g_unreported_warn_drops.store(0, std::memory_order_relaxed);
  if (pthread_create(&g_writer_thread, nullptr, log_async_writer, nullptr) != 0) {
    free(g_ring);
    g_ring = nullptr;
    return -1;
  }
  if (!g_atexit_registered) {
    g_atexit_registered = true;
    atexit(log_async_atexit);
  }
  g_async_on.store(true, std::memory_order_release);
  return 0;
}

int async_stop(void) {
  g_async_on.store(false, std::memory_order_release);
  {
    LogLockGuard lock(&g_ring_lock);
    if (g_ring == nullptr) return g_writer_detached ? -1 : 0;
    if (g_ring_stop) return -1;  // another stop is under way, or a detached writer is still draining
    g_ring_stop = true;
    pthread_cond_signal(&g_ring_wake);
  }
  int flushed = ledger_log_flush(LOG_FLUSH_STOP_MS);
  {
    LogLockGuard lock(&g_ring_lock);
    if (flushed != 0 &&
        (g_ring_head != g_ring_tail || g_writer_busy || g_unreported_drops.load(std::memory_order_relaxed) != 0)) {
      // The sink is stuck: leave the ring to the writer, which frees it once drained.
      g_writer_detached = true;
      pthread_detach(g_writer_thread);
      return -1;
    }
  }
  pthread_join(g_writer_thread, nullptr);
  LogLockGuard lock(&g_ring_lock);
  free(g_ring);
  g_ring = nullptr;
  g_ring_head = 0;
  g_ring_tail = 0;
  g_ring_stop = false;
  g_writer_busy = false;
  pthread_cond_broadcast(&g_ring_idle);
  return 0;
}

}  // namespace

void ledger_log_deliver(const LogLine* line) {
  if (g_async_on.load(std::memory_order_acquire) && async_enqueue(line)) return;
  deliver_sync(line);
}

void ledger_log_set_output(FILE* stream) {
  LogLockGuard sink(&g_sink_lock);
  LogLockGuard logger(&g_logger_lock);
  g_output_stream = stream;
}

void ledger_log_set_syslog_sink(int on) {
  LogLockGuard sink(&g_sink_lock);
  LogLockGuard logger(&g_logger_lock);
  g_syslog_on = on != 0;
}

void ledger_log_set_tcp_sink(int fd) {
  LogLockGuard sink(&g_sink_lock);
  LogLockGuard logger(&g_logger_lock);
  g_tcp_fd = fd;
  g_tcp_broken.store(false, std::memory_order_release);
}

int ledger_log_set_async(int on) { return on != 0 ? async_start() : async_stop(); }

int ledger_log_flush(uint32_t timeout_ms) {
  uint64_t deadline_ns = ledger_mono_ns() + static_cast<uint64_t>(timeout_ms) * 1000000ULL;
  LogLockGuard lock(&g_ring_lock);
  for (;;) {
    if (g_ring == nullptr) return 0;
    if (g_ring_head == g_ring_tail && !g_writer_busy && g_unreported_drops.load(std::memory_order_relaxed) == 0) {
      return 0;
    }
    uint64_t now_ns = ledger_mono_ns();
    if (now_ns >= deadline_ns) return -1;
    struct timespec deadline;
    ledger_make_realtime_deadline(deadline_ns - now_ns, &deadline);
    pthread_cond_timedwait(&g_ring_idle, &g_ring_lock, &deadline);
  }
}

uint64_t ledger_log_async_dropped_total(void) { return g_dropped_total.load(std::memory_order_relaxed); }
uint64_t ledger_log_async_dropped_warn_total(void) { return g_dropped_warn.load(std::memory_order_relaxed); }
uint64_t ledger_log_async_dropped_error_total(void) { return g_dropped_error.load(std::memory_order_relaxed); }

uint64_t ledger_log_async_queued_bytes(void) {
  LogLockGuard lock(&g_ring_lock);
  return g_ring != nullptr ? g_ring_tail - g_ring_head : 0;
}

int ledger_log_async_set_position(uint64_t position) {
  LogLockGuard lock(&g_ring_lock);
  if (g_ring == nullptr || g_ring_head != g_ring_tail) return -1;
  g_ring_head = position;
  g_ring_tail = position;
  return 0;
}
