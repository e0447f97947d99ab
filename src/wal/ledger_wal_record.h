// Transfer record codec: the byte layout of one transfer outcome in a WAL data frame, its packer and decoder,
// and the visitor that walks a data frame's payload by batch kind and hands out every transfer identity.
// Invariant: pure code; no locks, no allocation, no I/O; nothing is read past a given length.
// Called by the engine's write paths (pack) and by replay, apply, the checkpoint mirror and indexers (decode, visit).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_status.h"
#include "foundation/ledger_transfer.h"

// A data frame's ledger-id field read as a signed 32-bit value. Any value outside -1..-16 is a ledger id and the
// payload is exactly one record; the negative kinds divide the payload as named. Every length prefix is u16 LE.
enum TransferFrameKind : int32_t {
  TRANSFER_FRAME_KIND_TIERED_PAIR = -1,     // [u16 length][record] ... (the engine writes two)
  TRANSFER_FRAME_KIND_BATCH = -2,           // [u16 length][record] ...
  TRANSFER_FRAME_KIND_GROUPS = -3,          // [u16 group length][[u16 length][record] ... filling the group] ...
  TRANSFER_FRAME_KIND_NOOP = -4,            // 8 bytes, no records
  TRANSFER_FRAME_KIND_RESERVE_EXPIRE = -5,  // [u16 length][reservation expiry entry of 60, 156 or 196 bytes] ...
  TRANSFER_FRAME_KIND_RESERVED_FIRST = -6,  // -6 down to -16: reserved, refused
  TRANSFER_FRAME_KIND_RESERVED_LAST = -16,
};

// The record's bytes (little-endian, no padding): never a C++ object, only these offsets. L = transaction id
// length (0..36); the tail starts at T = 86 + L. The packer writes 111 + L bytes.
struct LedgerWalRecord {
  static constexpr size_t TRANSFER_ID = 0;  // 32 bytes
  static constexpr size_t SOURCE_ID = 32;
  static constexpr size_t LEDGER_ID = 36;  // 0: the enclosing frame's ledger id
  static constexpr size_t CURRENCY_ID = 40;
  static constexpr size_t DEBIT_ACCOUNT_ID = 44;   // 16 bytes
  static constexpr size_t CREDIT_ACCOUNT_ID = 60;  // 16 bytes
  static constexpr size_t AMOUNT = 76;
  static constexpr size_t PHASE = 84;
  static constexpr size_t TXN_ID_LEN = 85;
  static constexpr size_t TXN_ID = 86;
  // Tail, relative to T.
  static constexpr size_t TAIL_FLAGS = 0;
  static constexpr size_t TAIL_STATUS = 1;
  static constexpr size_t TAIL_HLC = 5;
  static constexpr size_t TAIL_PENDING = 13;
  static constexpr size_t TAIL_REASON = 21;
  static constexpr size_t TAIL_BYTES = 25;
  static constexpr size_t TAIL_OLD_HLC = 1;  // the older 9..12-byte tail: flags, then the timestamp
  // The oldest layout (82..85 bytes, no currency, no tail).
  static constexpr size_t OLDEST_DEBIT_ACCOUNT_ID = 40;
  static constexpr size_t OLDEST_CREDIT_ACCOUNT_ID = 56;
  static constexpr size_t OLDEST_AMOUNT = 72;
  static constexpr size_t OLDEST_PHASE = 80;
  static constexpr size_t OLDEST_TXN_ID_LEN = 81;
  static constexpr size_t OLDEST_TXN_ID = 82;
  static constexpr size_t OLDEST_MAX_BYTES = 85;

  static constexpr size_t MIN_BYTES = 82;
  static constexpr size_t TXN_ID_MAX = 36;
  static constexpr size_t FIXED_BYTES = TXN_ID + TAIL_BYTES;  // record length = FIXED_BYTES + L
};
static_assert(LedgerWalRecord::FIXED_BYTES == 111);
static_assert(LedgerWalRecord::TAIL_REASON + 4 == LedgerWalRecord::TAIL_BYTES);
static_assert(LedgerWalRecord::PHASE + 2 == LedgerWalRecord::TXN_ID);
static_assert(LedgerWalRecord::OLDEST_TXN_ID == LedgerWalRecord::MIN_BYTES);

// One record as decoded; every field the record's layout lacks reads as 0.
struct LedgerWalDecoded {
  uint8_t transfer_id[32];
  uint8_t debit_account_id[16];
  uint8_t credit_account_id[16];
  uint32_t source_id;
  uint32_t ledger_id;
  uint32_t currency_id;
  uint64_t amount;
  uint8_t phase;
  uint8_t txn_id_len;
  uint8_t flags;
  uint32_t status;
  uint64_t hlc_timestamp;
  uint8_t has_flags_timestamp;  // the tail had at least 9 bytes
  uint8_t has_status;           // the tail had at least 13 bytes
  char txn_id[LedgerWalRecord::TXN_ID_MAX + 1];
  uint32_t index;  // position within its frame, set by the visitor
  uint64_t pending_word;
  uint32_t reason;
  uint8_t expiry_marker;  // 1 only in the visitor's synthetic expiry records
  uint64_t expiry_value;
};

// Packed size of the request as a record, 111 + L; 0 when the request is absent or L exceeds 36.
size_t ledger_wal_record_len(const TransferRequest* request);

// Writes the current layout and its length. The pending word is kept only for phase PENDING; the reason only
// with the rejection flag or for an admission verdict (upper 16 bits all ones). -1 when the request, buffer,
// identity or out_len is absent, L exceeds 36, or capacity is below 111 + L.
int ledger_wal_record_pack(const TransferRequest* request, uint8_t phase, uint32_t status, uint64_t hlc_timestamp,
                           uint8_t* out, size_t capacity, const uint8_t transfer_id[32], size_t* out_len);

// Decodes one record of len bytes: OK or ERR_CORRUPTION (len 81 or less, L above 36, bytes short of the
// transaction id's end). A record ledger id of 0 takes frame_ledger_id; list walkers pass 0 or -1.
// The layout is chosen by length alone, as frames carry no record version: 82..85 bytes is the oldest layout,
// 86 or more the current one, whose tail may be cut short (R bytes after the transaction id: 9..12 an older
// flags+timestamp tail, 13+ adds status, 21+ the pending word, 25+ the reason; bytes past 25 are ignored).
// Limit: an oldest-layout record whose transaction id has 4 or more bytes is 86 bytes or longer and is read in
// the current layout, where it is refused (its fourth id byte becomes the length) or, if that byte happens to
// fit, misread. Every frame is version 4, so nothing in the bytes tells the two layouts apart.
LedgerStatus ledger_wal_record_decode(const uint8_t* bytes, size_t len, int32_t frame_ledger_id, LedgerWalDecoded* out);

// Decodes the first element of a u16-length-prefixed record list with frame ledger id 0; ERR_CORRUPTION unless
// len is at least 2, the element's length E is at least 82 and len is at least E + 2.
LedgerStatus ledger_wal_record_decode_batched_2pc_first(const uint8_t* list, size_t len, LedgerWalDecoded* out);

// Results of wal_frame_visit_terminal_identities.
constexpr int WAL_VISIT_OK = 0;
constexpr int WAL_VISIT_NOOP = 1;
constexpr int WAL_VISIT_UNSUPPORTED = 2;
constexpr int WAL_VISIT_MALFORMED = 3;

// The record lives on the visitor's stack and is reused for the next call: copy what you keep.
typedef void (*WalTerminalIdentityFn)(const LedgerWalDecoded* record, uint64_t seq, uint32_t index, void* context);

// Walks one data frame's payload by its kind and calls back once per transfer identity, whatever its phase,
// with index counting from 0 across the whole frame. Kind -5 entries arrive as synthetic records: identity,
// phase EXPIRED, expiry marker 1 and the expiry value. Stops at the first malformed element (records already
// handed out stay handed out). WAL_VISIT_OK, _NOOP (kind -4 of 8 bytes), _UNSUPPORTED (-6..-16, other -4) or
// _MALFORMED.
int wal_frame_visit_terminal_identities(int32_t kind, uint64_t seq, const uint8_t* payload, size_t len,
                                        WalTerminalIdentityFn callback, void* context);
