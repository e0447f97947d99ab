// The transfer vocabulary every layer shares: the plain transfer request, its flag bits, the reserved reason
// base and the transfer phases, so the WAL record codec, the stores, the engine and the two-phase paths speak
// of one request shape without including each other.
// Invariant: declarations only; the values are those written to log records, history and partition entries.
// Included by wal/ledger_wal_record, store/ (partition index, conversions), engine/ and twophase/.
#pragma once

#include <stdint.h>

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

// A tiered transfer: one amount through a position leg (tier 1) and a settlement leg (tier 2), posted or held as
// one atomic step. 160 bytes; the wire decoder moves fields into it.
struct TieredTransferRequest {
  char txn_id[37];     // NUL-terminated
  uint8_t txn_id_len;  // 0..36
  uint8_t flags;       // 0x08 tiered; 0x10 a recorded rejection carrying reason
  uint8_t reserved0;
  uint32_t source_id;
  uint32_t ledger_id;
  uint32_t currency_id;
  uint32_t reason;  // carried into a recorded rejection's verdict
  int64_t amount;
  uint64_t reservation;  // carried unchanged
  uint8_t debit_position_account_id[16];
  uint8_t credit_position_account_id[16];
  uint8_t debit_settlement_account_id[16];
  uint8_t credit_settlement_account_id[16];
  uint8_t reserved2[24];
};
static_assert(sizeof(TieredTransferRequest) == 160);

constexpr uint8_t TRANSFER_FLAG_CONTROL_A = 0x01;
constexpr uint8_t TRANSFER_FLAG_CONTROL_B = 0x02;
constexpr uint8_t TRANSFER_FLAG_SINGLE_PHASE = 0x04;
constexpr uint8_t TRANSFER_FLAG_TIERED = 0x08;  // a leg the engine derived from a tiered transfer
constexpr uint8_t TRANSFER_FLAG_REJECTION_REASON = 0x10;
constexpr uint32_t TRANSFER_REASON_RESERVED_BASE = 0xFFFF0000u;

// Phase of a transfer, kept as one byte in an entry: 1..3 final, 4..6 in flight.
enum class TransferPhase : uint8_t {
  PENDING = 0,
  POSTED = 1,
  VOIDED = 2,
  EXPIRED = 3,
  COMMITTING = 4,
  ROLLING_BACK = 5,
  RESERVING = 6,
};

// The same phases as the byte stored in entries and log records.
constexpr uint8_t PHASE_PENDING = uint8_t(TransferPhase::PENDING);
constexpr uint8_t PHASE_POSTED = uint8_t(TransferPhase::POSTED);
constexpr uint8_t PHASE_VOIDED = uint8_t(TransferPhase::VOIDED);
constexpr uint8_t PHASE_EXPIRED = uint8_t(TransferPhase::EXPIRED);
constexpr uint8_t PHASE_COMMITTING = uint8_t(TransferPhase::COMMITTING);
constexpr uint8_t PHASE_ROLLING_BACK = uint8_t(TransferPhase::ROLLING_BACK);
constexpr uint8_t PHASE_RESERVING = uint8_t(TransferPhase::RESERVING);
