// Account limit updates (with their history events and the boot-replay checks that keep a limit change from
// being recorded twice or wrongly), the active flag, and the account metadata history read.
// Invariant: limits and flags change in memory only after the account store (and, for limits, the history log)
// holds the change; a change made on this node while the log is open (a client's request or a direct call) is
// checked with every write held off and written to the log as the record every replica applies, so replay and
// followers rebuild it in order. Every change runs under the account-metadata mutex, then the account's slab lock.
// Callers: the server (change requests, history read), the committed metadata apply (prepare, publish, active flag)
// and embedding code (the direct limit and active-flag changes).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cluster/ledger_cluster.h"
#include "engine/ledger_account_codec.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_account_internal.h"
#include "engine/ledger_engine_admit_gate.h"
#include "engine/ledger_engine_query_flags.h"
#include "engine/ledger_engine_record_gaps.h"
#include "engine/ledger_metadata_kind.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "wal/wal.h"

namespace {

constexpr uint32_t WANTED_KEYS_FIRST = 64;
constexpr uint64_t UNDECIDED_LOG_INTERVAL_MS = 59999;
// How long a direct change waits for the writes in flight to drain before it answers ERR_WAL_TIMEOUT.
constexpr uint32_t DIRECT_CHANGE_DRAIN_MS = 1000;
static_assert(WIRE_ACCOUNT_UPDATE_TIMESTAMP + 8 == WIRE_ACCOUNT_UPDATE_SIZE);
static_assert(WIRE_ACCOUNT_KEY_SIZE + 16 == WIRE_ACCOUNT_ACTIVE_SIZE);

int64_t low_of(const AccountRecord* r) { return int64_t(acct_get_u64(r, AccountRecord::LIMIT_LOW)); }
int64_t high_of(const AccountRecord* r) { return int64_t(acct_get_u64(r, AccountRecord::LIMIT_HIGH)); }

bool net_within(const AccountRecord* r, int64_t low, int64_t high) {
  __int128 net = engine_account_net(r);
  return __int128(low) <= net && net <= __int128(high);
}

bool position_before(const AccountHistoryPosition& a, const AccountHistoryPosition& b) {
  return a.frame_seq < b.frame_seq || (a.frame_seq == b.frame_seq && a.event_index < b.event_index);
}

// The limit of the updated kind an event set: its new low (kind 1) or new high (kind 2).
int64_t event_limit(const AccountHistoryEvent* e, uint8_t kind) {
  return int64_t(acct_event_get_u64(e, kind == ACCOUNT_UPDATE_LIMIT_LOW ? AccountHistoryEvent::NEW_LIMIT_LOW
                                                                        : AccountHistoryEvent::NEW_LIMIT_HIGH));
}

struct PriorSearch {
  AccountKey key;
  AccountHistoryPosition frame;  // the update's own position
  uint8_t kind;
  bool found;
  int64_t value;
  AccountHistoryPosition position;
  uint64_t end_offset;
  bool unpositioned_after;
};

int pre_frame_limit_cb(void* context, const AccountHistoryEvent* e, const AccountHistoryPosition* p,
                       uint64_t end_offset) {
  auto* s = static_cast<PriorSearch*>(context);
  AccountKey k = acct_event_key(e);
  if (!acct_key_equal(&k, &s->key) || p->frame_seq == 0 || !position_before(*p, s->frame)) return 0;
  if (!s->found || position_before(s->position, *p)) {
    s->found = true;
    s->value = event_limit(e, s->kind);
    s->position = *p;
    s->end_offset = end_offset;
  }
  return 0;
}

int pre_frame_limit_tail_cb(void* context, const AccountHistoryEvent* e, const AccountHistoryPosition* p,
                            uint64_t) {
  auto* s = static_cast<PriorSearch*>(context);
  AccountKey k = acct_event_key(e);
  if (p->frame_seq != 0 || !acct_key_equal(&k, &s->key)) return 0;
  s->unpositioned_after = true;
  return 1;
}

// Registers the accounts whose newest events the store's per-account index must track: this account, then the
// keys of every 64-byte limit update in the log below this frame (single-lane WAL only).
void register_wanted_accounts(LedgerEngine* engine, AcctStore* store, const AccountKey* key, uint64_t frame_seq) {
  std::vector<AccountKey> keys;
  keys.reserve(WANTED_KEYS_FIRST);
  keys.push_back(*key);
  WalState* wal = engine->wal;
  if (wal != nullptr && engine->wal_opened.load() && wal_lane_count(wal) == 1 && frame_seq > 1) {
    WalLaneCursor cursor;
    if (wal_seq_cursor_open(wal, 0, 0, &cursor) == 0) {
      WalFrameHeader header;
      while (keys.size() < HISTORY_ACCOUNT_KEYS_MAX && wal_seq_cursor_peek(&cursor, &header) == 1 &&
             header.batch_seq < frame_seq) {
        if (header.frame_type != WAL_FRAME_TYPE_METADATA) {
          if (wal_seq_cursor_skip(&cursor) != 0) break;
          continue;
        }
        uint8_t* payload = nullptr;
        uint32_t len = 0;
        if (wal_seq_cursor_next(&cursor, &header, &payload, &len) <= 0) break;
        WalMetadataDecoded decoded;
        AccountUpdateRequest update;
        if (wal_metadata_decode(&header, payload, len, &decoded) == 0 && decoded.kind == META_KIND_ACCOUNT_UPDATE &&
            decoded.body_len == WIRE_ACCOUNT_UPDATE_SIZE && wire_decode_account_update(decoded.body, &update) == 0) {
          keys.push_back(update.key);
        }
        free(payload);
      }
      wal_seq_cursor_close(&cursor);
    }
  }
  acct_store_history_account_want(store, keys.data(), uint32_t(keys.size()));
}

enum ReplayVerdict { REPLAY_WRITE, REPLAY_LOST, REPLAY_UNDECIDED };

// Full search: the account's last positioned event before the frame, then any unpositioned event after it.
// false when a walk failed (the checks end and the event is written).
bool full_search(AcctStore* store, PriorSearch* s) {
  s->found = false;
  s->unpositioned_after = false;
  if (s->frame.frame_seq > 0) {
    if (acct_store_history_walk(store, 0, s->frame.frame_seq, 0, 0, pre_frame_limit_cb, s, nullptr) != 0) return false;
  }
  if (s->found) {
    if (acct_store_history_walk_ex(store, 0, UINT64_MAX, s->end_offset, 0, pre_frame_limit_tail_cb, s, nullptr, 1) !=
        0) {
      return false;
    }
  }
  return true;
}

// The lost-record check of a replayed update whose new limit is already on the account and whose position holds
// no event: was the history record lost, or is this a same-value update?
ReplayVerdict lost_record_check(LedgerEngine* engine, AcctStore* store, const AccountKey* key,
                                const AccountHistoryPosition* position, uint8_t kind, int64_t new_value) {
  if (!acct_store_history_account_wanted(store)) register_wanted_accounts(engine, store, key, position->frame_seq);
  PriorSearch s{};
  s.key = *key;
  s.frame = *position;
  s.kind = kind;
  bool search = false;
  AccountHistoryEvent newest;
  AccountHistoryPosition newest_pos;
  uint64_t newest_end = 0;
  int answer = acct_store_history_account_newest(store, &newest, &newest_pos, &newest_end, key);
  if (answer == 1) {
    AccountKey k = acct_event_key(&newest);
    if (acct_key_equal(&k, key) && position_before(newest_pos, *position)) {
      s.found = true;
      s.value = event_limit(&newest, kind);
      s.position = newest_pos;
      s.end_offset = newest_end;
    } else if (acct_store_history_walk(store, 0, position->frame_seq, 0, 0, pre_frame_limit_cb, &s, nullptr) != 0) {
      return REPLAY_WRITE;
    }
  } else if (answer == 0) {
    return REPLAY_UNDECIDED;
  } else if (answer == -2) {
    search = true;
  } else {
    return REPLAY_WRITE;
  }
  if (!search) {
    if (!s.found) return REPLAY_UNDECIDED;
    int tail = acct_store_history_account_unpositioned_from(store, s.end_offset, key);
    if (tail > 0) return REPLAY_UNDECIDED;
    if (tail == -2) {
      search = true;
    } else if (tail < 0) {
      return REPLAY_WRITE;
    }
  }
  if (search) {
    if (!full_search(store, &s)) return REPLAY_WRITE;
    if (!s.found || s.unpositioned_after) return REPLAY_UNDECIDED;
  }
  // Decide: a metadata history gap between the prior event and this frame hides changes made meanwhile; the
  // checkpoint's copy of the account stands in for them when it was taken inside that window.
  SeqRange gaps[ENGINE_META_GAP_MAX];
  uint32_t gap_count = engine_meta_gap_get(engine, gaps);
  uint64_t gap_end = 0;
  bool gap = false;
  for (uint32_t g = 0; g < gap_count && g < ENGINE_META_GAP_MAX; g++) {
    if (gaps[g].lo < position->frame_seq && gaps[g].hi > s.position.frame_seq && (!gap || gaps[g].hi > gap_end)) {
      gap = true;
      gap_end = gaps[g].hi;
    }
  }
  int64_t prior = s.value;
  if (gap) {
    AccountRecord checkpoint;
    uint64_t checkpoint_seq = 0;
    if (acct_store_checkpoint_find(store, &checkpoint, &checkpoint_seq, key) != 1 || checkpoint_seq < gap_end ||
        checkpoint_seq >= position->frame_seq) {
      return REPLAY_UNDECIDED;
    }
    prior = kind == ACCOUNT_UPDATE_LIMIT_LOW ? low_of(&checkpoint) : high_of(&checkpoint);
  }
  return prior == new_value ? REPLAY_WRITE : REPLAY_LOST;
}

void note_undecided(LedgerEngine* engine, const AccountHistoryPosition* position) {
  uint64_t total = engine->history_check_undecided_total.fetch_add(1) + 1;
  uint64_t now = ledger_now_ms();
  uint64_t last = engine->history_check_undecided_last_log_ms.load();
  if (last != 0 && now - last <= UNDECIDED_LOG_INTERVAL_MS) return;
  if (!engine->history_check_undecided_last_log_ms.compare_exchange_strong(last, now == 0 ? 1 : now)) return;
  ledger_log_message(LOG_LEVEL_WARN, "engine", "history_record_check_undecided",
                     "[recovery] the UPDATE of frame %llu index %u finds its new limit on the account and no history "
                     "record at its position, and this node cannot tell a lost history record from a same-value "
                     "update: the account history before the frame may be incomplete (an unpositioned event, or a "
                     "metadata history gap whose installed limits a compaction has since folded away). Replayed as "
                     "a same-value update, not refused (%llu so far, obridb_history_check_undecided_total; logged "
                     "once a minute)\n",
                     (unsigned long long)position->frame_seq, position->event_index, (unsigned long long)total);
}

AccountHistoryEvent limit_event(const AccountRecord* account, uint8_t kind, int64_t new_low, int64_t new_high,
                                uint64_t hlc) {
  AccountHistoryEvent e{};
  acct_event_put_u64(&e, AccountHistoryEvent::TIMESTAMP, hlc);
  acct_event_put_u32(&e, AccountHistoryEvent::LEDGER, acct_get_u32(account, AccountRecord::LEDGER));
  acct_event_put_u32(&e, AccountHistoryEvent::CURRENCY, acct_get_u32(account, AccountRecord::CURRENCY));
  memcpy(e.bytes + AccountHistoryEvent::ID, account->bytes + AccountRecord::ID, 16);
  acct_event_put_u64(&e, AccountHistoryEvent::OLD_LIMIT_LOW, uint64_t(low_of(account)));
  acct_event_put_u64(&e, AccountHistoryEvent::OLD_LIMIT_HIGH, uint64_t(high_of(account)));
  acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_LOW, uint64_t(new_low));
  acct_event_put_u64(&e, AccountHistoryEvent::NEW_LIMIT_HIGH, uint64_t(new_high));
  acct_event_put_u64(&e, AccountHistoryEvent::VALUE, acct_get_u64(account, AccountRecord::VALUE));
  e.bytes[AccountHistoryEvent::KIND] = ACCOUNT_HISTORY_LIMIT_UPDATE;
  e.bytes[AccountHistoryEvent::WHICH_LIMIT] = kind;
  e.bytes[AccountHistoryEvent::HAS_VALUE] = account->bytes[AccountRecord::HAS_VALUE];
  return e;
}

}  // namespace

LedgerStatus engine_prepare_account_update(LedgerEngine* engine, const AccountUpdateRequest* req,
                                           AccountRecord* prepared) {
  if (engine == nullptr || req == nullptr || prepared == nullptr) return ERR_CONFIG;
  if (req->kind != ACCOUNT_UPDATE_LIMIT_LOW && req->kind != ACCOUNT_UPDATE_LIMIT_HIGH) return ERR_CONFIG;
  std::lock_guard<std::mutex> meta(engine->account_meta_mutex);
  AccountSlab* slab = nullptr;
  AccountRecord* r = engine_account_lock_exact(engine, &req->key, &slab);
  if (r == nullptr) return ERR_NOT_FOUND;
  int64_t low = req->kind == ACCOUNT_UPDATE_LIMIT_LOW ? req->new_limit_low : low_of(r);
  int64_t high = req->kind == ACCOUNT_UPDATE_LIMIT_HIGH ? req->new_limit_high : high_of(r);
  LedgerStatus st = OK;
  if (high < low) {
    st = ERR_CONFIG;
  } else if (!net_within(r, low, high)) {
    st = ERR_LIMIT;
  } else {
    *prepared = *r;
    acct_put_u64(prepared, AccountRecord::LIMIT_LOW, uint64_t(low));
    acct_put_u64(prepared, AccountRecord::LIMIT_HIGH, uint64_t(high));
  }
  ledger_account_slab_unlock(slab);
  return st;
}

namespace {

// A change made now, outside the apply of a committed frame, with the log open: it must reach the log first. A
// log-less engine (tests, tools) changes its memory and store only, as there is no log to order it in.
bool direct_change_goes_through_log(LedgerEngine* engine) {
  return engine_meta_frame_open() == 0 && engine->wal != nullptr && engine->wal_opened.load() != 0;
}

// The write barrier held closed: no transfer is staged or in flight while a direct change is checked, written and
// applied, so the balances it checks are those of its log position and every write after it sees it.
struct ClosedWriteBarrier {
  LedgerEngine* engine;
  bool closed;
  explicit ClosedWriteBarrier(LedgerEngine* e) : engine(e), closed(engine_cut_close(e, DIRECT_CHANGE_DRAIN_MS) == 0) {}
  ~ClosedWriteBarrier() {
    if (closed) engine_cut_open(engine);
  }
  ClosedWriteBarrier(const ClosedWriteBarrier&) = delete;
  ClosedWriteBarrier& operator=(const ClosedWriteBarrier&) = delete;
};

// The checks of a limit change against the account as it is now: OK with the new pair, or the refusal.
LedgerStatus check_limit_change(LedgerEngine* engine, const AccountKey* key, uint8_t kind, int64_t value,
                                int64_t* low_out, int64_t* high_out) {
  std::lock_guard<std::mutex> meta(engine->account_meta_mutex);
  AccountSlab* slab = nullptr;
  AccountRecord* r = engine_account_lock_exact(engine, key, &slab);
  if (r == nullptr) return ERR_NOT_FOUND;
  int64_t low = kind == ACCOUNT_UPDATE_LIMIT_LOW ? value : low_of(r);
  int64_t high = kind == ACCOUNT_UPDATE_LIMIT_HIGH ? value : high_of(r);
  LedgerStatus st = OK;
  if (high < low) {
    st = ERR_CONFIG;
  } else if (!net_within(r, low, high)) {
    st = ERR_LIMIT;
  }
  ledger_account_slab_unlock(slab);
  *low_out = low;
  *high_out = high;
  return st;
}

// The checks of an account change's record against the account as it is now: OK, or the refusal it is answered.
LedgerStatus check_change_record(LedgerEngine* engine, uint32_t kind, const uint8_t* record, uint32_t length) {
  if (kind == META_KIND_ACCOUNT_UPDATE) {
    AccountUpdateRequest req{};
    if (length != WIRE_ACCOUNT_UPDATE_SIZE || wire_decode_account_update(record, &req) != 0) return ERR_CONFIG;
    AccountRecord prepared;
    return engine_prepare_account_update(engine, &req, &prepared);
  }
  if (kind != META_KIND_ACCOUNT_SET_ACTIVE) return ERR_CONFIG;
  AccountKey key{};
  if (length != WIRE_ACCOUNT_ACTIVE_SIZE || wire_account_key_decode(record, &key) != 0) return ERR_CONFIG;
  std::lock_guard<std::mutex> meta(engine->account_meta_mutex);
  AccountSlab* slab = nullptr;
  AccountRecord* r = engine_account_lock_exact(engine, &key, &slab);
  if (r == nullptr) return ERR_NOT_FOUND;
  uint16_t flags = acct_get_u16(r, AccountRecord::FLAGS);
  ledger_account_slab_unlock(slab);
  return (flags & ACCOUNT_FLAG_CLOSED) != 0 ? ERR_CONFIG : OK;
}

// The one road of an account change made on this node: checked with the write barrier closed, so the balances it
// is checked against are those of its own log position (no transfer staged and not yet durable) and no transfer is
// staged until the committed frame is applied; then written (an update stamped with this node's HLC) and applied
// like every replica applies it. Concurrent changes queue on the barrier, so they apply in their log order.
LedgerStatus change_through_log(LedgerEngine* engine, uint32_t kind, uint8_t* record, uint32_t length,
                                uint64_t gate_term) {
  ClosedWriteBarrier barrier(engine);
  if (!barrier.closed) return ERR_WAL_TIMEOUT;
  LedgerStatus st = check_change_record(engine, kind, record, length);
  if (st != OK) return st;
  if (kind == META_KIND_ACCOUNT_UPDATE) put_u64le(record + WIRE_ACCOUNT_UPDATE_TIMESTAMP, engine_hlc_now(engine));
  // Written and applied by apply, which installs the step; without it there is nowhere to apply the change.
  if (engine->apply_hooks.account_change_replicated == nullptr) return ERR_QUORUM_TIMEOUT;
  return engine->apply_hooks.account_change_replicated(engine, kind, record, length, gate_term);
}

// A direct limit change through the log, as the 64-byte update record a client would send.
LedgerStatus limit_change_through_log(LedgerEngine* engine, const AccountKey* key, uint8_t kind, int64_t value) {
  AccountUpdateRequest req{};
  req.key = *key;
  req.kind = kind;
  req.new_limit_low = value;  // the value sits at 0x20 for either kind; a high one is read at 0x28
  req.new_limit_high = kind == ACCOUNT_UPDATE_LIMIT_HIGH ? value : 0;
  uint8_t record[WIRE_ACCOUNT_UPDATE_SIZE];
  wire_encode_account_update(&req, record);
  return change_through_log(engine, META_KIND_ACCOUNT_UPDATE, record, sizeof(record), 0);
}

// A direct active-flag change through the log, as the 48-byte active-flag record.
LedgerStatus active_change_through_log(LedgerEngine* engine, int active, const AccountKey* key) {
  uint8_t record[WIRE_ACCOUNT_ACTIVE_SIZE] = {};
  wire_account_key_encode(record, *key);
  record[WIRE_ACCOUNT_KEY_SIZE] = active != 0 ? 1 : 0;
  return change_through_log(engine, META_KIND_ACCOUNT_SET_ACTIVE, record, sizeof(record), 0);
}

// The apply step of a limit update: re-checks against the account and publishes, with its history event.
LedgerStatus publish_update(LedgerEngine* engine, const AccountUpdateRequest* req, const AccountRecord* prepared) {
  EngineWriteHold hold(engine);
  if (!hold.admitted) return ERR_WAL_TIMEOUT;
  std::lock_guard<std::mutex> meta(engine->account_meta_mutex);
  AccountSlab* slab = nullptr;
  AccountRecord* r = engine_account_lock_exact(engine, &req->key, &slab);
  if (r == nullptr) return ERR_NOT_FOUND;
  int64_t low = req->kind == ACCOUNT_UPDATE_LIMIT_LOW ? low_of(prepared) : low_of(r);
  int64_t high = req->kind == ACCOUNT_UPDATE_LIMIT_HIGH ? high_of(prepared) : high_of(r);
  if (high < low || !net_within(r, low, high)) {
    ledger_account_slab_unlock(slab);
    return high < low ? ERR_CONFIG : ERR_LIMIT;
  }
  bool wal_open = engine->wal_opened.load() != 0;
  if (wal_open) {
    AcctStore* store = engine->acct_store;
    uint64_t hlc = engine_meta_frame_hlc();
    if (hlc == 0) hlc = engine_hlc_now(engine);
    AccountHistoryEvent event = limit_event(r, req->kind, low, high, hlc);
    AccountHistoryPosition position = engine_meta_frame_next_position();
    if (position.frame_seq != 0) {
      int64_t new_value = req->kind == ACCOUNT_UPDATE_LIMIT_LOW ? low : high;
      int64_t current = req->kind == ACCOUNT_UPDATE_LIMIT_LOW ? low_of(r) : high_of(r);
      bool holds_new = current == new_value;
      if (holds_new && acct_store_history_cut_covers(store, &position) == 1) {
        char reason[256];
        snprintf(reason, sizeof(reason),
                 "the UPDATE of frame %llu finds its new limit already on the account (its meta record was "
                 "written, so the cut record was acknowledged)",
                 (unsigned long long)position.frame_seq);
        acct_store_history_cut_refuse(store, reason);
        ledger_account_slab_unlock(slab);
        return ERR_DISK_WRITE;
      }
      if (holds_new && engine->replay_active.load() != 0 && acct_store_history_holds(store, &position) == 0) {
        ReplayVerdict verdict = lost_record_check(engine, store, &req->key, &position, req->kind, new_value);
        if (verdict == REPLAY_LOST) {
          char reason[256];
          snprintf(reason, sizeof(reason),
                   "the UPDATE of frame %llu index %u finds its new limit on the account but no history record at "
                   "its position (written before the meta record, so it was lost)",
                   (unsigned long long)position.frame_seq, position.event_index);
          acct_store_history_lost_refuse(store, reason);
          ledger_account_slab_unlock(slab);
          return ERR_DISK_WRITE;
        }
        if (verdict == REPLAY_UNDECIDED) note_undecided(engine, &position);
      }
    }
    AccountRecord updated = *r;
    acct_put_u64(&updated, AccountRecord::LIMIT_LOW, uint64_t(low));
    acct_put_u64(&updated, AccountRecord::LIMIT_HIGH, uint64_t(high));
    if (engine_account_history_append(engine, &event, &position, 1) != 0 ||
        acct_store_append_update(store, &updated) != 0) {
      ledger_account_slab_unlock(slab);
      return ERR_DISK_WRITE;
    }
  }
  acct_put_u64(r, AccountRecord::LIMIT_LOW, uint64_t(low));
  acct_put_u64(r, AccountRecord::LIMIT_HIGH, uint64_t(high));
  ledger_account_slab_unlock(slab);
  if (wal_open) engine_account_store_compact_due(engine);
  return OK;
}

LedgerStatus direct_update(LedgerEngine* engine, const AccountKey* key, uint8_t kind, int64_t value) {
  EngineWriteHold hold(engine);
  if (!hold.admitted) return ERR_WAL_TIMEOUT;
  if (engine == nullptr || key == nullptr) return ERR_CONFIG;
  if (direct_change_goes_through_log(engine)) return limit_change_through_log(engine, key, kind, value);
  int64_t low = 0, high = 0;
  LedgerStatus st = check_limit_change(engine, key, kind, value, &low, &high);
  if (st != OK) return st;
  AccountUpdateRequest req{};
  req.key = *key;
  req.kind = kind;
  req.new_limit_low = low;
  req.new_limit_high = high;
  AccountRecord prepared{};
  acct_put_u64(&prepared, AccountRecord::LIMIT_LOW, uint64_t(low));
  acct_put_u64(&prepared, AccountRecord::LIMIT_HIGH, uint64_t(high));
  return publish_update(engine, &req, &prepared);
}

}  // namespace

LedgerStatus engine_publish_prepared_account_update(LedgerEngine* engine, const AccountUpdateRequest* req,
                                                    const AccountRecord* prepared) {
  if (engine == nullptr || req == nullptr || prepared == nullptr) return ERR_CONFIG;
  if (req->kind != ACCOUNT_UPDATE_LIMIT_LOW && req->kind != ACCOUNT_UPDATE_LIMIT_HIGH) return ERR_CONFIG;
  if (direct_change_goes_through_log(engine)) {
    // Called outside a committed frame: the prepared limit is a direct change like any other.
    return direct_update(engine, &req->key, req->kind,
                         req->kind == ACCOUNT_UPDATE_LIMIT_LOW ? low_of(prepared) : high_of(prepared));
  }
  return publish_update(engine, req, prepared);
}

LedgerStatus engine_account_change_submit(LedgerEngine* engine, uint32_t kind, uint8_t* record, uint32_t length,
                                          uint64_t gate_term) {
  EngineWriteHold hold(engine);
  if (!hold.admitted) return ERR_WAL_TIMEOUT;
  if (engine == nullptr || record == nullptr) return ERR_CONFIG;
  if (engine->wal == nullptr || engine->wal_opened.load() == 0) return ERR_QUORUM_TIMEOUT;  // nowhere to write it
  return change_through_log(engine, kind, record, length, gate_term);
}

LedgerStatus engine_update_account_limit_low(LedgerEngine* engine, int64_t new_low, const AccountKey* key) {
  return direct_update(engine, key, ACCOUNT_UPDATE_LIMIT_LOW, new_low);
}

LedgerStatus engine_update_account_limit_high(LedgerEngine* engine, int64_t new_high, const AccountKey* key) {
  return direct_update(engine, key, ACCOUNT_UPDATE_LIMIT_HIGH, new_high);
}

LedgerStatus engine_set_account_active(LedgerEngine* engine, int active, const AccountKey* key) {
  EngineWriteHold hold(engine);
  if (!hold.admitted) return ERR_WAL_TIMEOUT;
  if (engine == nullptr || key == nullptr) return ERR_CONFIG;
  if (direct_change_goes_through_log(engine)) return active_change_through_log(engine, active, key);
  std::lock_guard<std::mutex> meta(engine->account_meta_mutex);
  AccountSlab* slab = nullptr;
  AccountRecord* r = engine_account_lock_exact(engine, key, &slab);
  if (r == nullptr) return ERR_NOT_FOUND;
  uint16_t flags = acct_get_u16(r, AccountRecord::FLAGS);
  if (flags & ACCOUNT_FLAG_CLOSED) {
    ledger_account_slab_unlock(slab);
    return ERR_CONFIG;
  }
  uint16_t new_flags = active ? uint16_t(flags & ~ACCOUNT_FLAG_INACTIVE) : uint16_t(flags | ACCOUNT_FLAG_INACTIVE);
  if (engine->wal_opened.load()) {
    AccountRecord updated = *r;
    acct_put_u16(&updated, AccountRecord::FLAGS, new_flags);
    if (acct_store_append_update(engine->acct_store, &updated) != 0) {
      ledger_account_slab_unlock(slab);
      return ERR_DISK_WRITE;
    }
  }
  acct_put_u16(r, AccountRecord::FLAGS, new_flags);
  ledger_account_slab_unlock(slab);
  return OK;
}

LedgerStatus engine_get_account_metadata_history(LedgerEngine* engine, uint64_t cursor, uint32_t max,
                                                 AccountHistoryEvent* events, uint32_t* count_out,
                                                 const AccountKey* key) {
  if (count_out != nullptr) *count_out = 0;
  if (engine == nullptr || count_out == nullptr) return ERR_CONFIG;
  if (!ledger_query_state_reads_safe(engine)) return ERR_QUERY_UNAVAILABLE;
  if (events == nullptr || max == 0) return OK;
  if (key == nullptr) return ERR_CONFIG;
  AccountSlab* slab = nullptr;
  AccountRecord* r = engine_account_lock_exact(engine, key, &slab);
  if (r == nullptr) return ERR_NOT_FOUND;
  ledger_account_slab_unlock(slab);
  AcctStore* store = engine->acct_store;
  if (engine_install_meta_history_gap(engine)) {
    AccountHistoryEvent first;
    AccountHistoryPosition first_pos;
    int found = 0;
    if (acct_store_read_history_first(store, &first, &first_pos, &found, key) != 0) return ERR_CORRUPTION;
    if (!found || first.bytes[AccountHistoryEvent::KIND] != ACCOUNT_HISTORY_CREATE ||
        !engine_meta_gap_account_whole(engine, first_pos.frame_seq)) {
      return ERR_QUERY_UNAVAILABLE;
    }
  }
  uint32_t count = 0;
  if (acct_store_read_history(store, cursor, events, max, &count, key) != 0) return ERR_CORRUPTION;
  *count_out = count;
  return OK;
}
