// Process-wide values the daemon's main thread publishes for the metrics snapshot writer: the state
// fingerprints and digests, the disk sweep results, the boot identity and the TLS certificate summary.
// Invariant: written only by the main thread (start-up before any other thread, then between snapshots)
// and read by the writer on the same thread, so no lock guards them. Start-up, the main loop and the
// metrics writer use them.
#pragma once

#include <stdint.h>

#include "engine/ledger_engine_fingerprint.h"

// The certificate check's result (start-up), handed to the snapshot writer every second.
struct TlsCertSummary {
  uint32_t present;     // 1 when the certificate was read
  char path[512];       // the certificate file name, NUL-terminated
  uint64_t not_before;  // Unix seconds
  uint64_t not_after;   // Unix seconds
};

// State fingerprint publication (main loop).
extern uint64_t g_state_fp;
extern uint64_t g_state_fp_batch_seq;
extern uint64_t g_state_fp_unix_ms;
extern StateDigest g_state_digest;
extern StateFingerprintDetail g_state_fp_detail;
extern IdentityPhaseDigest g_ident_digest;  // carries the batch sequence it covers in hi
extern StateSeqRow g_seq_rows[STATE_SEQ_ROWS_DAEMON_MAX];
extern uint32_t g_seq_rows_n;      // rows held, at most 512
extern uint64_t g_seq_rows_total;  // rows the engine reported
extern uint64_t g_state_fp_torn_total;
extern uint64_t g_state_fp_attempts_total;
extern uint64_t g_state_fp_published_total;

// Disk sweep results (main loop): largest used percent and smallest free count, 0 when nothing was measured.
extern uint32_t g_disk_used_pct_max;
extern uint64_t g_disk_free_bytes_min;

// Boot identity (start-up): 16 lower-case hex digits and a NUL; the monotonic clock at process start.
extern char g_boot_id[17];
extern uint64_t g_boot_mono_ns;

// Fills g_boot_id and g_boot_mono_ns from the wall clock, the process id and the monotonic clock.
void published_boot_identity_init(void);
