// Multi-leg transfers: 2 to 16 debit and credit legs of one ledger and currency moved in one atomic step; a tiered
// transfer is the four-leg case (a position pair in tier 1, a settlement pair in tier 2). Validation and every
// balance step run under the slab locks of all the transfer's accounts, taken in ascending slab id after the
// identity's partition lock; every balance step undoes what it applied before it answers a failure.
// Called by the tiered batches, tiered two-phase staging, the tiered slow path and the tiered expiry.
#pragma once

#include <stdint.h>

#include "foundation/ledger_status.h"
#include "foundation/ledger_transfer.h"

struct LedgerEngine;
struct AccountDirectory;
struct AccountRecord;

constexpr uint32_t MULTILEG_MAX_LEGS = 16;
constexpr uint16_t MULTILEG_SIDE_DEBIT = 1;
constexpr uint16_t MULTILEG_SIDE_CREDIT = 2;
constexpr uint16_t MULTILEG_TIER_POSITION = 1;
constexpr uint16_t MULTILEG_TIER_SETTLEMENT = 2;
// The largest tiered record pair (two records and their u16 lengths).
constexpr uint32_t TIERED_PAIR_MAX_BYTES = 512;

struct MultilegLeg {
  uint8_t account_id[16];
  uint16_t side;  // 1 debit, 2 credit
  uint16_t tier;
  uint32_t reserved0;
  int64_t amount;
  uint16_t leg_index;
  uint16_t flags;
  uint32_t reserved1;
};

struct MultilegTransfer {
  char txn_id[37];
  uint8_t txn_id_len;  // at most 36
  uint32_t source_id;
  uint32_t ledger_id;
  uint32_t currency_id;
  uint16_t leg_count;
  uint16_t flags;  // the request's flags with 0x08 set
  MultilegLeg legs[MULTILEG_MAX_LEGS];
};

struct MultilegLegRef {
  MultilegLeg leg;
  AccountRecord* account;  // null when the account was not found
};

void engine_build_tiered_multileg_create(const TieredTransferRequest* request, MultilegTransfer* out);
void engine_build_tiered_multileg_from_pair_reqs(const TransferRequest* position, const TransferRequest* settlement,
                                                 MultilegTransfer* out);
void engine_fill_tiered_leg_refs(const MultilegTransfer* transfer, AccountRecord* const accounts[4],
                                 MultilegLegRef out[4]);

// The slab set of a multi-leg transfer: sorted ascending, repeats removed, every id kept (up to 16); locked and
// unlocked in that order.
uint32_t sort_dedup_sids(uint32_t* ids, uint32_t count);
void acct_n_slabs_lock(AccountDirectory* dir, const uint32_t* ids, uint32_t count);
void acct_n_slabs_unlock(AccountDirectory* dir, const uint32_t* ids, uint32_t count);
// The slab ids of n account ids (16 bytes each), sorted and deduplicated; how many.
uint32_t engine_multileg_slab_set(AccountDirectory* dir, const uint8_t (*account_ids)[16], uint32_t n, uint32_t* out);

// Validation under the slab locks; OK or the first failure.
LedgerStatus engine_validate_multileg_locked(LedgerEngine* engine, const MultilegTransfer* transfer,
                                             const MultilegLegRef* legs, uint32_t count, int enforce_debit_limits);
// A held transfer's commit (post) or release: the legs and the held amounts; the accounts' closed, inactive and
// debit/credit flags only for a commit, since a rollback or expiry must release a hold whatever the accounts became.
LedgerStatus engine_validate_multileg_pending_transition_locked(const MultilegTransfer* transfer,
                                                                const MultilegLegRef* legs, uint32_t count, int post);
// The credit-leg checks a commit repeats before posting: amount, closed, credits not allowed, credit limit.
LedgerStatus engine_multileg_commit_credit_checks(LedgerEngine* engine, const MultilegLegRef* legs, uint32_t count);

// Balance steps; OK or a status with nothing of the call applied.
LedgerStatus engine_apply_multileg_posted(LedgerEngine* engine, const MultilegLegRef* legs, uint32_t count,
                                          int reverse);
LedgerStatus engine_apply_multileg_pending_debits(const MultilegLegRef* legs, uint32_t count, int reverse);
LedgerStatus engine_multileg_apply_pending_transition(LedgerEngine* engine, const MultilegLegRef* legs,
                                                      uint32_t count, int post, int reverse);
// New record seq per leg into out (0 for a leg without an account); an account named twice is bumped twice.
void engine_multileg_bump_seq(LedgerEngine* engine, const MultilegLegRef* legs, uint32_t count, uint64_t* out);

// One tiered record (107 + L bytes, the WAL record without its reason field) and the pair of a kind -1 frame.
uint32_t engine_pack_tiered_record(const TransferRequest* request, const uint8_t id[32], uint8_t phase,
                                   int32_t status, uint64_t stamp, uint8_t* out);
int engine_pack_tiered_pair(const TransferRequest* position, const TransferRequest* settlement, uint8_t phase,
                            int32_t status, uint64_t stamp, const uint8_t id[32], uint8_t* out, uint32_t capacity,
                            uint32_t* out_len);
// Writes the pair as one kind -1 frame with no lock held; the frame's seq, or 0 with the WAL status in
// status_out. 0 with ERR_WAL_TIMEOUT means the frame is in the log unconfirmed and the engine halted: the caller
// must neither answer success nor undo (a restart re-derives the state from the log).
uint64_t engine_wal_commit_tiered(LedgerEngine* engine, const TransferRequest* position,
                                  const TransferRequest* settlement, uint8_t phase, int32_t status, uint64_t stamp,
                                  const uint8_t id[32], uint32_t* status_out, int mark_applied);
// The two requests of a held tiered transfer: from its hold, else from its PENDING history records. 0 loaded,
// -1 not a held tiered transfer. Takes and releases the partition lock itself.
int engine_load_tiered_pending_reqs(LedgerEngine* engine, TransferRequest* position, TransferRequest* settlement,
                                    uint32_t* partition_out, const uint8_t id[32]);
