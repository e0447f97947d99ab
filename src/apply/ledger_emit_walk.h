// The frame walk the query-record emitter and its boot repairs share: one committed data frame decoded into the
// records it yields (in-frame duplicates and expiries of holds already final marked to skip), the shadow key of
// each side, and the history entry built from a record and two shadow slots.
// Invariant: every walker of a frame agrees on which records it yields and at which item index; a frame whose
// duplicate table or item list cannot grow is reported, never half-walked.
// Called by the emitter's drain and by the backfill and replay hooks of boot recovery.
#pragma once

#include <stdint.h>

#include <vector>

#include "apply/ledger_frame_shadow.h"
#include "wal/ledger_wal_record.h"

struct LedgerEngine;
struct QueryAppendEntry;
struct WalFrameHeader;

// One record of a frame as the first pass found it.
struct EmitItem {
  LedgerWalDecoded record;
  EmitShadowKey debit;
  EmitShadowKey credit;
  uint8_t skip;      // an in-frame duplicate or an expiry of a hold already final
  uint8_t writable;  // status non-zero or phase 0..3
};

enum WalkResult { WALK_OK = 0, WALK_HOLD_SHADOW = 1, WALK_HOLD_DUPS = 2 };

// One frame being collected: the engine, the frame's committed seq and the items found so far.
struct FrameWalk {
  LedgerEngine* engine;
  uint64_t seq;
  std::vector<EmitItem>* items;
  bool oom = false;
  void add(const LedgerWalDecoded& r, uint32_t index, bool skip);
};

// The shadow key of one side of a record: the live account's key when it is found, else the record's.
EmitShadowKey emit_walk_record_key(LedgerEngine* engine, const uint8_t id[16], uint32_t ledger, uint32_t currency);
// Decodes a data frame of the given kind into w's items: false (why says which) when the duplicate table or the
// item list cannot grow.
bool emit_walk_collect(FrameWalk* w, int32_t kind, const uint8_t* payload, uint32_t len, WalkResult* why);
// Builds the history entry of record r at committed seq from the balance words of its two shadow slots: 0, or
// non-zero when the append path refuses to build it.
int emit_walk_build_entry(LedgerEngine* engine, uint64_t seq, const LedgerWalDecoded* r, const EmitShadowSlot* debit,
                          const EmitShadowSlot* credit, QueryAppendEntry* entry);

// Seeds the shadow with every live account's key and four balance words: false when an account found no slot (the
// others are seeded) or the accounts could not be listed.
bool emit_shadow_seed_from_accounts(LedgerEngine* engine, EmitShadow* shadow);

// ---------------------------------------------------------------------------------------------------------------
// Walk modes: what a walk of one frame does with each record it yields.

enum EmitWalkMode : int32_t {
  EMIT_WALK_EMIT = 0,            // advance the shadow and write (the drain's own walk)
  EMIT_WALK_COUNT = 1,           // count the records the frame would write
  EMIT_WALK_COUNT_METALESS = 2,  // count the writable records without a timestamp and the full trailing metadata
  EMIT_WALK_REWIND = 3,          // take the records' effects back out of the shadow
  EMIT_WALK_PROBE = 4,           // mark, per position, whether history already holds the record
  EMIT_WALK_REEMIT = 5,          // advance the shadow and write the records the probe did not find
};

constexpr uint32_t EMIT_PROBE_POSITIONS = 8192;
// Probe marks, one byte per position.
constexpr uint8_t EMIT_PROBE_ABSENT = 0;
constexpr uint8_t EMIT_PROBE_PRESENT = 1;
constexpr uint8_t EMIT_PROBE_NOTHING = 2;  // the record writes no history: nothing can be missing

// One walk's context. Position counts the records the frame yields (in-frame duplicates and expiries of holds
// already final take none), so a probe walk and the re-emit walk after it agree on every position.
struct EmitWalkContext {
  int32_t mode;
  int32_t position;
  uint64_t count;
  uint8_t* probe;  // EMIT_PROBE_POSITIONS bytes; re-emit without one writes every record
  uint64_t emitted;
  uint64_t skipped;
  int32_t error;
  int32_t capacity;  // an append was refused for lack of segment room
};

// Walks one committed frame (header and payload) at seq in ctx's mode, which is any mode but emit; the shadow is
// used by rewind and re-emit only. Only data frames of ledger kinds and kinds -1, -2, -3 and -5 yield records.
// Position restarts at 0. 0 walked (errors, if any, in ctx); -1 when the mode is emit or the frame's records could
// not be collected (error set).
int emit_walk_frame(LedgerEngine* engine, EmitShadow* shadow, EmitWalkContext* ctx, uint64_t seq,
                    const WalFrameHeader* header, const uint8_t* payload, uint32_t len);
