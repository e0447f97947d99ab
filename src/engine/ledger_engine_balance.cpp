// Balances, per-account record seqs, the once-only counting of durable rejections into them and the engine's thin
// account lookups.
// Invariant: balance reads show only durable effects (uncommitted deltas removed under the slab lock); a
// rejection raises its accounts' record seqs exactly once, however often it is published or replayed.
// Called by the server (balances), the finalize and rejection paths (seq bumps, counting) and apply.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <mutex>

#include "dedup/ledger_dedup_store.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_endian.h"

// Finds accounts by routing a key or id to its slab, then reads or changes the record under that
// slab's lock; callers of the bare pointer lookup and of engine_seq_bump guard the record
// themselves. Balance reads go through a durable copy made while the lock is held, so what leaves
// here no longer points into the slab. Record seqs are raised by one per call and counted per
// site, the site number being an index into this name table. Whether a rejection may raise them is
// settled first by the claim, which works under the partition lock and marks the entry it finds.
// The trace calls share one file per process.
const char* const ledger_seq_site_names[ENGINE_SEQ_SITE_COUNT] = {
    "leader_single_phase",
    "leader_async_posted",
    "leader_2pc_reserve",
    "leader_2pc_commit",
    "leader_2pc_rollback",
    "leader_reserve_expire",
    "leader_stage",
    "leader_multileg",
    "replica_tiered_pending",
    "replica_tiered_posted",
    "replica_tiered_other",
    "replica_commit",
    "replica_posted",
    "replica_pending",
    "replica_voided",
    "note_reject_leader_single",
    "note_reject_leader_tiered",
    "note_reject_replica_single",
    "note_reject_replica_tiered",
    "note_record",
};

namespace {

// Set in a partition entry's flags once its rejection has been claimed; a later claim that finds
// it answers 0.
constexpr uint8_t REJECT_COUNTED_FLAG = 0x10;
// Must stay the index of "note_record" in ledger_seq_site_names, the twentieth name, or its bumps
// are counted and traced under another site.
constexpr uint32_t SITE_NOTE_RECORD = 19;
// Sizes the pointer array on the stack in engine_list_account_balances, so it also caps the
// answer: a max of 1000 yields at most 256 balances.
constexpr uint32_t LIST_BALANCES_MAX = 256;

// Per process: the one trace file LEDGER_REJECT_TRACE names, opened once.
std::once_flag g_trace_once;
// Stays null when the variable is unset or empty or the open fails, and then both trace calls
// write nothing.
FILE* g_trace_file = nullptr;

// The environment is read on the first call only; setting the variable later has no effect in this
// process. call_once also makes racing first callers wait until the file is ready.
FILE* trace_file() {
  std::call_once(g_trace_once, [] {
    const char* path = getenv("LEDGER_REJECT_TRACE");
    if (path != nullptr && path[0] != 0) {
      g_trace_file = fopen(path, "ae");
      // Line buffering hands each trace line to the system at its newline, so lines already
      // written outlive a crash of the process.
      if (g_trace_file != nullptr) setvbuf(g_trace_file, nullptr, _IOLBF, 0);
    }
  });
  return g_trace_file;
}

const char* site_name(uint32_t site) { return site < ENGINE_SEQ_SITE_COUNT ? ledger_seq_site_names[site] : "?"; }

// Raises one account's record seq by one under its slab lock. An account that isn't found is
// passed over silently, without a count or a trace line.
void note_record(LedgerEngine* engine, uint32_t site, uint64_t trace_seq, const AccountKey* key) {
  if (engine == nullptr || key == nullptr || engine->accounts.slabs == nullptr) return;
  // An id of all zeros is treated as no account, so a caller may pass an unused key without
  // checking it first.
  if (key->id_lo == 0 && key->id_hi == 0) return;
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, key));
  if (slab == nullptr) return;
  // The lock must cover the find and the read-add-write together; two callers that both read 7
  // would otherwise both store 8 and lose a bump.
  ledger_account_slab_lock(slab);
  AccountRecord* r = ledger_account_slab_find(slab, key);
  if (r != nullptr) {
    acct_put_u64(r, AccountRecord::RECORD_SEQ, acct_get_u64(r, AccountRecord::RECORD_SEQ) + 1);
    // The range check guards only the counter array: an unknown site still raises the record seq
    // and is traced as "?".
    if (site < ENGINE_SEQ_SITE_COUNT) engine->write.counters.seq_bump_sites[site].fetch_add(1);
    engine_reject_trace(engine, trace_seq, site);
  }
  ledger_account_slab_unlock(slab);
}

// Without an entry no mark is left, so a repeat of the same rejection can then be caught only by
// the base or dedup store checks.
void set_counted(PartitionEntry* e) {
  if (e != nullptr) e->flags |= REJECT_COUNTED_FLAG;
}

}  // namespace

// The id is read as two little-endian halves, whatever the host's byte order: first byte 1 and the
// rest 0 gives id_lo 1 and id_hi 0.
AccountKey engine_key_from_id(const uint8_t id[16], uint32_t ledger, uint32_t currency) {
  AccountKey k{};
  k.id_lo = get_u64le(id);
  k.id_hi = get_u64le(id + 8);
  k.ledger = ledger;
  k.currency = currency;
  return k;
}

// Locates the slab from the record's own key, so the caller needs only the record. On false, out
// is left untouched.
bool engine_durable_account_copy(LedgerEngine* engine, const AccountRecord* record, AccountRecord* out) {
  if (engine == nullptr || record == nullptr || out == nullptr || engine->accounts.slabs == nullptr) return false;
  AccountKey key = acct_record_key(record);
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, &key));
  if (slab == nullptr) return false;
  ledger_account_slab_lock(slab);
  ledger_account_durable_copy(&engine->accounts, record, out);
  ledger_account_slab_unlock(slab);
  return true;
}

LedgerStatus engine_get_balance(LedgerEngine* engine, AccountSnapshot* out, const AccountKey* key) {
  if (engine == nullptr || out == nullptr || key == nullptr) return ERR_CONFIG;
  // Tested before the lookup, so a halted engine answers ERR_CORRUPTION even for an account that
  // doesn't exist.
  if (engine_halted(engine) != 0) return ERR_CORRUPTION;
  if (engine->accounts.slabs == nullptr) return ERR_NOT_FOUND;
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, key));
  if (slab == nullptr) return ERR_NOT_FOUND;
  ledger_account_slab_lock(slab);
  AccountRecord* r = ledger_account_slab_find_exact(slab, key);
  if (r == nullptr) {
    ledger_account_slab_unlock(slab);
    return ERR_NOT_FOUND;
  }
  AccountRecord copy;
  ledger_account_durable_copy(&engine->accounts, r, &copy);
  // The snapshot is built from the durable copy and not from the live record, which may still
  // carry uncommitted deltas.
  ledger_account_snapshot(out, &copy);
  ledger_account_slab_unlock(slab);
  return OK;
}

// Lists the balances one id has in one ledger, ordered by currency. Missing arguments or a missing
// slab give OK with a count of 0, so OK alone doesn't mean that an account was found.
LedgerStatus engine_list_account_balances(LedgerEngine* engine, uint32_t ledger, const uint8_t id[16],
                                          AccountRecord* out, uint32_t max, uint32_t* out_count) {
  if (engine == nullptr || out_count == nullptr) return ERR_CONFIG;
  *out_count = 0;
  if (engine_halted(engine) != 0) return ERR_CORRUPTION;
  if (out == nullptr || max == 0 || id == nullptr || engine->accounts.slabs == nullptr) return OK;
  uint32_t limit = std::min(max, LIST_BALANCES_MAX);
  AccountKey key = engine_key_from_id(id, ledger, 0);
  uint64_t hash = 0;
  // The route takes only the two id halves, so all currencies of the id are looked for in one slab
  // and a single lock covers the list. The currency 0 in the key above plays no part.
  uint32_t slab_index = ledger_account_route(&engine->accounts, key.id_lo, key.id_hi, &hash);
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, slab_index);
  if (slab == nullptr) return OK;
  AccountRecord* found[LIST_BALANCES_MAX];
  ledger_account_slab_lock(slab);
  // The collected pointers lead into the slab, so they are copied out before the unlock.
  uint32_t n = ledger_account_slab_collect_ledger_id(slab, ledger, key.id_lo, key.id_hi, found, limit);
  for (uint32_t i = 0; i < n; i++)
    ledger_account_durable_copy(&engine->accounts, found[i], &out[i]);
  ledger_account_slab_unlock(slab);
  // Sorting works on the caller's copies and therefore needs no lock. It orders only what was
  // collected, after the limit was applied.
  if (n >= 2) {
    std::sort(out, out + n, [](const AccountRecord& a, const AccountRecord& b) {
      return acct_get_u32(&a, AccountRecord::CURRENCY) < acct_get_u32(&b, AccountRecord::CURRENCY);
    });
  }
  *out_count = n;
  return OK;
}

// Takes no lock: the caller must already keep others off the record, since this is a plain read,
// add and write. Returns the new seq, for example 42 when the record held 41. A null engine still
// bumps, but isn't counted.
uint64_t engine_seq_bump(LedgerEngine* engine, AccountRecord* record, uint32_t site) {
  if (record == nullptr) return 0;
  uint64_t v = acct_get_u64(record, AccountRecord::RECORD_SEQ) + 1;
  acct_put_u64(record, AccountRecord::RECORD_SEQ, v);
  if (engine != nullptr && site < ENGINE_SEQ_SITE_COUNT) engine->write.counters.seq_bump_sites[site].fetch_add(1);
  return v;
}

// The frame seq is used only for the trace line; the account's seq goes up by one whatever its
// value.
void engine_account_note_record_seq(LedgerEngine* engine, uint32_t site, uint64_t frame_seq, const AccountKey* key) {
  note_record(engine, site, frame_seq, key);
}

void engine_account_note_record_at(LedgerEngine* engine, uint32_t site, const AccountKey* key) {
  note_record(engine, site, 0, key);
}

void engine_account_note_record(LedgerEngine* engine, const AccountKey* key) {
  note_record(engine, SITE_NOTE_RECORD, 0, key);
}

// Answers 1 when the caller must count the rejection and 0 when it is already counted. The caller
// holds the partition lock, so that testing and setting the mark are one step. The checks run from
// cheap to dear: the entry, the base seqs, the mark, then the dedup store. A frame_seq of 0 means
// the seq isn't known and skips the first two.
int engine_reject_claim_count_locked(LedgerEngine* engine, const uint8_t* identity, uint64_t frame_seq,
                                     uint32_t partition) {
  if (engine == nullptr || identity == nullptr) return 1;
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr || partition >= index->partition_count) return 1;
  TransferPathCounters& c = engine->write.counters;
  PartitionEntry* e = partition_probe(index, identity, partition);
  // The mask drops bits 0x18, which include the counted mark, so the test gives the same answer
  // before and after marking: 0xB5 and 0xA5 both pass.
  if (frame_seq != 0 && e != nullptr && e->seq == frame_seq && (e->flags & 0xE7) == 0xA5) {
    set_counted(e);
    c.reject_claim_skip_ckpt_total.fetch_add(1);
    return 0;
  }
  // With one lane at most, a frame at or below the higher base is taken as counted. With a
  // snapshot base of 500 and a checkpoint base of 800, frame 800 is skipped and frame 801 goes on
  // to the next checks.
  if (frame_seq != 0 && engine->config.wal_lane_count <= 1) {
    uint64_t base =
        std::max(engine->write.reject_base_snapshot_seq.load(), engine->write.reject_base_checkpoint_seq.load());
    if (base >= frame_seq) {
      set_counted(e);
      c.reject_claim_skip_base_total.fetch_add(1);
      return 0;
    }
  }
  if (e != nullptr && (e->flags & REJECT_COUNTED_FLAG) != 0) {
    c.reject_claim_skip_flag_total.fetch_add(1);
    return 0;
  }
  if (engine->dedup_store == nullptr) {
    set_counted(e);
    c.reject_claim_won_total.fetch_add(1);
    return 1;
  }
  bool replay = engine->replay_active.load() != 0;
  // A known seq above the highest one in the dedup tier needs no lookup: with the tier at 900,
  // frame 901 is not looked up and frame 900 is.
  bool consult = frame_seq == 0 || engine_dedup_tier_seq_hi(engine) >= frame_seq;
  if (!replay && consult) {
    c.reject_claim_cold_lookups_total.fetch_add(1);
    PartitionEntry cold{};
    if (dedup_store_lookup(engine->dedup_store, identity, &cold) == 1) {
      // Stays false when the stored seq is lower than the frame's, so a store entry at 70 doesn't
      // stop frame 75 from being counted.
      bool hit = false;
      if (frame_seq == 0 || cold.seq == 0) {
        c.reject_claim_cold_zero_total.fetch_add(1);
        hit = true;
      } else if (cold.seq == frame_seq) {
        c.reject_claim_cold_equal_total.fetch_add(1);
        hit = true;
      } else if (cold.seq > frame_seq) {
        c.reject_claim_cold_higher_total.fetch_add(1);
        hit = true;
      }
      // A committed frame applied above the applied seq: the store may know the identity (from an install or the
      // leader's publication), but this node's accounts never counted the rejection, so it counts now.
      const ApplyThreadContext* apply = engine_apply_thread_context();
      if (hit && apply->depth > 0 && apply->entry.above_watermark != 0 && apply->entry.already_applied == 0) {
        hit = false;
      }
      // The zero, equal and higher counters above record what the store answered, so they stay
      // raised even when the apply check has just withdrawn the hit.
      if (hit) {
        // Marking the entry here spares the next claim of this identity the store lookup.
        set_counted(e);
        c.reject_claim_skip_cold_total.fetch_add(1);
        return 0;
      }
    }
  }
  set_counted(e);
  c.reject_claim_won_total.fetch_add(1);
  // Counts the wins for which replay left out a lookup that would otherwise have been made.
  if (replay && consult) c.reject_claim_cold_skipped_in_replay_total.fetch_add(1);
  return 1;
}

// Takes the partition lock around the claim. A missing index or an out-of-range partition has no
// slab to lock; the inner call then answers 1 before it touches one.
int engine_reject_claim_count(LedgerEngine* engine, const uint8_t* identity, uint64_t frame_seq, uint32_t partition) {
  if (engine == nullptr || engine->partition_index.slabs == nullptr ||
      partition >= engine->partition_index.partition_count) {
    return engine_reject_claim_count_locked(engine, identity, frame_seq, partition);
  }
  PartitionSlab* slab = &engine->partition_index.slabs[partition];
  partition_lock(slab);
  int r = engine_reject_claim_count_locked(engine, identity, frame_seq, partition);
  partition_unlock(slab);
  return r;
}

// Writes one line of seq and site name, such as "42 leader_stage"; a bump noted without a frame
// shows seq 0.
void engine_reject_trace(LedgerEngine* engine, uint64_t seq, uint32_t site) {
  (void)engine;
  FILE* f = trace_file();
  if (f != nullptr) fprintf(f, "%llu %s\n", (unsigned long long)seq, site_name(site));
}

void engine_reject_probe_trace(LedgerEngine* engine, uint64_t seq, const char* name, uint32_t partition, int found,
                               uint32_t state, uint32_t phase) {
  (void)engine;
  FILE* f = trace_file();
  if (f != nullptr) {
    fprintf(f, "%llu PROBE %s pid=%u found=%d state=%u phase=%u\n", (unsigned long long)seq,
            name != nullptr ? name : "?", partition, found, state, phase);
  }
}

// The engine's thin account lookups.

AccountRecord* engine_get_account_ptr(LedgerEngine* engine, const AccountKey* key) {
  // No lock is taken here and the result points into the slab, so the caller must hold off changes
  // for as long as it uses the pointer.
  if (engine == nullptr || key == nullptr || engine->accounts.slabs == nullptr) return nullptr;
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, key));
  if (slab == nullptr) return nullptr;
  return ledger_account_slab_find(slab, key);
}

// Answers 1 for exactly one match, 0 for none and -1 when several accounts share the id. Only the
// answer 1 fills out, with the first 24 bytes of the record; a null out just asks the question.
int engine_account_resolve_id_p1(LedgerEngine* engine, uint64_t id_lo, uint64_t id_hi, uint8_t out[24]) {
  if (engine == nullptr || engine->accounts.slabs == nullptr) return 0;
  uint64_t hash = 0;
  AccountSlab* slab =
      ledger_account_slab_at(&engine->accounts, ledger_account_route(&engine->accounts, id_lo, id_hi, &hash));
  if (slab == nullptr) return 0;
  ledger_account_slab_lock(slab);
  uint32_t matches = 0;
  AccountRecord* r = ledger_account_slab_find_unique_id_p1(slab, id_lo, id_hi, &matches);
  int answer = 0;
  if (r != nullptr && matches == 1) {
    if (out != nullptr) memcpy(out, r->bytes, 24);
    answer = 1;
  } else if (matches > 1) {
    answer = -1;
  }
  ledger_account_slab_unlock(slab);
  return answer;
}

uint32_t engine_flatten_accounts(LedgerEngine* engine, AccountRecord* out, uint32_t max) {
  if (engine == nullptr) return 0;
  return ledger_account_dir_flatten(&engine->accounts, out, max);
}
