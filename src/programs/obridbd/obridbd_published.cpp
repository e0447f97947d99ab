// Storage of the values the daemon's main thread publishes for the metrics snapshot writer, and the boot
// identity computed once at start-up.
// Invariant: every value starts at zero and is written only by the main thread (see obridbd_published.h).
// Start-up calls published_boot_identity_init before any other thread exists.
#include "programs/obridbd/obridbd_published.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

// What the daemon publishes about its one node, read by the metrics writer: per process.
uint64_t g_state_fp = 0;
uint64_t g_state_fp_batch_seq = 0;
uint64_t g_state_fp_unix_ms = 0;
StateDigest g_state_digest{};
StateFingerprintDetail g_state_fp_detail{};
IdentityPhaseDigest g_ident_digest{};
StateSeqRow g_seq_rows[STATE_SEQ_ROWS_DAEMON_MAX]{};
uint32_t g_seq_rows_n = 0;
uint64_t g_seq_rows_total = 0;
uint64_t g_state_fp_torn_total = 0;
uint64_t g_state_fp_attempts_total = 0;
uint64_t g_state_fp_published_total = 0;
uint32_t g_disk_used_pct_max = 0;
uint64_t g_disk_free_bytes_min = 0;
char g_boot_id[17] = {0};
uint64_t g_boot_mono_ns = 0;

namespace {
uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

void published_boot_identity_init(void) {
  // Mixes wall clock and process id so that two starts in the same nanosecond still differ by pid.
  uint64_t t = clock_ns(CLOCK_REALTIME);
  uint64_t p = static_cast<uint64_t>(getpid());
  uint64_t x = (t ^ (p << 32) ^ 0x9e3779b97f4a7c15ULL) * 0xff51afd7ed558ccdULL;
  snprintf(g_boot_id, sizeof(g_boot_id), "%016llx", static_cast<unsigned long long>(x ^ (x >> 33)));
  g_boot_mono_ns = clock_ns(CLOCK_MONOTONIC);
}
