// Multi-leg transfers: descriptors, the slab lock set, validation under the slab locks, balance steps with exact
// undo, record seqs, and the tiered record pair of a kind -1 frame with its WAL commit and the reload of a held
// tiered transfer's two requests.
// Invariant: every balance step either applies all its legs or none (applied legs are undone in reverse order);
// slab locks are always taken in ascending slab id, each slab once, however many legs name it.
// Called by the tiered batches, tiered two-phase staging, the tiered slow path, expiry and apply.
#include "twophase/ledger_multileg.h"

#include <string.h>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_admission.h"
#include "engine/ledger_engine_replica_apply.h"
#include "foundation/ledger_endian.h"
#include "query/ledger_txn_scan.h"
#include "store/ledger_segment.h"
#include "store/ledger_transfer_convert.h"
#include "twophase/ledger_engine_twopc.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace {

// Tag handed to engine_seq_bump by engine_multileg_bump_seq, marking these record seqs as coming
// from the multi-leg path.
constexpr uint32_t SITE_LEADER_MULTILEG = 7;
// Sizes the per-tier totals in validate_legs, which refuses a leg tier of 32 or more before using
// it as an array index.
constexpr uint32_t TIER_LIMIT = 32;  // leg tiers 0..31
// The clip length in copy_txn_id, which also writes a zero after the text, so a destination needs
// 37 bytes.
constexpr uint8_t TXN_ID_MAX = 36;
// The tiered record: the WAL record without its trailing reason field.
constexpr uint32_t TIERED_RECORD_FIXED = uint32_t(LedgerWalRecord::FIXED_BYTES) - 4;
// Upper bound of one packed WAL record, used for the stack buffers of the packers below.
constexpr uint32_t WAL_RECORD_MAX = uint32_t(LedgerWalRecord::FIXED_BYTES + LedgerWalRecord::TXN_ID_MAX);
// Room for the PENDING history records of one tiered hold (two, with slack for repeats).
constexpr uint32_t TIERED_HISTORY_ROOM = 4;

// Balances are stored as u64 fields and read back as signed, so a negative limit or balance
// survives the round trip through get_i64 and put_i64.
int64_t get_i64(const AccountRecord* r, size_t off) { return int64_t(acct_get_u64(r, off)); }
void put_i64(AccountRecord* r, size_t off, int64_t v) { acct_put_u64(r, off, uint64_t(v)); }

// value + delta, false when it leaves the i64 range.
bool add_checked(int64_t value, int64_t delta, int64_t* out) {
  // The sum is formed in 128 bits, where two i64 values cannot overflow, and only then compared
  // with the i64 range. INT64_MAX + 1 is therefore seen as too large instead of wrapping, and *out
  // stays untouched on failure.
  __int128 sum = __int128(value) + delta;
  if (sum > __int128(INT64_MAX) || sum < __int128(INT64_MIN)) return false;
  *out = int64_t(sum);
  return true;
}

// Moves the running sums kept per ledger, currency and tier in step with an account's posted
// balance. Callers pass signed deltas; a negative one travels as its two's complement u64, so
// adding it subtracts.
void tier_apply(LedgerEngine* engine, const AccountRecord* account, int64_t debit, int64_t credit) {
  // With no engine, or before the sums are marked initialised, the balance step goes ahead and
  // leaves the sums alone.
  if (engine == nullptr || engine->tier_sums.initialised.load(std::memory_order_acquire) == 0) return;
  tier_sum_apply(&engine->tier_sums, acct_get_u32(account, AccountRecord::LEDGER),
                 acct_get_u32(account, AccountRecord::CURRENCY), acct_get_u16(account, AccountRecord::TIER),
                 uint64_t(debit), uint64_t(credit));
}

bool id_equal(const uint8_t a[16], const uint8_t b[16]) { return memcmp(a, b, 16) == 0; }

// Text over the limit is cut without an error: a length of 40 copies 36 bytes and stores 36 as the
// length.
void copy_txn_id(const char* text, uint8_t len, char* out, uint8_t* out_len) {
  uint8_t n = len > TXN_ID_MAX ? TXN_ID_MAX : len;
  memcpy(out, text, n);
  out[n] = 0;
  *out_len = n;
}

void set_leg(MultilegLeg* leg, const uint8_t account[16], uint16_t side, uint16_t tier, int64_t amount, uint16_t index,
             uint16_t flags) {
  memcpy(leg->account_id, account, 16);
  leg->side = side;
  leg->tier = tier;
  leg->amount = amount;
  leg->leg_index = index;
  leg->flags = flags;
}

// The committed view of an account's balance for a debit (credits posted + pending - debits posted - pending,
// less the uncommitted outflow) and for a credit (credits posted + pending - debits posted, plus the uncommitted
// inflow).
__int128 debit_side_balance(LedgerEngine* engine, const AccountRecord* account) {
  __int128 cp = get_i64(account, AccountRecord::CREDITS_POSTED);
  __int128 dp = get_i64(account, AccountRecord::DEBITS_POSTED);
  __int128 cq = get_i64(account, AccountRecord::CREDITS_PENDING);
  __int128 dq = get_i64(account, AccountRecord::DEBITS_PENDING);
  // The record already contains uncommitted changes, which the delta lists apart. Taking the delta
  // out of each field leaves the committed part, and staged_debit is then subtracted so that funds
  // already promised to unfinished transfers cannot be spent twice.
  const UncommittedDelta* d = engine != nullptr ? ledger_account_unc_find(&engine->accounts, account) : nullptr;
  if (d == nullptr) return cp + cq - dp - dq;
  return (cp - d->credits_posted) + (cq - d->credits_pending) - (dp - d->debits_posted) - (dq - d->debits_pending) -
         d->staged_debit;
}

// Unlike debit_side_balance, this dereferences engine without a test, so callers must check it
// first. Pending debits are left out because a release would give them back, and the upper limit
// has to hold in that case too.
__int128 credit_side_balance(LedgerEngine* engine, const AccountRecord* account) {
  __int128 cp = get_i64(account, AccountRecord::CREDITS_POSTED);
  __int128 dp = get_i64(account, AccountRecord::DEBITS_POSTED);
  __int128 cq = get_i64(account, AccountRecord::CREDITS_PENDING);
  const UncommittedDelta* d = ledger_account_unc_find(&engine->accounts, account);
  if (d == nullptr) return cp + cq - dp;
  return (cp - d->credits_posted) + (cq - d->credits_pending) - (dp - d->debits_posted) + d->staged_credit;
}

bool credit_over_limit(LedgerEngine* engine, const AccountRecord* account, int64_t amount) {
  // Landing exactly on LIMIT_HIGH is allowed. With a balance of 90 and a limit of 100, a credit of
  // 10 passes and a credit of 11 is over.
  return credit_side_balance(engine, account) + amount > __int128(get_i64(account, AccountRecord::LIMIT_HIGH));
}

// What a ledger admits: its tiers and its maximum amount. An unregistered ledger has no rule.
struct LedgerRule {
  int registered;
  LedgerRecord record;
};

LedgerStatus tier_allowed(const LedgerRule& rule, uint16_t tier) {
  if (rule.registered == 0) return OK;
  // Mode 1 admits two tiers, position and settlement. Any other value falls through to the single
  // default tier, which is why engine_validate_multileg_locked refuses modes other than 0 and 1
  // before calling here.
  if (rule.record.mode == 1) {
    return tier == rule.record.position_tier || tier == rule.record.settlement_tier ? OK : ERR_TIER;
  }
  return tier == rule.record.default_tier ? OK : ERR_TIER;
}

// Steps 5 and 6 of the validation: every leg, then the balance of the sides in total and per tier. Without
// account_state the accounts' closed, inactive and no-debits/no-credits flags are not looked at: the release of an
// existing hold gives funds back to where they were and must never be refused by what the account became since.
LedgerStatus validate_legs(LedgerEngine* engine, const MultilegTransfer* transfer, const MultilegLegRef* legs,
                           uint32_t count, int64_t max_amount, int enforce_debit_limits, bool account_state = true) {
  __int128 total[2] = {0, 0};
  __int128 per_tier[TIER_LIMIT][2] = {};
  uint32_t previous_currency = 0;
  for (uint32_t i = 0; i < count; i++) {
    const MultilegLeg& leg = legs[i].leg;
    const AccountRecord* account = legs[i].account;
    if (account == nullptr) return ERR_NOT_FOUND;
    // Amounts must be at least 1. The balance steps rely on this when they negate an amount for a
    // reverse, since the negative of a positive i64 always fits.
    if (leg.amount < 1) return ERR_LIMIT;
    // A max_amount of 0 means no cap, which is what unregistered ledgers and pending transitions
    // pass.
    if (max_amount > 0 && leg.amount > max_amount) return ERR_AMOUNT_EXCEEDS_MAX;
    if (acct_get_u32(account, AccountRecord::LEDGER) != transfer->ledger_id) return ERR_UNKNOWN_LEDGER;
    // The leg must name the tier stored on the account, because tier_apply books under the
    // account's tier while the per-tier totals below use the leg's. The range test also guards the
    // per_tier index.
    if (leg.tier != acct_get_u16(account, AccountRecord::TIER) || leg.tier >= TIER_LIMIT) return ERR_TIER;
    uint32_t currency = acct_get_u32(account, AccountRecord::CURRENCY);
    // Currency 0 is refused even when the account carries 0 as well.
    if (transfer->currency_id == 0 || currency != transfer->currency_id || (i > 0 && currency != previous_currency)) {
      return ERR_CURRENCY_MISMATCH;
    }
    previous_currency = currency;
    uint16_t flags = acct_get_u16(account, AccountRecord::FLAGS);
    // A control account may take part only when the transfer carries at least one of the two
    // control flags.
    if ((flags & ACCOUNT_FLAG_CONTROL) != 0 &&
        (transfer->flags & (TRANSFER_FLAG_CONTROL_A | TRANSFER_FLAG_CONTROL_B)) == 0) {
      return ERR_CONTROL_FORBIDDEN;
    }
    // An account may appear twice only with opposite sides on the same tier; two debits or two
    // credits of one account are refused. Because of that, the limit checks here and the pending
    // check in the transition validation can look at one leg at a time without summing repeats.
    for (uint32_t j = 0; j < i; j++) {
      const MultilegLeg& earlier = legs[j].leg;
      if (!id_equal(earlier.account_id, leg.account_id)) continue;
      if (earlier.tier != leg.tier || earlier.side == leg.side) return ERR_CONFIG;
    }
    // Once this has passed, a leg that is not a debit is a credit, which the else branches below
    // depend on.
    if (leg.side != MULTILEG_SIDE_DEBIT && leg.side != MULTILEG_SIDE_CREDIT) return ERR_CONFIG;
    if (account_state && leg.side == MULTILEG_SIDE_DEBIT) {
      if ((flags & ACCOUNT_FLAG_CLOSED) != 0) return ERR_ACCOUNT_CLOSED;
      if (engine != nullptr && (flags & ACCOUNT_FLAG_INACTIVE) != 0) return ERR_DEBIT_ACCOUNT_INACTIVE;
      if ((flags & ACCOUNT_FLAG_NO_DEBITS) != 0) return ERR_DEBIT_NOT_ALLOWED;
      // The limit is tested on what would remain. With 50 available and LIMIT_LOW 0, a debit of 50
      // passes with 0 left, while a debit of 60 would leave -10 and gives ERR_LIMIT.
      if (enforce_debit_limits != 0 &&
          debit_side_balance(engine, account) - leg.amount < __int128(get_i64(account, AccountRecord::LIMIT_LOW))) {
        return ERR_LIMIT;
      }
    } else if (account_state) {
      if ((flags & ACCOUNT_FLAG_CLOSED) != 0) return ERR_ACCOUNT_CLOSED;
      if (engine != nullptr && (flags & ACCOUNT_FLAG_INACTIVE) != 0) return ERR_CREDIT_ACCOUNT_INACTIVE;
      if ((flags & ACCOUNT_FLAG_NO_CREDITS) != 0) return ERR_CREDIT_NOT_ALLOWED;
      if (engine != nullptr && credit_over_limit(engine, account, leg.amount)) return ERR_LIMIT;
    }
    uint32_t side = leg.side == MULTILEG_SIDE_DEBIT ? 0 : 1;
    total[side] += leg.amount;
    per_tier[leg.tier][side] += leg.amount;
  }
  if (total[0] != total[1]) return ERR_INVARIANT_VIOLATED;
  // Equal grand totals are not enough. Debits of 100 and 90 against credits of 90 and 100 on two
  // tiers both add up to 190, yet value would have moved between the tiers, so each tier must
  // balance by itself.
  for (uint32_t t = 0; t < TIER_LIMIT; t++) {
    if (per_tier[t][0] != per_tier[t][1]) return ERR_INVARIANT_VIOLATED;
  }
  return OK;
}

// Two legs is the least that can hold a debit and a credit. A descriptor zeroed by a builder given
// a null request has a leg_count of 0 and is refused here if that count is passed on.
bool legs_shape_ok(const MultilegTransfer* transfer, const MultilegLegRef* legs, uint32_t count) {
  return transfer != nullptr && legs != nullptr && count >= 2 && count <= MULTILEG_MAX_LEGS;
}

// Posting one leg (a signed), or taking it back; false on overflow or an unknown side.
bool post_leg(LedgerEngine* engine, const MultilegLegRef& ref, int64_t a, LedgerStatus* status) {
  size_t off = ref.leg.side == MULTILEG_SIDE_DEBIT    ? AccountRecord::DEBITS_POSTED
               : ref.leg.side == MULTILEG_SIDE_CREDIT ? AccountRecord::CREDITS_POSTED
                                                      : 0;
  if (off == 0) {
    *status = ERR_CONFIG;
    return false;
  }
  int64_t next = 0;
  if (!add_checked(get_i64(ref.account, off), a, &next)) {
    *status = ERR_LIMIT;
    return false;
  }
  put_i64(ref.account, off, next);
  if (ref.leg.side == MULTILEG_SIDE_DEBIT) {
    tier_apply(engine, ref.account, a, 0);
  } else {
    tier_apply(engine, ref.account, 0, a);
  }
  return true;
}

// Undoes a leg post_leg applied with a: the balance and the tier sum back exactly.
void unpost_leg(LedgerEngine* engine, const MultilegLegRef& ref, int64_t a) {
  size_t off = ref.leg.side == MULTILEG_SIDE_DEBIT ? AccountRecord::DEBITS_POSTED : AccountRecord::CREDITS_POSTED;
  // Unsigned subtraction wraps instead of overflowing, so it is the exact inverse of the earlier
  // addition and cannot fail in the middle of an undo.
  put_i64(ref.account, off, int64_t(uint64_t(get_i64(ref.account, off)) - uint64_t(a)));
  uint64_t back = uint64_t(0) - uint64_t(a);
  if (ref.leg.side == MULTILEG_SIDE_DEBIT) {
    tier_apply(engine, ref.account, int64_t(back), 0);
  } else {
    tier_apply(engine, ref.account, 0, int64_t(back));
  }
}

// One pending transition leg (commit when post, release otherwise) with signed a.
LedgerStatus transition_leg(LedgerEngine* engine, const MultilegLegRef& ref, int64_t a, int post) {
  AccountRecord* account = ref.account;
  if (ref.leg.side == MULTILEG_SIDE_DEBIT) {
    int64_t pending = get_i64(account, AccountRecord::DEBITS_PENDING);
    __int128 left = __int128(pending) - a;
    // More would leave pending than is there, so the hold was not placed or has already been
    // resolved.
    if (left < 0) return ERR_WRONG_PHASE;
    if (left > __int128(INT64_MAX)) return ERR_LIMIT;
    int64_t posted = 0;
    // The posted sum is checked before either field is written. Writing pending first and then
    // failing would leave a half-moved leg that the caller's undo does not cover, since it starts
    // at the leg before.
    if (post != 0 && !add_checked(get_i64(account, AccountRecord::DEBITS_POSTED), a, &posted)) return ERR_LIMIT;
    put_i64(account, AccountRecord::DEBITS_PENDING, int64_t(left));
    if (post != 0) {
      put_i64(account, AccountRecord::DEBITS_POSTED, posted);
      tier_apply(engine, account, a, 0);
    }
    return OK;
  }
  if (ref.leg.side == MULTILEG_SIDE_CREDIT) {
    // Placing a hold moves only pending debits, see engine_apply_multileg_pending_debits, so a
    // release has nothing to take back on the credit side. A post credits the posted balance
    // directly.
    if (post == 0) return OK;
    int64_t posted = 0;
    if (!add_checked(get_i64(account, AccountRecord::CREDITS_POSTED), a, &posted)) return ERR_LIMIT;
    put_i64(account, AccountRecord::CREDITS_POSTED, posted);
    tier_apply(engine, account, 0, a);
    return OK;
  }
  return ERR_CONFIG;
}

// Mirrors transition_leg branch by branch and must be given the same a and post. A credit leg on a
// release is skipped here because it changed nothing there.
void untransition_leg(LedgerEngine* engine, const MultilegLegRef& ref, int64_t a, int post) {
  AccountRecord* account = ref.account;
  uint64_t back = uint64_t(0) - uint64_t(a);
  if (ref.leg.side == MULTILEG_SIDE_DEBIT) {
    put_i64(account, AccountRecord::DEBITS_PENDING,
            int64_t(uint64_t(get_i64(account, AccountRecord::DEBITS_PENDING)) + uint64_t(a)));
    if (post != 0) {
      put_i64(account, AccountRecord::DEBITS_POSTED,
              int64_t(uint64_t(get_i64(account, AccountRecord::DEBITS_POSTED)) - uint64_t(a)));
      tier_apply(engine, account, int64_t(back), 0);
    }
  } else if (ref.leg.side == MULTILEG_SIDE_CREDIT && post != 0) {
    put_i64(account, AccountRecord::CREDITS_POSTED,
            int64_t(uint64_t(get_i64(account, AccountRecord::CREDITS_POSTED)) - uint64_t(a)));
    tier_apply(engine, account, 0, int64_t(back));
  }
}

// The smallest id in ids strictly above floor (floor -1 = none yet); false when there is none.
bool next_ascending(const uint32_t* ids, uint32_t count, int64_t floor, uint32_t* out) {
  bool found = false;
  for (uint32_t i = 0; i < count; i++) {
    if (int64_t(ids[i]) > floor && (!found || ids[i] < *out)) {
      *out = ids[i];
      found = true;
    }
  }
  return found;
}

// The two requests of a tiered hold found in the pending-hold index.
int load_from_hold(const PendingCacheEntry* hold, TransferRequest* position, TransferRequest* settlement,
                   uint32_t* partition_out) {
  ledger_fill_tiered_reqs_from_pc_entry(hold, position, settlement);
  if (partition_out != nullptr) *partition_out = hold->partition;
  return 0;
}

// The tier code of the account a history record debits, 0 when unknown.
uint16_t debit_account_code(LedgerEngine* engine, const TransferRequest& request) {
  AccountKey key = engine_key_from_id(request.debit_account_id, request.ledger_id, request.currency_id);
  AccountSlab* slab = ledger_account_slab_at(&engine->accounts, ledger_account_slab_id(&engine->accounts, &key));
  // An account that cannot be found yields 0 and no error; engine_load_tiered_pending_reqs then
  // falls back to the stored order.
  if (slab == nullptr) return 0;
  // The slab lock is held only while the tier is read, and is taken here, so the caller comes in
  // without it.
  ledger_account_slab_lock(slab);
  const AccountRecord* account = engine_get_account_ptr(engine, &key);
  uint16_t code = account != nullptr ? acct_get_u16(account, AccountRecord::TIER) : 0;
  ledger_account_slab_unlock(slab);
  return code;
}

}  // namespace

// Turns one request into four legs of the same amount, a debit and a credit on each of two tiers,
// so both tiers balance by construction. The output is zeroed first, and a null request leaves it
// with no legs.
void engine_build_tiered_multileg_create(const TieredTransferRequest* request, MultilegTransfer* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  if (request == nullptr) return;
  copy_txn_id(request->txn_id, request->txn_id_len, out->txn_id, &out->txn_id_len);
  out->source_id = request->source_id;
  out->ledger_id = request->ledger_id;
  out->currency_id = request->currency_id;
  out->leg_count = 4;
  out->flags = uint16_t(request->flags | TRANSFER_FLAG_TIERED);
  int64_t a = request->amount;
  set_leg(&out->legs[0], request->debit_position_account_id, MULTILEG_SIDE_DEBIT, MULTILEG_TIER_POSITION, a, 0,
          out->flags);
  set_leg(&out->legs[1], request->credit_position_account_id, MULTILEG_SIDE_CREDIT, MULTILEG_TIER_POSITION, a, 1,
          out->flags);
  set_leg(&out->legs[2], request->debit_settlement_account_id, MULTILEG_SIDE_DEBIT, MULTILEG_TIER_SETTLEMENT, a, 2,
          out->flags);
  set_leg(&out->legs[3], request->credit_settlement_account_id, MULTILEG_SIDE_CREDIT, MULTILEG_TIER_SETTLEMENT, a, 3,
          out->flags);
}

// The form used when the two halves already exist as separate requests. The shared fields come
// from position and the flags of both are merged. The amounts may differ: 100 and 60 still
// balance, as each tier is debited and credited by its own amount.
void engine_build_tiered_multileg_from_pair_reqs(const TransferRequest* position, const TransferRequest* settlement,
                                                 MultilegTransfer* out) {
  if (out == nullptr) return;
  memset(out, 0, sizeof(*out));
  if (position == nullptr || settlement == nullptr) return;
  copy_txn_id(position->txn_id, position->txn_id_len, out->txn_id, &out->txn_id_len);
  out->source_id = position->source_id;
  out->ledger_id = position->ledger_id;
  out->currency_id = position->currency_id;
  out->leg_count = 4;
  out->flags = uint16_t(position->flags | settlement->flags | TRANSFER_FLAG_TIERED);
  int64_t pa = int64_t(position->amount), sa = int64_t(settlement->amount);
  set_leg(&out->legs[0], position->debit_account_id, MULTILEG_SIDE_DEBIT, MULTILEG_TIER_POSITION, pa, 0, out->flags);
  set_leg(&out->legs[1], position->credit_account_id, MULTILEG_SIDE_CREDIT, MULTILEG_TIER_POSITION, pa, 1, out->flags);
  set_leg(&out->legs[2], settlement->debit_account_id, MULTILEG_SIDE_DEBIT, MULTILEG_TIER_SETTLEMENT, sa, 2,
          out->flags);
  set_leg(&out->legs[3], settlement->credit_account_id, MULTILEG_SIDE_CREDIT, MULTILEG_TIER_SETTLEMENT, sa, 3,
          out->flags);
}

// Pairs leg i with accounts[i], so the accounts must come in the builders' order: position debit,
// position credit, settlement debit, settlement credit. A missing account stays null and is later
// refused as ERR_NOT_FOUND.
void engine_fill_tiered_leg_refs(const MultilegTransfer* transfer, AccountRecord* const accounts[4],
                                 MultilegLegRef out[4]) {
  if (out == nullptr) return;
  memset(out, 0, 4 * sizeof(MultilegLegRef));
  if (transfer == nullptr) return;
  for (uint32_t i = 0; i < 4; i++) {
    out[i].leg = transfer->legs[i];
    out[i].account = accounts != nullptr ? accounts[i] : nullptr;
  }
}

// Every id is kept (a transfer has up to 16 legs): sorted ascending by insertion, repeats removed.
uint32_t sort_dedup_sids(uint32_t* ids, uint32_t count) {
  if (ids == nullptr || count == 0) return 0;
  for (uint32_t i = 1; i < count; i++) {
    uint32_t v = ids[i];
    uint32_t j = i;
    while (j > 0 && ids[j - 1] > v) {
      ids[j] = ids[j - 1];
      j--;
    }
    ids[j] = v;
  }
  uint32_t n = 1;
  for (uint32_t i = 1; i < count; i++) {
    if (ids[i] != ids[n - 1]) ids[n++] = ids[i];
  }
  return n;
}

// Ascending and each slab once whatever order the ids come in, so two transfers can never lock in opposite orders.
void acct_n_slabs_lock(AccountDirectory* dir, const uint32_t* ids, uint32_t count) {
  if (dir == nullptr || dir->slabs == nullptr || ids == nullptr) return;
  int64_t floor = -1;
  uint32_t id = 0;
  while (next_ascending(ids, count, floor, &id)) {
    // An id outside the directory is passed over, and the unlock applies the same test, so both
    // calls touch the same slabs when given the same ids.
    if (id < dir->slab_count) ledger_account_slab_lock(&dir->slabs[id]);
    floor = id;
  }
}

// Must be given the ids that were locked. Repeats are dropped as in the lock, so a slab named by
// several legs is released once.
void acct_n_slabs_unlock(AccountDirectory* dir, const uint32_t* ids, uint32_t count) {
  if (dir == nullptr || dir->slabs == nullptr || ids == nullptr) return;
  int64_t floor = -1;
  uint32_t id = 0;
  while (next_ascending(ids, count, floor, &id)) {
    if (id < dir->slab_count) ledger_account_slab_unlock(&dir->slabs[id]);
    floor = id;
  }
}

// out needs room for n ids, since one is written per account before repeats are removed. The
// return value is the number to pass on to the lock and unlock calls.
uint32_t engine_multileg_slab_set(AccountDirectory* dir, const uint8_t (*account_ids)[16], uint32_t n, uint32_t* out) {
  if (dir == nullptr || account_ids == nullptr || out == nullptr) return 0;
  for (uint32_t i = 0; i < n; i++) {
    AccountKey key = engine_key_from_id(account_ids[i], 0, 0);
    out[i] = ledger_account_slab_id(dir, &key);
  }
  return sort_dedup_sids(out, n);
}

// Runs the admission checks for currency, ledger and source before looking at the accounts, so
// those errors win over leg errors. With a null engine, admission is skipped and the rule stays
// unregistered, meaning no amount cap.
LedgerStatus engine_validate_multileg_locked(LedgerEngine* engine, const MultilegTransfer* transfer,
                                             const MultilegLegRef* legs, uint32_t count, int enforce_debit_limits) {
  if (!legs_shape_ok(transfer, legs, count)) return ERR_CONFIG;
  LedgerRule rule{};
  if (engine != nullptr) {
    LedgerStatus st = engine_admit_currency(engine, transfer->currency_id);
    if (st != OK) return st;
    st = engine_admit_ledger(engine, transfer->ledger_id, transfer->currency_id, &rule.record, &rule.registered);
    if (st != OK) return st;
    if (rule.registered != 0) {
      if (rule.record.mode != 0 && rule.record.mode != 1) return ERR_CONFIG;
      for (uint32_t i = 0; i < count; i++) {
        if (tier_allowed(rule, legs[i].leg.tier) != OK) return ERR_TIER;
      }
    }
    st = engine_admit_source(engine, transfer->ledger_id, transfer->source_id);
    if (st != OK) return st;
  }
  int64_t max_amount = rule.registered != 0 ? rule.record.max_amount : 0;
  return validate_legs(engine, transfer, legs, count, max_amount, enforce_debit_limits);
}

LedgerStatus engine_validate_multileg_pending_transition_locked(const MultilegTransfer* transfer,
                                                                const MultilegLegRef* legs, uint32_t count, int post) {
  if (!legs_shape_ok(transfer, legs, count)) return ERR_CONFIG;
  // The null engine and zero limits are deliberate arguments: the amount cap, debit limit, credit
  // limit and inactive flag are not applied again to funds already held. A post still looks at the
  // closed, no-debits and no-credits flags, while a release passes account_state as false.
  LedgerStatus st = validate_legs(nullptr, transfer, legs, count, 0, 0, post != 0);
  if (st != OK) return st;
  for (uint32_t i = 0; i < count; i++) {
    if (legs[i].leg.side != MULTILEG_SIDE_DEBIT) continue;
    // Comparing leg by leg is enough, because validate_legs has already refused an account debited
    // twice.
    if (get_i64(legs[i].account, AccountRecord::DEBITS_PENDING) < legs[i].leg.amount) return ERR_WRONG_PHASE;
  }
  return OK;
}

// Covers the credit limit that the pending-transition validation leaves out by passing no engine.
// Debit legs are skipped, and with a null engine only the amount and flag checks remain.
LedgerStatus engine_multileg_commit_credit_checks(LedgerEngine* engine, const MultilegLegRef* legs, uint32_t count) {
  if (legs == nullptr || count > MULTILEG_MAX_LEGS) return ERR_CONFIG;
  for (uint32_t i = 0; i < count; i++) {
    if (legs[i].leg.side != MULTILEG_SIDE_CREDIT) continue;
    const AccountRecord* account = legs[i].account;
    if (account == nullptr) return ERR_NOT_FOUND;
    if (legs[i].leg.amount < 1) return ERR_LIMIT;
    uint16_t flags = acct_get_u16(account, AccountRecord::FLAGS);
    if ((flags & ACCOUNT_FLAG_CLOSED) != 0) return ERR_ACCOUNT_CLOSED;
    if ((flags & ACCOUNT_FLAG_NO_CREDITS) != 0) return ERR_CREDIT_NOT_ALLOWED;
    if (engine != nullptr && credit_over_limit(engine, account, legs[i].leg.amount)) return ERR_LIMIT;
  }
  return OK;
}

// Takes no lock itself, so the caller must hold the slab locks of the accounts named by the legs.
// A nonzero reverse posts the negated amounts, which takes back an earlier posting.
LedgerStatus engine_apply_multileg_posted(LedgerEngine* engine, const MultilegLegRef* legs, uint32_t count,
                                          int reverse) {
  if (legs == nullptr || count > MULTILEG_MAX_LEGS) return ERR_CONFIG;
  LedgerStatus status = OK;
  uint32_t applied = 0;
  for (; applied < count; applied++) {
    const MultilegLegRef& ref = legs[applied];
    if (ref.account == nullptr) {
      status = ERR_NOT_FOUND;
      break;
    }
    if (ref.leg.amount <= 0) {
      status = ERR_LIMIT;
      break;
    }
    // On a break, applied is the index of the failing leg, which changed nothing. The undo below
    // therefore starts one before it: a failure at leg 2 takes back leg 1, then leg 0.
    if (!post_leg(engine, ref, reverse != 0 ? -ref.leg.amount : ref.leg.amount, &status)) break;
  }
  if (status == OK) return OK;
  while (applied > 0) {
    applied--;
    unpost_leg(engine, legs[applied], reverse != 0 ? -legs[applied].leg.amount : legs[applied].leg.amount);
  }
  return status;
}

// Places a hold, or takes one back with reverse. It has no engine parameter because the tier sums
// follow posted balances only.
LedgerStatus engine_apply_multileg_pending_debits(const MultilegLegRef* legs, uint32_t count, int reverse) {
  if (legs == nullptr || count > MULTILEG_MAX_LEGS) return ERR_CONFIG;
  LedgerStatus status = OK;
  uint32_t applied = 0;
  for (; applied < count; applied++) {
    const MultilegLegRef& ref = legs[applied];
    if (ref.account == nullptr) {
      status = ERR_NOT_FOUND;
      break;
    }
    if (ref.leg.amount <= 0) {
      status = ERR_LIMIT;
      break;
    }
    // Credit legs still count in applied although nothing was written for them, so the undo loop
    // has to skip them as well.
    if (ref.leg.side == MULTILEG_SIDE_CREDIT) continue;
    if (ref.leg.side != MULTILEG_SIDE_DEBIT) {
      status = ERR_CONFIG;
      break;
    }
    int64_t next = 0;
    int64_t a = reverse != 0 ? -ref.leg.amount : ref.leg.amount;
    if (!add_checked(get_i64(ref.account, AccountRecord::DEBITS_PENDING), a, &next)) {
      status = ERR_LIMIT;
      break;
    }
    put_i64(ref.account, AccountRecord::DEBITS_PENDING, next);
  }
  if (status == OK) return OK;
  while (applied > 0) {
    applied--;
    const MultilegLegRef& ref = legs[applied];
    if (ref.leg.side != MULTILEG_SIDE_DEBIT) continue;
    int64_t a = reverse != 0 ? -ref.leg.amount : ref.leg.amount;
    put_i64(ref.account, AccountRecord::DEBITS_PENDING,
            int64_t(uint64_t(get_i64(ref.account, AccountRecord::DEBITS_PENDING)) - uint64_t(a)));
  }
  return status;
}

LedgerStatus engine_multileg_apply_pending_transition(LedgerEngine* engine, const MultilegLegRef* legs, uint32_t count,
                                                      int post, int reverse) {
  if (legs == nullptr || count > MULTILEG_MAX_LEGS) return ERR_CONFIG;
  LedgerStatus status = OK;
  uint32_t applied = 0;
  for (; applied < count; applied++) {
    const MultilegLegRef& ref = legs[applied];
    if (ref.account == nullptr) {
      status = ERR_NOT_FOUND;
      break;
    }
    if (ref.leg.amount < 1) {
      status = ERR_LIMIT;
      break;
    }
    // A failure part way leaves the legs before this one changed; they are then taken back with
    // the same sign and the same post value.
    status = transition_leg(engine, ref, reverse != 0 ? -ref.leg.amount : ref.leg.amount, post);
    if (status != OK) break;
  }
  if (status == OK) return OK;
  while (applied > 0) {
    applied--;
    untransition_leg(engine, legs[applied], reverse != 0 ? -legs[applied].leg.amount : legs[applied].leg.amount, post);
  }
  return status;
}

// Bumps once per leg, so an account named by two legs gets two seqs. A leg without an account
// stores 0, and out, when given, needs a slot for each leg handled.
void engine_multileg_bump_seq(LedgerEngine* engine, const MultilegLegRef* legs, uint32_t count, uint64_t* out) {
  if (legs == nullptr) return;
  for (uint32_t i = 0; i < count && i < MULTILEG_MAX_LEGS; i++) {
    uint64_t seq = legs[i].account != nullptr ? engine_seq_bump(engine, legs[i].account, SITE_LEADER_MULTILEG) : 0;
    if (out != nullptr) out[i] = seq;
  }
}

// Returns the record length, or 0 on failure. There is no capacity argument, so out must have room
// for WAL_RECORD_MAX - 4 bytes.
uint32_t engine_pack_tiered_record(const TransferRequest* request, const uint8_t id[32], uint8_t phase, int32_t status,
                                   uint64_t stamp, uint8_t* out) {
  if (request == nullptr || id == nullptr || out == nullptr) return 0;
  uint8_t full[WAL_RECORD_MAX];
  size_t len = 0;
  if (ledger_wal_record_pack(request, phase, uint32_t(status), stamp, full, sizeof(full), id, &len) != 0) return 0;
  // The tiered record ends at the hold deadline: the packer's reason field is left off.
  uint32_t record_len = uint32_t(len) - 4;
  memcpy(out, full, record_len);
  return record_len;
}

int engine_pack_tiered_pair(const TransferRequest* position, const TransferRequest* settlement, uint8_t phase,
                            int32_t status, uint64_t stamp, const uint8_t id[32], uint8_t* out, uint32_t capacity,
                            uint32_t* out_len) {
  if (position == nullptr || settlement == nullptr || id == nullptr || out == nullptr || out_len == nullptr) return -1;
  uint8_t a[WAL_RECORD_MAX], b[WAL_RECORD_MAX];
  uint32_t alen = engine_pack_tiered_record(position, id, phase, status, stamp, a);
  uint32_t blen = engine_pack_tiered_record(settlement, id, phase, status, stamp, b);
  // Also catches a failed pack, which reports length 0.
  if (alen < TIERED_RECORD_FIXED || blen < TIERED_RECORD_FIXED) return -1;
  uint32_t total = alen + blen + 4;
  if (total > TIERED_PAIR_MAX_BYTES || capacity < total) return -1;
  // Layout: a u16 length and the position record, then a u16 length and the settlement record.
  // With two 100-byte records the second length sits at offset 102, its record at 104, and the
  // total is 204.
  put_u16le(out, uint16_t(alen));
  memcpy(out + 2, a, alen);
  put_u16le(out + 2 + alen, uint16_t(blen));
  memcpy(out + 4 + alen, b, blen);
  *out_len = total;
  return 0;
}

// Same length-prefixed layout as engine_pack_tiered_pair, but the records keep their trailing
// reason field, so the two payloads are not interchangeable. Here the bound is the caller's
// capacity alone.
int engine_pack_tiered_2pc_payload(const TransferRequest* position, const TransferRequest* settlement, uint8_t phase,
                                   int32_t status, uint64_t stamp, uint8_t* out, const uint8_t id[32],
                                   uint32_t capacity, uint32_t* out_len) {
  if (position == nullptr || settlement == nullptr || out == nullptr || id == nullptr || out_len == nullptr) {
    return -1;
  }
  uint8_t a[WAL_RECORD_MAX], b[WAL_RECORD_MAX];
  size_t alen = 0, blen = 0;
  if (ledger_wal_record_pack(position, phase, uint32_t(status), stamp, a, sizeof(a), id, &alen) != 0 ||
      ledger_wal_record_pack(settlement, phase, uint32_t(status), stamp, b, sizeof(b), id, &blen) != 0) {
    return -1;
  }
  if (alen > 0xFFFF || blen > 0xFFFF) return -1;
  uint64_t total = uint64_t(alen) + blen + 4;
  if (uint64_t(capacity) < total) return -1;
  put_u16le(out, uint16_t(alen));
  memcpy(out + 2, a, alen);
  put_u16le(out + 2 + alen, uint16_t(blen));
  memcpy(out + 4 + alen, b, blen);
  *out_len = uint32_t(total);
  return 0;
}

// Packs the pair, submits it as one frame and waits for the result. Returns the batch seq, or 0 on
// failure with the cause in status_out, which may be null.
uint64_t engine_wal_commit_tiered(LedgerEngine* engine, const TransferRequest* position,
                                  const TransferRequest* settlement, uint8_t phase, int32_t status, uint64_t stamp,
                                  const uint8_t id[32], uint32_t* status_out, int mark_applied) {
  uint32_t scratch = OK;
  uint32_t* out_status = status_out != nullptr ? status_out : &scratch;
  *out_status = OK;
  // Without an open WAL nothing can be made durable, so this is reported as a write error before
  // any packing.
  if (engine == nullptr || engine->wal == nullptr || engine->wal_opened.load(std::memory_order_acquire) == 0) {
    *out_status = ERR_DISK_WRITE;
    return 0;
  }
  uint8_t pair[TIERED_PAIR_MAX_BYTES];
  uint32_t pair_len = 0;
  if (engine_pack_tiered_pair(position, settlement, phase, status, stamp, id, pair, sizeof(pair), &pair_len) != 0) {
    *out_status = ERR_CAPACITY;
    return 0;
  }
  uint32_t alen = get_u16le(pair);
  // The records are pointed at inside pair, past their length prefixes, so that buffer has to stay
  // alive while the batch is built.
  const uint8_t* records[2] = {pair + 2, pair + 4 + alen};
  uint32_t lengths[2] = {alen, get_u16le(pair + 2 + alen)};
  WalSubmitBatch* batch = engine_wal_build_batched_records_routed(engine, TRANSFER_FRAME_KIND_TIERED_PAIR, 2, records,
                                                                  lengths, 2, get_u32le(id));
  if (batch == nullptr) {
    *out_status = ERR_CAPACITY;
    return 0;
  }
  // Gives up the stage-gate slot while it waits, publishes the batch seq once durable.
  uint64_t in_log = 0;
  uint64_t seq = engine_wal_submit_wait_batch(engine, batch, out_status, &in_log);
  // Freed before the result is looked at, so the failure path releases the batch too.
  wal_batch_free(engine->wal, batch);
  if (seq == 0) {
    // Keeps the contract that a returned 0 comes with an error status, even if the wait gave no
    // reason.
    if (*out_status == OK) *out_status = ERR_DISK_WRITE;
    return 0;
  }
  if (mark_applied != 0) {
    engine_apply_mark_applied(engine, seq);
  } else if (engine->mid_stage_seq.load(std::memory_order_acquire) == seq) {
    engine_apply_midstage_resolved(engine, seq);
  }
  return seq;
}

// Rebuilds the two requests from the cheapest source that has them: the pending-hold index, the
// same index again under the partition lock, then the history records. Returns 0 on success and -1
// when the transfer is not pending or cannot be rebuilt.
int engine_load_tiered_pending_reqs(LedgerEngine* engine, TransferRequest* position, TransferRequest* settlement,
                                    uint32_t* partition_out, const uint8_t id[32]) {
  if (engine == nullptr || position == nullptr || settlement == nullptr || id == nullptr) return -1;
  // 1: the hold.
  const PendingCacheEntry* held = pc_get(engine, id);
  if (held != nullptr && ledger_pc_entry_is_tiered(held) != 0) {
    PendingCacheEntry hold = *held;
    return load_from_hold(&hold, position, settlement, partition_out);
  }
  // 2: the identity must still be held, and its hold may have appeared meanwhile.
  PartitionIndex* index = &engine->partition_index;
  if (index->slabs == nullptr || index->partition_count == 0) return -1;
  uint32_t partition = partition_id_from_digest(id, index->partition_count);
  PartitionSlab* pslab = &index->slabs[partition];
  partition_lock(pslab);
  PartitionEntry* e = partition_probe(index, id, partition);
  // A transfer that is absent or no longer in the pending phase stops here, so old PENDING history
  // records are not taken for a live hold.
  if (e == nullptr || e->state != PARTITION_SLOT_USED || e->phase != PHASE_PENDING) {
    partition_unlock(pslab);
    return -1;
  }
  held = pc_get(engine, id);
  if (held != nullptr && ledger_pc_entry_is_tiered(held) != 0) {
    // Copied while the partition lock is held, so the requests can be filled from the local copy
    // after the unlock.
    PendingCacheEntry hold = *held;
    partition_unlock(pslab);
    return load_from_hold(&hold, position, settlement, partition_out);
  }
  partition_unlock(pslab);
  // 3: the PENDING history records (read with no lock held).
  if (engine->segments == nullptr) return -1;
  TxnSegmentRecord first;
  if (engine_find_txn_record_by_id_phase(engine, UINT64_MAX, PHASE_PENDING, &first, nullptr, id) != 0) return -1;
  // The legs are the PENDING records the newest one's batch wrote.
  TxnSegmentRecord records[TIERED_HISTORY_ROOM];
  uint32_t found = 0;
  if (engine_collect_txn_records_by_id_phase_batch(engine, txn_record_batch_seq(&first), PHASE_PENDING, records,
                                                   TIERED_HISTORY_ROOM, &found, id, nullptr) != 0) {
    return -1;
  }
  int n = int(found);
  // Both halves are needed. More than two records can come back, and the tier search below then
  // keeps the first match for each half.
  if (n < 2) return -1;
  // One flagged record among the first two is enough; if neither has the flag, the batch is not
  // treated as a tiered hold.
  if ((records[0].bytes[TxnSegmentRecord::FLAGS] & TRANSFER_FLAG_TIERED) == 0 &&
      (records[1].bytes[TxnSegmentRecord::FLAGS] & TRANSFER_FLAG_TIERED) == 0) {
    return -1;
  }
  TransferRequest reqs[TIERED_HISTORY_ROOM];
  int pos_at = -1, set_at = -1;
  for (int i = 0; i < n; i++) {
    ledger_transfer_create_from_txn_record(&records[i], &reqs[i]);
    uint16_t code = debit_account_code(engine, reqs[i]);
    if (code == MULTILEG_TIER_POSITION && pos_at < 0) pos_at = i;
    if (code == MULTILEG_TIER_SETTLEMENT && set_at < 0) set_at = i;
  }
  // Classified by the debit account's tier when both are found, else the stored order.
  if (pos_at < 0 || set_at < 0) {
    pos_at = 0;
    set_at = 1;
  }
  *position = reqs[pos_at];
  *settlement = reqs[set_at];
  if (partition_out != nullptr) *partition_out = partition;
  return 0;
}
