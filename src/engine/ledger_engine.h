// The engine object of one data directory and the engine's request types.
// TODO: the engine object carries only what the foundations use today (its configuration copy and its clock
// state); stores, indexes, registries, the log handle and its services land with the engine work.
#pragma once

#include <stdint.h>

#include <atomic>

#include "foundation/ledger_config.h"

// The engine's plain transfer request, in the field order the conversions write and the WAL record packer reads.
struct TransferRequest {
  char txn_id[37];  // NUL-terminated
  uint8_t txn_id_len;  // 0..36
  uint32_t source_id;
  uint32_t ledger_id;
  uint8_t debit_account_id[16];
  uint8_t credit_account_id[16];
  uint64_t amount;
  uint64_t reservation;  // written to a WAL record only for phase PENDING
  uint8_t flags;         // 0x10: a recorded rejection that carries a reason
  uint32_t currency_id;
  uint32_t item_index;  // position within the batch / WAL frame
  uint32_t reason;      // admission verdicts are 0xFFFF0000 plus a LedgerStatus
};

constexpr uint8_t TRANSFER_FLAG_REJECTION_REASON = 0x10;

// Registry records as the registries keep them; the snapshot's registry section carries them in this order.
// TODO: the registries that define the fields land with the engine work; until then they are byte runs.
struct LedgerRecord {
  uint8_t bytes[40];
};
struct SourceRecord {
  uint8_t bytes[64];
};
struct CurrencyRecord {
  uint8_t bytes[64];
};
// One pair of the source allow-list: u32 ledger id at 0, u32 source id at 4.
struct SourceAllowPair {
  uint8_t bytes[8];
};
static_assert(sizeof(LedgerRecord) == 40 && sizeof(SourceRecord) == 64 && sizeof(CurrencyRecord) == 64);
static_assert(sizeof(SourceAllowPair) == 8);

// Created value-initialised (zero) by the program, opened under the data-directory lock, shut down and freed.
struct LedgerEngine {
  NodeConfig config;
  // Hybrid logical clock state.
  std::atomic<uint64_t> hlc_last;           // last issued HlcTimestamp
  std::atomic<uint64_t> hlc_max_skew_ms;    // largest peer skew observed
  std::atomic<uint64_t> hlc_skew_count;     // observations at or above the warning threshold
  std::atomic<uint64_t> hlc_last_warn_ms;   // wall ms of the last skew warning
};
