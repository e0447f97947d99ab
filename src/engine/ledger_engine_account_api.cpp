// Account create: the leader's admission, the preparation and the publication of committed creates, singly
// and in batches, idempotent by key and attributes, plus the per-thread metadata frame context.
// Invariant: every create runs under the account-metadata mutex; room is decided before anything is written; with a
// WAL the account store holds the create record before the account is visible in memory, and a record that reached
// the store is in memory too (its history event may follow on a retry); an id lives under one key only.
// Callers: the server (admission), the committed metadata apply (prepare and publish), the daemon (direct create).
#include <string.h>

#include <vector>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_account_internal.h"
#include "engine/ledger_engine_admission.h"
#include "engine/ledger_engine_admit_gate.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

namespace {

// Turns create requests into account records, judges them against the in-memory slabs and adds the
// accepted ones to the store and the slabs. prepare_common fills a record, checks it and stamps
// its creation time, and the batch admission then compares it with earlier records of the same
// batch that no slab holds yet. The batch publish judges its items again, appends the new records
// to the store, then their history events, and inserts them into the slabs last. The per-thread
// frame context numbers those events between frame begin and frame end. Slab locks cover single
// lookups and inserts, while the metadata mutex spans a whole publish.
struct MetaFrameContext {
  uint64_t frame_seq;
  uint64_t frame_hlc;
  uint32_t next_event_index;
  uint32_t open;  // a committed frame is being applied: account changes now are its, not direct ones
};

// Per thread: the metadata frame the calling thread is applying.
thread_local MetaFrameContext t_meta_frame = {0, 0, 0, 0};

// Preset in an item's status before a batch of one. If it is still there afterwards, the call
// returned before it reached the item, and the call's own status is the answer.
constexpr LedgerStatus STATUS_UNWRITTEN = 0x7FFFFFFE;

// Ledger 0 is refused here, while engine_prepare_account_create_apply lets it through and has its
// own upper bound.
bool ledger_ok_for_client(uint32_t ledger) { return ledger >= 1 && ledger <= ACCOUNT_LEDGER_MAX_CLIENT; }

uint64_t record_fingerprint(const AccountRecord* r) {
  uint64_t fp = 0;
  // Lowest byte first, mirroring the store loop in build_prepared: bytes 34 12 00 00 00 (hex) read
  // back as 0x1234. The cast comes before the shift because the last byte moves by 32 bits, too
  // far for an int.
  for (int i = 0; i < 5; i++) fp |= uint64_t(r->bytes[AccountRecord::FINGERPRINT + i]) << (8 * i);
  return fp;
}

// Limits are stored as raw 64-bit patterns, so the cast restores the sign: a stored
// 0xFFFFFFFFFFFFFFFF reads as -1.
int64_t limit_low(const AccountRecord* r) { return int64_t(acct_get_u64(r, AccountRecord::LIMIT_LOW)); }
int64_t limit_high(const AccountRecord* r) { return int64_t(acct_get_u64(r, AccountRecord::LIMIT_HIGH)); }
uint16_t flags_of(const AccountRecord* r) { return acct_get_u16(r, AccountRecord::FLAGS); }
uint16_t tier_of(const AccountRecord* r) { return acct_get_u16(r, AccountRecord::TIER); }
uint32_t ledger_of(const AccountRecord* r) { return acct_get_u32(r, AccountRecord::LEDGER); }
uint32_t currency_of(const AccountRecord* r) { return acct_get_u32(r, AccountRecord::CURRENCY); }
uint64_t created_at_of(const AccountRecord* r) { return acct_get_u64(r, AccountRecord::CREATED_AT); }

void build_prepared(const AccountCreateRequest* req, AccountRecord* out) {
  // Balances and CREATED_AT are not set below and stay zero; prepare_common stamps the time only
  // once every check has passed.
  memset(out, 0, sizeof(*out));
  memcpy(out->bytes + AccountRecord::ID, req->account_id, 16);
  acct_put_u32(out, AccountRecord::LEDGER, req->ledger);
  acct_put_u32(out, AccountRecord::CURRENCY, req->currency);
  acct_put_u16(out, AccountRecord::TIER, req->tier);
  acct_put_u16(out, AccountRecord::FLAGS, req->flags);
  acct_put_u64(out, AccountRecord::LIMIT_LOW, uint64_t(req->limit_low));
  acct_put_u64(out, AccountRecord::LIMIT_HIGH, uint64_t(req->limit_high));
  // Reduced to 0 or 1 because account_create_attrs_match compares this byte directly: a request
  // with has_value 7 and its retry with 1 must match.
  out->bytes[AccountRecord::HAS_VALUE] = req->has_value != 0 ? 1 : 0;
  acct_put_u64(out, AccountRecord::VALUE, req->has_value != 0 ? req->value : 0);
  // Keeps whether the account was created inactive apart from FLAGS, whose inactive bit
  // engine_set_account_active can change later.
  uint8_t state = ACCOUNT_CREATION_FP_PRESENT;
  if (req->flags & ACCOUNT_FLAG_INACTIVE) state |= ACCOUNT_CREATION_FP_INACTIVE;
  out->bytes[AccountRecord::CREATION_STATE] = state;
  // Remembers the limits as they were at creation, so that a repeated create is still recognised
  // after a limit update has overwritten them.
  uint64_t fp = engine_account_creation_fingerprint(req->limit_low, req->limit_high);
  for (int i = 0; i < 5; i++) out->bytes[AccountRecord::FINGERPRINT + i] = uint8_t(fp >> (8 * i));
}

bool same_id(const AccountRecord* a, const AccountRecord* b) {
  return memcmp(a->bytes + AccountRecord::ID, b->bytes + AccountRecord::ID, 16) == 0;
}

bool same_key(const AccountRecord* a, const AccountRecord* b) {
  // Relies on the record layout keeping the whole key in the first 24 bytes; moving a field into
  // or out of that range changes which accounts count as the same.
  return memcmp(a->bytes, b->bytes, 24) == 0;
}

// Verdict of a create against the directory (slab lock held): 0 new, OK_DUPLICATE, or ERR_ACCOUNT_CONFLICT.
// *existing_out receives the record with the exact key when there is one.
LedgerStatus verdict_locked(AccountSlab* slab, const AccountRecord* prepared, AccountRecord** existing_out) {
  AccountKey key = acct_record_key(prepared);
  AccountRecord* existing = ledger_account_slab_find_exact(slab, &key);
  if (existing_out != nullptr) *existing_out = existing;
  if (existing == nullptr) {
    // The exact key is absent, but the id may sit in this slab under another key. That is a
    // conflict, because an id may belong to one key only.
    return ledger_account_slab_find_any_id_p1(slab, key.id_lo, key.id_hi) != nullptr ? LedgerStatus(ERR_ACCOUNT_CONFLICT) : LedgerStatus(0);
  }
  return account_create_attrs_match(existing, prepared) ? OK_DUPLICATE : ERR_ACCOUNT_CONFLICT;
}

bool is_control(const AccountRecord* r) { return (flags_of(r) & ACCOUNT_FLAG_CONTROL) != 0; }

// Whether records already holds a control account for the candidate's ledger, currency and tier.
bool control_in(const std::vector<AccountRecord>& records, const AccountRecord* candidate) {
  for (const AccountRecord& r : records) {
    if (is_control(&r) && ledger_of(&r) == ledger_of(candidate) && currency_of(&r) == currency_of(candidate) &&
        tier_of(&r) == tier_of(candidate)) {
      return true;
    }
  }
  return false;
}

AccountHistoryEvent create_event(const AccountRecord* prepared) {
  // Zero-initialised, so the old-limit fields stay zero: a create has no earlier limits.
  AccountHistoryEvent e{};
  acct_event_put_u64(&e, AccountHistoryEvent::TIMESTAMP, created_at_of(prepared));
  acct_event_put_u32(&e, AccountHistoryEvent::LEDGER, ledger_of(prepared));
  acct_event_put_u32(&e, AccountHistoryEvent::CURRENCY, currency_of(prepared));
  memcpy(e.bytes + AccountHistoryEvent::ID, prepared->bytes + AccountRecord::ID, 16);
  acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_LOW, uint64_t(limit_low(prepared)));
  acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_HIGH, uint64_t(limit_high(prepared)));
  acct_event_put_u64(&e, AccountHistoryEvent::VALUE, acct_get_u64(prepared, AccountRecord::VALUE));
  e.bytes[AccountHistoryEvent::KIND] = ACCOUNT_HISTORY_CREATE;
  // A limit update stores its kind in this byte; a create fills both new limits and stores 3.
  e.bytes[AccountHistoryEvent::WHICH_LIMIT] = 3;
  e.bytes[AccountHistoryEvent::HAS_VALUE] = prepared->bytes[AccountRecord::HAS_VALUE];
  return e;
}

// A duplicate that is the same create applied again at a frame: its history event is written once more.
bool same_create_again(const LedgerEngine* engine, const AccountRecord* existing, const AccountRecord* prepared) {
  // The creation stamp tells a re-applied create from a client's retry. An account stamped 500
  // that meets a record stamped 500 is the same create, while a retry prepared later and stamped
  // 620 is a plain duplicate. Zero stamps are excluded, so two unstamped records do not pass as
  // the same create.
  return engine->wal_opened.load() && t_meta_frame.frame_seq != 0 && created_at_of(prepared) != 0 &&
         existing != nullptr && created_at_of(existing) == created_at_of(prepared);
}

// Appends the record to its slab (slab lock held, room checked by the caller).
void insert_locked(LedgerEngine* engine, AccountSlab* slab, const AccountRecord* prepared) {
  // The record is stored and counted before it is indexed, because the fallback rebuild has to
  // find it among the slab's records.
  slab->records[slab->count] = *prepared;
  slab->count++;
  AccountKey key = acct_record_key(prepared);
  if (ledger_account_slab_pk_insert(slab, slab->count - 1, &key) != 0) ledger_account_slab_pk_rebuild(slab);
  ledger_account_dir_ledger_index_note(&engine->accounts, &slab->records[slab->count - 1]);
  // Atomic because the count spans all slabs while only this slab's lock is held; the room checks
  // read it as the total for the directory.
  engine->accounts.live_count.fetch_add(1);
}

// Preparation shared by the three preparing entries (after their argument checks).
LedgerStatus prepare_common(LedgerEngine* engine, const AccountCreateRequest* req, AccountRecord* prepared) {
  LedgerRecord ledger{};
  int found = 0;
  LedgerStatus st = engine_admit_ledger(engine, req->ledger, req->currency, &ledger, &found);
  if (st != OK) return st;
  // The tier is checked only when a ledger record was found. With position tier 10 and settlement
  // tier 20, a position-settlement ledger accepts 10 or 20 and answers 30 with ERR_TIER; a
  // default-mode ledger accepts its one default tier.
  if (found) {
    if (ledger.mode == LEDGER_MODE_DEFAULT) {
      if (req->tier != ledger.default_tier) return ERR_TIER;
    } else if (ledger.mode == LEDGER_MODE_POSITION_SETTLEMENT) {
      if (req->tier != ledger.position_tier && req->tier != ledger.settlement_tier) return ERR_TIER;
    } else {
      return ERR_CONFIG;
    }
  }
  st = engine_admit_currency(engine, req->currency);
  if (st != OK) return st;
  // Released on return, so OK holds only for this moment. Another create may be published before
  // this one, which is why the publish judges the record again.
  std::lock_guard<std::mutex> meta(engine->account_meta_mutex);
  build_prepared(req, prepared);
  AccountKey key = acct_record_key(prepared);
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, &key));
  if (slab == nullptr) return ERR_CAPACITY;
  ledger_account_slab_lock(slab);
  LedgerStatus verdict = verdict_locked(slab, prepared, nullptr);
  // Comes before the room check, so a repeated create is still answered OK_DUPLICATE when the
  // directory is full.
  if (verdict != 0) {
    ledger_account_slab_unlock(slab);
    return verdict;
  }
  // Both bounds must hold. With 400 live accounts of 1000 allowed, a create whose slab already
  // holds 64 of 64 records is still refused, as its key can go into no other slab.
  bool room = engine->accounts.live_count.load() < engine->config.max_accounts && slab->count < slab->capacity;
  ledger_account_slab_unlock(slab);
  if (!room) return ERR_CAPACITY;
  // Asked across the directory rather than in this slab: accounts that share ledger, currency and
  // tier have different ids and may lie in different slabs.
  if (is_control(prepared) &&
      ledger_account_dir_control_exists(&engine->accounts, req->ledger, req->currency, req->tier)) {
    return ERR_CONTROL_DUPLICATE;
  }
  // Stamped last, so a refused create keeps zero here. The stamp also becomes the timestamp of the
  // create's history event.
  acct_put_u64(prepared, AccountRecord::CREATED_AT, engine_hlc_now(engine));
  return OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Metadata frame context.

void engine_meta_frame_begin(uint64_t frame_seq, uint64_t frame_hlc) { t_meta_frame = {frame_seq, frame_hlc, 0, 1}; }
// Changes the time alone; the event index runs on, so positions already handed out in this frame
// are not given twice.
void engine_meta_frame_set_hlc(uint64_t frame_hlc) { t_meta_frame.frame_hlc = frame_hlc; }
uint64_t engine_meta_frame_hlc(void) { return t_meta_frame.frame_hlc; }
// Clears everything, so a later direct change on this thread is not taken for part of the finished
// frame.
void engine_meta_frame_end(void) { t_meta_frame = {0, 0, 0, 0}; }
// Kept apart from the sequence number, so a frame begun with sequence 0 still counts as open even
// though its events get no position.
int engine_meta_frame_open(void) { return t_meta_frame.open != 0 ? 1 : 0; }
uint64_t engine_meta_frame_seq(void) { return t_meta_frame.frame_seq; }

AccountHistoryPosition engine_meta_frame_next_position(void) {
  AccountHistoryPosition p{0, 0, 0};
  if (t_meta_frame.frame_seq == 0) return p;
  p.frame_seq = t_meta_frame.frame_seq;
  // After a begin with sequence 42, three calls return indexes 0, 1 and 2 of frame 42. An index is
  // used up once taken, even if the append that follows fails.
  p.event_index = t_meta_frame.next_event_index++;
  p.flags = t_meta_frame.frame_hlc == 0 ? ACCOUNT_HISTORY_POS_NODE_LOCAL : 0;
  return p;
}

// ---------------------------------------------------------------------------------------------------------------
// Helpers shared with the update file.

const char* engine_account_store_dir(const LedgerEngine* engine) {
  return engine->config.meta_dir[0] != 0 ? engine->config.meta_dir : engine->config.data_dir;
}

int engine_account_history_append(LedgerEngine* engine, const AccountHistoryEvent* events,
                                  const AccountHistoryPosition* positions, uint32_t n) {
  // Returns before the store pointer is read, so an empty append needs no store.
  if (n == 0) return 0;
  AcctStore* store = engine->acct_store;
  if (engine->replay_active.load() != 0) return acct_store_append_history_replay(store, events, positions, n);
  return acct_store_append_history_batch_pos(store, events, positions, n);
}

void engine_account_store_compact_due(LedgerEngine* engine) {
  uint64_t live = engine->accounts.live_count.load();
  // From the small-account bound upwards the threshold grows in step with the number of live
  // accounts, so twice the accounts allow twice the bytes.
  uint64_t threshold = live < ACCOUNT_COMPACT_SMALL_ACCOUNTS ? ACCOUNT_COMPACT_SMALL_THRESHOLD
                                                             : live * ACCOUNT_COMPACT_BYTES_PER_ACCOUNT;
  uint64_t capacity = engine->config.max_accounts;
  // The store takes a 32-bit capacity. Without the clamp, 4294967296 would be cut to 0 by the cast
  // below.
  if (capacity > UINT32_MAX) capacity = UINT32_MAX;
  if (acct_store_compact_if_needed(engine->acct_store, uint32_t(capacity), threshold) != 0) {
    ledger_log_message(LOG_LEVEL_WARN, "storage", "compact_failed",
                       "[acct_store] opportunistic metadata compaction failed; append log remains durable\n");
  }
}

__int128 engine_account_net(const AccountRecord* r) {
  // Widened before adding, because four 64-bit amounts can leave the 64-bit range. Posted credits
  // 500, posted debits 200, pending credits 50 and pending debits 80 give 270.
  return __int128(int64_t(acct_get_u64(r, AccountRecord::CREDITS_POSTED))) -
         __int128(int64_t(acct_get_u64(r, AccountRecord::DEBITS_POSTED))) +
         __int128(int64_t(acct_get_u64(r, AccountRecord::CREDITS_PENDING))) -
         __int128(int64_t(acct_get_u64(r, AccountRecord::DEBITS_PENDING)));
}

// A non-null result comes with the slab locked, and the caller must unlock *slab_out; the record
// may be used only until then. On null no lock is held and *slab_out is null.
AccountRecord* engine_account_lock_exact(LedgerEngine* engine, const AccountKey* key, AccountSlab** slab_out) {
  *slab_out = nullptr;
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, key));
  if (slab == nullptr) return nullptr;
  ledger_account_slab_lock(slab);
  AccountRecord* r = ledger_account_slab_find_exact(slab, key);
  if (r == nullptr) {
    ledger_account_slab_unlock(slab);
    return nullptr;
  }
  *slab_out = slab;
  return r;
}

// ---------------------------------------------------------------------------------------------------------------
// Create.

uint64_t engine_account_creation_fingerprint(int64_t low, int64_t high) {
  // The masked value has to fit in the five bytes the record keeps, or a fingerprint read back
  // could differ from a freshly computed one.
  return acct_creation_fingerprint_mix(low, high) & ACCOUNT_CREATION_FP_MASK;
}

int account_create_attrs_match(const AccountRecord* stored, const AccountRecord* candidate) {
  if (stored == nullptr || candidate == nullptr) return 0;
  if (tier_of(stored) != tier_of(candidate)) return 0;
  if ((flags_of(stored) & ACCOUNT_CREATE_ATTR_MASK) != (flags_of(candidate) & ACCOUNT_CREATE_ATTR_MASK)) return 0;
  uint8_t has_value = stored->bytes[AccountRecord::HAS_VALUE];
  if (has_value != candidate->bytes[AccountRecord::HAS_VALUE]) return 0;
  if (has_value && acct_get_u64(stored, AccountRecord::VALUE) != acct_get_u64(candidate, AccountRecord::VALUE)) {
    return 0;
  }
  uint8_t state = stored->bytes[AccountRecord::CREATION_STATE];
  // Without a fingerprint neither the limits nor the creation-time active state is compared, so a
  // create with other limits still counts as a match.
  if ((state & ACCOUNT_CREATION_FP_PRESENT) == 0) return 1;  // an older build's account
  // Compares the state at creation rather than the current flag, since the account may have been
  // switched on or off since.
  bool stored_inactive = (state & ACCOUNT_CREATION_FP_INACTIVE) != 0;
  bool candidate_inactive = (flags_of(candidate) & ACCOUNT_FLAG_INACTIVE) != 0;
  if (stored_inactive != candidate_inactive) return 0;
  uint64_t fp = record_fingerprint(stored);
  // When the current limits still give the stored fingerprint they are taken as unchanged and
  // compared exactly. Otherwise the fingerprint alone decides: an account created with 0 to 1000
  // and later raised to 5000 still matches a retry with 0 to 1000.
  if (engine_account_creation_fingerprint(limit_low(stored), limit_high(stored)) == fp) {
    return limit_low(candidate) == limit_low(stored) && limit_high(candidate) == limit_high(stored);
  }
  return engine_account_creation_fingerprint(limit_low(candidate), limit_high(candidate)) == fp;
}

LedgerStatus engine_prepare_account_create(LedgerEngine* engine, const AccountCreateRequest* req,
                                           AccountRecord* prepared) {
  if (engine == nullptr || req == nullptr || prepared == nullptr) return ERR_CONFIG;
  if (!ledger_ok_for_client(req->ledger) || req->limit_high < req->limit_low) return ERR_CONFIG;
  return prepare_common(engine, req, prepared);
}

LedgerStatus engine_prepare_account_create_apply(LedgerEngine* engine, const AccountCreateRequest* req,
                                                 AccountRecord* prepared) {
  if (engine == nullptr || req == nullptr || prepared == nullptr) return ERR_CONFIG;
  // Accepts ledger 0 and a different upper bound than the client entry. Equal limits are allowed;
  // only a high limit below the low one is refused.
  if (req->ledger > ACCOUNT_LEDGER_MAX_APPLY || req->limit_high < req->limit_low) return ERR_CONFIG;
  return prepare_common(engine, req, prepared);
}

// The caller passes in earlier the records already admitted to this batch. Each is counted as one
// future account, so a duplicate left in that list would use up room it does not need.
LedgerStatus engine_account_create_batch_admit(LedgerEngine* engine, const AccountCreateRequest* req,
                                               const AccountRecord* earlier, uint32_t n_earlier,
                                               AccountRecord* prepared) {
  if (engine == nullptr || req == nullptr || prepared == nullptr || (n_earlier > 0 && earlier == nullptr)) {
    return ERR_CONFIG;
  }
  if (!ledger_ok_for_client(req->ledger) || req->limit_high < req->limit_low) return ERR_CONFIG;
  LedgerStatus st = prepare_common(engine, req, prepared);
  if (st != OK) return st;
  AccountKey key = acct_record_key(prepared);
  uint32_t slab_index = ledger_account_slab_id(&engine->accounts, &key);
  uint32_t same_slab = 0;
  for (uint32_t i = 0; i < n_earlier; i++) {
    const AccountRecord* e = &earlier[i];
    // The slabs cannot know the batch's own records, so the duplicate and conflict rules are
    // repeated here against the earlier ones.
    if (same_id(e, prepared)) {
      if (same_key(e, prepared)) return account_create_attrs_match(e, prepared) ? OK_DUPLICATE : ERR_ACCOUNT_CONFLICT;
      return ERR_ACCOUNT_CONFLICT;
    }
    if (is_control(e) && is_control(prepared) && ledger_of(e) == ledger_of(prepared) &&
        currency_of(e) == currency_of(prepared) && tier_of(e) == tier_of(prepared)) {
      return ERR_CONTROL_DUPLICATE;
    }
    AccountKey ek = acct_record_key(e);
    if (ledger_account_slab_id(&engine->accounts, &ek) == slab_index) same_slab++;
  }
  // With 100 accounts allowed and 97 live, two earlier records leave room for this one, while
  // three make 100 and give ERR_CAPACITY.
  if (uint64_t(n_earlier) + engine->accounts.live_count.load() >= engine->config.max_accounts) return ERR_CAPACITY;
  // No null check is needed: prepare_common has already answered ERR_CAPACITY when this key has no
  // slab.
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, slab_index);
  ledger_account_slab_lock(slab);
  // In a slab holding 62 of 64 records, one earlier record for the same slab leaves room (63 is
  // below 64), while two do not.
  bool room = uint64_t(same_slab) + slab->count < slab->capacity;
  ledger_account_slab_unlock(slab);
  return room ? OK : ERR_CAPACITY;
}

LedgerStatus engine_publish_prepared_account_create(LedgerEngine* engine, const AccountRecord* prepared) {
  // One create is a batch of one, so both forms keep the same order of room check, append and insert.
  LedgerStatus item = STATUS_UNWRITTEN;
  LedgerStatus call = engine_publish_prepared_account_create_batch(engine, prepared, 1, &item);
  return item != STATUS_UNWRITTEN ? item : call;
}

// Refusals of single items, such as a conflict or a lack of room before the append, appear only in
// statuses, and the call can still return OK. Callers must therefore read each item's status as
// well as the result.
LedgerStatus engine_publish_prepared_account_create_batch(LedgerEngine* engine, const AccountRecord* prepared,
                                                          uint32_t n, LedgerStatus* statuses) {
  EngineWriteHold hold(engine);
  if (!hold.admitted) {
    for (uint32_t i = 0; statuses != nullptr && i < n; i++)
      statuses[i] = ERR_WAL_TIMEOUT;
    return ERR_WAL_TIMEOUT;
  }
  if (engine == nullptr || prepared == nullptr || statuses == nullptr || n == 0) return ERR_CONFIG;
  std::vector<AccountRecord> fresh;           // new records, in item order
  std::vector<uint32_t> fresh_items;          // their item indices
  std::vector<AccountHistoryEvent> events;    // queued history events
  std::vector<AccountHistoryPosition> positions;
  std::vector<uint32_t> event_items;          // items that queued an event
  std::vector<uint32_t> pending;              // per slab: new records accepted in this call
  try {
    // Each vector gets at most one entry per item, so reserving n keeps later pushes from
    // allocating. Running out of memory thus shows up here, before anything is written, rather
    // than between the store append and the inserts.
    fresh.reserve(n);
    fresh_items.reserve(n);
    events.reserve(n);
    positions.reserve(n);
    event_items.reserve(n);
    pending.assign(engine->accounts.slab_count, 0);
  } catch (...) {
    return ERR_CONFIG;
  }
  // Held until the return, so no other create can take the room or the control slot between the
  // checks, the append and the inserts.
  std::lock_guard<std::mutex> meta(engine->account_meta_mutex);
  for (uint32_t i = 0; i < n; i++) {
    const AccountRecord* p = &prepared[i];
    if (ledger_of(p) > ACCOUNT_LEDGER_MAX_APPLY) {
      statuses[i] = ERR_CONFIG;
      continue;
    }
    AccountKey key = acct_record_key(p);
    uint32_t slab_index = ledger_account_slab_id(&engine->accounts, &key);
    AccountSlab* slab = ledger_account_slab_at(&engine->accounts, slab_index);
    if (slab == nullptr) {
      statuses[i] = ERR_CAPACITY;
      continue;
    }
    ledger_account_slab_lock(slab);
    AccountRecord* existing = nullptr;
    LedgerStatus verdict = verdict_locked(slab, p, &existing);
    // Decided before the unlock, because existing points into the slab's own memory.
    bool again = verdict == OK_DUPLICATE && same_create_again(engine, existing, p);
    uint32_t slab_count = slab->count;
    uint32_t slab_capacity = slab->capacity;
    ledger_account_slab_unlock(slab);
    if (verdict == 0) {
      const AccountRecord* earlier = nullptr;
      // Earlier new items of this call are in no slab yet. For one key sent twice with equal
      // attributes and a third time with other limits, the first is new, the second OK_DUPLICATE
      // and the third ERR_ACCOUNT_CONFLICT.
      for (const AccountRecord& f : fresh) {
        if (same_id(&f, p)) {
          earlier = &f;
          break;
        }
      }
      if (earlier != nullptr) {
        statuses[i] = same_key(earlier, p) && account_create_attrs_match(earlier, p) ? OK_DUPLICATE
                                                                                      : ERR_ACCOUNT_CONFLICT;
        continue;
      }
      // In a slab with 10 of 12 records the call's first two new items fit; for the third, 2 + 10
      // is no longer below 12 and it gets ERR_CAPACITY.
      if (uint64_t(pending[slab_index]) + slab_count < slab_capacity &&
          engine->accounts.live_count.load() + fresh.size() < engine->config.max_accounts) {
        // The directory does not yet hold this batch's own creates: an earlier control account of the batch for
        // the same ledger, currency and tier counts as well.
        if (is_control(p) && (control_in(fresh, p) || ledger_account_dir_control_exists(&engine->accounts, ledger_of(p),
                                                                                        currency_of(p), tier_of(p)))) {
          statuses[i] = ERR_CONTROL_DUPLICATE;
          continue;
        }
        pending[slab_index]++;
        // The item's status stays unwritten until the insert, or until a failed append sets it.
        // fresh pairs with fresh_items, and events with event_items, so each pair must grow
        // together.
        fresh.push_back(*p);
        fresh_items.push_back(i);
        events.push_back(create_event(p));
        event_items.push_back(i);
      } else {
        statuses[i] = ERR_CAPACITY;
      }
    } else if (verdict == OK_DUPLICATE) {
      statuses[i] = OK_DUPLICATE;
      if (again) {
        bool queued = false;
        // Two items of the call may repeat the same re-applied create; only the first of them
        // queues the event.
        for (uint32_t e : event_items) queued = queued || same_id(&prepared[e], p);
        if (!queued) {
          events.push_back(create_event(p));
          event_items.push_back(i);
        }
      }
    } else {
      statuses[i] = verdict;
    }
  }
  // Without an open log neither the store nor the history is written, and the accounts live in
  // memory only.
  bool wal_open = engine->wal_opened.load() != 0;
  bool history_failed = false;
  if (wal_open && !events.empty()) {
    // Positions are taken in item order before either append, so applying the frame again gives
    // the same positions as long as the same items queue events.
    for (size_t e = 0; e < events.size(); e++) positions.push_back(engine_meta_frame_next_position());
    if (!fresh.empty() && acct_store_append_batch(engine->acct_store, fresh.data(), uint32_t(fresh.size())) != 0) {
      // Covers re-applied duplicates as well as new items, since their missing event was not
      // written either. Memory is untouched at this point, and items refused earlier keep their
      // own status.
      for (uint32_t item : event_items) statuses[item] = ERR_DISK_WRITE;
      return ERR_DISK_WRITE;
    }
    history_failed =
        engine_account_history_append(engine, events.data(), positions.data(), uint32_t(events.size())) != 0;
  }
  // From here the change log holds every fresh record, so memory must hold it too: a restart would otherwise bring
  // back an account this node answered as not created. After a failed history append the same create applied
  // again at a frame finds the account and appends the missing event.
  LedgerStatus result = OK;
  for (size_t f = 0; f < fresh.size(); f++) {
    const AccountRecord* p = &fresh[f];
    AccountKey key = acct_record_key(p);
    AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, &key));
    ledger_account_slab_lock(slab);
    // Something may have placed this id meanwhile (a load runs without the metadata mutex): the item is done
    // only when the present account is this very create; under another key or attributes it conflicts.
    LedgerStatus verdict = verdict_locked(slab, p, nullptr);
    if (verdict == OK_DUPLICATE) {
      // Reported as OK rather than OK_DUPLICATE, because the record was accepted as new and
      // appended by this very call.
      statuses[fresh_items[f]] = OK;
    } else if (verdict == ERR_ACCOUNT_CONFLICT) {
      statuses[fresh_items[f]] = ERR_ACCOUNT_CONFLICT;
    } else if (slab->count < slab->capacity) {
      insert_locked(engine, slab, p);
      statuses[fresh_items[f]] = OK;
    } else {
      // The room was checked under the metadata mutex before the append; only a load that broke the directory's
      // single-writer rule can have taken it. Memory can no longer match the change log: halt.
      uint32_t slab_count = slab->count;
      uint32_t slab_capacity = slab->capacity;
      ledger_account_slab_unlock(slab);
      engine_halt_fmt(engine, "engine", "account_create_no_room_after_append",
                      "[engine] account 0x%016llx%016llx on ledger %u is in accounts.meta.log but its slab filled "
                      "(%u of %u records) between the room check and the insert: memory no longer matches the "
                      "account store. Halting; a restart loads the account from the store",
                      (unsigned long long)key.id_hi, (unsigned long long)key.id_lo, key.ledger, slab_count,
                      slab_capacity);
      statuses[fresh_items[f]] = ERR_CAPACITY;
      result = ERR_CAPACITY;
      // Skips the unlock at the end of the loop, as the slab was already unlocked before the halt.
      continue;
    }
    ledger_account_slab_unlock(slab);
  }
  if (history_failed) {
    for (uint32_t item : event_items) {
      // The accounts are in memory and in the store, but the error is reported so that the create
      // is applied again and its event written. Items that ended in a conflict or without room
      // keep that status.
      if (statuses[item] == OK || statuses[item] == OK_DUPLICATE) statuses[item] = ERR_DISK_WRITE;
    }
    result = ERR_DISK_WRITE;
  }
  // Runs after the inserts, so the live count behind the threshold includes the new accounts, and
  // with no slab lock held.
  if (wal_open && !fresh.empty()) engine_account_store_compact_due(engine);
  return result;
}

LedgerStatus engine_create_account(LedgerEngine* engine, const AccountCreateRequest* req) {
  EngineWriteHold hold(engine);
  if (!hold.admitted) return ERR_WAL_TIMEOUT;
  AccountRecord prepared;
  LedgerStatus st = engine_prepare_account_create(engine, req, &prepared);
  // A repeated create ends here with OK_DUPLICATE and never reaches the publish.
  if (st != OK) return st;
  LedgerStatus item = STATUS_UNWRITTEN;
  LedgerStatus call = engine_publish_prepared_account_create_batch(engine, &prepared, 1, &item);
  // The item's status comes first because the call can return OK although this one account was
  // refused.
  if (item != STATUS_UNWRITTEN) return item;
  return call < 2 ? ERR_QUORUM_TIMEOUT : call;
}
