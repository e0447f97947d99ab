// Registry and account administration requests: each change is a metadata record (kind = message id) submitted
// through the leader's WAL, read back once committed and applied by the apply every follower runs, then the registry
// file is saved; account limit and active-flag changes take the engine's account-change road, which holds every
// write off from their check to their apply. Also the registry list and get requests. Invariant: a record is written
// only under the term that passed the dispatch's gate and only while this node may lead; refusals write nothing.
// Entry points: the server_handle_* request handlers, apply_registry_metadata_wal_record and the daemon's calls.
#include "server/ledger_admin_requests.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "apply/ledger_apply_metadata.h"
#include "cluster/ledger_cluster.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admit_gate.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_wire.h"
#include "server/ledger_server_reply.h"
#include "server/ledger_wire_payload.h"
#include "wal/wal.h"

// Per thread: the request this thread is serving (see the header).
thread_local uint64_t tl_meta_gate_term = 0;

namespace {

// The sixteen ids 0xFFFFFFF0 to 0xFFFFFFFF are refused when a client names one in a ledger create.
// The handler tests the raw request field, so the refusal comes before any record is prepared.
constexpr uint32_t LEDGER_ID_RESERVED_FIRST = 0xFFFFFFF0u;
// Automatic allocation ends at 0xFFFFFFEE, one id before 0xFFFFFFEF and the reserved range. A
// candidate beyond it makes choose_auto_ledger_locked give up with ERR_CAPACITY.
constexpr uint32_t LEDGER_AUTO_ID_LAST = 0xFFFFFFEEu;
// Code 0 in a create request asks for a free code to be chosen, and 0xFFFFFFFF is rejected by
// normalise_currency, so neither end of the 32-bit range names a registered unit.
constexpr uint32_t CODE_MAX = 0xFFFFFFFEu;    // currency codes 1..this can be registered
// At the limit a reply payload is 4 + 40 x 5324 = 212964 bytes; one more record would make it
// 213004. A larger record size needs this limit worked out again.
constexpr uint32_t LEDGER_LIST_MAX = 5324;    // 4 + 40 x n within one reply
// Shared by the source and the currency list because both records are 64 bytes: 4 + 64 x 3327 =
// 212932 bytes at the limit.
constexpr uint32_t RECORD64_LIST_MAX = 3327;  // 4 + 64 x n within one reply
constexpr uint32_t LEDGER_SOURCES_MAX = 4096;
// Minimum distance between two full account walks started by dry runs, compared in
// dry_run_walk_allowed against the engine-wide time of the last one.
constexpr uint64_t DRY_RUN_WALK_INTERVAL_MS = 1000;
constexpr uint32_t ACCOUNT_ACTIVE_CHANGE_SIZE = 48;
// For a source change this is the ledger id at offset 0 and the source numeric at offset 4. For an
// active-flag change the numeric of the source or currency is at offset 0.
constexpr uint32_t REGISTRY_CHANGE_SIZE = 8;
// The ledger id is at offset 0; for the maximum amount the 64-bit value starts at offset 8. The
// handlers accept a longer payload but submit just these 16 bytes.
constexpr uint32_t LEDGER_SETTING_CHANGE_SIZE = 16;
constexpr uint32_t FEATURE_TEXT_SIZE = 256;
// The list limits above are computed from these sizes, and set_registry_active reads a currency
// record into a buffer sized for a source record, so the two 64-byte sizes must stay equal.
static_assert(LEDGER_RECORD_SIZE == 40 && SOURCE_RECORD_SIZE == 64 && CURRENCY_RECORD_SIZE == 64);
static_assert(WIRE_ACCOUNT_UPDATE_SIZE == 64 && WIRE_ACCOUNT_RECORD_SIZE == 80);
static_assert(ACCOUNT_ACTIVE_CHANGE_SIZE == WIRE_ACCOUNT_ACTIVE_SIZE);
// The handlers pass message ids where the log expects metadata kinds. If the two numberings
// drifted apart, a committed account change would be applied as some other kind.
static_assert(uint32_t(MSG_UPDATE_ACCOUNT) == META_KIND_ACCOUNT_UPDATE &&
              uint32_t(MSG_ACCOUNT_SET_ACTIVE) == META_KIND_ACCOUNT_SET_ACTIVE);

// Per thread: the refusal text a feature activation returns outlives the call.
thread_local char tl_feature_text[FEATURE_TEXT_SIZE];

// A string literal, so the pointer handed back through the activation's text argument stays valid
// after the call, as the per-thread buffer does for the formatted refusal.
const char* UNVOTED_FEATURE_TEXT =
    "feature activation requires every voter to advertise SUPPORTED for the feature; at least one voter does not (or "
    "is unreachable) \xE2\x80\x94 no feature activated";

// A missing header counts as an empty payload, so the length checks turn it into a parse error
// instead of reading through a null pointer.
uint32_t payload_len(const WireHeader* header) { return header != nullptr ? header->payload_len : 0; }

// An empty text is treated like a missing one and replaced by the status's own string. Callers can
// therefore pass a cleared text buffer without testing whether a refusal filled it.
uint32_t reply_error(uint8_t* response, LedgerStatus status, const char* text = nullptr) {
  return resp_error(response, status, text != nullptr && text[0] != 0 ? text : ledger_status_str(status));
}

uint32_t reply_empty(uint8_t* response) { return resp_ok_payload(response, nullptr, 0); }

// The reply buffers come from malloc, so they must be released with free; the default deleter of
// unique_ptr would use delete on them.
struct FreeDeleter {
  void operator()(uint8_t* p) const { free(p); }
};
using HeapBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Seconds since the Unix epoch cut to 32 bits, which is the width of the created_at fields. The
// value is taken once on the leader and travels in the record, so followers do not read their own
// clocks for it.
uint32_t now_unix_s() { return uint32_t(time(nullptr)); }

// Saves one registry file into the meta directory; a path that does not fit is skipped without an error.
template <typename Save>
LedgerStatus save_registry_file(LedgerEngine* engine, const char* name, Save save) {
  // An engine without a store directory has nowhere to save, which counts as success: the change
  // itself is already committed in the log by the time a save is tried.
  const char* dir = engine_account_store_dir(engine);
  if (dir == nullptr || dir[0] == 0) return OK;
  char path[REGISTRY_PATH_MAX];
  int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
  // snprintf returns the length the whole path needed. A result equal to the buffer size already
  // means the last character was cut for the terminator, and saving then would write to a
  // different file name.
  if (n < 0 || size_t(n) >= sizeof(path)) return OK;
  return save(path);
}

// Both callers hold registry_metadata_wal_lock, so two ledger changes cannot write this file at
// the same time, and the saved state includes the record that was just applied.
LedgerStatus persist_ledgers(LedgerEngine* engine) {
  return save_registry_file(engine, "ledgers.dat",
                            [&](const char* path) { return ledger_directory_save(&engine->ledgers, path); });
}

LedgerStatus persist_source_allow(LedgerEngine* engine) {
  return save_registry_file(engine, "ledger_sources.dat",
                            [&](const char* path) { return ledger_source_allow_save(&engine->source_allow, path); });
}

// Writes one record and applies its committed frame. *applied tells whether the local apply ran: when it did, the
// result is the apply's return (items hold its outcomes); when not, 19, 12 (gate, term or submission: nothing
// written) or 17 (committed, not read back).
LedgerStatus submit_and_apply(LedgerEngine* engine, uint32_t kind, const uint8_t* payload, uint32_t length,
                              LedgerStatus* items, uint32_t item_capacity, bool* applied) {
  *applied = false;
  // A record with no payload is allowed, so a null pointer is an error only when a length comes
  // with it. *applied is already false here, which tells the caller that nothing was written.
  if (engine == nullptr || (length > 0 && payload == nullptr)) return ERR_CONFIG;
  ClusterState* cluster = engine->runtime.cluster;
  // The gate term is the term under which this request was let in; 0 means the caller passed no
  // gate. If leadership was lost and won again since, for example gate 7 and current term 8, the
  // request is refused instead of being written under a term it was not checked for.
  uint64_t gate_term = tl_meta_gate_term;
  uint64_t term = cluster_current_term(cluster);
  if (gate_term != 0 && gate_term != term) return ERR_QUORUM_TIMEOUT;
  // The term is read again after the readiness check. Without the second read, a term change
  // between the two calls would let a readiness answer for one term justify a write under another.
  if (engine_leader_admission_ready(engine) == 0 || cluster_current_term(cluster) != term) return ERR_QUORUM_TIMEOUT;
  uint64_t global_seq = engine_reserve_global_batch_seq(engine);
  // Blocks until the record is committed or given up. The term goes along with the submission, so
  // the log receives the term that was checked above and not whatever term is current when it gets
  // to the record. Position 0 means failure.
  uint64_t position = wal_metadata_submit_and_wait_ex(engine->wal, kind, gate_term != 0 ? gate_term : term, payload,
                                                      length, global_seq);
  if (position == 0) return ERR_QUORUM_TIMEOUT;
  // The bytes are read back from the log instead of reusing the caller's payload, so the leader
  // applies what was committed, in the same form as a node that received it through replication.
  WalFrameHeader frame{};
  uint8_t* committed = nullptr;
  uint32_t committed_len = 0;
  // The record is committed at this point but its effect on this node is unknown, so the status
  // must differ from the timeout used when nothing was written. create_accounts relies on that
  // difference to fill the statuses of its items.
  if (wal_fetch_frame(engine->wal, 0, position, &frame, &committed, &committed_len) != 0) return ERR_CORRUPTION;
  LedgerStatus st = engine_apply_metadata_wal_frame_ex(engine, &frame, committed, committed_len, items, item_capacity);
  // The fetched frame is owned by this function and released on the one path that got it. The
  // outcomes are in the caller's items array by now, so nothing refers to the buffer any more.
  free(committed);
  *applied = true;
  // OK and OK_DUPLICATE both count as an applied frame. After a failed apply the position is not
  // noted, so the engine is not told that this frame took effect.
  if (st <= OK_DUPLICATE) engine_note_metadata_frame_applied(engine, position);
  return st;
}

// ---------------------------------------------------------------------------------------------------------------
// Records: normalisation, lookups and the account walks they need.

bool accounts_use_currency(LedgerEngine* engine, uint32_t code) {
  // Slabs are locked one at a time, so the answer is not a snapshot: an account added to a slab
  // already passed is missed. Callers that depend on the answer hold registry_metadata_wal_lock,
  // which account creation also holds. The cost grows with the number of accounts when the code is
  // unused.
  AccountDirectory* dir = &engine->accounts;
  for (uint32_t s = 0; s < dir->slab_count; s++) {
    AccountSlab* slab = ledger_account_slab_at(dir, s);
    if (slab == nullptr) continue;
    ledger_account_slab_lock(slab);
    bool found = false;
    for (uint32_t i = 0; i < slab->count && !found; i++)
      found = acct_get_u32(&slab->records[i], AccountRecord::CURRENCY) == code;
    // The lock is released before the result is tested, so the early return cannot leave the slab
    // locked.
    ledger_account_slab_unlock(slab);
    if (found) return true;
  }
  return false;
}

// Compares the fields that make a repeated create the same ledger. created_at is left out on
// purpose of idempotence: a client that sends 0 gets a new time on each attempt and would
// otherwise never match its first one.
bool ledger_identity_equal(const LedgerRecord& a, const LedgerRecord& b) {
  return a.currency == b.currency && a.mode == b.mode && a.active == b.active && a.default_tier == b.default_tier &&
         a.position_tier == b.position_tier && a.settlement_tier == b.settlement_tier;
}

// A unit's description for the scale-conflict log: "ALPHA / name", either alone, or "numeric-only".
void describe_unit(const CurrencyRecord& c, const char** a, const char** sep, const char** b) {
  // An empty first byte means the field is absent. With alpha "USD" and name "Dollar" the log
  // shows "USD / Dollar"; with one of them missing the separator is empty too.
  bool alpha = c.alpha[0] != 0;
  bool name = c.name[0] != 0;
  *a = alpha ? c.alpha : (name ? "" : "numeric-only");
  *sep = alpha && name ? " / " : "";
  *b = name ? c.name : "";
}

// Takes a copy of the registered record, so prepare_currency_create_wal_record can call it after
// releasing the registry lock and the log write does not lengthen the time that lock is held.
void log_scale_conflict(const CurrencyRecord& registered, uint8_t wanted_scale) {
  const char *a, *sep, *b;
  describe_unit(registered, &a, &sep, &b);
  ledger_log_message(LOG_LEVEL_WARN, "server", "currency_scale_conflict",
                     "[currency] create refused: unit %u (%s%s%s) is registered at scale %u and cannot be re-created "
                     "at scale %u -- a unit is immutable once created, and amounts already committed were written at "
                     "scale %u. Use the registered scale, or register the new unit under another code\n",
                     registered.numeric, a, sep, b, unsigned(registered.scale), unsigned(wanted_scale),
                     unsigned(registered.scale));
}

// The request as the data model stores it, or false when it cannot be stored at all.
bool normalise_currency(CurrencyRecord* c) {
  // A numeric of 0 passes, since the code is chosen later under the registry lock. The rest of the
  // function brings the record to one canonical byte form, so that later byte comparisons work and
  // every node stores the same bytes.
  if (c->numeric == 0xFFFFFFFFu || c->scale > CURRENCY_SCALE_MAX) return false;
  if (c->alpha[0] == 0) {
    // Only the first byte decides that there is no ticker. Bytes a client left behind it are
    // cleared, because the ticker is compared later over its full width with memcmp.
    memset(c->alpha, 0, sizeof(c->alpha));
  } else {
    // The ticker may fill its field with no terminator. The extra zero byte ends the string for
    // the validator, which writes the accepted form back into the record.
    char bounded[CURRENCY_ALPHA_SIZE + 1] = {};
    memcpy(bounded, c->alpha, CURRENCY_ALPHA_SIZE);
    if (currency_alpha_validate(bounded, c->alpha) != 1) return false;
  }
  size_t name_len = strnlen(c->name, CURRENCY_NAME_SIZE);
  // No terminator within the field means the name is too long, so the longest accepted name is
  // CURRENCY_NAME_SIZE - 1 bytes. It is refused and not cut, since two long names could become
  // equal when shortened.
  if (name_len == CURRENCY_NAME_SIZE) return false;
  memset(c->name + name_len, 0, CURRENCY_NAME_SIZE - name_len);
  c->active = 1;  // a fresh registration is always active, and every node stores 1
  memset(c->reserved1, 0, sizeof(c->reserved1));
  memset(c->reserved2, 0, sizeof(c->reserved2));
  // Filled in before the record is submitted, so the time is part of the logged record. Reading
  // the clock at apply time would give each node a different value.
  if (c->created_at == 0) c->created_at = now_unix_s();
  return true;
}

// Lowest numeric code from 1 that no registered currency uses; 0 when none is left below 0xFFFFFFFF.
uint32_t lowest_free_code_locked(const CurrencyRegistry* reg) {
  // With n registered currencies there are n + 1 codes from 1 to n + 1, so at least one of them is
  // free and flags for 0 to n + 1 are enough. The caller holds the currency registry's lock, which
  // keeps the count and the records still during the scan.
  std::vector<uint8_t> used;
  try {
    used.assign(size_t(reg->count) + 2, 0);
  } catch (const std::bad_alloc&) {
    // Reported as 0, the same as having no code left, so a create that cannot allocate this table
    // ends in ERR_CAPACITY.
    return 0;
  }
  for (uint32_t i = 0; i < reg->count; i++) {
    uint32_t n = reg->records[i].numeric;
    // Codes beyond the table cannot be the lowest free one and are ignored. With codes 1, 2 and
    // 840 registered the table has 5 entries, 1 and 2 are marked, and the search below returns 3.
    if (n < used.size()) used[n] = 1;
  }
  for (size_t code = 1; code < used.size(); code++) {
    if (used[code] == 0) return code <= CODE_MAX ? uint32_t(code) : 0;
  }
  return 0;
}

// Registers a code that was only mentioned, by a ledger for example, as a unit with no ticker and
// no name. The caller must hold registry_metadata_wal_lock; the registry's own lock is taken
// inside the preparation and must not be held.
LedgerStatus register_currency_locked(LedgerEngine* engine, uint32_t code) {
  CurrencyRecord c{};
  c.numeric = code;
  c.active = 1;
  // The scale is decided here, once, and logged with the record. Units cannot change afterwards,
  // so a scale that does not fit accounts already using the code would stay wrong.
  c.scale = server_autoregister_scale(engine, code);
  uint8_t request[CURRENCY_RECORD_SIZE];
  currency_record_encode(&c, request);
  uint8_t record[CURRENCY_RECORD_SIZE];
  // Goes through the same preparation as a client's request, so the normalisation, conflict and
  // capacity rules hold for automatic registrations too.
  LedgerStatus st = prepare_currency_create_wal_record(engine, request, record);
  if (st != OK) return st;
  st = apply_registry_metadata_wal_record(engine, MSG_CURRENCY_CREATE, record, sizeof(record));
  if (st != OK) return st;
  persist_currency_directory(engine);
  return OK;
}

// ---------------------------------------------------------------------------------------------------------------
// Account creation shared by the batch request and the daemon's calls.

LedgerStatus create_accounts(LedgerEngine* engine, const uint8_t* payload, uint32_t count, uint32_t* statuses,
                             bool write_duplicates) {
  // The return value speaks about the call and not about the accounts: ERR_CONFIG means bad
  // arguments or no memory with nothing written, and OK means every entry of statuses has been
  // filled, possibly with refusals.
  if (engine == nullptr || payload == nullptr || statuses == nullptr || count == 0 || count > WIRE_BATCH_MAX) {
    return ERR_CONFIG;
  }
  std::vector<uint8_t> body;
  std::vector<AccountRecord> admitted;
  std::vector<uint32_t> positions;
  std::vector<LedgerStatus> outcomes;
  try {
    // Sized for the case that every account is admitted. Refused ones leave unused space at the
    // end, and the submitted length is computed from the number queued.
    body.assign(WIRE_BATCH_COUNT_SIZE + size_t(WIRE_ACCOUNT_RECORD_SIZE) * count, 0);
    admitted.reserve(count);
    positions.reserve(count);
  } catch (const std::bad_alloc&) {
    return ERR_CONFIG;
  }
  // Held from the first admission to the end of the apply. Activation of ledger registry
  // enforcement takes the same lock around its count of accounts, so no batch can slip in between
  // that count and the activation record.
  std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
  const uint8_t* records = payload + WIRE_BATCH_COUNT_SIZE;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* record = records + size_t(WIRE_ACCOUNT_RECORD_SIZE) * i;
    // The ledger id is checked on the raw record before decoding. A bad item gets its own status
    // and the loop goes on, so one wrong account does not fail the batch.
    uint32_t ledger = get_u32le(record + 16);
    if (ledger < 1 || ledger > ACCOUNT_LEDGER_MAX_CLIENT) {
      statuses[i] = ERR_CONFIG;
      continue;
    }
    AccountCreateRequest request;
    wire_decode_account(record, &request);
    // The accounts admitted so far are passed to the check, because they are not in the engine yet
    // when a later item of the same batch is looked at.
    AccountRecord prepared;
    LedgerStatus st =
        engine_account_create_batch_admit(engine, &request, admitted.data(), uint32_t(admitted.size()), &prepared);
    if (st == OK_DUPLICATE && !write_duplicates) {
      statuses[i] = OK;  // the same account exists: nothing to write
      continue;
    }
    // OK_DUPLICATE gets past this test only when write_duplicates is set; the record of an account
    // that exists is then logged again instead of being answered here.
    if (st != OK && st != OK_DUPLICATE) {
      statuses[i] = st;
      continue;
    }
    // Admitted records are packed without gaps, so the slot follows from admitted.size() and not
    // from i. It must be computed before the push_back below changes that size.
    uint8_t* queued = body.data() + WIRE_BATCH_COUNT_SIZE + size_t(WIRE_ACCOUNT_RECORD_SIZE) * admitted.size();
    memcpy(queued, record, WIRE_ACCOUNT_RECORD_SIZE);
    admitted.push_back(prepared);
    // Remembers where the packed item came from. If the second of three accounts is refused,
    // positions becomes {0, 2}, and the outcome of packed item 1 goes to statuses[2]. The vectors
    // were reserved for count items, so these calls do not allocate.
    positions.push_back(i);
  }
  // One leader timestamp for the whole batch, so every node stores the same creation time.
  uint64_t stamp = engine_hlc_now(engine);
  uint32_t queued = uint32_t(admitted.size());
  // Everything was answered during admission, so no log record is written. An empty batch would
  // cost a commit for no effect.
  if (queued == 0) return OK;
  for (uint32_t q = 0; q < queued; q++) {
    put_u64le(
        body.data() + WIRE_BATCH_COUNT_SIZE + size_t(WIRE_ACCOUNT_RECORD_SIZE) * q + WIRE_ACCOUNT_RECORD_TIMESTAMP,
        stamp);
  }
  // The count prefix is written last, because it must be the number of packed records and not the
  // number requested. Two admitted accounts of three give a body of 4 + 80 x 2 = 164 bytes.
  put_u32le(body.data(), queued);
  try {
    // ERR_CORRUPTION serves as the mark for an item the apply did not report on; the loop after
    // the submission looks for it.
    outcomes.assign(queued, ERR_CORRUPTION);
  } catch (const std::bad_alloc&) {
    // Nothing has been submitted yet, so the queued items get the status that stands for a record
    // not written. Items refused earlier keep the status they already have.
    for (uint32_t q = 0; q < queued; q++)
      statuses[positions[q]] = ERR_QUORUM_TIMEOUT;
    return OK;
  }
  bool applied = false;
  LedgerStatus st = submit_and_apply(engine, MSG_CREATE_ACCOUNT_BATCH, body.data(),
                                     uint32_t(WIRE_BATCH_COUNT_SIZE + size_t(WIRE_ACCOUNT_RECORD_SIZE) * queued),
                                     outcomes.data(), queued, &applied);
  // Joins the overall result with the outcomes of the items. Without an apply, all queued items
  // share one status: ERR_CORRUPTION when the record was committed but not read back,
  // ERR_QUORUM_TIMEOUT otherwise.
  for (uint32_t q = 0; q < queued; q++) {
    LedgerStatus item = outcomes[q];
    if (!applied) {
      item = st == ERR_CORRUPTION ? ERR_CORRUPTION : ERR_QUORUM_TIMEOUT;
    } else if (st > OK_DUPLICATE && item == ERR_CORRUPTION) {
      // The apply failed as a whole and left this item's mark in place, so the item takes the
      // overall status. An item that received its own outcome before the failure keeps it.
      item = st;
    }
    statuses[positions[q]] = item;
  }
  return OK;
}

// ---------------------------------------------------------------------------------------------------------------
// Registry reads: the record list copied under the registry's lock, the reply built after.

template <typename Record, typename Encode>
uint32_t reply_record_list(uint8_t* response, const std::vector<Record>& records, uint32_t n, uint32_t record_size,
                           Encode encode) {
  // Computed in size_t, although the reply length is 32 bits wide; the list limits at the top keep
  // the result far below that. The caller must pass n no larger than records.size(), since the
  // loop does not check it.
  size_t size = WIRE_BATCH_COUNT_SIZE + size_t(record_size) * n;
  HeapBuffer reply(static_cast<uint8_t*>(malloc(size)));
  if (!reply) return resp_error(response, ERR_CAPACITY, "alloc failed");
  // The number of records comes first, then the records back to back, so record i starts at 4 +
  // record_size x i. An empty list is a valid reply of 4 bytes.
  put_u32le(reply.get(), n);
  for (uint32_t i = 0; i < n; i++)
    encode(&records[i], reply.get() + WIRE_BATCH_COUNT_SIZE + size_t(record_size) * i);
  return resp_ok_payload(response, reply.get(), uint32_t(size));
}

// The record is copied to the heap, and the buffer is released when the function returns, after
// resp_ok_payload has used it. The caller's stack array is not referred to by the reply.
uint32_t reply_record(uint8_t* response, const uint8_t* record, uint32_t size) {
  HeapBuffer reply(static_cast<uint8_t*>(malloc(size)));
  if (!reply) return resp_error(response, ERR_CAPACITY, "alloc failed");
  memcpy(reply.get(), record, size);
  return resp_ok_payload(response, reply.get(), size);
}

// For requests that may carry more than is read: additional bytes are ignored. A null payload
// passes only with a minimum of 0.
bool short_of(const WireHeader* header, const uint8_t* payload, uint32_t minimum) {
  return payload_len(header) < minimum || (minimum > 0 && payload == nullptr);
}

// For requests with a fixed layout, where a longer payload is as wrong as a shorter one. A null
// payload is refused whatever the length says.
bool not_exactly(const WireHeader* header, const uint8_t* payload, uint32_t exact) {
  return payload_len(header) != exact || payload == nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Ledger creation steps.

void ledger_create_text(char* text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void ledger_create_text(char* text, const char* fmt, ...) {
  // The text is optional for callers that want just the status. One that passes a buffer must give
  // it at least ADMIN_LEDGER_TEXT_MAX bytes; a longer message is cut there and still terminated.
  if (text == nullptr) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, ADMIN_LEDGER_TEXT_MAX, fmt, args);
  va_end(args);
}

// Runs with the ledger registry's lock held by the caller and writes the id into the record only
// on success. The id is not reserved by this: it becomes taken when the create record is applied,
// which is why the submission runs under the create lock.
LedgerStatus choose_auto_ledger_locked(LedgerEngine* engine, LedgerRecord* record, char* text) {
  uint32_t candidate = ledger_directory_next_auto_id_locked(&engine->ledgers);
  for (;;) {
    // Tested on each round, because skipping occupied ids can walk past the end as well. A
    // candidate of 0 means the registry had none to offer.
    if (candidate == 0 || candidate > LEDGER_AUTO_ID_LAST) {
      ledger_create_text(text,
                         "auto ids exhausted: reserved range: the next ledger id would enter 0x%08X..0xFFFFFFFF; pass "
                         "an explicit ledger_id (1..0x%08X)",
                         LEDGER_ID_RESERVED_FIRST, LEDGER_ID_MAX);
      ledger_log_message(LOG_LEVEL_WARN, "server", "ledger_create_auto_exhausted",
                         "[ledger] ledger-create refused ERR_CAPACITY: auto-allocation exhausted, the next ledger id "
                         "would enter the reserved range 0x%08X..0xFFFFFFFF; pass an explicit ledger_id (1..0x%08X)\n",
                         LEDGER_ID_RESERVED_FIRST, LEDGER_ID_MAX);
      return ERR_CAPACITY;
    }
    LedgerAccountSummary summary{};
    // A nonzero return means the index cannot answer. Walking all accounts for each candidate
    // while the registry lock is held would block its other users, so automatic ids are refused
    // until the index is back.
    if (ledger_account_dir_ledger_summary_indexed(&engine->accounts, candidate, &summary) != 0) {
      ledger_create_text(text,
                         "auto ids unavailable: the per-ledger account index is disabled; pass an explicit ledger_id "
                         "(1..0x%08X)",
                         LEDGER_ID_MAX);
      ledger_log_message(LOG_LEVEL_WARN, "server", "ledger_create_auto_no_index",
                         "[ledger] ledger-create refused ERR_CAPACITY: auto-allocation needs the per-ledger account "
                         "index, which is disabled (a growth could not allocate; a rebuild is retried every 10 s); "
                         "pass an explicit ledger_id (1..0x%08X)\n",
                         LEDGER_ID_MAX);
      return ERR_CAPACITY;
    }
    // A candidate that already holds accounts (created on a ledger never registered) is skipped: binding it now
    // could freeze them.
    if (summary.account_count == 0) break;
    // Moves to the next id and tests it again. If the registry offers 7 while unregistered ledgers
    // 7 and 8 hold accounts, the loop ends with 9.
    candidate++;
  }
  record->ledger_id = candidate;
  return OK;
}

// Whether a dry run may walk every account now: only one full walk a second runs while the index is unusable.
bool dry_run_walk_allowed(LedgerEngine* engine) {
  uint64_t now = ledger_mono_ns() / 1000000;
  // The stored value 0 means that no walk has run yet, so a clock reading of 0 is moved to 1 to
  // keep the two apart.
  if (now == 0) now = 1;
  uint64_t last = engine->dry_run_walk_ms.load();
  // With the last walk at 5000 ms, a dry run at 5400 ms is refused and one at 6000 ms is let
  // through.
  if (last != 0 && now - last < DRY_RUN_WALK_INTERVAL_MS) return false;
  // Several threads may pass the test above with the same old value. The exchange succeeds for one
  // of them, and the others are turned away and can retry later.
  return engine->dry_run_walk_ms.compare_exchange_strong(last, now);
}

// Accounts can exist on a ledger that was never registered. This check refuses a record that does
// not fit them, and fills text with what the client can do about it. It sees the accounts as they
// are now, so the answer of a dry run can be outdated by the time of the real create.
LedgerStatus check_accounts_on_new_ledger(LedgerEngine* engine, const LedgerRecord& record, char* text) {
  LedgerAccountSummary summary{};
  uint16_t tier = 0;
  LedgerStatus st = engine_ledger_create_account_conflict(engine, &record, &summary, &tier);
  if (st == OK) return OK;
  unsigned long long count = (unsigned long long)summary.account_count;
  // The first currency found is suggested to the client. When the accounts use more than one, no
  // single registration fits them all, and the log line says so through mixed_currency.
  if (st == ERR_CURRENCY_MISMATCH) {
    ledger_create_text(text,
                       "ledger in use: currency %u: %llu account(s) on ledger %u would freeze if bound to %u; register "
                       "it with currency %u, or use another id",
                       summary.first_currency, count, record.ledger_id, record.currency, summary.first_currency);
    ledger_log_message(LOG_LEVEL_WARN, "server", "ledger_create_currency_conflict",
                       "[ledger] ledger-create %u refused ERR_CURRENCY_MISMATCH: %llu account(s) on ledger %u are in "
                       "currency %u%s and would freeze if it were bound to %u; register it with currency %u, or use "
                       "another id\n",
                       record.ledger_id, count, record.ledger_id, summary.first_currency,
                       summary.mixed_currency != 0 ? " (and at least one other)" : "", record.currency,
                       summary.first_currency);
  } else if (st == ERR_TIER) {
    ledger_create_text(text,
                       "ledger in use: account tier %u: mode %u (tiers %u/%u/%u) does not define it; register ledger "
                       "%u with the tiers its accounts use, or use another id",
                       unsigned(tier), unsigned(record.mode), unsigned(record.default_tier),
                       unsigned(record.position_tier), unsigned(record.settlement_tier), record.ledger_id);
    ledger_log_message(LOG_LEVEL_WARN, "server", "ledger_create_tier_conflict",
                       "[ledger] ledger-create %u refused ERR_TIER: ledger %u holds %llu account(s), some on tier %u, "
                       "which mode %u (default_tier %u, position_tier %u, settlement_tier %u) does not define; they "
                       "would decline ERR_TIER for good. Register it with tiers its accounts use, or use another id\n",
                       record.ledger_id, record.ledger_id, count, unsigned(tier), unsigned(record.mode),
                       unsigned(record.default_tier), unsigned(record.position_tier), unsigned(record.settlement_tier));
  } else {
    // Any status other than the two conflicts is described as a mode the engine does not know, but
    // the status itself is returned unchanged.
    ledger_create_text(text, "unknown ledger mode %u", unsigned(record.mode));
  }
  return st;
}

// The 40-byte record of a successful create, or the refusal with its text.
uint32_t reply_ledger_create(uint8_t* response, LedgerStatus st, const uint8_t* record, const char* text) {
  // The bytes sent back are those of the prepared record, so a client that asked for an automatic
  // id reads its new id from the first field.
  if (st == OK) return reply_record(response, record, LEDGER_RECORD_SIZE);
  // The preparation writes a detailed text for both conflicts. An empty one means that the
  // conflict was found when the committed record was applied, where no text is made, so a short
  // standard one is used.
  if (text[0] == 0 && st == ERR_CURRENCY_MISMATCH) return resp_error(response, st, "ledger in use: other currency");
  if (text[0] == 0 && st == ERR_TIER) return resp_error(response, st, "ledger in use: other tier");
  return reply_error(response, st, text);
}

// Source and currency active flags share their shape: check, submit, save, answer the record as it now stands.
template <typename Exists, typename Save, typename Read>
uint32_t set_registry_active(LedgerEngine* engine, uint32_t kind, const uint8_t* payload, uint8_t* response,
                             Exists exists, Save save, Read read) {
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  uint32_t numeric = get_u32le(payload);
  // Looked up before the lock is taken, so a request for an unknown numeric is answered without
  // waiting for other registry changes and without a log record.
  if (!exists(numeric)) return reply_error(response, ERR_NOT_FOUND);
  uint8_t record[SOURCE_RECORD_SIZE];
  LedgerStatus st;
  bool found = false;
  {
    // The change, the save and the read back share one lock scope. Otherwise another request could
    // flip the flag in between, and the reply would show that request's result.
    std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
    st = apply_registry_metadata_wal_record(engine, kind, payload, REGISTRY_CHANGE_SIZE);
    if (st == OK) {
      save();
      // Read from the registry after the apply, so the reply shows the stored record and not the
      // request. The callback must fill all of the buffer when it returns true, because the whole
      // of it is sent.
      found = read(numeric, record);
    }
  }
  if (st != OK) return reply_error(response, st);
  if (!found) return reply_error(response, ERR_NOT_FOUND);
  return reply_record(response, record, sizeof(record));
}

uint32_t ledger_setting_change(LedgerEngine* engine, uint32_t kind, const uint8_t* payload, uint8_t* response) {
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  // An unknown ledger is refused before anything is logged. No ledger removal is handled among
  // these requests, so the answer does not change between here and the submission below.
  if (!ledger_directory_exists(&engine->ledgers, get_u32le(payload))) {
    return resp_error(response, ERR_INVARIANT_VIOLATED, "unknown ledger");
  }
  LedgerStatus st;
  {
    std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
    // Logs exactly the fixed size, even when the client sent a longer payload. The file is written
    // only after the apply, so it does not hold a setting that was not committed.
    st = apply_registry_metadata_wal_record(engine, kind, payload, LEDGER_SETTING_CHANGE_SIZE);
    if (st == OK) persist_ledgers(engine);
  }
  return st == OK ? reply_empty(response) : reply_error(response, st);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Submission, preparations, persistence.

LedgerStatus apply_registry_metadata_wal_record(LedgerEngine* engine, uint32_t kind, const uint8_t* payload,
                                                uint32_t length) {
  // Two results come back: st tells whether the frame was applied, and outcome tells what the
  // change did. A record can be applied well and still be refused by its rules, and callers must
  // see that refusal.
  LedgerStatus outcome = OK;
  bool applied = false;
  LedgerStatus st = submit_and_apply(engine, kind, payload, length, &outcome, 1, &applied);
  // When no apply ran, outcome still holds its initial OK and must not be returned. The same goes
  // for an apply that failed as a whole.
  if (!applied || st > OK_DUPLICATE) return st;
  return st == OK_DUPLICATE ? OK_DUPLICATE : outcome;
}

// Works out the record that a create would log, without changing the registry, so it can run once
// as a trial and again just before the submission. out is written only when the result is OK; text
// is optional and is cleared at the start, so that an old refusal cannot be sent with a new
// status.
LedgerStatus prepare_ledger_create_wal_record(LedgerEngine* engine, const uint8_t* request, uint8_t* out, char* text,
                                              int dry_run) {
  if (text != nullptr) text[0] = 0;
  if (engine == nullptr || request == nullptr || out == nullptr) return ERR_CONFIG;
  LedgerRecord record;
  ledger_record_decode(request, &record);
  record.active = 1;  // 0 is stored as 1, and every node stores the flag as 1
  if (record.created_at == 0) record.created_at = now_unix_s();
  // Tried before the registry lock is taken, so a rebuild does not run inside it. Only automatic
  // ids need the index to be present; an explicit id has another way to be checked.
  if (record.ledger_id == 0) ledger_account_dir_ledger_index_try_rebuild(&engine->accounts);

  ledger_directory_lock(&engine->ledgers);
  if (record.ledger_id == 0) {
    LedgerStatus st = choose_auto_ledger_locked(engine, &record, text);
    ledger_directory_unlock(&engine->ledgers);
    // The chosen id is known to hold no accounts, so the account check for explicit ids further
    // down is not needed on this path.
    if (st == OK) ledger_record_encode(&record, out);
    return st;
  }
  const LedgerRecord* stored = ledger_directory_get_locked(&engine->ledgers, record.ledger_id);
  LedgerRecord registered{};
  // The pointer refers to the registry's own memory and may be followed only under the lock, so
  // the record is copied first. After the unlock the pointer is compared with null and nothing
  // more.
  if (stored != nullptr) registered = *stored;
  ledger_directory_unlock(&engine->ledgers);
  if (stored != nullptr) {
    if (ledger_identity_equal(registered, record)) {
      // Returns the registered record and not the request, so a repeated create answers with the
      // original creation time.
      ledger_record_encode(&registered, out);  // a repeated create is idempotent
      return OK;
    }
    ledger_create_text(text,
                       "registered with another config: ledger %u has currency %u, mode %u, tiers %u/%u/%u; a ledger "
                       "record cannot be changed",
                       registered.ledger_id, registered.currency, unsigned(registered.mode),
                       unsigned(registered.default_tier), unsigned(registered.position_tier),
                       unsigned(registered.settlement_tier));
    ledger_log_message(LOG_LEVEL_WARN, "server", "ledger_create_config_conflict",
                       "[ledger] ledger-create %u refused ERR_INVARIANT_VIOLATED: ledger %u is registered with another "
                       "configuration (currency %u, mode %u, tiers %u/%u/%u); a ledger record cannot be changed\n",
                       record.ledger_id, registered.ledger_id, registered.currency, unsigned(registered.mode),
                       unsigned(registered.default_tier), unsigned(registered.position_tier),
                       unsigned(registered.settlement_tier));
    return ERR_INVARIANT_VIOLATED;
  }
  // Tested after the lookup, so it concerns ids that are not registered yet.
  if (record.ledger_id > LEDGER_ID_MAX) return ERR_CONFIG;
  // The account check runs outside the registry's spin lock: ledger creates are serialised by the create lock, and
  // the committed record is checked against the accounts again when it is applied.
  if (dry_run != 0 && ledger_account_dir_ledger_index_usable(&engine->accounts) == 0 && !dry_run_walk_allowed(engine)) {
    ledger_create_text(text, "registry check busy; retry");
    return ERR_CAPACITY;
  }
  // The last check for an explicit id. The record is encoded only when it passes, so a refused
  // create leaves out untouched.
  LedgerStatus st = check_accounts_on_new_ledger(engine, record, text);
  if (st == OK) ledger_record_encode(&record, out);
  return st;
}

// Finds out whether the request is new, a repeat or a conflict. A repeat yields the registered
// record, a new unit yields the normalised request with its code filled in, and a conflict writes
// nothing to out. The caller holds registry_metadata_wal_lock, so that a code chosen here is still
// free when the record is applied.
LedgerStatus prepare_currency_create_wal_record(LedgerEngine* engine, const uint8_t* request, uint8_t* out) {
  if (engine == nullptr || request == nullptr || out == nullptr) return ERR_CONFIG;
  CurrencyRecord wanted;
  currency_record_decode(request, &wanted);
  if (!normalise_currency(&wanted)) return ERR_WIRE_PARSE;
  CurrencyRegistry* reg = &engine->currencies;
  CurrencyRecord result = wanted;
  LedgerStatus st = OK;
  bool scale_conflict = false;
  bool rebind_numeric_only = false;
  CurrencyRecord registered{};
  currency_directory_lock(reg);
  const CurrencyRecord* hit =
      wanted.alpha[0] != 0 ? currency_directory_get_by_alpha_locked(reg, wanted.alpha) : nullptr;
  // The ticker is looked up first, then the name, and the code last. A request that gives a known
  // ticker and code 0 is therefore a repeat of that unit and does not receive a new code.
  if (hit == nullptr && wanted.name[0] != 0) hit = currency_directory_get_by_name_locked(reg, wanted.name);
  if (hit != nullptr) {
    registered = *hit;
    // The ticker or name belongs to a unit under another code. Accepting the request would give
    // one name two codes.
    if (wanted.numeric != 0 && wanted.numeric != hit->numeric) {
      st = ERR_INVARIANT_VIOLATED;
    } else if (wanted.scale != hit->scale) {
      // Same unit, other scale: at scale 2 an amount of 100 means 1.00, at scale 3 it means 0.100.
      // Changing the scale would give every stored amount another value.
      st = ERR_INVARIANT_VIOLATED;
      scale_conflict = true;
    } else {
      result = *hit;
    }
  } else if (wanted.numeric != 0 && (hit = currency_directory_get_by_numeric_locked(reg, wanted.numeric)) != nullptr) {
    registered = *hit;
    // Both sides are in the canonical form made by normalise_currency, with zeros after the text,
    // so comparing the ticker over its full width is exact.
    bool same_names = memcmp(hit->alpha, wanted.alpha, CURRENCY_ALPHA_SIZE) == 0 &&
                      strncmp(hit->name, wanted.name, CURRENCY_NAME_SIZE) == 0;
    if (!same_names) {
      st = ERR_INVARIANT_VIOLATED;
      // Remembers that the registered unit has neither ticker nor name, which is how
      // register_currency_locked creates one. The status is the same as for any other conflict;
      // the flag only selects the log message.
      rebind_numeric_only = hit->alpha[0] == 0 && hit->name[0] == 0;
    } else if (wanted.scale != hit->scale) {
      st = ERR_INVARIANT_VIOLATED;
      scale_conflict = true;
    } else {
      result = *hit;
    }
  } else {
    // Neither the names nor the code are registered, so this is a new unit. The code is chosen
    // under the lock that the lookups used.
    if (wanted.numeric == 0) {
      result.numeric = lowest_free_code_locked(reg);
      if (result.numeric == 0) st = ERR_CAPACITY;
    }
    // Capacity matters only for a new unit; a repeat of a registered one still succeeds when the
    // registry is full.
    if (st == OK && reg->count >= reg->capacity) st = ERR_CAPACITY;
  }
  currency_directory_unlock(reg);
  // Both log calls come after the unlock and use the copied record, so writing a log line does not
  // hold up other users of the registry.
  if (scale_conflict) log_scale_conflict(registered, wanted.scale);
  if (rebind_numeric_only) {
    ledger_log_message(LOG_LEVEL_WARN, "registry", "currency_rebind_rejected",
                       "[registry] currency numeric=%u is an auto-registered numeric-only unit; it cannot be rebound "
                       "to a ticker/scale (units are immutable once created). Pre-register units with their real "
                       "ticker+scale \xE2\x80\x94 run registry_strict=1 so a transfer referencing an unregistered unit "
                       "is rejected instead of creating a permanent numeric-only stub.\n",
                       registered.numeric);
  }
  if (st == OK) currency_record_encode(&result, out);
  return st;
}

uint8_t server_autoregister_scale(LedgerEngine* engine, uint32_t code) {
  uint8_t scale = currency_autoregister_scale(code);
  // The cheap tests come first: a code whose standard scale is 0 needs no walk over the accounts,
  // and without an engine there are no accounts to look at.
  if (scale == 0 || engine == nullptr || !accounts_use_currency(engine, code)) return scale;
  ledger_log_message(LOG_LEVEL_WARN, "registry", "currency_autoregister_in_use",
                     "[registry] currency %u is auto-registered at scale 0, not its ISO 4217 scale %u: accounts "
                     "already use it unregistered, and their amounts were entered at scale 0. Register it explicitly "
                     "before first use to get a decimal scale\n",
                     code, unsigned(scale));
  // Scale 0 keeps the amounts as they were entered. With a standard scale of 2, an entered 500
  // would from then on be read as 5.00.
  return 0;
}

LedgerStatus server_create_accounts(LedgerEngine* engine, const uint8_t* payload, uint32_t count, uint32_t* statuses,
                                    uint32_t flags) {
  (void)flags;
  // Accounts that already exist with the same content are reported as OK and not logged again, so
  // a client can repeat a batch after a lost reply.
  return create_accounts(engine, payload, count, statuses, false);
}

LedgerStatus ledger_server_create_accounts(LedgerEngine* engine, const uint8_t* payload, uint32_t count,
                                           uint32_t* statuses) {
  return server_create_accounts(engine, payload, count, statuses, 0);
}

LedgerStatus ledger_server_create_account_replicated(LedgerEngine* engine, const uint8_t* payload, uint32_t* statuses) {
  // Logs the record even when the account exists. The payload still needs the count prefix in
  // front of its one account record, because create_accounts skips that prefix without reading it.
  return create_accounts(engine, payload, 1, statuses, true);
}

// Checks run from cheap to costly and end in one logged record. *text is set only for refusals
// that have an explanation; it points to a constant or to this thread's buffer, so the caller must
// not free it, and must use it before the next activation on the same thread.
LedgerStatus ledger_server_activate_feature(LedgerEngine* engine, uint32_t feature, const char** text) {
  if (text != nullptr) *text = nullptr;
  auto refuse = [&](LedgerStatus st, const char* why) {
    if (text != nullptr) *text = why;
    return st;
  };
  if (engine == nullptr) return ERR_CONFIG;
  // The range test comes first, because shifting the mask by more than its width would be
  // undefined.
  if (feature > FEATURE_ID_MAX || ((ledger_features_supported_mask() >> feature) & 1) == 0) {
    return refuse(ERR_CONFIG, "unsupported feature");
  }
  switch (feature) {
    case FEATURE_RESERVE_EXPIRY:
    case FEATURE_SNAPSHOT_CLUSTER_CONFIG:
    case FEATURE_ALWAYS_ON_4:
    case FEATURE_LEDGER_REGISTRY_EXPLICIT:
    case FEATURE_EXPORT_LEASE_OWNER:
    case FEATURE_JOIN_FULL_V3:
      return OK;  // always on in this build: nothing to write
    default:
      break;
  }
  // Asked before anything is written: once the record is committed, a voter without support for
  // the feature would have to apply something it does not know.
  if (cluster_all_voters_support(engine->runtime.cluster, uint64_t(1) << feature) == 0) {
    return refuse(ERR_CONFIG, UNVOTED_FEATURE_TEXT);
  }
  // An active feature skips the two special checks below but is still submitted, so a repeated
  // activation goes through the log like the first.
  bool active = ledger_features_is_active(&engine->features, feature);
  if (feature == FEATURE_HISTORY_PURGE && !active) {
    const char* why = engine_history_purge_activation_refusal(engine);
    if (why != nullptr) return refuse(ERR_CONFIG, why);
  }
  // Created unlocked, since only enforcement needs the lock this early. Owning it through one
  // object releases it on every return below.
  std::unique_lock<std::mutex> registry(engine->registry_metadata_wal_lock, std::defer_lock);
  if (feature == FEATURE_LEDGER_REGISTRY_ENFORCE && !active) {
    // Held into the submission, so no account lands on an unregistered ledger between the count and the record.
    registry.lock();
    uint64_t count = 0;
    uint32_t first_ledger = 0;
    uint32_t first_currency = 0;
    // A nonzero return means the accounts could not be counted. That is refused like a positive
    // count, because activating without knowing could freeze accounts.
    if (engine_accounts_on_unregistered_ledgers(engine, &count, &first_ledger, &first_currency) != 0) {
      return refuse(ERR_CAPACITY,
                    "ledger-registry-enforce refused: could not count the accounts on unregistered ledgers (out of "
                    "memory); nothing was activated");
    }
    if (count != 0) {
      snprintf(tl_feature_text, sizeof(tl_feature_text),
               "ledger-registry-enforce refused: %llu account(s) on unregistered ledgers (first: ledger %u, currency "
               "%u) would freeze; register those ledgers first",
               (unsigned long long)count, first_ledger, first_currency);
      return refuse(ERR_CONFIG, tl_feature_text);
    }
  }
  uint8_t record[ADMIN_FEATURE_PAYLOAD_MAX];
  size_t length = engine_feature_activation_payload(engine, feature, record, sizeof(record));
  // A length of 0 means that no payload could be built, and the activation is refused before any
  // record is written.
  if (length == 0) return refuse(ERR_CONFIG, "feature payload");
  // Taken now unless enforcement already holds it. Locking a std::mutex twice on one thread is
  // undefined behaviour, hence the test.
  if (!registry.owns_lock()) registry.lock();
  // The cut is entered after the registry lock and left as soon as the record has been applied, so
  // the file save below runs outside it.
  engine_cut_enter(engine);
  LedgerStatus st = apply_registry_metadata_wal_record(engine, MSG_FEATURE_ACTIVATE, record, uint32_t(length));
  engine_cut_exit(engine);
  if (st == OK) persist_features(engine);
  return st;
}

LedgerStatus persist_features(LedgerEngine* engine) {
  if (engine == nullptr) return ERR_CONFIG;
  return save_registry_file(engine, "features.dat",
                            [&](const char* path) { return ledger_features_save(&engine->features, path); });
}

LedgerStatus persist_source_directory(LedgerEngine* engine) {
  if (engine == nullptr) return ERR_CONFIG;
  return save_registry_file(engine, "sources.dat",
                            [&](const char* path) { return source_directory_save(&engine->sources, path); });
}

LedgerStatus persist_currency_directory(LedgerEngine* engine) {
  if (engine == nullptr) return ERR_CONFIG;
  return save_registry_file(engine, "currencies.dat",
                            [&](const char* path) { return currency_directory_save(&engine->currencies, path); });
}

// ---------------------------------------------------------------------------------------------------------------
// Request handlers.

uint32_t server_handle_update_account(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                      const uint8_t* payload, uint8_t* response) {
  // The length is checked before decoding, since wire_decode_account_update is given the payload
  // without its length.
  if (not_exactly(header, payload, WIRE_ACCOUNT_UPDATE_SIZE)) {
    return resp_error(response, ERR_WIRE_PARSE, "bad payload length");
  }
  AccountUpdateRequest update;
  if (wire_decode_account_update(payload, &update) != 0) {
    return resp_error(response, ERR_WIRE_PARSE, "account key reserved field not zero");
  }
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  // A client sends its one new value at 0x20 for either kind (0x28 is reserved); the engine takes a new high limit
  // from the high field, so the value is placed there too, in the record every node applies.
  uint8_t record[WIRE_ACCOUNT_UPDATE_SIZE];
  // The payload is read-only, and the record that gets logged may differ from it, so the change is
  // made in a local copy.
  memcpy(record, payload, sizeof(record));
  // Copies the 8 bytes at offset 32 to offset 40 for a high limit. For a low limit the record is
  // logged as the client sent it.
  if (update.kind == ACCOUNT_UPDATE_LIMIT_HIGH) memcpy(record + 40, record + 32, 8);
  LedgerStatus st;
  {
    std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
    // The engine's one road for account changes: checked, stamped, written and applied with every write held off.
    st = engine_account_change_submit(engine, MSG_UPDATE_ACCOUNT, record, sizeof(record), tl_meta_gate_term);
  }
  return st == OK ? reply_empty(response) : reply_error(response, st);
}

uint32_t server_handle_ledger_create(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                     const uint8_t* payload, uint8_t* response) {
  if (short_of(header, payload, LEDGER_RECORD_SIZE)) return resp_error(response, ERR_WIRE_PARSE, "short payload");
  if (get_u32le(payload) >= LEDGER_ID_RESERVED_FIRST) {
    return resp_error(response, ERR_WIRE_PARSE, "reserved internal ledger_id");
  }
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  char text[ADMIN_LEDGER_TEXT_MAX] = {};
  uint8_t record[LEDGER_RECORD_SIZE];
  LedgerStatus st;
  {
    std::lock_guard<std::mutex> create(engine->ledger_create_wal_lock);
    // A trial run that logs nothing. Without it, a create that is going to be refused could first
    // register a currency, and a registered unit is permanent.
    st = prepare_ledger_create_wal_record(engine, payload, record, text, 1);
  }
  if (st != OK) return reply_error(response, st, text);
  // A ledger names its currency: an unregistered one is registered first (unless the registry is strict).
  uint32_t currency = get_u32le(record + 4);
  if (currency >= 1 && currency <= CODE_MAX && !currency_directory_exists(&engine->currencies, currency)) {
    if (engine->config.registry_strict) return reply_error(response, ERR_UNKNOWN_CURRENCY);
    // Taken and released before the create lock is needed again. The final step takes the create
    // lock first and the registry lock second, and taking them in the other order anywhere could
    // deadlock.
    std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
    st = register_currency_locked(engine, currency);
    if (st != OK) return reply_error(response, st);
  }
  {
    std::lock_guard<std::mutex> create(engine->ledger_create_wal_lock);
    std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
    // Prepared again because both locks were free for a while: another create may have taken the
    // id. An automatic id can differ from the one found in the trial run, and this second record
    // is the one that is logged and returned.
    st = prepare_ledger_create_wal_record(engine, payload, record, text, 0);
    if (st == OK) {
      LedgerStatus outcome = OK;
      bool applied = false;
      // Uses submit_and_apply directly so that the outcome of the item and the applied flag can be
      // told apart. With both locks held, the id chosen above cannot be given to a second create
      // before this one is applied.
      st = submit_and_apply(engine, MSG_LEDGER_CREATE, record, LEDGER_RECORD_SIZE, &outcome, 1, &applied);
      // A conflict found at the apply is applied as a no-op everywhere: its status is the outcome.
      if (applied && st <= OK_DUPLICATE) st = outcome;
      if (st == OK) persist_ledgers(engine);
    }
  }
  return reply_ledger_create(response, st, record, text);
}

uint32_t server_handle_ledger_list(LedgerServer*, LedgerEngine* engine, const WireHeader*, const uint8_t*,
                                   uint8_t* response) {
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  std::vector<LedgerRecord> records;
  try {
    // One element more than a reply can hold. Exactly 5324 ledgers give a full list, while 5325
    // are noticed and refused instead of being cut without notice.
    records.resize(LEDGER_LIST_MAX + 1);
  } catch (const std::bad_alloc&) {
    return resp_error(response, ERR_CAPACITY, "alloc failed");
  }
  uint32_t n = ledger_directory_flatten(&engine->ledgers, records.data(), uint32_t(records.size()));
  if (n > LEDGER_LIST_MAX) return resp_error(response, ERR_CAPACITY, "too many ledgers for one response");
  return reply_record_list(response, records, n, LEDGER_RECORD_SIZE,
                           [](const LedgerRecord* r, uint8_t* out) { ledger_record_encode(r, out); });
}

uint32_t server_handle_ledger_get(LedgerServer*, LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                  uint8_t* response) {
  if (short_of(header, payload, 8)) return resp_error(response, ERR_WIRE_PARSE, "short payload");
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  LedgerRecord record{};
  ledger_directory_lock(&engine->ledgers);
  const LedgerRecord* stored = ledger_directory_get_locked(&engine->ledgers, get_u32le(payload));
  // Copied under the lock and encoded after it. The pointer itself is used later only to tell
  // whether the ledger was found.
  if (stored != nullptr) record = *stored;
  ledger_directory_unlock(&engine->ledgers);
  if (stored == nullptr) return resp_error(response, ERR_NOT_FOUND, "ledger not registered");
  uint8_t out[LEDGER_RECORD_SIZE];
  ledger_record_encode(&record, out);
  return reply_record(response, out, sizeof(out));
}

uint32_t server_handle_ledger_source_change(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                            const uint8_t* payload, uint8_t* response) {
  if (not_exactly(header, payload, REGISTRY_CHANGE_SIZE)) return resp_error(response, ERR_WIRE_PARSE, "payload size");
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  // Every type other than the removal is treated as an addition; the dispatcher sends just these
  // two types here.
  uint32_t kind = header->msg_type == MSG_LEDGER_REMOVE_SOURCE ? MSG_LEDGER_REMOVE_SOURCE : MSG_LEDGER_ADD_SOURCE;
  if (!ledger_directory_exists(&engine->ledgers, get_u32le(payload))) {
    return resp_error(response, ERR_UNKNOWN_LEDGER, "unknown ledger_id");
  }
  // Negative means an unknown source, 0 an inactive one and a positive value an active one. The
  // test applies to removals too, so an inactive source has to be activated before its pair can be
  // removed.
  int source = source_directory_active_check(&engine->sources, get_u32le(payload + 4));
  if (source < 0) return resp_error(response, ERR_SOURCE_UNKNOWN, "unknown source numeric");
  if (source == 0) return resp_error(response, ERR_SOURCE_INACTIVE, "inactive source numeric");
  LedgerStatus st;
  {
    std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
    st = apply_registry_metadata_wal_record(engine, kind, payload, REGISTRY_CHANGE_SIZE);
    // Saved for a repeated change as well, so repeating a request writes the file again from the
    // state in memory.
    if (st <= OK_DUPLICATE) persist_source_allow(engine);
  }
  // A pair already present (or already absent) is no error here.
  return st <= OK_DUPLICATE ? reply_empty(response) : reply_error(response, st);
}

uint32_t server_handle_ledger_list_sources(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                           const uint8_t* payload, uint8_t* response) {
  if (short_of(header, payload, 8)) return resp_error(response, ERR_WIRE_PARSE, "short payload");
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  std::vector<uint32_t> ids;
  try {
    ids.resize(LEDGER_SOURCES_MAX);
  } catch (const std::bad_alloc&) {
    return resp_error(response, ERR_CAPACITY, "alloc failed");
  }
  uint32_t n =
      ledger_source_allow_list_for_ledger(&engine->source_allow, get_u32le(payload), ids.data(), LEDGER_SOURCES_MAX);
  // Keeps n within the array that reply_record_list reads. A ledger with more than 4096 sources
  // gets 4096 of them, whereas the ledger list refuses a result that is too long.
  if (n > LEDGER_SOURCES_MAX) n = LEDGER_SOURCES_MAX;
  return reply_record_list(response, ids, n, 4, [](const uint32_t* id, uint8_t* out) { put_u32le(out, *id); });
}

uint32_t server_handle_ledger_set_expiry(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                         const uint8_t* payload, uint8_t* response) {
  if (short_of(header, payload, LEDGER_SETTING_CHANGE_SIZE)) {
    return resp_error(response, ERR_WIRE_PARSE, "short payload");
  }
  return ledger_setting_change(engine, MSG_LEDGER_SET_EXPIRY, payload, response);
}

uint32_t server_handle_ledger_set_max_amount(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                             const uint8_t* payload, uint8_t* response) {
  if (short_of(header, payload, LEDGER_SETTING_CHANGE_SIZE)) {
    return resp_error(response, ERR_WIRE_PARSE, "short payload");
  }
  // The value is sent as 64 unsigned bits. Read as signed, 0xFFFFFFFFFFFFFFFF is -1 and is
  // refused, while 0 is accepted.
  if (int64_t(get_u64le(payload + 8)) < 0) return resp_error(response, ERR_WIRE_PARSE, "max_txn_amount must be >= 0");
  return ledger_setting_change(engine, MSG_LEDGER_SET_MAX_AMOUNT, payload, response);
}

uint32_t server_handle_source_create(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                     const uint8_t* payload, uint8_t* response) {
  if (short_of(header, payload, SOURCE_RECORD_SIZE)) return resp_error(response, ERR_WIRE_PARSE, "short payload");
  std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  SourceRecord record;
  source_record_decode(payload, &record);
  // The label may use its whole field without a terminator, so it is copied into a buffer with one
  // more zero byte before validation. The validated form replaces the client's bytes, and lookups
  // use that form.
  char bounded[SOURCE_ALPHA_SIZE + 1] = {};
  memcpy(bounded, record.alpha, SOURCE_ALPHA_SIZE);
  char label[SOURCE_ALPHA_SIZE];
  if (source_alpha_validate(bounded, label) != 1) return reply_error(response, ERR_WIRE_PARSE);
  memcpy(record.alpha, label, SOURCE_ALPHA_SIZE);
  record.active = 1;  // 0 is stored as 1, and every node stores the flag as 1
  if (record.created_at == 0) record.created_at = now_unix_s();
  SourceRegistry* reg = &engine->sources;
  LedgerStatus st = OK;
  source_directory_lock(reg);
  const SourceRecord* by_label = source_directory_get_by_alpha_locked(reg, label);
  if (by_label != nullptr) {
    // The label is registered: its record is submitted again, unless the request names another numeric.
    if (record.numeric != 0 && record.numeric != by_label->numeric) {
      st = ERR_INVARIANT_VIOLATED;
    } else {
      record = *by_label;
    }
  } else {
    // A new label. An explicit numeric must be unused; 0 asks for the next one, and getting 0 back
    // means that none is left.
    if (record.numeric != 0) {
      if (source_directory_get_by_numeric_locked(reg, record.numeric) != nullptr) st = ERR_INVARIANT_VIOLATED;
    } else {
      record.numeric = source_directory_next_numeric_locked(reg);
      if (record.numeric == 0) st = ERR_CAPACITY;
    }
    // Reached for new sources only, so a repeated create still works when the registry is full.
    if (st == OK && reg->count >= reg->capacity) st = ERR_CAPACITY;
  }
  source_directory_unlock(reg);
  if (st != OK) return reply_error(response, st);
  uint8_t out[SOURCE_RECORD_SIZE];
  source_record_encode(&record, out);
  // The registry lock is free again here, but registry_metadata_wal_lock is still held, so another
  // create cannot take the chosen numeric before this record is applied.
  st = apply_registry_metadata_wal_record(engine, MSG_SOURCE_CREATE, out, sizeof(out));
  if (st != OK) return reply_error(response, st);
  persist_source_directory(engine);
  return reply_record(response, out, sizeof(out));
}

uint32_t server_handle_source_list(LedgerServer*, LedgerEngine* engine, const WireHeader*, const uint8_t*,
                                   uint8_t* response) {
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  std::vector<SourceRecord> records;
  try {
    // Sized one above the limit for the same reason as the ledger list: it separates a full list
    // from one that does not fit.
    records.resize(RECORD64_LIST_MAX + 1);
  } catch (const std::bad_alloc&) {
    return resp_error(response, ERR_CAPACITY, "alloc failed");
  }
  uint32_t n = source_directory_flatten(&engine->sources, records.data(), uint32_t(records.size()));
  if (n > RECORD64_LIST_MAX) return resp_error(response, ERR_CAPACITY, "too many sources for one response");
  return reply_record_list(response, records, n, SOURCE_RECORD_SIZE,
                           [](const SourceRecord* r, uint8_t* out) { source_record_encode(r, out); });
}

uint32_t server_handle_source_get(LedgerServer*, LedgerEngine* engine, const WireHeader* header, const uint8_t* payload,
                                  uint8_t* response) {
  if (short_of(header, payload, 8)) return resp_error(response, ERR_WIRE_PARSE, "short payload");
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  SourceRecord record{};
  source_directory_lock(&engine->sources);
  // The pointer is good only while the registry is locked, so the record is copied and then
  // encoded outside the lock.
  const SourceRecord* stored = source_directory_get_by_numeric_locked(&engine->sources, get_u32le(payload));
  if (stored != nullptr) record = *stored;
  source_directory_unlock(&engine->sources);
  if (stored == nullptr) return resp_error(response, ERR_NOT_FOUND, "source not registered");
  uint8_t out[SOURCE_RECORD_SIZE];
  source_record_encode(&record, out);
  return reply_record(response, out, sizeof(out));
}

uint32_t server_handle_source_set_active(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                         const uint8_t* payload, uint8_t* response) {
  if (not_exactly(header, payload, REGISTRY_CHANGE_SIZE)) return resp_error(response, ERR_WIRE_PARSE, "payload size");
  // Any result from 0 up counts as existing, because an inactive source must be found in order to
  // be activated again.
  return set_registry_active(
      engine, MSG_SOURCE_SET_ACTIVE, payload, response,
      [&](uint32_t numeric) { return source_directory_active_check(&engine->sources, numeric) >= 0; },
      [&] { persist_source_directory(engine); },
      [&](uint32_t numeric, uint8_t* out) {
        source_directory_lock(&engine->sources);
        const SourceRecord* r = source_directory_get_by_numeric_locked(&engine->sources, numeric);
        // Encoded while the lock is held, straight from the registry's memory, so no copy of the
        // record is needed.
        if (r != nullptr) source_record_encode(r, out);
        source_directory_unlock(&engine->sources);
        return r != nullptr;
      });
}

uint32_t server_handle_account_set_active(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                          const uint8_t* payload, uint8_t* response) {
  if (not_exactly(header, payload, ACCOUNT_ACTIVE_CHANGE_SIZE)) {
    return resp_error(response, ERR_WIRE_PARSE, "bad payload length");
  }
  AccountKey key;
  // The key is decoded here only to reject a malformed one; the raw bytes are what the engine
  // receives.
  if (wire_account_key_decode(payload, &key) != 0) {
    return resp_error(response, ERR_WIRE_PARSE, "account key reserved field not zero");
  }
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  // The account must exist and not be closed: checked by the engine with the change, where no write can move it.
  uint8_t record[ACCOUNT_ACTIVE_CHANGE_SIZE];
  // A local copy, because the engine takes a writable record and the client's payload is
  // read-only.
  memcpy(record, payload, sizeof(record));
  LedgerStatus st =
      engine_account_change_submit(engine, MSG_ACCOUNT_SET_ACTIVE, record, sizeof(record), tl_meta_gate_term);
  return st == OK ? reply_empty(response) : reply_error(response, st);
}

uint32_t server_handle_create_account_batch(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                            const uint8_t* payload, uint8_t* response) {
  uint32_t length = payload_len(header);
  if (length < WIRE_BATCH_COUNT_SIZE || payload == nullptr) {
    return resp_error(response, ERR_WIRE_PARSE, "short account batch");
  }
  uint32_t count = get_u32le(payload);
  // The length must match the count exactly; the sum is done in 64 bits so it cannot wrap. With 3
  // accounts it is 4 + 80 x 3 = 244 bytes.
  if (count == 0 || count > WIRE_BATCH_MAX ||
      uint64_t(length) != WIRE_BATCH_COUNT_SIZE + uint64_t(WIRE_ACCOUNT_RECORD_SIZE) * count) {
    return resp_error(response, ERR_WIRE_PARSE, "bad account batch");
  }
  // The array is left uninitialised, which is fine because create_accounts sets every entry before
  // it returns OK, and the only other result ends the request without reading it.
  std::unique_ptr<uint32_t[]> statuses(new (std::nothrow) uint32_t[count]);
  if (!statuses || server_create_accounts(engine, payload, count, statuses.get(), 0) == ERR_CONFIG) {
    return resp_error(response, ERR_CONFIG, "account batch alloc");
  }
  uint32_t reply_len = 0;
  // Encoded directly behind the space for the header in the response buffer, so the payload is not
  // copied again; the call below then completes the message around it.
  wire_encode_account_batch_resp(statuses.get(), count, response + WIRE_HEADER_SIZE, CONN_BUF, &reply_len);
  return resp_ok_payload_inplace_cap(response, reply_len, CONN_BUF);
}

uint32_t server_handle_currency_create(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                       const uint8_t* payload, uint8_t* response) {
  if (short_of(header, payload, CURRENCY_RECORD_SIZE)) return resp_error(response, ERR_WIRE_PARSE, "short payload");
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
  // The code and the scale are read from their raw offsets 0 and 8, because this check comes
  // before the preparation that decodes the record.
  uint32_t code = get_u32le(payload);
  uint8_t scale = payload[8];
  // Accounts made before the code was registered entered their amounts at scale 0: another scale would rescale them.
  if (scale != 0 && code >= 1 && code <= CODE_MAX && !currency_directory_exists(&engine->currencies, code) &&
      accounts_use_currency(engine, code)) {
    // At scale 2 an entered 5 would be posted as 500 where the same input posted 5 before. A code
    // of 0 skips this check, as no particular unit is named yet.
    char text[WIRE_ERROR_TEXT_MAX + 1];
    snprintf(text, sizeof(text),
             "currency in use: accounts already use %u unregistered, at scale 0; registering it at scale %u would "
             "multiply entered amounts; register it at scale 0",
             code, unsigned(scale));
    ledger_log_message(LOG_LEVEL_WARN, "registry", "currency_create_scale_in_use",
                       "[registry] currency-create %u at scale %u refused: accounts already use it unregistered, at "
                       "scale 0, and the same command would then post 10^%u times their amounts. Register it at "
                       "scale 0\n",
                       code, unsigned(scale), unsigned(scale));
    return resp_error(response, ERR_INVARIANT_VIOLATED, text);
  }
  uint8_t record[CURRENCY_RECORD_SIZE];
  LedgerStatus st = prepare_currency_create_wal_record(engine, payload, record);
  // The lock taken at the top covers the account check, the preparation and the submission, so no
  // account can start using the code between the check and the registration.
  if (st == OK) st = apply_registry_metadata_wal_record(engine, MSG_CURRENCY_CREATE, record, sizeof(record));
  if (st != OK) return reply_error(response, st);
  persist_currency_directory(engine);
  return reply_record(response, record, sizeof(record));
}

uint32_t server_handle_currency_list(LedgerServer*, LedgerEngine* engine, const WireHeader*, const uint8_t*,
                                     uint8_t* response) {
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  std::vector<CurrencyRecord> records;
  try {
    records.resize(RECORD64_LIST_MAX + 1);
  } catch (const std::bad_alloc&) {
    return resp_error(response, ERR_CAPACITY, "alloc failed");
  }
  uint32_t n = currency_directory_flatten(&engine->currencies, records.data(), uint32_t(records.size()));
  if (n > RECORD64_LIST_MAX) return resp_error(response, ERR_CAPACITY, "too many currencies for one response");
  return reply_record_list(response, records, n, CURRENCY_RECORD_SIZE,
                           [](const CurrencyRecord* r, uint8_t* out) { currency_record_encode(r, out); });
}

uint32_t server_handle_currency_get(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                    const uint8_t* payload, uint8_t* response) {
  if (short_of(header, payload, 8)) return resp_error(response, ERR_WIRE_PARSE, "short payload");
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  CurrencyRecord record{};
  currency_directory_lock(&engine->currencies);
  const CurrencyRecord* stored = currency_directory_get_by_numeric_locked(&engine->currencies, get_u32le(payload));
  // Same pattern as the other get requests: copy under the lock, then test the pointer for null
  // and encode the copy.
  if (stored != nullptr) record = *stored;
  currency_directory_unlock(&engine->currencies);
  if (stored == nullptr) return resp_error(response, ERR_NOT_FOUND, "currency not registered");
  uint8_t out[CURRENCY_RECORD_SIZE];
  currency_record_encode(&record, out);
  return reply_record(response, out, sizeof(out));
}

uint32_t server_handle_currency_set_active(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                           const uint8_t* payload, uint8_t* response) {
  if (not_exactly(header, payload, REGISTRY_CHANGE_SIZE)) return resp_error(response, ERR_WIRE_PARSE, "payload size");
  // Shares the path of the source flag; the callbacks supply the lookup, the save and the read
  // back for currencies.
  return set_registry_active(
      engine, MSG_CURRENCY_SET_ACTIVE, payload, response,
      [&](uint32_t numeric) { return currency_directory_active_check(&engine->currencies, numeric) >= 0; },
      [&] { persist_currency_directory(engine); },
      [&](uint32_t numeric, uint8_t* out) {
        currency_directory_lock(&engine->currencies);
        const CurrencyRecord* r = currency_directory_get_by_numeric_locked(&engine->currencies, numeric);
        if (r != nullptr) currency_record_encode(r, out);
        currency_directory_unlock(&engine->currencies);
        return r != nullptr;
      });
}

uint32_t server_handle_registry_strict(LedgerServer*, LedgerEngine* engine, const WireHeader*, const uint8_t*,
                                       uint8_t* response) {
  if (engine == nullptr) return reply_error(response, ERR_CONFIG);
  std::vector<LedgerRecord> ledgers;
  try {
    // Allocated before the lock is taken and sized for a full registry, so the list always fits
    // and other registry changes do not wait for the allocation.
    ledgers.resize(LEDGER_REGISTRY_CAPACITY);
  } catch (const std::bad_alloc&) {
    return resp_error(response, ERR_CAPACITY, "OOM");
  }
  std::lock_guard<std::mutex> registry(engine->registry_metadata_wal_lock);
  uint32_t n = ledger_directory_flatten(&engine->ledgers, ledgers.data(), uint32_t(ledgers.size()));
  // Every ledger's currency is registered before enforcement starts refusing unregistered ones.
  for (uint32_t i = 0; i < n; i++) {
    uint32_t code = ledgers[i].currency;
    // Codes 0 and 0xFFFFFFFF cannot be registered and are passed over. Ledgers that share a
    // currency cause one registration, because the second finds it present.
    if (code < 1 || code > CODE_MAX || currency_directory_exists(&engine->currencies, code)) continue;
    LedgerStatus st = register_currency_locked(engine, code);
    // Stops before enforcement is switched on. Currencies registered so far stay, and a repeated
    // request skips them and goes on with the rest.
    if (st != OK) return reply_error(response, st);
  }
  // The record is the 32-bit value 1 in little-endian order. This request can only turn
  // enforcement on; no payload of the client is read.
  uint8_t enforcement[4];
  put_u32le(enforcement, 1);
  LedgerStatus st =
      apply_registry_metadata_wal_record(engine, MSG_REGISTRY_STRICT_MODE, enforcement, sizeof(enforcement));
  if (st != OK) return reply_error(response, st);
  persist_currency_directory(engine);
  return reply_empty(response);
}

uint32_t server_handle_feature_activate(LedgerServer*, LedgerEngine* engine, const WireHeader* header,
                                        const uint8_t* payload, uint8_t* response) {
  if (short_of(header, payload, 4)) return resp_error(response, ERR_WIRE_PARSE, "short payload");
  const char* text = nullptr;
  // The text is used for a refusal only. It may be null, in which case the reply carries the
  // standard string of the status.
  LedgerStatus st = ledger_server_activate_feature(engine, get_u32le(payload), &text);
  return st == OK ? reply_empty(response) : reply_error(response, st, text);
}

// Must list the same message types as the switch in server_handle_admin_request. A type added only
// here would be claimed and then answered with "unknown msg_type"; one added only there would not
// be announced by this function.
bool server_admin_request_handles(uint8_t msg_type) {
  switch (msg_type) {
    case MSG_UPDATE_ACCOUNT:
    case MSG_LEDGER_CREATE:
    case MSG_LEDGER_LIST:
    case MSG_LEDGER_GET:
    case MSG_LEDGER_ADD_SOURCE:
    case MSG_LEDGER_REMOVE_SOURCE:
    case MSG_LEDGER_LIST_SOURCES:
    case MSG_LEDGER_SET_EXPIRY:
    case MSG_LEDGER_SET_MAX_AMOUNT:
    case MSG_SOURCE_CREATE:
    case MSG_SOURCE_LIST:
    case MSG_SOURCE_GET:
    case MSG_SOURCE_SET_ACTIVE:
    case MSG_ACCOUNT_SET_ACTIVE:
    case MSG_CREATE_ACCOUNT_BATCH:
    case MSG_CURRENCY_CREATE:
    case MSG_CURRENCY_LIST:
    case MSG_CURRENCY_GET:
    case MSG_CURRENCY_SET_ACTIVE:
    case MSG_REGISTRY_STRICT_MODE:
    case MSG_FEATURE_ACTIVATE:
      return true;
    default:
      return false;
  }
}

uint32_t server_handle_admin_request(LedgerServer* server, LedgerEngine* engine, const WireHeader* header,
                                     const uint8_t* payload, uint8_t* response) {
  // All handlers have the same signature, so the switch only selects one and the arguments are
  // written in a single place.
  auto run = [&](uint32_t (*handler)(LedgerServer*, LedgerEngine*, const WireHeader*, const uint8_t*, uint8_t*)) {
    return handler(server, engine, header, payload, response);
  };
  // A missing header is treated as type 0, so it is not dereferenced. Handlers check the payload
  // themselves; this function passes it on unread.
  switch (header != nullptr ? header->msg_type : 0) {
    case MSG_UPDATE_ACCOUNT:
      return run(server_handle_update_account);
    case MSG_LEDGER_CREATE:
      return run(server_handle_ledger_create);
    case MSG_LEDGER_LIST:
      return run(server_handle_ledger_list);
    case MSG_LEDGER_GET:
      return run(server_handle_ledger_get);
    case MSG_LEDGER_ADD_SOURCE:
    case MSG_LEDGER_REMOVE_SOURCE:
      return run(server_handle_ledger_source_change);
    case MSG_LEDGER_LIST_SOURCES:
      return run(server_handle_ledger_list_sources);
    case MSG_LEDGER_SET_EXPIRY:
      return run(server_handle_ledger_set_expiry);
    case MSG_LEDGER_SET_MAX_AMOUNT:
      return run(server_handle_ledger_set_max_amount);
    case MSG_SOURCE_CREATE:
      return run(server_handle_source_create);
    case MSG_SOURCE_LIST:
      return run(server_handle_source_list);
    case MSG_SOURCE_GET:
      return run(server_handle_source_get);
    case MSG_SOURCE_SET_ACTIVE:
      return run(server_handle_source_set_active);
    case MSG_ACCOUNT_SET_ACTIVE:
      return run(server_handle_account_set_active);
    case MSG_CREATE_ACCOUNT_BATCH:
      return run(server_handle_create_account_batch);
    case MSG_CURRENCY_CREATE:
      return run(server_handle_currency_create);
    case MSG_CURRENCY_LIST:
      return run(server_handle_currency_list);
    case MSG_CURRENCY_GET:
      return run(server_handle_currency_get);
    case MSG_CURRENCY_SET_ACTIVE:
      return run(server_handle_currency_set_active);
    case MSG_REGISTRY_STRICT_MODE:
      return run(server_handle_registry_strict);
    case MSG_FEATURE_ACTIVATE:
      return run(server_handle_feature_activate);
    default:
      return resp_error(response, ERR_CONFIG, "unknown msg_type");
  }
}
