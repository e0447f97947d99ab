// Identity key format: which form (full SHA3-256 or the 26-byte iso20022 cut) this store files its duplicate-detection
// keys under, recorded in <meta dir>/identity_key_format and checked against use_iso20022_ref_size at every boot.
// Invariant: a store whose keys or record disagree with the configuration never opens (a retry of an acknowledged
// transfer would post again); a store that cannot tell is settled once the engine is open, from its keys.
// Callers: boot recovery (recovery_identity_key_format_boot), the engine open (recovery_identity_key_format_settle).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct LedgerEngine;

constexpr const char* IKF_FILE = "identity_key_format";
constexpr uint32_t IKF_MAX_VERDICTS = 16;
constexpr uint32_t IKF_MAX_READS = 4096;
constexpr uint32_t IKF_MAX_KEYS = 1048576;
constexpr size_t IKF_FILE_MAX_READ = 31;
constexpr uint8_t IKF_NEWEST_NONE = 255;

// Sampling state of one judgement.
struct KeyFormatTally {
  uint32_t iso20022 = 0;             // verdicts
  uint32_t sha3 = 0;                 // verdicts
  uint32_t unverified = 0;           // full-length keys no record could confirm
  uint32_t legacy = 0;               // keys matching the legacy partition-key derivation
  uint32_t reads = 0;                // records read back through a key's history locator, at most IKF_MAX_READS
  uint32_t cold_visited = 0;         // idempotency store keys visited
  uint8_t newest = IKF_NEWEST_NONE;  // 1 iso20022, 0 sha3: the first (newest) verdict
  uint8_t scan_stopped = 0;          // the cold callback stopped the scan itself
  const char* sample = "segment records";
  LedgerEngine* engine = nullptr;  // for the cold callback's read-backs (none: it has no locator)
};

inline uint32_t ikf_verdicts(const KeyFormatTally* t) { return t->iso20022 + t->sha3; }

// Boot step: reads <meta dir>/identity_key_format, or infers and records it when absent; with no verdict it leaves
// key_format_to_settle set for the settle. 0, or -1 with the refusal text. Nothing to do without data_dir.
int recovery_identity_key_format_boot(LedgerEngine* engine, char* err, size_t err_size);
// At the end of the engine open, only while key_format_to_settle is set (cleared first): judges the partition
// index's keys, then the idempotency store's, and records the format. 0, or -1 with the refusal text.
int recovery_identity_key_format_settle(LedgerEngine* engine, char* err, size_t err_size);

// Samples history records from the newest down (at most IKF_MAX_READS records or IKF_MAX_VERDICTS verdicts).
void ikf_from_segments(LedgerEngine* engine, KeyFormatTally* tally);
// Judges one stored key; segment_id 0 or slot 0 means it has no history locator.
void ikf_note_key(LedgerEngine* engine, KeyFormatTally* tally, const uint8_t key[32], uint64_t segment_id,
                  uint32_t slot);
// One idempotency store key (no locator): non-zero stops the scan (enough verdicts, or IKF_MAX_KEYS visited).
int ikf_cold_cb(KeyFormatTally* tally, const uint8_t key[32]);
// 0 when the tally agrees with use_iso20022_ref_size, -1 with the refusal text naming path.
int ikf_judge(LedgerEngine* engine, const KeyFormatTally* tally, const char* path, char* err, size_t err_size);
// Records the configured format at path (durable replace, mode 0600): 0, or -1 with the refusal text.
int ikf_write(LedgerEngine* engine, const char* path, char* err, size_t err_size);
// <meta dir>/identity_key_format into out: 0, or -1 when it does not fit.
int ikf_path(const LedgerEngine* engine, char* out, size_t size);
