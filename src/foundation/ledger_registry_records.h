// The registry records (ledgers, sources, currencies, allow-list pairs) and their fixed file forms, shared by
// the engine's registry files and the snapshot's registry section, which carry the same bytes.
// Invariant: each in-memory record has exactly its file size, and its codec writes every field at its offset.
// Callers: the engine registries (through engine/ledger_registry.h), the snapshot store, and their tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t LEDGER_RECORD_SIZE = 40;
constexpr size_t LEDGER_RECORD_IDENTITY_SIZE = 16;  // id, currency, mode, active, the three tiers
constexpr size_t SOURCE_RECORD_SIZE = 64;
constexpr size_t SOURCE_ALPHA_SIZE = 36;  // 1..35 characters and a NUL
constexpr size_t SOURCE_ALLOW_PAIR_SIZE = 8;
constexpr size_t CURRENCY_RECORD_SIZE = 64;
constexpr size_t CURRENCY_ALPHA_SIZE = 4;
constexpr size_t CURRENCY_NAME_SIZE = 40;  // at most 39 bytes and a NUL

// In memory only; the 40 wire/disk bytes go through ledger_record_encode/decode.
struct LedgerRecord {
  uint32_t ledger_id;
  uint32_t currency;
  uint8_t mode;
  uint8_t active;
  uint16_t default_tier;
  uint16_t position_tier;
  uint16_t settlement_tier;
  uint32_t created_at;  // unix seconds
  uint32_t reserved;
  uint64_t reserve_ttl_ns;  // 0: reservations on this ledger do not expire
  int64_t max_amount;       // 0: no cap; never negative
};

struct SourceRecord {
  uint32_t numeric;
  char alpha[SOURCE_ALPHA_SIZE];  // A..Z 0..9, NUL-terminated, rest zero
  uint8_t active;
  uint8_t reserved1[3];  // carried as received
  uint32_t created_at;   // unix seconds
  uint8_t reserved2[16];  // carried as received
};

struct SourceAllowPair {
  uint32_t ledger_id;
  uint32_t numeric;
};

struct CurrencyRecord {
  uint32_t numeric;
  char alpha[CURRENCY_ALPHA_SIZE];  // three upper-case letters and a NUL, or all zero
  uint8_t scale;                    // minor-unit digits, 0..8
  uint8_t active;
  uint8_t reserved1[6];  // carried as received
  char name[CURRENCY_NAME_SIZE];
  uint32_t created_at;   // unix seconds
  uint8_t reserved2[4];  // carried as received
};

void ledger_record_encode(const LedgerRecord* record, uint8_t out[LEDGER_RECORD_SIZE]);
void ledger_record_decode(const uint8_t in[LEDGER_RECORD_SIZE], LedgerRecord* record);
void source_record_encode(const SourceRecord* record, uint8_t out[SOURCE_RECORD_SIZE]);
void source_record_decode(const uint8_t in[SOURCE_RECORD_SIZE], SourceRecord* record);
// The 8 file bytes of a pair: u32 ledger id at 0, u32 source numeric at 4.
void source_allow_pair_encode(const SourceAllowPair* pair, uint8_t out[SOURCE_ALLOW_PAIR_SIZE]);
void source_allow_pair_decode(const uint8_t in[SOURCE_ALLOW_PAIR_SIZE], SourceAllowPair* pair);
void currency_record_encode(const CurrencyRecord* record, uint8_t out[CURRENCY_RECORD_SIZE]);
void currency_record_decode(const uint8_t in[CURRENCY_RECORD_SIZE], CurrencyRecord* record);
