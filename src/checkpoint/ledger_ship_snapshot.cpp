// The shipping snapshot build (see ledger_ship_snapshot.h).
// Invariant: the artifact is the pinned published generation (accounts, registries, lanes, chain, holds, tail
// sections) with its identities plus every identity of the live cold tier, or nothing usable at all: a tier that
// cannot be walked whole fails the build.
// Called by the replication layer's snapshot sender, on its own thread, under its own lock.
#include "checkpoint/ledger_ship_snapshot.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "checkpoint/ledger_state_snapshot.h"
#include "engine/ledger_engine.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_log.h"
#include "store/ledger_dedup_section.h"
#include "wal/wal.h"

namespace {

// One build owns its heap buffers, file descriptor and store pin through this struct, so an early
// return anywhere in the build releases exactly what was taken. Null pointers, fd -1 and
// pinned=false mark what was not acquired yet.
struct ShipBuffers {
  AccountRecord* accounts = nullptr;
  uint32_t account_cap = 0;
  LedgerRecord* ledgers = nullptr;
  SourceRecord* sources = nullptr;
  CurrencyRecord* currencies = nullptr;
  SourceAllowPair* allow = nullptr;
  uint8_t* whole = nullptr;  // the fallback read's dedup buffer
  uint8_t* dedup = nullptr;  // the streamed read's dedup section
  uint8_t* pending = nullptr;
  int fd = -1;
  bool pinned = false;
  ~ShipBuffers() {
    free(accounts);
    free(ledgers);
    free(sources);
    free(currencies);
    free(allow);
    free(whole);
    free(dedup);
    free(pending);
    if (fd >= 0) close(fd);
    // The pin is released only if it was taken: an allocation failure before the pin, or a failed
    // pin itself, must not drop a pin that belongs to someone else.
    if (pinned) snapshot_store_unpin();
    // Whatever was staged for this thread's next write is dropped on every way out.
    snapshot_store_stage_feature_records(nullptr, 0);
    snapshot_store_stage_history_coverage(nullptr, 0);
  }
};

}  // namespace

int engine_snapshot_ships_uncovered(LedgerEngine* engine) {
  if (engine == nullptr) return 0;
  return snapshot_uncovered_label(engine, 1) != 0 ? 1 : 0;
}

// The build pins the published generation, reads it, restages the values that travel in per-thread
// slots, loads the shipped identities into a private index, and hands all of it to the writer
// together with the engine's cold store. A dedup section that fails its check, or that the loader
// answers with -2, gives -2; the writer's own result is returned unchanged.
int checkpoint_build_shipping_snapshot(LedgerEngine* engine, const char* out_dir) {
  if (engine == nullptr || out_dir == nullptr) return -1;
  const NodeConfig& c = engine->config;
  const char* dir = engine_snapshot_dir(engine);
  ShipBuffers b;
  // The capacity stays between 1 and the 32-bit maximum, because the read takes a 32-bit count and
  // the buffer must not be empty. A max_accounts of 0 gives 1 and 5000000000 gives 4294967295; the
  // size is then multiplied in 64 bits.
  b.account_cap = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(c.max_accounts, UINT32_MAX)));
  b.accounts = static_cast<AccountRecord*>(malloc(sizeof(AccountRecord) * uint64_t(b.account_cap)));
  b.ledgers = static_cast<LedgerRecord*>(malloc(sizeof(LedgerRecord) * SNAPSHOT_MAX_LEDGERS));
  b.sources = static_cast<SourceRecord*>(malloc(sizeof(SourceRecord) * SNAPSHOT_MAX_SOURCES));
  b.currencies = static_cast<CurrencyRecord*>(malloc(sizeof(CurrencyRecord) * SNAPSHOT_MAX_CURRENCIES));
  b.allow = static_cast<SourceAllowPair*>(malloc(sizeof(SourceAllowPair) * SNAPSHOT_MAX_ALLOW));
  if (b.accounts == nullptr || b.ledgers == nullptr || b.sources == nullptr || b.currencies == nullptr ||
      b.allow == nullptr) {
    return -1;
  }
  // The pin comes before the first read, since the main read, the feature, coverage and pending
  // sections are each opened by directory and have to come from the same generation.
  if (snapshot_store_pin(dir) != 0) return -1;
  b.pinned = true;

  uint32_t na = 0, nl = 0, ns = 0, nc = 0, nal = 0;
  SnapshotLaneSeqs lanes{};
  SnapshotChainInfo chain{};
  uint64_t seq = 0, term = 0, dedup_offset = 0, dedup_len = 0;
  const uint8_t* section = nullptr;
  const StorageKey* key = engine_storage_key(engine);
  // The streaming read fills accounts and registries but leaves the dedup section in the file: it
  // hands back a descriptor, an offset and a length, and the bytes are fetched further down.
  int rc = snapshot_store_read_full_streaming(dir, key, b.accounts, b.account_cap, &na, b.ledgers, SNAPSHOT_MAX_LEDGERS,
                                              &nl, b.sources, SNAPSHOT_MAX_SOURCES, &ns, b.currencies,
                                              SNAPSHOT_MAX_CURRENCIES, &nc, b.allow, SNAPSHOT_MAX_ALLOW, &nal, &lanes,
                                              &chain, &b.fd, &dedup_offset, &dedup_len, &seq, &term);
  bool streamed = rc == 0;
  if (!streamed) {
    // A failed streaming read can still have opened the file. Resetting the field to -1 keeps the
    // destructor from closing the same descriptor a second time.
    if (b.fd >= 0) close(b.fd);
    b.fd = -1;
    b.whole = static_cast<uint8_t*>(malloc(SHIP_FALLBACK_SECTION_BYTES));
    if (b.whole == nullptr) return -1;
    memset(&chain, 0, sizeof(chain));
    uint32_t config_len = 0;
    if (snapshot_store_read_full_v6(dir, key, b.accounts, b.account_cap, &na, b.ledgers, SNAPSHOT_MAX_LEDGERS, &nl,
                                    b.sources, SNAPSHOT_MAX_SOURCES, &ns, b.currencies, SNAPSHOT_MAX_CURRENCIES, &nc,
                                    b.allow, SNAPSHOT_MAX_ALLOW, &nal, nullptr, 0, &config_len, &lanes, b.whole,
                                    SHIP_FALLBACK_SECTION_BYTES, &dedup_len, &chain, &seq, &term) != 0) {
      return -1;
    }
    section = b.whole;
  }
  if (seq == 0) return -1;
  // The values the read found travel on: this thread's staged ones belong to no snapshot in particular.
  snapshot_store_stage_currency_enforcement(snapshot_store_read_currency_enforcement());
  snapshot_store_stage_feature_mask(snapshot_store_read_feature_mask());
  snapshot_store_stage_replay_hole(snapshot_store_read_replay_hole());
  snapshot_store_stage_history_floor(snapshot_store_read_history_floor());
  // Heads are filled from the live WAL only when the snapshot has none and this node runs without
  // a chain or without a WAL. With a chain mode set, an empty list stays empty.
  if (chain.entry_count == 0 && (engine->wal == nullptr || wal_chain_mode(engine->wal) == 0)) {
    snapshot_fill_chain_info(engine->wal, &lanes, &chain);
  }
  uint8_t fact[SNAPSHOT_FACT_MAX], hcov[SNAPSHOT_HCOV_MAX];
  uint32_t fact_len = 0, hcov_len = 0;
  // Both sections go into local buffers first, where a length of 0 means the snapshot has none. An
  // unreadable section is an error and is not treated as an absent one.
  if (snapshot_store_read_feature_section(dir, key, fact, sizeof(fact), &fact_len) != 0 ||
      snapshot_store_read_history_coverage(dir, key, hcov, sizeof(hcov), &hcov_len) != 0) {
    ledger_log_message(LOG_LEVEL_ERROR, "snapshot", "ship_tail_section_unreadable",
                       "[snapshot] the published snapshot's feature-activation or export-coverage section is "
                       "unreadable; not building a ship artifact from it\n");
    return -1;
  }

  PartitionIndex index{};
  // The identities go into a private index with the engine's partition count, so the live index is
  // not touched. It starts small and grows under the configured limits.
  if (partition_index_init_ex(&index, nullptr, engine->partition_index.partition_count, SHIP_INDEX_INITIAL_SLOTS,
                              c.idem_slab_grow_pct, c.idem_slab_max_slots) != 0) {
    return -1;
  }
  struct IndexGuard {
    PartitionIndex* index;
    ~IndexGuard() { partition_index_destroy(index); }
  } guard{&index};
  if (dedup_len != 0) {
    // A section of 4294967296 bytes or more is refused before anything is allocated for it.
    if (dedup_len > 0xFFFFFFFFULL) return -1;
    if (streamed) {
      b.dedup = static_cast<uint8_t*>(malloc(dedup_len));
      if (b.dedup == nullptr) return -1;
      if (ledger_pread_full(b.fd, b.dedup, dedup_len, dedup_offset) != ssize_t(dedup_len)) return -1;
      section = b.dedup;
    }
    // The check runs before the load, and its -2 lets the caller tell an unusable dedup section
    // from an I/O or memory failure.
    if (pidx_store_dedup_exp_ok(section, dedup_len) == 0) return -2;
    uint64_t uncovered = 0;
    int load = pidx_store_load_dedup(&index, index.partition_count, section, dedup_len, &uncovered);
    if (load == -2) return -2;
    if (load != 0) return -1;
  }
  uint64_t pending_len = 0;
  uint32_t pending_count = 0;
  // The first call passes no buffer and asks for the length; the second fills a buffer of that
  // size. A length of 0 leaves the pointer null.
  if (snapshot_store_read_pending_section(dir, key, nullptr, 0, &pending_len, &pending_count) != 0) return -1;
  if (pending_len != 0) {
    b.pending = static_cast<uint8_t*>(malloc(pending_len));
    if (b.pending == nullptr) return -1;
    if (snapshot_store_read_pending_section(dir, key, b.pending, pending_len, &pending_len, &pending_count) != 0) {
      return -1;
    }
  }
  // Staged last: the reads above go through the same per-thread slots.
  snapshot_store_stage_feature_records(fact_len != 0 ? fact : nullptr, fact_len);
  snapshot_store_stage_history_coverage(hcov_len != 0 ? hcov : nullptr, hcov_len);
  // The artifact keeps the seq and term of the generation that was read, not the engine's current
  // position. Buffers, index and staged slots stay alive until the writer returns.
  return write_v6_snapshot_with_dedup(1, engine, out_dir, b.accounts, na, b.ledgers, nl, b.sources, ns, b.currencies,
                                      nc, b.allow, nal, &lanes, &chain, &index, engine->dedup_store,
                                      c.dedup_snapshot_cold_cap_bytes, b.pending, pending_count, seq, term);
}
