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
