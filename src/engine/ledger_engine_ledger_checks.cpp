// Ledger-level checks over the accounts in memory: a ledger create against the accounts already on it, accounts
// on ledgers that registry enforcement would orphan, and the legacy control account that can make one node
// diverge. Invariant: read-only except the diverged flag and its marker file, which only a refused create of
// ledger 1 caused by the node-local account 0 writes. Called by the server, the metadata apply and the daemon.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/ledger_engine.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"

namespace {

// Together with two zero ids, these constants form the only account key the legacy checks look up,
// so changing either makes them test a different account.
constexpr uint32_t LEGACY_LEDGER = 1;
constexpr uint32_t LEGACY_CURRENCY = 100;
constexpr char DIVERGED_TEXT[] = "ledger 1 refused here by the node-local account 0\n";
// Pins the marker text at 50 bytes without its terminating NUL, which is the exact length written
// to the file. An edit to the text must update this number.
static_assert(sizeof(DIVERGED_TEXT) - 1 == 50);

// ERR_TIER with the first failing tier, ERR_CONFIG for an unknown mode, else OK.
LedgerStatus tiers_fit(const LedgerRecord* record, const LedgerAccountSummary& s, uint16_t* out_tier) {
  // The mode is looked at only when there is a tier to compare, so a summary with tier_count 0
  // passes.
  for (uint32_t i = 0; i < s.tier_count && i < 3; i++) {
    uint16_t tier = s.tiers[i];
    bool ok;
    if (record->mode == 0) {
      ok = tier == record->default_tier;
    } else if (record->mode == 1) {
      // With position tier 2 and settlement tier 5, accounts on tiers 2, 5 and 7 fail at the third
      // pass and report 7.
      ok = tier == record->position_tier || tier == record->settlement_tier;
    } else {
      return ERR_CONFIG;
    }
    if (!ok) {
      if (out_tier != nullptr) *out_tier = tier;
      return ERR_TIER;
    }
  }
  return OK;
}

// Accumulator shared by the index visit and the slab walk. The vector behind registered must
// already be sorted, and first_currency belongs to the same ledger as first_ledger.
struct UnregVisit {
  const std::vector<uint32_t>* registered;
  uint64_t count;
  uint32_t first_ledger;
  uint32_t first_currency;
  bool have_first;
};

void unreg_visit(uint32_t ledger_id, const LedgerAccountSummary* summary, void* context) {
  UnregVisit* v = static_cast<UnregVisit*>(context);
  if (std::binary_search(v->registered->begin(), v->registered->end(), ledger_id)) return;
  // The index gives one summary per ledger, so the whole account count is added at once, where the
  // slab walk adds one per account.
  v->count += summary->account_count;
  // A ledger without accounts adds nothing to the count and must not be named as the first
  // offender.
  if (!v->have_first && summary->account_count > 0) {
    v->first_ledger = ledger_id;
    v->first_currency = summary->first_currency;
    v->have_first = true;
  }
}

std::string store_path(const LedgerEngine* engine, const char* name) {
  return std::string(engine_account_store_dir(engine)) + "/" + name;
}

}  // namespace

// OK means the accounts already on the ledger fit the record. Currency is judged before tiers, so
// out_tier stays 0 on a currency mismatch, and out_summary is filled on refusals too.
LedgerStatus engine_ledger_create_account_conflict(LedgerEngine* engine, const LedgerRecord* record,
                                                   LedgerAccountSummary* out_summary, uint16_t* out_tier) {
  if (out_tier != nullptr) *out_tier = 0;
  if (engine == nullptr || record == nullptr) return ERR_CONFIG;
  LedgerAccountSummary s{};
  int walked = 0;
  ledger_account_dir_ledger_summary(&engine->accounts, record->ledger_id, &s, &walked);
  if (out_summary != nullptr) *out_summary = s;
  if (s.account_count == 0) return OK;
  if (s.mixed_currency != 0 || s.first_currency != record->currency) return ERR_CURRENCY_MISMATCH;
  // With tier_overflow set the listed tiers are not compared at all: the create is refused, and
  // the first listed tier is reported without being tested against the record.
  if (s.tier_overflow != 0) {
    if (out_tier != nullptr) *out_tier = s.tiers[0];
    return ERR_TIER;
  }
  return tiers_fit(record, s, out_tier);
}

// Counts through the per-ledger index when it can and walks every slab otherwise. Returns -1, with
// the outputs already zeroed, for a null engine or when the record buffer cannot be allocated.
int engine_accounts_on_unregistered_ledgers(LedgerEngine* engine, uint64_t* out_count, uint32_t* out_first_ledger,
                                            uint32_t* out_first_currency) {
  if (out_count != nullptr) *out_count = 0;
  if (out_first_ledger != nullptr) *out_first_ledger = 0;
  if (out_first_currency != nullptr) *out_first_currency = 0;
  if (engine == nullptr) return -1;
  std::vector<uint32_t> registered;
  std::vector<LedgerRecord> records;
  try {
    records.resize(LEDGER_REGISTRY_CAPACITY);
  } catch (...) {
    return -1;
  }
  uint32_t n = engine->ledgers.records != nullptr
                   ? ledger_directory_flatten(&engine->ledgers, records.data(), LEDGER_REGISTRY_CAPACITY)
                   : 0;
  for (uint32_t i = 0; i < n; i++)
    registered.push_back(records[i].ledger_id);
  // Both counting paths use binary search on this vector, which gives wrong answers on unsorted
  // ids.
  std::sort(registered.begin(), registered.end());
  UnregVisit v{&registered, 0, 0, 0, false};
  ledger_account_dir_ledger_index_try_rebuild(&engine->accounts);
  if (ledger_account_dir_ledger_index_usable(&engine->accounts) != 0 &&
      ledger_account_dir_ledger_index_foreach(&engine->accounts, unreg_visit, &v) == 0) {
    // counted through the index
  } else {
    // A visit that failed midway may already have added accounts. Without this reset, 5 counted
    // there plus 12 found by the walk would report 17.
    v = UnregVisit{&registered, 0, 0, 0, false};
    AccountDirectory* dir = &engine->accounts;
    for (uint32_t sidx = 0; sidx < dir->slab_count; sidx++) {
      AccountSlab* slab = ledger_account_slab_at(dir, sidx);
      // Slabs are locked one at a time, so the total is not a single snapshot if accounts change
      // during the walk.
      ledger_account_slab_lock(slab);
      for (uint32_t i = 0; i < slab->count; i++) {
        const AccountRecord* r = &slab->records[i];
        uint32_t ledger = acct_get_u32(r, AccountRecord::LEDGER);
        if (std::binary_search(registered.begin(), registered.end(), ledger)) continue;
        v.count++;
        // First means first in slab and record order, not the lowest ledger id.
        if (!v.have_first) {
          v.first_ledger = ledger;
          v.first_currency = acct_get_u32(r, AccountRecord::CURRENCY);
          v.have_first = true;
        }
      }
      ledger_account_slab_unlock(slab);
    }
  }
  if (out_count != nullptr) *out_count = v.count;
  if (out_first_ledger != nullptr) *out_first_ledger = v.first_ledger;
  if (out_first_currency != nullptr) *out_first_currency = v.first_currency;
  return 0;
}

// Returns 1 only if account 0 exists with the control flag, the replicated marker is absent, and
// its earliest history event has frame_seq 0. Failed lookups answer 0, so doubt never leads to a
// divergence report.
int engine_legacy_control_node_local(LedgerEngine* engine) {
  if (engine == nullptr || engine->accounts.slabs == nullptr) return 0;
  AccountKey key{0, 0, LEGACY_LEDGER, LEGACY_CURRENCY};
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, &key));
  if (slab == nullptr) return 0;
  ledger_account_slab_lock(slab);
  AccountRecord* r = ledger_account_slab_find(slab, &key);
  // The flag is copied out while the slab is locked because r points into the slab; the file
  // checks below then run without holding the lock.
  bool control = r != nullptr && (acct_get_u16(r, AccountRecord::FLAGS) & ACCOUNT_FLAG_CONTROL) != 0;
  ledger_account_slab_unlock(slab);
  if (!control) return 0;
  struct stat st;
  if (stat(store_path(engine, CONTROL_ACCOUNT_REPLICATED_FILE).c_str(), &st) == 0) return 0;
  AccountHistoryEvent event{};
  AccountHistoryPosition position{};
  int found = 0;
  if (acct_store_read_history_first(engine->acct_store, &event, &position, &found, &key) != 0) return 0;
  return found != 0 && position.frame_seq == 0 ? 1 : 0;
}

int engine_legacy_control_diverged(LedgerEngine* engine) {
  return engine != nullptr && engine->latches.control_account_diverged.load() != 0 ? 1 : 0;
}

// Repeats the create check with account 0 left out. If the remaining accounts would also refuse
// the record, the refusal is not due to account 0 and nothing is recorded.
void engine_legacy_control_note_refusal(LedgerEngine* engine, const LedgerRecord* record) {
  if (engine == nullptr || record == nullptr || record->ledger_id != LEGACY_LEDGER) return;
  if (engine_legacy_control_node_local(engine) == 0) return;
  AccountKey control{0, 0, LEGACY_LEDGER, LEGACY_CURRENCY};
  LedgerAccountSummary s{};
  if (ledger_account_dir_ledger_summary_excluding(&engine->accounts, LEGACY_LEDGER, &s, &control) != 0) return;
  // With no other accounts on the ledger, account 0 alone caused the refusal. Otherwise, for a
  // create in currency 200, others all in 200 with fitting tiers confirm divergence, while one in
  // 100 ends the check.
  if (s.account_count > 0) {
    if (s.mixed_currency != 0 || s.first_currency != record->currency || s.tier_overflow != 0) return;
    uint16_t tier = 0;
    if (tiers_fit(record, s, &tier) != OK) return;
  }
  std::string path = store_path(engine, CONTROL_ACCOUNT_DIVERGED_FILE);
  // Truncation makes a repeated refusal rewrite the same marker instead of appending to it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t w = write(fd, DIVERGED_TEXT, sizeof(DIVERGED_TEXT) - 1);
    // Failures here are not reported: the flag and the log line are what lasts in this process.
    if (w == ssize_t(sizeof(DIVERGED_TEXT) - 1)) ledger_sync_fd(fd, LEDGER_SYNC_FSYNC);
    close(fd);
    // Syncing the file covers its contents; a newly created name also needs its directory synced
    // to survive a crash.
    ledger_fsync_dir(engine_account_store_dir(engine));
  }
  engine->latches.control_account_diverged.store(1);
  ledger_log_message(
      LOG_LEVEL_ERROR, "engine", "control_account_local_only_diverged",
      "[metadata] the committed ledger-create for ledger 1 (currency %u) was refused on this node only, by account 0 "
      "(ledger 1 / currency 100), which an older build created on this node alone: the other nodes registered ledger "
      "1, this one did not, and account 0 can no longer be replicated. This node no longer campaigns for leadership "
      "and reports not ready (obridb_cluster_node_ready_reason 8). Re-seed it from a peer (rolling-upgrade.md "
      "section 10)\n",
      record->currency);
}
