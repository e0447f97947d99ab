// Committed metadata frames (registry, account, feature, export-lease and history-purge records): decoded by
// message kind and applied through the registry and account operations, on the leader right after its commit and
// on every follower, boot replay and mirror alike.
// Invariant: the same committed record leaves the same state on every node: creates store the record the frame
// carries (its timestamp included), and a fixed set of conflicts is a logged no-op everywhere.
// Callers: the committed-frame apply driver, boot replay, the mirror, and the replicated writes of this folder.
#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include "apply/ledger_apply_metadata.h"
#include "engine/ledger_account_codec.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention.h"
#include "wal/wal.h"

namespace {

// Turns one committed metadata record into a change of registries, accounts or features. Both
// public entry points go through apply_frame, which opens a meta frame for the seq, lets
// metadata_apply_inner decode the record and pick a handler by kind, and closes the frame again.
// Registry handlers change the in-memory directory first and then save its file through changed
// and persist. Account handlers leave the record's timestamp in the open meta frame, so
// apply_frame has to read it before closing. Afterwards tolerated conflicts become success, and
// last_applied_meta_seq is raised for records that count as applied.
constexpr uint32_t ACCOUNT_UPDATE_LEGACY_SIZE = 48;
// The body length is what tells a current layout from a legacy one. That a legacy update and a
// current set-active are both 48 bytes does no harm, because the kind has already been chosen by
// then.
constexpr uint32_t ACCOUNT_ACTIVE_SIZE = 48;
constexpr uint32_t ACCOUNT_ACTIVE_LEGACY_SIZE = 32;

// Zero means the record carries no timestamp; the create paths then leave the prepared record's
// creation time as it is.
uint64_t record_timestamp(const uint8_t* record) { return get_u64le(record + WIRE_ACCOUNT_RECORD_TIMESTAMP); }

// Saves one registry file of the metadata directory; a failure is a disk write error.
template <typename Save>
LedgerStatus persist(LedgerEngine* engine, const char* name, Save save) {
  const char* dir = engine_account_store_dir(engine);
  if (dir == nullptr || dir[0] == 0) return OK;  // an engine without a directory keeps its registries in memory
  char path[REGISTRY_PATH_MAX];
  // snprintf returns the length it needed, so a result at or above the buffer size means the path
  // was cut off. Refusing it avoids saving under a truncated name.
  if (snprintf(path, sizeof(path), "%s/%s", dir, name) >= int(sizeof(path))) return ERR_CONFIG;
  return save(path) == OK ? OK : ERR_DISK_WRITE;
}

// A registry change answered 0 or 1 is saved; anything else is answered as it is.
template <typename Save>
LedgerStatus changed(LedgerEngine* engine, LedgerStatus st, const char* name, Save save) {
  // Relies on OK and OK_DUPLICATE being the two lowest statuses. A duplicate is saved as well, so
  // applying a record again writes the file even though memory did not change. A failed save
  // replaces the status; otherwise the original 0 or 1 is handed on.
  if (st > OK_DUPLICATE) return st;
  LedgerStatus saved = persist(engine, name, save);
  return saved != OK ? saved : st;
}

// Callers pass the registry call itself as st, so the directory in memory has changed before its
// file is written.
LedgerStatus save_ledgers(LedgerEngine* e, LedgerStatus st) {
  return changed(e, st, "ledgers.dat", [&](const char* p) { return ledger_directory_save(&e->ledgers, p); });
}
LedgerStatus save_sources(LedgerEngine* e, LedgerStatus st) {
  return changed(e, st, "sources.dat", [&](const char* p) { return source_directory_save(&e->sources, p); });
}
LedgerStatus save_allow(LedgerEngine* e, LedgerStatus st) {
  return changed(e, st, "ledger_sources.dat",
                 [&](const char* p) { return ledger_source_allow_save(&e->source_allow, p); });
}
LedgerStatus save_currencies(LedgerEngine* e, LedgerStatus st) {
  return changed(e, st, "currencies.dat", [&](const char* p) { return currency_directory_save(&e->currencies, p); });
}

// For records that create or add something, already being there is as good as done. Handlers that
// do not use this may return OK_DUPLICATE, which apply_frame does not treat as an error either.
LedgerStatus one_count_as_zero(LedgerStatus st) { return st == OK_DUPLICATE ? OK : st; }

// One create record: prepare, adopt the leader's timestamp, publish.
LedgerStatus apply_account_create(LedgerEngine* engine, const uint8_t* body) {
  AccountCreateRequest request;
  wire_decode_account(body, &request);
  AccountRecord prepared;
  LedgerStatus st = engine_prepare_account_create_apply(engine, &request, &prepared);
  uint64_t ts = record_timestamp(body);
  // A duplicate without a timestamp has nothing to add and ends here. One with a timestamp goes on
  // to be published, carrying the leader's creation time.
  if (st == OK_DUPLICATE && ts == 0) return OK;
  if (st != OK && st != OK_DUPLICATE) return st;
  if (ts != 0) {
    // The leader's creation time, so every node stores the same record.
    acct_put_u64(&prepared, AccountRecord::CREATED_AT, ts);
    engine_meta_frame_set_hlc(ts);
  }
  return one_count_as_zero(engine_publish_prepared_account_create(engine, &prepared));
}

// Works in two passes: all records are prepared first, then those that passed are published in one
// call. A record refused in the first pass does not hold back the others. The return value speaks
// for the publish call alone, so refusals of single records show only in items.
LedgerStatus apply_account_batch(LedgerEngine* engine, const uint8_t* body, uint32_t len, LedgerStatus* items,
                                 uint32_t item_capacity) {
  if (len < 4) return ERR_CORRUPTION;
  uint32_t n = get_u32le(body);
  // The expected length is computed in 64 bits so that it cannot wrap, and it must match exactly:
  // three records need 4 bytes of count plus three record sizes. An empty batch is refused too.
  if (n == 0 || n > ACCOUNT_CREATE_BATCH_MAX || uint64_t(len) != 4 + uint64_t(WIRE_ACCOUNT_RECORD_SIZE) * n) {
    return ERR_CORRUPTION;
  }
  std::vector<AccountRecord> publish;
  std::vector<uint32_t> publish_items;
  std::vector<LedgerStatus> statuses;
  try {
    // Reserved for the full count up front, so the push_back calls in the loop need no further
    // allocation.
    publish.reserve(n);
    publish_items.reserve(n);
    statuses.assign(n, OK);
  } catch (const std::bad_alloc&) {
    return ERR_CONFIG;
  }
  const uint8_t* records = body + 4;
  uint64_t first_ts = record_timestamp(records);
  // One meta frame covers the whole batch, and it takes its timestamp from the first record; each
  // record still gets its own creation time below.
  if (first_ts != 0) engine_meta_frame_set_hlc(first_ts);
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* rec = records + uint64_t(i) * WIRE_ACCOUNT_RECORD_SIZE;
    AccountCreateRequest request;
    wire_decode_account(rec, &request);
    AccountRecord prepared;
    LedgerStatus st = engine_prepare_account_create_apply(engine, &request, &prepared);
    uint64_t ts = record_timestamp(rec);
    if (st == OK || (st == OK_DUPLICATE && ts != 0)) {
      if (ts != 0) acct_put_u64(&prepared, AccountRecord::CREATED_AT, ts);
      publish.push_back(prepared);
      // Remembers which record each publish slot came from. If record 1 of 0 to 2 is refused,
      // publish holds records 0 and 2 and this list is {0, 2}, which brings the results back to
      // the right places.
      publish_items.push_back(i);
    } else {
      statuses[i] = st == OK_DUPLICATE ? OK : st;
    }
  }
  LedgerStatus result = OK;
  if (!publish.empty()) {
    // Prefilled with an error, so a slot the publish call leaves unwritten cannot pass for a
    // success.
    std::vector<LedgerStatus> published(publish.size(), ERR_CORRUPTION);
    LedgerStatus call = engine_publish_prepared_account_create_batch(engine, publish.data(), uint32_t(publish.size()),
                                                                     published.data());
    for (size_t p = 0; p < publish.size(); p++)
      statuses[publish_items[p]] = one_count_as_zero(published[p]);
    result = call <= OK_DUPLICATE ? OK : call;
  }
  // items may be null or shorter than the batch; results beyond its capacity are dropped.
  for (uint32_t i = 0; items != nullptr && i < n && i < item_capacity; i++)
    items[i] = statuses[i];
  return result;
}

LedgerStatus apply_account_update(LedgerEngine* engine, const WalFrameHeader* header, const uint8_t* body,
                                  uint32_t len) {
  AccountUpdateRequest request{};
  uint64_t ts = 0;
  if (len == WIRE_ACCOUNT_UPDATE_SIZE) {
    if (wire_decode_account_update(body, &request) != 0) return ERR_CORRUPTION;
    // Only the current layout has a timestamp. A legacy update leaves ts at 0, and the meta frame
    // then gets none.
    ts = get_u64le(body + 56);
  } else if (len == ACCOUNT_UPDATE_LEGACY_SIZE) {
    // Legacy: u64 ledger and currency, u64 account id, then the new low limit, the new high limit and the kind.
    LedgerStatus st = metadata_legacy_account_key(engine, header, META_KIND_ACCOUNT_UPDATE, get_u64le(body),
                                                  get_u64le(body + 8), 0, &request.key);
    if (st != OK) return st;
    request.new_limit_low = int64_t(get_u64le(body + 16));
    request.new_limit_high = int64_t(get_u64le(body + 24));
    request.kind = uint8_t(get_u64le(body + 32));
  } else {
    return ERR_CORRUPTION;
  }
  AccountRecord prepared;
  LedgerStatus st = engine_prepare_account_update(engine, &request, &prepared);
  // A refused prepare leaves before the timestamp is set and before anything is published.
  if (st != OK) return st;
  if (ts != 0) engine_meta_frame_set_hlc(ts);
  return engine_publish_prepared_account_update(engine, &request, &prepared);
}

LedgerStatus apply_account_active(LedgerEngine* engine, const WalFrameHeader* header, const uint8_t* body,
                                  uint32_t len) {
  AccountKey key{};
  uint8_t active = 0;
  if (len == ACCOUNT_ACTIVE_SIZE) {
    if (wire_account_key_decode(body, &key) != 0) return ERR_CORRUPTION;
    active = body[32];
  } else if (len == ACCOUNT_ACTIVE_LEGACY_SIZE) {
    LedgerStatus st = metadata_legacy_account_key(engine, header, META_KIND_ACCOUNT_SET_ACTIVE, get_u64le(body),
                                                  get_u64le(body + 8), 0, &key);
    if (st != OK) return st;
    active = body[16];
  } else {
    return ERR_CORRUPTION;
  }
  // Any non-zero byte counts as active and is reduced to 1, so both layouts hand the engine the
  // same two values.
  return engine_set_account_active(engine, active != 0 ? 1 : 0, &key);
}

LedgerStatus apply_ledger_create(LedgerEngine* engine, const uint8_t* body) {
  LedgerRecord record;
  ledger_record_decode(body, &record);
  if (record.ledger_id == 0 || record.ledger_id > LEDGER_ID_MAX) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "ledger_create_reserved_id",
                       "[metadata] committed MSG_LEDGER_CREATE names ledger 0x%08X, outside the client range "
                       "1..0x%08X: no ledger is registered",
                       record.ledger_id, LEDGER_ID_MAX);
    // conflict_noop tolerates this status for a ledger create, so apply_frame logs the record as a
    // no-op and moves on.
    return ERR_CONFIG;
  }
  ledger_directory_lock(&engine->ledgers);
  // Only the fact that the ledger exists is kept. The pointer is compared under the lock and not
  // used after it is released.
  bool registered = ledger_directory_get_locked(&engine->ledgers, record.ledger_id) != nullptr;
  ledger_directory_unlock(&engine->ledgers);
  // The comparison with existing accounts matters only for a ledger that is not registered yet.
  // For a registered one, ledger_directory_create_exact below gives the answer.
  if (!registered) {
    LedgerAccountSummary summary{};
    uint16_t tier = 0;
    LedgerStatus conflict = engine_ledger_create_account_conflict(engine, &record, &summary, &tier);
    // Just these two answers refuse the ledger; with any other the create goes ahead. Both are on
    // the tolerated list for this kind, so the refusal ends as a no-op.
    if (conflict == ERR_TIER || conflict == ERR_CURRENCY_MISMATCH) {
      ledger_log_message(LOG_LEVEL_WARN, "engine", "ledger_create_account_conflict",
                         "[metadata] committed MSG_LEDGER_CREATE for ledger %u (currency %u, mode %u) disagrees with "
                         "the %llu account(s) already on it (currency %u%s, tier %u): %s, no ledger is registered",
                         record.ledger_id, record.currency, unsigned(record.mode),
                         (unsigned long long)summary.account_count, summary.first_currency,
                         summary.mixed_currency != 0 ? " and others" : "", unsigned(tier), ledger_status_str(conflict));
      engine_legacy_control_note_refusal(engine, &record);
      return conflict;
    }
  }
  return one_count_as_zero(save_ledgers(engine, ledger_directory_create_exact(&engine->ledgers, &record, nullptr)));
}

LedgerStatus apply_feature(LedgerEngine* engine, uint64_t seq, const uint8_t* body, uint32_t len) {
  if (len < 4) return ERR_CORRUPTION;
  uint32_t feature = get_u32le(body);
  // History purge has a longer body than the other features: after the id come two 16-bit words
  // that must be 1 and 8, then a 64-bit value at offset 8. Any other feature is the 4-byte id and
  // nothing more.
  if (feature == FEATURE_HISTORY_PURGE) {
    if (len != FEATURE_ACTIVATION_HP_SIZE || get_u16le(body + 4) != 1 || get_u16le(body + 6) != 8) {
      return ERR_CORRUPTION;
    }
  } else if (len != 4) {
    return ERR_CORRUPTION;
  }
  // Has to be read before the activation below, after which the feature would look active in every
  // case and the first activation could not be told from a repeat.
  bool was_active = ledger_features_is_active(&engine->features, feature);
  // The activation details are stored before the feature is switched on, so code that sees it
  // active can already find them.
  if (feature == FEATURE_HISTORY_PURGE) ledger_features_set_hp_activation(&engine->features, seq, get_u64le(body + 8));
  if (feature == FEATURE_JOIN_FULL_SYNC) ledger_features_set_jfs_activation(&engine->features, seq);
  LedgerStatus st = ledger_features_activate(&engine->features, feature);
  if (st != OK) return st;
  st = persist(engine, "features.dat", [&](const char* p) { return ledger_features_save(&engine->features, p); });
  if (st != OK) return st;
  // Done on the first activation only, and after the features file was saved, so a repeated record
  // does not ask for the reaper again.
  if (feature == FEATURE_HISTORY_PURGE && !was_active && engine->threads.reaper_ensure_running != nullptr) {
    (void)engine->threads.reaper_ensure_running(engine);
  }
  return OK;
}

LedgerStatus apply_lease_owner(LedgerEngine* engine, const uint8_t* body, uint32_t len) {
  if (len != EXPORT_LEASE_OWNER_RECORD_SIZE) return ERR_CORRUPTION;
  uint64_t key = get_u64le(body + 8);
  uint64_t owner = get_u64le(body + 16);
  // The record must open with the expected tag, and zero is not a valid key or owner. A record
  // failing this is refused before the features are touched.
  if (get_u64le(body) != EXPORT_LEASE_OWNER_TAG || key == 0 || owner == 0) return ERR_CORRUPTION;
  ledger_features_elo_apply(&engine->features, key, owner, get_u64le(body + 24));
  return OK;
}

// Lists, for each kind, the refusals that count as a conflict with replicated state. Other
// statuses, such as a disk write error, concern this node and must reach the caller as failures.
// Kinds that are not listed tolerate no refusal.
bool conflict_noop(uint32_t kind, LedgerStatus st) {
  switch (kind) {
    case META_KIND_ACCOUNT_CREATE:
      return st == ERR_CONTROL_DUPLICATE || st == ERR_ACCOUNT_CONFLICT;
    case META_KIND_LEDGER_CREATE:
      return st == ERR_TIER || st == ERR_CURRENCY_MISMATCH || st == ERR_INVARIANT_VIOLATED || st == ERR_CONFIG;
    case META_KIND_LEDGER_REMOVE_SOURCE:
      return st == ERR_NOT_FOUND;
    case META_KIND_SOURCE_CREATE:
    case META_KIND_CURRENCY_CREATE:
      return st == ERR_INVARIANT_VIOLATED;
    default:
      return false;
  }
}

LedgerStatus apply_frame(LedgerEngine* engine, const WalFrameHeader* header, const uint8_t* payload, uint32_t length,
                         LedgerStatus* items, uint32_t item_capacity) {
  uint32_t kind = 0;
  if (engine == nullptr) return ERR_CONFIG;
  if (header == nullptr) {
    // A bare payload is a committed record too: its account changes are applied, never written to the log again.
    if (engine_meta_frame_open() == 0) engine_meta_frame_begin(0, 0);
    // Without a header there is no seq to record, so the status goes back as it is: no conflict is
    // turned into a no-op and last_applied_meta_seq stays put.
    LedgerStatus st = metadata_apply_inner(engine, header, payload, length, items, item_capacity, &kind);
    engine_meta_frame_end();
    return st;
  }
  uint64_t seq = metadata_frame_seq(header);
  engine_meta_frame_begin(seq, 0);
  LedgerStatus st = metadata_apply_inner(engine, header, payload, length, items, item_capacity, &kind);
  // Must come before the meta frame is ended, since the value belongs to the open frame.
  uint64_t frame_hlc = engine_meta_frame_hlc();
  engine_meta_frame_end();
  if (engine != nullptr && engine->config.data_dir[0] != 0 && engine->wal_opened.load() != 0 &&
      engine->acct_store != nullptr) {
    // For a create, a frame timestamp of 0 means that the record carried none. For a batch it
    // reflects the first record alone.
    int create_without_ts = (kind == META_KIND_ACCOUNT_CREATE || kind == META_KIND_ACCOUNT_BATCH) && frame_hlc == 0;
    // Runs for refused records as well, ahead of the conflict handling, and a failure here takes
    // the place of the record's own status.
    if (acct_store_history_cut_frame_done(engine->acct_store, seq, create_without_ts) < 0) return ERR_DISK_WRITE;
  }
  if (st > OK_DUPLICATE) {
    // A real failure returns before last_applied_meta_seq is raised, so the record does not count
    // as applied.
    if (!conflict_noop(kind, st)) return st;
    // The return value becomes OK below, so the first item is where a caller that passed items can
    // still see the conflict.
    if (items != nullptr && item_capacity > 0) items[0] = st;
    engine->metadata_conflict_noops.fetch_add(1);
    ledger_log_message(LOG_LEVEL_WARN, "engine", "metadata_conflict_noop",
                       "[metadata] committed record msg_type=%u at seq=%llu conflicts with replicated state (%s); "
                       "applied as a no-op on every replica -- the record already in place stands",
                       kind, (unsigned long long)seq, ledger_status_str(st));
    st = OK;
  }
  uint64_t seen = engine->last_applied_meta_seq.load();
  // Raises the value to the maximum. A failed exchange reloads seen, and the loop ends once
  // another thread has stored this seq or a higher one: from 40, seq 42 gives 42, and a late 41
  // changes nothing.
  while (seen < seq && !engine->last_applied_meta_seq.compare_exchange_weak(seen, seq)) {
  }
  return st;
}

}  // namespace

// A global_seq of 0 is treated as unset and batch_seq is used instead. Without a header the result
// is 0.
uint64_t metadata_frame_seq(const WalFrameHeader* header) {
  if (header == nullptr) return 0;
  return header->global_seq != 0 ? header->global_seq : header->batch_seq;
}

// Looks for the one account that holds the id. Exactly one match fills out_key, no match is
// ERR_NOT_FOUND, and any other answer halts the engine, because picking one of several accounts
// could change the wrong one. out_key is written only on success.
LedgerStatus metadata_legacy_account_key(LedgerEngine* engine, const WalFrameHeader* header, uint32_t kind,
                                         uint64_t ledger_and_currency, uint64_t id_lo, uint64_t id_hi,
                                         AccountKey* out_key) {
  (void)ledger_and_currency;  // a legacy frame's key word is not trusted: the id alone names the account
  if (engine == nullptr || out_key == nullptr) return ERR_CONFIG;
  uint8_t key_bytes[24];
  int found = engine_account_resolve_id_p1(engine, id_lo, id_hi, key_bytes);
  unsigned long long seq = (unsigned long long)metadata_frame_seq(header);
  if (found == 1) {
    // The 24 bytes are the two id halves at 0 and 8, followed by ledger and currency as 32-bit
    // words at 16 and 20.
    out_key->id_lo = get_u64le(key_bytes);
    out_key->id_hi = get_u64le(key_bytes + 8);
    out_key->ledger = get_u32le(key_bytes + 16);
    out_key->currency = get_u32le(key_bytes + 20);
    engine->metadata_legacy_frames.fetch_add(1);
    return OK;
  }
  if (found == 0) {
    ledger_log_message(LOG_LEVEL_WARN, "engine", "metadata_legacy_frame_not_found",
                       "[metadata] legacy (pre-key) msg_type=0x%02x frame at seq=%llu names account id "
                       "0x%016llx%016llx, which no account holds -- NOT_FOUND",
                       kind, seq, (unsigned long long)id_hi, (unsigned long long)id_lo);
    return ERR_NOT_FOUND;
  }
  engine_halt_fmt(engine, "engine", "metadata_legacy_frame_ambiguous",
                  "[metadata] legacy (pre-key) msg_type=0x%02x frame at seq=%llu names account id 0x%016llx%016llx "
                  "by id alone, and more than one (ledger, currency) key holds that id: the frame cannot say which "
                  "account it meant. Halting rather than guessing. Operator action: this data directory holds an id "
                  "under several keys AND a pre-WIRE_VERSION-3 UPDATE_ACCOUNT/SET_ACTIVE frame for it; checkpoint it "
                  "away on the binary that wrote it, or restore from a backup taken before the duplicate keys were "
                  "created.",
                  kind, seq, (unsigned long long)id_hi, (unsigned long long)id_lo);
  return ERR_CORRUPTION;
}

LedgerStatus metadata_apply_inner(LedgerEngine* engine, const WalFrameHeader* header, const uint8_t* payload,
                                  uint32_t length, LedgerStatus* items, uint32_t item_capacity, uint32_t* out_kind) {
  // Cleared first so that a failed decode leaves no kind behind, and set right after decoding so
  // that apply_frame can judge a handler's refusal by kind.
  if (out_kind != nullptr) *out_kind = 0;
  if (engine == nullptr) return ERR_CONFIG;
  // The decoder needs a header to know the frame type, so a bare payload gets a blank one marked
  // as metadata.
  WalFrameHeader bare{};
  bare.frame_type = WAL_FRAME_TYPE_METADATA;
  WalMetadataDecoded decoded;
  if (wal_metadata_decode(header != nullptr ? header : &bare, payload, length, &decoded) != 0) return ERR_CORRUPTION;
  uint32_t kind = decoded.kind;
  if (out_kind != nullptr) *out_kind = kind;
  const uint8_t* body = decoded.body;
  uint32_t len = decoded.body_len;
  uint64_t seq = metadata_frame_seq(header);
  switch (kind) {
    case META_KIND_ACCOUNT_CREATE:
      if (len != WIRE_ACCOUNT_RECORD_SIZE) return ERR_CORRUPTION;
      return apply_account_create(engine, body);
    case META_KIND_ACCOUNT_UPDATE:
      return apply_account_update(engine, header, body, len);
    case META_KIND_LEDGER_CREATE:
      if (len != LEDGER_RECORD_SIZE) return ERR_CORRUPTION;
      return apply_ledger_create(engine, body);
    case META_KIND_LEDGER_ADD_SOURCE:
      if (len != 8) return ERR_CORRUPTION;
      // A source that is already allowed counts as success. The removal below hands its answer
      // through instead, and a missing source comes back as ERR_NOT_FOUND, which conflict_noop
      // tolerates.
      return one_count_as_zero(
          save_allow(engine, ledger_source_allow_add(&engine->source_allow, get_u32le(body), get_u32le(body + 4))));
    case META_KIND_LEDGER_REMOVE_SOURCE:
      if (len != 8) return ERR_CORRUPTION;
      return save_allow(engine,
                        ledger_source_allow_remove(&engine->source_allow, get_u32le(body), get_u32le(body + 4)));
    case META_KIND_LEDGER_SET_EXPIRY:
      if (len != 16) return ERR_CORRUPTION;
      // The ledger id sits in a 64-bit word of which the low 32 bits are used; the expiry follows
      // at offset 8.
      return save_ledgers(
          engine, ledger_directory_set_expiry(&engine->ledgers, uint32_t(get_u64le(body)), get_u64le(body + 8)));
    case META_KIND_LEDGER_SET_MAX_AMOUNT: {
      if (len != 16) return ERR_CORRUPTION;
      int64_t maximum = int64_t(get_u64le(body + 8));
      // The amount is read as unsigned and reinterpreted, so a set top bit shows up as a negative
      // number. It is refused before the registry is touched.
      if (maximum < 0) return ERR_CORRUPTION;
      return save_ledgers(engine,
                          ledger_directory_set_max_amount(&engine->ledgers, uint32_t(get_u64le(body)), maximum));
    }
    case META_KIND_SOURCE_CREATE: {
      if (len != SOURCE_RECORD_SIZE) return ERR_CORRUPTION;
      SourceRecord record;
      source_record_decode(body, &record);
      return one_count_as_zero(save_sources(engine, source_directory_create_exact(&engine->sources, &record, nullptr)));
    }
    case META_KIND_SOURCE_SET_ACTIVE:
      if (len != 8) return ERR_CORRUPTION;
      // The 8-byte body is a 32-bit id followed by the flag byte at offset 4; the last three bytes
      // are not read.
      return save_sources(engine, source_directory_set_active(&engine->sources, get_u32le(body), body[4]));
    case META_KIND_ACCOUNT_SET_ACTIVE:
      return apply_account_active(engine, header, body, len);
    case META_KIND_ACCOUNT_BATCH:
      return apply_account_batch(engine, body, len, items, item_capacity);
    case META_KIND_CURRENCY_CREATE: {
      if (len != CURRENCY_RECORD_SIZE) return ERR_CORRUPTION;
      CurrencyRecord record;
      currency_record_decode(body, &record);
      return one_count_as_zero(
          save_currencies(engine, currency_directory_create_exact(&engine->currencies, &record, nullptr)));
    }
    case META_KIND_CURRENCY_SET_ACTIVE:
      if (len != 8) return ERR_CORRUPTION;
      return save_currencies(engine, currency_directory_set_active(&engine->currencies, get_u32le(body), body[4]));
    case META_KIND_CURRENCY_ENFORCEMENT:
      if (len != 0 && len != 4) return ERR_CORRUPTION;
      // An empty body means enforcement value 1, while a 4-byte body names the value itself.
      currency_directory_set_enforcement(&engine->currencies, len == 0 ? 1 : get_u32le(body));
      return save_currencies(engine, OK);  // a file that could not be saved is a disk error, not a success
    case META_KIND_FEATURE_ACTIVATE:
      return apply_feature(engine, seq, body, len);
    case META_KIND_HISTORY_PURGE:
      return history_retention_apply_frame(engine, seq, body, len);
    case META_KIND_EXPORT_LEASE_OWNER:
      return apply_lease_owner(engine, body, len);
    default:
      // An unknown kind is not on the tolerated list, so apply_frame returns this error and the
      // record does not count as applied.
      return ERR_CONFIG;
  }
}

LedgerStatus engine_apply_metadata_wal_frame(LedgerEngine* engine, const WalFrameHeader* header, const uint8_t* payload,
                                             uint32_t length) {
  // Passing no items means that the per-record results of an account batch are dropped; a caller
  // that needs them uses the _ex form.
  return apply_frame(engine, header, payload, length, nullptr, 0);
}

LedgerStatus engine_apply_metadata_wal_frame_ex(LedgerEngine* engine, const WalFrameHeader* header,
                                                const uint8_t* payload, uint32_t length, LedgerStatus* item_statuses,
                                                uint32_t item_capacity) {
  return apply_frame(engine, header, payload, length, item_statuses, item_capacity);
}
