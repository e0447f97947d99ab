// Multi-leg transfers: descriptors, validation under the slab locks, balance steps with exact undo, and the tiered
// record pair of a kind -1 frame.
// TODO: bodies land with the multi-leg work; until then every step refuses.
#include "twophase/ledger_multileg.h"

#include <string.h>

#include "engine/ledger_engine.h"
#include "twophase/ledger_engine_twopc.h"

void engine_build_tiered_multileg_create(const TieredTransferRequest*, MultilegTransfer* out) {
  if (out != nullptr) memset(out, 0, sizeof(*out));
}
void engine_build_tiered_multileg_from_pair_reqs(const TransferRequest*, const TransferRequest*,
                                                 MultilegTransfer* out) {
  if (out != nullptr) memset(out, 0, sizeof(*out));
}
void engine_fill_tiered_leg_refs(const MultilegTransfer*, AccountRecord* const*, MultilegLegRef out[4]) {
  if (out != nullptr) memset(out, 0, 4 * sizeof(MultilegLegRef));
}
uint32_t sort_dedup_sids(uint32_t*, uint32_t) { return 0; }
void acct_n_slabs_lock(AccountDirectory*, const uint32_t*, uint32_t) {}
void acct_n_slabs_unlock(AccountDirectory*, const uint32_t*, uint32_t) {}
uint32_t engine_multileg_slab_set(AccountDirectory*, const uint8_t (*)[16], uint32_t, uint32_t*) { return 0; }
LedgerStatus engine_validate_multileg_locked(LedgerEngine*, const MultilegTransfer*, const MultilegLegRef*, uint32_t,
                                             int) {
  return ERR_CONFIG;
}
LedgerStatus engine_validate_multileg_pending_transition_locked(const MultilegTransfer*, const MultilegLegRef*,
                                                                uint32_t) {
  return ERR_CONFIG;
}
LedgerStatus engine_multileg_commit_credit_checks(LedgerEngine*, const MultilegLegRef*, uint32_t) {
  return ERR_CONFIG;
}
LedgerStatus engine_apply_multileg_posted(LedgerEngine*, const MultilegLegRef*, uint32_t, int) { return ERR_CONFIG; }
LedgerStatus engine_apply_multileg_pending_debits(const MultilegLegRef*, uint32_t, int) { return ERR_CONFIG; }
LedgerStatus engine_multileg_apply_pending_transition(LedgerEngine*, const MultilegLegRef*, uint32_t, int, int) {
  return ERR_CONFIG;
}
void engine_multileg_bump_seq(LedgerEngine*, const MultilegLegRef*, uint32_t, uint64_t*) {}
uint32_t engine_pack_tiered_record(const TransferRequest*, const uint8_t*, uint8_t, int32_t, uint64_t, uint8_t*) {
  return 0;
}
int engine_pack_tiered_pair(const TransferRequest*, const TransferRequest*, uint8_t, int32_t, uint64_t,
                            const uint8_t*, uint8_t*, uint32_t, uint32_t*) {
  return -1;
}
uint64_t engine_wal_commit_tiered(LedgerEngine*, const TransferRequest*, const TransferRequest*, uint8_t, int32_t,
                                  uint64_t, const uint8_t*, uint32_t* status_out, int) {
  if (status_out != nullptr) *status_out = ERR_DISK_WRITE;
  return 0;
}
int engine_load_tiered_pending_reqs(LedgerEngine*, TransferRequest*, TransferRequest*, uint32_t*, const uint8_t*) {
  return -1;
}
int engine_pack_tiered_2pc_payload(const TransferRequest*, const TransferRequest*, uint8_t, int32_t, uint64_t,
                                   uint8_t*, const uint8_t*, uint32_t, uint32_t*) {
  return -1;
}
