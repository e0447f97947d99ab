// The sizes the engine open fixes from the configuration before it allocates anything: the account queue, the
// hot ring, the partition index's per-partition slot counts and the account directory's slabs.
// Invariant: every product is checked for 64-bit overflow before it is formed; a refusal allocates nothing.
// Called by the engine open and by tests and tools that size an engine the way the open does.
#include <stdio.h>

#include "engine/ledger_engine.h"

namespace {

void set_err(char* err, size_t err_size, const char* text) {
  if (err != nullptr && err_size > 0) snprintf(err, err_size, "%s", text);
}

}  // namespace

int ledger_engine_sizing(const NodeConfig* cfg, EngineSizing* out, char* err, size_t err_size) {
  if (cfg == nullptr || out == nullptr) return -1;
  *out = EngineSizing{};
  if (cfg->max_accounts > ENGINE_MAX_ACCOUNTS_FOR_QUEUE) {
    set_err(err, err_size, "max_accounts too large for account queue allocation");
    return -1;
  }
  out->account_queue_bytes = cfg->max_accounts * ENGINE_ACCOUNT_QUEUE_ENTRY_BYTES;
  out->hot_ring_bytes = uint64_t(cfg->hot_ring_slots) * ENGINE_HOT_RING_SLOT_BYTES;
  // Partition index, per partition: a power of two of at least 2 and at least twice the mean load, its first
  // allocation capped at 256; the ceiling is idem_slab_max_slots when set.
  if (cfg->max_transfers == 0 || cfg->partition_count == 0) {
    out->pidx_initial_slots = 1;
    out->pidx_slot_ceiling = cfg->idem_slab_max_slots != 0 ? cfg->idem_slab_max_slots : 1;
  } else {
    uint64_t per_partition = cfg->max_transfers / cfg->partition_count +
                             (cfg->max_transfers % cfg->partition_count != 0 ? 1 : 0);
    uint64_t target = per_partition > UINT64_MAX / 2 ? UINT64_MAX : per_partition * 2;
    if (target > ENGINE_PIDX_MAX_SLOTS) {
      set_err(err, err_size, "partition slab count too large");
      return -1;
    }
    uint64_t slots = 2;
    while (slots < target) slots <<= 1;
    out->pidx_initial_slots = uint32_t(slots < ENGINE_PIDX_FIRST_ALLOC_CAP ? slots : ENGINE_PIDX_FIRST_ALLOC_CAP);
    out->pidx_slot_ceiling = cfg->idem_slab_max_slots != 0 ? cfg->idem_slab_max_slots : uint32_t(slots);
  }
  out->pidx_grow_pct = cfg->idem_slab_grow_pct;
  out->account_slabs = cfg->partition_count;
  out->account_slab_capacity = ledger_account_slab_capacity_for(cfg->max_accounts, cfg->partition_count);
  if (out->account_slab_capacity == 0) {
    set_err(err, err_size, "account slab capacity too large");
    return -1;
  }
  if (out->account_slab_capacity > UINT64_MAX / AccountRecord::SIZE / cfg->partition_count) {
    set_err(err, err_size, "account pool allocation too large");
    return -1;
  }
  return 0;
}
