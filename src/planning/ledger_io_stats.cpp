// Process-wide I/O byte counters per class, descriptor-exhaustion count and the fallocate wrapper.
// Invariant: every counter is a relaxed atomic that only grows; ledger_fs_reserve retries EINTR only.
// Callers: the write-ahead log and the stores.
#include "planning/ledger_io_stats.h"

#include <errno.h>
#include <fcntl.h>

#include <atomic>

namespace {
std::atomic<uint64_t> g_io_bytes[LEDGER_IO_CLASSES];
std::atomic<uint64_t> g_fd_exhausted;
}  // namespace

void ledger_io_bytes_add(uint32_t io_class, uint64_t bytes) {
  if (io_class >= LEDGER_IO_CLASSES || bytes == 0) return;
  g_io_bytes[io_class].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t ledger_io_bytes_total(uint32_t io_class) {
  if (io_class >= LEDGER_IO_CLASSES) return 0;
  return g_io_bytes[io_class].load(std::memory_order_relaxed);
}

void ledger_fd_exhausted_note(int err) {
  if (err == ENFILE || err == EMFILE) g_fd_exhausted.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ledger_fd_exhausted_total(void) { return g_fd_exhausted.load(std::memory_order_relaxed); }

int ledger_fs_reserve(int fd, uint64_t offset, uint64_t len) {
  if (fd < 0 || len == 0) return 0;
  for (;;) {
    if (fallocate(fd, 0, (off_t)offset, (off_t)len) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return 1;
    return -1;
  }
}
