// What the idempotency tier's background services (the coverage indexer and the census) borrow from their owner:
// the partition index, the idempotency store, the WAL, the history segments, the settings, and callbacks for
// what only the owner can do (publish through its counters, answer applied-frame questions, halt, install gaps).
// Invariant: every pointer is the owner's own object, so reads see its live values; a null callback answers no.
// The engine fills one per call of its entries (and the census thread keeps a copy); tests fill their own.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct NodeConfig;
struct PartitionIndex;
struct PartitionEntry;
struct DedupStoreHandle;
struct WalState;
struct SegmentDirectory;

struct DedupServices {
  const NodeConfig* config = nullptr;                    // read at each use: an operator may change a setting live
  PartitionIndex* partition_index = nullptr;             // the resident identities
  DedupStoreHandle* store = nullptr;                     // the cold tier; null when the node has none
  WalState* wal = nullptr;                               // lane 0 is walked for coverage; null before it opens
  SegmentDirectory* segments = nullptr;                  // history segments; they stand for the history writer
  const std::atomic<uint64_t>* published_seq = nullptr;  // highest batch seq published to readers
  const std::atomic<uint64_t>* applied_seq = nullptr;    // contiguous applied watermark
  uint8_t mirror = 0;                                    // a checkpoint mirror never runs the indexer

  void* context = nullptr;  // handed back to every callback below
  // Persists resident entries as uncovered identities: 0, or non-zero when nothing may be assumed stored.
  int (*publish_uncovered)(void* context, const PartitionEntry* entries, size_t n) = nullptr;
  // 1 when frame seq is applied, else 0 (or another answer the caller only logs).
  uint32_t (*frame_applied)(void* context, uint64_t seq) = nullptr;
  // Non-zero once the owner has halted.
  int (*halted)(void* context) = nullptr;
  // Halts the owner with a formatted message; it logs at FATAL under component and event.
  void (*halt)(void* context, const char* component, const char* event, const char* fmt, va_list args) = nullptr;
  // The history gaps a snapshot install left: up to 16 (start seq, end seq) pairs into out; returns the count.
  uint32_t (*install_gaps)(void* context, uint64_t (*out)[2]) = nullptr;
  // Latches the owner dedup-uncovered (coverage below label cannot be proven) with its durable marker: 0 when
  // the marker was written; non-zero when it was not (a null callback records nothing and answers so).
  int (*latch_uncovered)(void* context, uint64_t label) = nullptr;
  // Lets the owner's history writer (its query-record emitter) write the records of up to frames committed frames on
  // the caller's thread, giving way to callers that need all of history; the frames it walked. Null: the caller only
  // waits.
  uint64_t (*history_drain)(void* context, uint64_t frames) = nullptr;
  // Runs one committed-WAL checkpoint of the owner, which offers the census its anchor: 0 written, 1 deferred, -1
  // failed. Null: no checkpoint can be run from here.
  int (*checkpoint)(void* context) = nullptr;
};
