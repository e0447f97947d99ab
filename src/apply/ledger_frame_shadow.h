// The pieces of the committed-record walk that every reader of data frames must share so that they agree on which
// records a frame yields: the in-frame duplicate table of batch and group frames, the duplicate marks of an expiry
// frame, and the open-addressed balance shadow keyed by account (80-byte slots) with its per-record step.
// Invariant: pure memory, no locks; a table that cannot grow says so (-1 / false), never guesses "not a duplicate"
// or drops a balance.
// Called by the query-record emitter, the change-export record replay and the audit snapshots.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "wal/ledger_wal_record.h"

constexpr uint32_t EMIT_SHADOW_MAX_SLOTS = 67108864;  // 2^26: the balance shadow never grows past this

// ---------------------------------------------------------------------------------------------------------
// In-frame duplicate table (kinds -2 and -3).

constexpr uint32_t FRAME_SHADOW_BITS = 8192;
constexpr uint32_t FRAME_SHADOW_INLINE = 1024;

struct FrameShadowEntry {
  uint8_t id[32];
  uint8_t phase;
  uint8_t status_zero;  // the listed record's status was 0
  uint8_t kept;         // the listed record was not a duplicate
};
static_assert(sizeof(FrameShadowEntry) == 35);

// Lives on the walker's stack; the list allocates only past its inline room.
struct FrameShadow {
  uint64_t bits[FRAME_SHADOW_BITS / 64];
  FrameShadowEntry inline_entries[FRAME_SHADOW_INLINE];
  FrameShadowEntry* entries;
  uint32_t count;
  uint32_t capacity;
};

void frame_shadow_init(FrameShadow* shadow);
void frame_shadow_free(FrameShadow* shadow);
// Decides whether the record repeats an earlier one of the same frame and lists it. group_check: the record is the
// first of a group (kind -3). 1 duplicate, 0 not, -1 the list could not grow: the caller cannot tell, must not
// deliver the record and says so (its own `frame_shadow_oom`).
int frame_shadow_skip(FrameShadow* shadow, const LedgerWalDecoded* record, int group_check);
// Tests: the next n growths of the list fail.
void frame_shadow_test_fail_growths(uint32_t n);

// ---------------------------------------------------------------------------------------------------------
// Expiry frame duplicates (kind -5).

// One element of a kind -5 payload: its bytes, and whether an earlier element of the frame names the same
// identity and reserve seq. Elements that do not decode as expiry records never match.
struct ExpiryFrameElement {
  const uint8_t* bytes;
  uint32_t len;
  uint8_t duplicate;
};
// Splits the u16-length list into `out` (at most max elements, stopping at the first zero length or overrun) and
// marks the duplicates. The element count, or -1 when the marking could not allocate.
int64_t expiry_frame_mark_duplicates(const uint8_t* payload, uint32_t len, ExpiryFrameElement* out, uint32_t max);

// ---------------------------------------------------------------------------------------------------------
// Balance shadow.

struct EmitShadowSlot {
  uint64_t id[2];
  uint64_t ledger_currency;  // ledger id in the low half, currency id in the high half
  uint64_t spare;            // stored, not compared
  int64_t credits_posted;
  int64_t debits_posted;
  int64_t credits_pending;
  int64_t debits_pending;
  uint8_t occupied;
  uint8_t pad[15];  // the slot keeps the 80-byte form
};
static_assert(sizeof(EmitShadowSlot) == 80);

struct EmitShadowKey {
  uint64_t id[2];            // the account id's two little-endian halves
  uint64_t ledger_currency;  // ledger id in the low half, currency id in the high half
};
EmitShadowKey emit_shadow_key(const uint8_t id[16], uint32_t ledger, uint32_t currency);

// 2,048 for 0 accounts; else the smallest power of two at least 2 x max_accounts, from 1,024 up to 2^26.
uint32_t emit_shadow_slot_count(uint64_t max_accounts);
// The slot of the key, claimed (balances zero) when absent; none when the table is full. slot_count is a power
// of two.
EmitShadowSlot* emit_shadow_map_slot(EmitShadowSlot* slots, uint32_t slot_count, const EmitShadowKey& key);
// The slot of the key; none when absent.
EmitShadowSlot* emit_shadow_find_slot(EmitShadowSlot* slots, uint32_t slot_count, const EmitShadowKey& key);

// A shadow that grows: the table, its power-of-two size and its claimed slots.
struct EmitShadow {
  EmitShadowSlot* slots;
  uint32_t slot_count;
  uint32_t used;
};
// Doubles the table, rehashing every slot; false (shadow unchanged) at 2^26 slots or when it cannot allocate.
bool emit_shadow_grow(EmitShadow* shadow);
// Makes sure the key has a slot, growing the table past three quarters full; when growth fails the room left is
// used rather than refused. False only when no slot is left.
bool emit_shadow_reserve(EmitShadow* shadow, const EmitShadowKey& key);
// Tests: the next n growths fail.
void emit_shadow_test_fail_growths(uint32_t n);
// Moves the two slots by one record of status 0 (sign +1 forward, -1 backward): POSTED releases the hold unless
// the record is single-phase and posts; PENDING holds; VOIDED and EXPIRED release; other phases move nothing.
void emit_shadow_step(EmitShadowSlot* debit, EmitShadowSlot* credit, const LedgerWalDecoded* record, int sign);
