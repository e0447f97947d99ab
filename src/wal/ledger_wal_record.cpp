// Transfer record codec: packs the current record layout, decodes every layout still in logs, and walks a data
// frame's payload by batch kind. Invariant: every length is checked before the bytes it covers are read.
// Called by the engine's write paths, replay, committed-frame apply, the checkpoint mirror and the indexers.
#include "wal/ledger_wal_record.h"
#include "foundation/ledger_endian.h"

#include <string.h>

#include "foundation/ledger_transfer.h"

namespace {

using Layout = LedgerWalRecord;

// Admission verdicts are 0xFFFF0000 plus a status: the upper 16 bits all ones.
constexpr uint32_t ADMISSION_VERDICT_MASK = 0xFFFF0000u;
constexpr size_t LENGTH_PREFIX_BYTES = 2;
constexpr size_t NOOP_PAYLOAD_BYTES = 8;

// Tail sizes (bytes after the transaction id) and what each brings.
constexpr size_t TAIL_OLD_MIN = 9;       // flags + timestamp
constexpr size_t TAIL_STATUS_MIN = 13;   // flags + status + timestamp
constexpr size_t TAIL_PENDING_MIN = 21;  // + pending word
// Each asserted sum is a field's offset plus its width, so a tail that reaches a threshold holds
// in full the fields read under it; for the status tail that is 1 + 4 + 8 = 13.
static_assert(Layout::TAIL_OLD_HLC + 8 == TAIL_OLD_MIN);
static_assert(Layout::TAIL_HLC + 8 == TAIL_STATUS_MIN);
static_assert(Layout::TAIL_PENDING + 8 == TAIL_PENDING_MIN);
static_assert(Layout::TAIL_STATUS + 4 == Layout::TAIL_HLC);
static_assert(Layout::CURRENCY_ID + 4 == Layout::DEBIT_ACCOUNT_ID &&
              Layout::DEBIT_ACCOUNT_ID + 16 == Layout::CREDIT_ACCOUNT_ID);
static_assert(Layout::CREDIT_ACCOUNT_ID + 16 == Layout::AMOUNT && Layout::AMOUNT + 8 == Layout::PHASE);
static_assert(Layout::OLDEST_DEBIT_ACCOUNT_ID + 16 == Layout::OLDEST_CREDIT_ACCOUNT_ID);
static_assert(Layout::OLDEST_CREDIT_ACCOUNT_ID + 16 == Layout::OLDEST_AMOUNT &&
              Layout::OLDEST_AMOUNT + 8 == Layout::OLDEST_PHASE);
// Pins the layout switch at 85/86 bytes: a record too long for the oldest layout has at least the
// 86 bytes that precede the current layout's transaction id.
static_assert(Layout::OLDEST_PHASE + 2 == Layout::OLDEST_TXN_ID && Layout::OLDEST_MAX_BYTES + 1 == Layout::TXN_ID);
// Leaves room for the terminator the decoder writes after a 36-byte id, at index 36.
static_assert(sizeof(LedgerWalDecoded::txn_id) == Layout::TXN_ID_MAX + 1);

// Reservation expiry entries (kind -5) are the two-phase subsystem's records; the visitor reads only these bytes.
constexpr size_t RESERVE_EXPIRE_PLAIN_BYTES = 60;
constexpr size_t RESERVE_EXPIRE_ONE_LEG_BYTES = 156;
constexpr size_t RESERVE_EXPIRE_TWO_LEG_BYTES = 196;
constexpr size_t RESERVE_EXPIRE_TRANSFER_ID = 0;  // 32 bytes
constexpr size_t RESERVE_EXPIRE_EXPIRY = 36;      // u64
constexpr size_t RESERVE_EXPIRE_LEG_COUNT = 60;   // u8, tiered entries only
constexpr size_t RESERVE_EXPIRE_TXN_ID_LEN = 62;  // u8, tiered entries only
// The expiry value ends at byte 44, inside even the 60-byte plain entry, so it is read without
// asking which entry size this is.
static_assert(RESERVE_EXPIRE_EXPIRY + 8 <= RESERVE_EXPIRE_PLAIN_BYTES);
// Bytes 60 and 62 lie past the end of a plain entry, so they may be read only once the length has
// been found to be 156 or 196.
static_assert(RESERVE_EXPIRE_TXN_ID_LEN < RESERVE_EXPIRE_ONE_LEG_BYTES);






// One walk over a frame: the callback, the running index and the one reused decoded record.
struct FrameVisit {
  WalTerminalIdentityFn callback;
  void* context;
  uint64_t seq;
  uint32_t index;
  LedgerWalDecoded record;
};

// Stamps the running index into the record before the call, so the field and the callback's
// argument agree, and advances it afterwards. The count lives in the visit, which is why it
// carries on across groups.
void visit_emit(FrameVisit* visit) {
  visit->record.index = visit->index;
  visit->callback(&visit->record, visit->seq, visit->index, visit->context);
  visit->index++;
}

// Reads the u16 prefix at offset and checks that the element behind it lies within len; false when it does not.
bool next_element(const uint8_t* bytes, size_t len, size_t offset, size_t* element_len) {
  // Callers loop while offset < len, so the subtraction cannot wrap. Comparing what is left, not
  // offset plus a size, keeps this free of overflow: with len 10 and offset 9, one byte is left
  // and the prefix is refused.
  if (len - offset < LENGTH_PREFIX_BYTES) return false;
  *element_len = get_u16le(bytes + offset);
  // With 100 bytes left, a prefix of 98 fits exactly and 99 is refused.
  return *element_len <= len - offset - LENGTH_PREFIX_BYTES;
}

// [u16 length][record] elements that fill exactly len bytes.
bool visit_record_list(FrameVisit* visit, const uint8_t* bytes, size_t len) {
  size_t offset = 0;
  while (offset < len) {
    size_t record_len = 0;
    if (!next_element(bytes, len, offset, &record_len) || record_len < Layout::MIN_BYTES) return false;
    // Frame ledger id 0 means a record that stores ledger id 0 keeps it. The decoder clears the
    // reused record first, so nothing from the previous element shows through.
    if (ledger_wal_record_decode(bytes + offset + LENGTH_PREFIX_BYTES, record_len, 0, &visit->record) != OK) {
      return false;
    }
    visit_emit(visit);
    // Records of 111 and 147 bytes start their prefixes at offsets 0 and 113, and the list must
    // then end at 262.
    offset += LENGTH_PREFIX_BYTES + record_len;
  }
  // Reached only with offset equal to len, as next_element never lets an element pass the end. An
  // empty list is well formed and makes no callback.
  return true;
}

// Hands each group to the list walker as its own bounded range, so a record whose length runs past
// its group is refused even when the frame has more bytes.
bool visit_groups(FrameVisit* visit, const uint8_t* bytes, size_t len) {
  size_t offset = 0;
  while (offset < len) {
    size_t group_len = 0;
    // The minimum of two refuses an empty group, which the list walker alone would accept as a
    // list without records.
    if (!next_element(bytes, len, offset, &group_len) || group_len < LENGTH_PREFIX_BYTES) return false;
    if (!visit_record_list(visit, bytes + offset + LENGTH_PREFIX_BYTES, group_len)) return false;
    offset += LENGTH_PREFIX_BYTES + group_len;
  }
  return true;
}

bool visit_reserve_expiries(FrameVisit* visit, const uint8_t* bytes, size_t len) {
  size_t offset = 0;
  while (offset < len) {
    size_t entry_len = 0;
    // No minimum is needed here: the length must equal one of three sizes below, which also rules
    // out 0 and keeps the loop advancing.
    if (!next_element(bytes, len, offset, &entry_len)) return false;
    const uint8_t* entry = bytes + offset + LENGTH_PREFIX_BYTES;
    if (entry_len == RESERVE_EXPIRE_ONE_LEG_BYTES || entry_len == RESERVE_EXPIRE_TWO_LEG_BYTES) {
      uint8_t legs_expected = entry_len == RESERVE_EXPIRE_ONE_LEG_BYTES ? 1 : 2;
      // The stored leg count must agree with the count the length implies, 1 for 156 bytes and 2
      // for 196, before the entry is reported.
      if (entry[RESERVE_EXPIRE_LEG_COUNT] != legs_expected) return false;
      if (entry[RESERVE_EXPIRE_TXN_ID_LEN] > Layout::TXN_ID_MAX) return false;
    } else if (entry_len != RESERVE_EXPIRE_PLAIN_BYTES) {
      return false;
    }
    // Clearing first makes the fields an expiry entry does not supply, such as accounts and
    // amount, read as 0.
    visit->record = LedgerWalDecoded{};
    memcpy(visit->record.transfer_id, entry + RESERVE_EXPIRE_TRANSFER_ID, sizeof(visit->record.transfer_id));
    visit->record.phase = PHASE_EXPIRED;
    visit->record.expiry_marker = 1;
    visit->record.expiry_value = get_u64le(entry + RESERVE_EXPIRE_EXPIRY);
    visit_emit(visit);
    offset += LENGTH_PREFIX_BYTES + entry_len;
  }
  return true;
}

}  // namespace

// 0 can stand for failure because a valid length is at least 111, reached with an empty
// transaction id.
size_t ledger_wal_record_len(const TransferRequest* request) {
  if (request == nullptr || request->txn_id_len > Layout::TXN_ID_MAX) return 0;
  return Layout::FIXED_BYTES + request->txn_id_len;
}

// All checks come before the first write, so a return of -1 leaves both the buffer and out_len as
// they were.
int ledger_wal_record_pack(const TransferRequest* request, uint8_t phase, uint32_t status, uint64_t hlc_timestamp,
                           uint8_t* out, size_t capacity, const uint8_t transfer_id[32], size_t* out_len) {
  if (request == nullptr || out == nullptr || out_len == nullptr || transfer_id == nullptr) return -1;
  size_t record_len = ledger_wal_record_len(request);
  // A length of 0 also covers a transaction id above 36 bytes, so the copy of the id below is
  // bounded.
  if (record_len == 0 || capacity < record_len) return -1;
  size_t txn_len = request->txn_id_len;
  memcpy(out + Layout::TRANSFER_ID, transfer_id, 32);
  put_u32le(out + Layout::SOURCE_ID, request->source_id);
  put_u32le(out + Layout::LEDGER_ID, request->ledger_id);
  put_u32le(out + Layout::CURRENCY_ID, request->currency_id);
  memcpy(out + Layout::DEBIT_ACCOUNT_ID, request->debit_account_id, 16);
  memcpy(out + Layout::CREDIT_ACCOUNT_ID, request->credit_account_id, 16);
  put_u64le(out + Layout::AMOUNT, request->amount);
  out[Layout::PHASE] = phase;
  out[Layout::TXN_ID_LEN] = static_cast<uint8_t>(txn_len);
  memcpy(out + Layout::TXN_ID, request->txn_id, txn_len);
  // The tail has no fixed place. With a 10-byte transaction id it starts at 96, the status is at
  // 97, the timestamp at 101, the pending word at 109, the reason at 117, and the record ends at
  // 121.
  uint8_t* tail = out + Layout::TXN_ID + txn_len;
  tail[Layout::TAIL_FLAGS] = request->flags;
  put_u32le(tail + Layout::TAIL_STATUS, status);
  put_u64le(tail + Layout::TAIL_HLC, hlc_timestamp);
  // The field is written as 0 in other phases instead of being left out, so the record length
  // depends on the transaction id alone.
  put_u64le(tail + Layout::TAIL_PENDING, phase == PHASE_PENDING ? request->reservation : 0);
  // Without the flag, a reason of 0xFFFF0005 is kept because its upper half is all ones, while a
  // reason of 5 is stored as 0.
  bool keeps_reason = (request->flags & TRANSFER_FLAG_REJECTION_REASON) != 0 ||
                      (request->reason & ADMISSION_VERDICT_MASK) == ADMISSION_VERDICT_MASK;
  put_u32le(tail + Layout::TAIL_REASON, keeps_reason ? request->reason : 0);
  *out_len = record_len;
  return 0;
}

// Null arguments or a short input return before the output is touched. A bad transaction id is
// found later, so the output is then partly filled and must not be used after ERR_CORRUPTION.
LedgerStatus ledger_wal_record_decode(const uint8_t* bytes, size_t len, int32_t frame_ledger_id,
                                      LedgerWalDecoded* out) {
  if (bytes == nullptr || out == nullptr || len < Layout::MIN_BYTES) return ERR_CORRUPTION;
  *out = LedgerWalDecoded{};
  memcpy(out->transfer_id, bytes + Layout::TRANSFER_ID, sizeof(out->transfer_id));
  out->source_id = get_u32le(bytes + Layout::SOURCE_ID);
  out->ledger_id = get_u32le(bytes + Layout::LEDGER_ID);
  // This choice also bounds the fixed fields: 82 bytes cover the oldest layout's through its id
  // length at 81, and 86 cover the current one's through its id length at 85.
  bool current_layout = len > Layout::OLDEST_MAX_BYTES;
  size_t txn_at = 0;
  if (current_layout) {
    out->currency_id = get_u32le(bytes + Layout::CURRENCY_ID);
    memcpy(out->debit_account_id, bytes + Layout::DEBIT_ACCOUNT_ID, 16);
    memcpy(out->credit_account_id, bytes + Layout::CREDIT_ACCOUNT_ID, 16);
    out->amount = get_u64le(bytes + Layout::AMOUNT);
    out->phase = bytes[Layout::PHASE];
    out->txn_id_len = bytes[Layout::TXN_ID_LEN];
    txn_at = Layout::TXN_ID;
  } else {
    memcpy(out->debit_account_id, bytes + Layout::OLDEST_DEBIT_ACCOUNT_ID, 16);
    memcpy(out->credit_account_id, bytes + Layout::OLDEST_CREDIT_ACCOUNT_ID, 16);
    out->amount = get_u64le(bytes + Layout::OLDEST_AMOUNT);
    out->phase = bytes[Layout::OLDEST_PHASE];
    out->txn_id_len = bytes[Layout::OLDEST_TXN_ID_LEN];
    txn_at = Layout::OLDEST_TXN_ID;
  }
  size_t txn_len = out->txn_id_len;
  // The first test protects the 37-byte output array, the second the input. In the current layout
  // a 5-byte id needs 91 bytes, so a 90-byte record is refused.
  if (txn_len > Layout::TXN_ID_MAX || len < txn_at + txn_len) return ERR_CORRUPTION;
  memcpy(out->txn_id, bytes + txn_at, txn_len);
  out->txn_id[txn_len] = '\0';
  // The cast keeps the bit pattern, so a frame value of -20 becomes ledger id 4294967276.
  if (out->ledger_id == 0) out->ledger_id = static_cast<uint32_t>(frame_ledger_id);
  if (!current_layout) return OK;  // the oldest layout has no tail

  const uint8_t* tail = bytes + txn_at + txn_len;
  size_t tail_len = len - txn_at - txn_len;
  // The longer form is tested first because the two disagree from byte 1 on: here it begins the
  // status, in the older tail the timestamp. A tail under 9 bytes sets neither marker and the
  // record still decodes as OK.
  if (tail_len >= TAIL_STATUS_MIN) {
    out->flags = tail[Layout::TAIL_FLAGS];
    out->status = get_u32le(tail + Layout::TAIL_STATUS);
    out->hlc_timestamp = get_u64le(tail + Layout::TAIL_HLC);
    out->has_flags_timestamp = 1;
    out->has_status = 1;
    // Fields appear as the tail grows: 23 bytes give the pending word but leave the reason 0.
    if (tail_len >= TAIL_PENDING_MIN) out->pending_word = get_u64le(tail + Layout::TAIL_PENDING);
    if (tail_len >= Layout::TAIL_BYTES) out->reason = get_u32le(tail + Layout::TAIL_REASON);
  } else if (tail_len >= TAIL_OLD_MIN) {
    out->flags = tail[Layout::TAIL_FLAGS];
    out->hlc_timestamp = get_u64le(tail + Layout::TAIL_OLD_HLC);
    out->has_flags_timestamp = 1;
  }
  return OK;
}

// Only the first element is checked and decoded; whatever follows it in the list is not looked at.
LedgerStatus ledger_wal_record_decode_batched_2pc_first(const uint8_t* list, size_t len, LedgerWalDecoded* out) {
  if (list == nullptr || len < LENGTH_PREFIX_BYTES) return ERR_CORRUPTION;
  size_t first_len = get_u16le(list);
  if (first_len < Layout::MIN_BYTES || len < first_len + LENGTH_PREFIX_BYTES) return ERR_CORRUPTION;
  return ledger_wal_record_decode(list + LENGTH_PREFIX_BYTES, first_len, 0, out);
}

int wal_frame_visit_terminal_identities(int32_t kind, uint64_t seq, const uint8_t* payload, size_t len,
                                        WalTerminalIdentityFn callback, void* context) {
  // A null payload is accepted with length 0, which for the list kinds is a well-formed walk
  // without callbacks.
  if (callback == nullptr || (len != 0 && payload == nullptr)) return WAL_VISIT_MALFORMED;
  FrameVisit visit{callback, context, seq, 0, LedgerWalDecoded{}};
  // Kinds -1 to -16 go on to the switch; 0, positive values and anything below -16 are ledger ids,
  // passed to the decoder as the fallback for a record that stores 0.
  if (kind > TRANSFER_FRAME_KIND_TIERED_PAIR || kind < TRANSFER_FRAME_KIND_RESERVED_LAST) {
    // A ledger id: the payload is one record.
    if (len < Layout::MIN_BYTES || ledger_wal_record_decode(payload, len, kind, &visit.record) != OK) {
      return WAL_VISIT_MALFORMED;
    }
    visit_emit(&visit);
    return WAL_VISIT_OK;
  }
  bool well_formed = false;
  switch (kind) {
    // A pair is walked like any batch, so the number of records is not checked here.
    case TRANSFER_FRAME_KIND_TIERED_PAIR:
    case TRANSFER_FRAME_KIND_BATCH:
      well_formed = visit_record_list(&visit, payload, len);
      break;
    case TRANSFER_FRAME_KIND_GROUPS:
      well_formed = visit_groups(&visit, payload, len);
      break;
    case TRANSFER_FRAME_KIND_NOOP:
      return len == NOOP_PAYLOAD_BYTES ? WAL_VISIT_NOOP : WAL_VISIT_UNSUPPORTED;
    case TRANSFER_FRAME_KIND_RESERVE_EXPIRE:
      well_formed = visit_reserve_expiries(&visit, payload, len);
      break;
    // Kinds -6 to -16 end here without a callback, whatever the payload holds.
    default:
      return WAL_VISIT_UNSUPPORTED;
  }
  return well_formed ? WAL_VISIT_OK : WAL_VISIT_MALFORMED;
}
