// The shared pieces of the committed-record walk: in-frame duplicate table, expiry-frame duplicate marks and the
// account balance shadow.
// Invariant: a record is called a duplicate only against an entry of the same frame; a full list is reported.
// Called by the query-record emitter, the record replay pages and audit snapshots.
#include "apply/ledger_frame_shadow.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "foundation/ledger_endian.h"
#include "foundation/ledger_transfer.h"
#include "twophase/ledger_reserve_expiry.h"

namespace {

// Test seams: set only by tests, 0 in the program.
std::atomic<uint32_t> g_fail_frame_shadow_growths{0};
std::atomic<uint32_t> g_fail_emit_shadow_growths{0};

// The compare-and-swap decrements from the value it saw and reloads n when it fails, so threads
// racing here cannot take the counter below zero. With the counter at 2, two calls report a fault
// and the third does not.
bool take_fault(std::atomic<uint32_t>& counter) {
  uint32_t n = counter.load();
  while (n != 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// A range test: it relies on the phase constants, since every value from PHASE_POSTED to
// PHASE_EXPIRED counts as final.
bool phase_final(uint8_t phase) { return phase >= PHASE_POSTED && phase <= PHASE_EXPIRED; }

bool expiry_length(uint32_t len) {
  return len == ReserveExpireRecord::NO_LEGS_BYTES || len == ReserveExpireRecord::ONE_LEG_BYTES ||
         len == ReserveExpireRecord::TWO_LEGS_BYTES;
}

}  // namespace

// entries points into the struct itself, so a plain copy of a FrameShadow would still refer to the
// original's inline room. The inline entries stay unset; count keeps the scans away from them.
void frame_shadow_init(FrameShadow* shadow) {
  memset(shadow->bits, 0, sizeof(shadow->bits));
  shadow->entries = shadow->inline_entries;
  shadow->count = 0;
  shadow->capacity = FRAME_SHADOW_INLINE;
}

// The bitmap is not cleared: a stale bit costs a needless scan of the list but cannot make a
// record a duplicate.
void frame_shadow_free(FrameShadow* shadow) {
  if (shadow->entries != shadow->inline_entries) free(shadow->entries);
  shadow->entries = shadow->inline_entries;
  shadow->count = 0;
  shadow->capacity = FRAME_SHADOW_INLINE;
}

int frame_shadow_skip(FrameShadow* shadow, const LedgerWalDecoded* record, int group_check) {
  // The low 13 bits of the id's first word pick one of 8,192 filter bits. A first word of 0x2041
  // gives bit 65, which is bit 1 of bits[1]. A clear bit proves the id is not listed yet; a set
  // one may come from another id, so the list is searched.
  uint32_t bit = get_u32le(record->transfer_id) & (FRAME_SHADOW_BITS - 1);
  uint64_t mask = uint64_t(1) << (bit & 63);
  bool duplicate = false;
  if ((shadow->bits[bit >> 6] & mask) != 0) {
    // Newest first, and the first kept entry of the identity decides alone. PENDING then POSTED,
    // both of status 0, are both kept; a second POSTED then meets a final entry and is a
    // duplicate.
    for (uint32_t i = shadow->count; i-- > 0;) {
      const FrameShadowEntry& e = shadow->entries[i];
      if (e.kept == 0 || memcmp(e.id, record->transfer_id, 32) != 0) continue;
      if (phase_final(e.phase)) duplicate = true;
      // A record with a non-zero status outside a group check skips these two tests, so only a
      // final kept entry makes it a duplicate.
      if (group_check != 0 || record->status == 0) {
        if (e.status_zero == 0) duplicate = true;
        if (!phase_final(e.phase) && record->phase == PHASE_PENDING) duplicate = true;
      }
      break;
    }
  }
  // Room is made before anything is listed, so a -1 leaves the list and the bitmap as they were.
  // The first growth takes the list from 1,024 to 2,048 entries.
  if (shadow->count == shadow->capacity) {
    // A frame past the inline room is rare (frames carry at most 1,024 items); a lost entry could let a later
    // repeat through, so the caller is told rather than guessing.
    uint32_t grown = shadow->capacity * 2;
    if (take_fault(g_fail_frame_shadow_growths)) return -1;
    FrameShadowEntry* more = static_cast<FrameShadowEntry*>(malloc(size_t(grown) * sizeof(FrameShadowEntry)));
    if (more == nullptr) return -1;
    memcpy(more, shadow->entries, size_t(shadow->count) * sizeof(FrameShadowEntry));
    // Only a list from an earlier growth is on the heap; the inline array belongs to the struct
    // and must not reach free.
    if (shadow->entries != shadow->inline_entries) free(shadow->entries);
    shadow->entries = more;
    shadow->capacity = grown;
  }
  FrameShadowEntry& listed = shadow->entries[shadow->count++];
  memcpy(listed.id, record->transfer_id, 32);
  listed.phase = record->phase;
  listed.status_zero = record->status == 0 ? 1 : 0;
  // A duplicate is listed but not kept, so later repeats are still judged against the record that
  // was really yielded.
  listed.kept = duplicate ? 0 : 1;
  shadow->bits[bit >> 6] |= mask;
  return duplicate ? 1 : 0;
}

void frame_shadow_test_fail_growths(uint32_t n) { g_fail_frame_shadow_growths.store(n); }

int64_t expiry_frame_mark_duplicates(const uint8_t* payload, uint32_t len, ExpiryFrameElement* out, uint32_t max) {
  uint32_t n = 0;
  uint32_t at = 0;
  // at never passes len, because size is checked against what is left after the prefix, so len -
  // at cannot wrap. Bytes 03 00 aa bb cc 00 00 give one element of 3 bytes, then the zero length
  // stops the split.
  while (n < max && len - at >= 2) {
    uint32_t size = get_u16le(payload + at);
    if (size == 0 || size > len - at - 2) break;
    out[n].bytes = payload + at + 2;
    out[n].len = size;
    out[n].duplicate = 0;
    n++;
    at += 2 + size;
  }
  // Fewer than two elements cannot repeat each other, so no allocation is needed and none can
  // fail.
  if (n < 2) return n;
  uint32_t* order = static_cast<uint32_t*>(malloc(size_t(n) * sizeof(uint32_t)));
  if (order == nullptr) return -1;
  uint32_t keyed = 0;
  for (uint32_t i = 0; i < n; i++) {
    // A record that does not decode yields nothing, so it must not hide a later good one either.
    ReserveExpiryItem item;
    if (expiry_length(out[i].len) && reserve_expire_record_decode(out[i].bytes, out[i].len, &item) == OK)
      order[keyed++] = i;
  }
  // Sorting by (identity, reserve seq, position) puts every repeat right after its first occurrence.
  std::sort(order, order + keyed, [out](uint32_t a, uint32_t b) {
    // The identity and the reserve seq are read at fixed offsets, which is in bounds only because
    // expiry_length and the decode filtered the elements first.
    int c = memcmp(out[a].bytes, out[b].bytes, 32);
    if (c != 0) return c < 0;
    uint64_t sa = get_u64le(out[a].bytes + ReserveExpireRecord::RESERVE_SEQ);
    uint64_t sb = get_u64le(out[b].bytes + ReserveExpireRecord::RESERVE_SEQ);
    if (sa != sb) return sa < sb;
    // std::sort is not stable; the position tie-break is what keeps the earliest element unmarked.
    return a < b;
  });
  // Equal keys are adjacent, so comparing neighbours is enough: of three equal elements the first
  // stays 0 and the other two are marked.
  for (uint32_t k = 1; k < keyed; k++) {
    const ExpiryFrameElement& prev = out[order[k - 1]];
    ExpiryFrameElement& cur = out[order[k]];
    if (memcmp(prev.bytes, cur.bytes, 32) == 0 && get_u64le(prev.bytes + ReserveExpireRecord::RESERVE_SEQ) ==
                                                      get_u64le(cur.bytes + ReserveExpireRecord::RESERVE_SEQ)) {
      cur.duplicate = 1;
    }
  }
  free(order);
  return n;
}

uint32_t emit_shadow_slot_count(uint64_t max_accounts) {
  if (max_accounts == 0) return 2048;
  // Answering large counts here also keeps 2 * max_accounts from overflowing. Below that, 1,000
  // accounts want 2,000 slots and get 2,048.
  if (max_accounts >= EMIT_SHADOW_MAX_SLOTS / 2) return EMIT_SHADOW_MAX_SLOTS;
  uint64_t want = 2 * max_accounts;
  uint32_t slots = 1024;
  while (slots < want)
    slots *= 2;
  return slots;
}

EmitShadowKey emit_shadow_key(const uint8_t id[16], uint32_t ledger, uint32_t currency) {
  return EmitShadowKey{{get_u64le(id), get_u64le(id + 8)}, uint64_t(ledger) | (uint64_t(currency) << 32)};
}

namespace {

// Linear probe from the key's home slot; claims the first empty slot when claim is set.
EmitShadowSlot* probe_slot(EmitShadowSlot* slots, uint32_t slot_count, const EmitShadowKey& key, bool claim,
                           bool* claimed) {
  if (slots == nullptr || slot_count == 0) return nullptr;
  // Ledger and currency are not hashed: accounts sharing an id start at the same slot and are told
  // apart by the full comparison. The mask works only for a power-of-two slot_count.
  uint32_t index = uint32_t(uint64_t(uint32_t(key.id[0] ^ key.id[1])) * 435u) & (slot_count - 1);
  for (uint32_t probe = 0; probe < slot_count; probe++) {
    EmitShadowSlot* s = &slots[index];
    // An empty slot ends the search, which is right as long as claimed slots are never emptied: a
    // hole would hide the keys placed beyond it.
    if (s->occupied == 0) {
      if (!claim) return nullptr;
      memset(s, 0, sizeof(*s));
      s->id[0] = key.id[0];
      s->id[1] = key.id[1];
      s->ledger_currency = key.ledger_currency;
      s->occupied = 1;
      if (claimed != nullptr) *claimed = true;
      return s;
    }
    if (s->id[0] == key.id[0] && s->id[1] == key.id[1] && s->ledger_currency == key.ledger_currency) return s;
    index = (index + 1) & (slot_count - 1);
  }
  return nullptr;
}

}  // namespace

// A claim made here is not added to any EmitShadow's used count; emit_shadow_reserve is the path
// that counts it.
EmitShadowSlot* emit_shadow_map_slot(EmitShadowSlot* slots, uint32_t slot_count, const EmitShadowKey& key) {
  return probe_slot(slots, slot_count, key, true, nullptr);
}

EmitShadowSlot* emit_shadow_find_slot(EmitShadowSlot* slots, uint32_t slot_count, const EmitShadowKey& key) {
  return probe_slot(slots, slot_count, key, false, nullptr);
}

bool emit_shadow_grow(EmitShadow* shadow) {
  if (shadow->slot_count == 0 || shadow->slot_count >= EMIT_SHADOW_MAX_SLOTS) return false;
  if (take_fault(g_fail_emit_shadow_growths)) return false;
  uint32_t slot_count = shadow->slot_count * 2;
  auto* slots = static_cast<EmitShadowSlot*>(calloc(slot_count, sizeof(EmitShadowSlot)));
  if (slots == nullptr) return false;
  // Recounted rather than carried over, so slots claimed through emit_shadow_map_slot are included
  // from here on.
  uint32_t used = 0;
  for (uint32_t i = 0; i < shadow->slot_count; i++) {
    const EmitShadowSlot& s = shadow->slots[i];
    if (s.occupied == 0) continue;
    // The probe cannot come back empty, since the new table has twice the slots. The assignment
    // then copies the whole slot, balances included.
    EmitShadowKey key{{s.id[0], s.id[1]}, s.ledger_currency};
    *probe_slot(slots, slot_count, key, true, nullptr) = s;
    used++;
  }
  // Every slot pointer taken before the growth dangles from here, so pointers must be looked up
  // again after a reserve.
  free(shadow->slots);
  shadow->slots = slots;
  shadow->slot_count = slot_count;
  shadow->used = used;
  return true;
}

bool emit_shadow_reserve(EmitShadow* shadow, const EmitShadowKey& key) {
  if (probe_slot(shadow->slots, shadow->slot_count, key, false, nullptr) != nullptr) return true;
  // With 1,024 slots the 768th key still fits (768 * 4 = 3,072) and the 769th doubles the table
  // first. A shadow with no slots cannot grow and answers false.
  while (uint64_t(shadow->used + 1) * 4 > uint64_t(shadow->slot_count) * 3) {
    if (!emit_shadow_grow(shadow)) {
      if (shadow->used < shadow->slot_count) break;  // room is left: use it rather than refuse
      return false;
    }
  }
  bool claimed = false;
  EmitShadowSlot* s = probe_slot(shadow->slots, shadow->slot_count, key, true, &claimed);
  if (claimed) shadow->used++;
  return s != nullptr;
}

void emit_shadow_test_fail_growths(uint32_t n) { g_fail_emit_shadow_growths.store(n); }

void emit_shadow_step(EmitShadowSlot* debit, EmitShadowSlot* credit, const LedgerWalDecoded* record, int sign) {
  // A record with a non-zero status moved no balance, so it has nothing to add or to take back.
  if (record->status != 0) return;
  // Plain 64-bit arithmetic that wraps like the emitter's: the shadows of every reader stay identical.
  uint64_t a = record->amount * uint64_t(int64_t(sign));
  auto add = [](int64_t& field, uint64_t delta) { field = int64_t(uint64_t(field) + delta); };
  auto sub = [](int64_t& field, uint64_t delta) { field = int64_t(uint64_t(field) - delta); };
  switch (record->phase) {
    case PHASE_POSTED:
      // Posting a held 100 takes 100 off debits_pending and adds 100 to both posted fields; a
      // single-phase record never held anything, so its pending balance is left alone.
      if ((record->flags & TRANSFER_FLAG_SINGLE_PHASE) == 0) sub(debit->debits_pending, a);
      add(debit->debits_posted, a);
      add(credit->credits_posted, a);
      break;
    case PHASE_PENDING:
      add(debit->debits_pending, a);
      break;
    case PHASE_VOIDED:
    case PHASE_EXPIRED:
      sub(debit->debits_pending, a);
      break;
    default:
      break;
  }
}
