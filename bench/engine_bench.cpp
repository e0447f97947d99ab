// Engine write throughput with and without the started engine's background services: plain transfers posted in
// batches by several client threads against one opened engine, in three modes:
//   plain:   the engine only opened; no background thread runs, every identity stays resident;
//   scanner: started, with the evictor moving identities over the hot target to the idempotency store itself
//            (dedup_eviction_wal_index off: no coverage indexer);
//   started: started as a node runs by default: the evictor drives the coverage indexer, which publishes every
//            final identity and proves the tier covers the WAL, and the census thread runs;
//   emitter: (asked by name only, not in all) started, with the history written by its own thread from the log as
//            config/single-node.toml ships it (query_emit_interval_us = 1000), so no batch appends its history.
// started against scanner is the cost of the coverage indexer and the census; against plain, of everything.
// Usage: engine_bench [transfers, default 1000000] [client threads, default 4] [batch 1..1024, default 64]
//                     [mode: plain|scanner|started|emitter|all|scale, default all] [accounts >= 2, default 10000]
//                     [WAL back end: sync|io_uring, default sync] [pipeline depth 1..4, default 1]
//                     [checkpoint period ms >= 1, default 1000] [checkpoint load rounds 1..64, default 1]
//                     [checkpoint worker on|off, default on] [identities resident first, default 0]
// snapshots: the live snapshots alone (plain engines): [transfers] posted without, then beside a snapshot writer
// cutting back to back, each engine holding [identities resident first] posted before, e.g.
// `engine_bench 2000000 8 1024 snapshots 10000 sync 1 1000 1 on 10000000`; rates, their ratio, the longest batch,
// the pair's write rate and the writers' longest hold at a cut, beside the disk's sync probe.
// scale: plain posting alone on a fresh engine per point, for 1, 2, 4, ... up to [client threads], with [accounts]
// and with 100 times as many (at least 1,000,000), beside the median of a 4 KiB write + fdatasync probe in $TMPDIR;
// it prints each rate, the most threads against one and the large account set against the small one, e.g.
// `engine_bench 2000000 8 1024 scale 10000`.
//        engine_bench sustained [seconds, default 120] [client threads, default 8] [accounts, default 10000]
//                     [window seconds, default 30] [a configuration file read over the shipped one]
//   The sustained case opens the engine with config/single-node.toml as obridbd does (data directory aside),
//   starts it with the daemon's checkpoint worker and its tick (the periodic decision every tenth second, the
//   ring-pressure one on the others), and has the client threads post 1,024-transfer batches back to back for the
//   whole time. Per window: transfers/s, batch p50/p99, the longest gap between two batches answered OK (of any
//   client), refused items by status, peak RSS (and anonymous against
//   mapped memory at its end), and at its end the published seq, the coverage indexer's durable seq, the resident
//   identities, the identities evicted, the WAL ring in use and the checkpoints written; then the refusals each
//   admission gate counted, refused WAL rollovers, handoff ring overflows, how the indexer took identities in and
//   where the evictor's time went. Then the last window against the first (rate, peak RSS), the run's longest
//   gap between two acknowledged batches, and the checkpoints written, deferred and failed (with the last
//   failure's reason) with the longest one's time.
// e.g. `engine_bench 2000000 8 1024 plain 10000`, with 1000000 accounts for a large account set, with io_uring
// after the accounts to compare the WAL back ends, or with a depth of 2 after that for clients that begin their
// next batch while the last one waits on the WAL (engine_transfer_batch_begin/_end).
// Every phase of a mode runs on an engine of its own: a fresh data directory under $TMPDIR (run back end, one WAL
// lane, the WAL back end asked for) with the accounts created (three sets: plain, position and settlement; in
// publish batches of 256), started unless the mode is plain, so each phase starts from the state it names and none
// inherits an earlier one's WAL ring, resident identities or checkpoint mirror (the retry run alone shares the
// posting's engine, whose answers it repeats). Transfers carry unique transaction ids between random account
// pairs. Reported per mode:
//   - transfers per second over the posting phase;
//   - p50/p99/max latency of one batch, timed by the client threads (with a pipeline from its begin to its end);
//   - peak RSS (VmHWM, reset at the start of each mode where the kernel allows it; it includes the bench's own
//     buffers, printed beside it) and CPU per transfer: (user + system time) / transfers from getrusage deltas
//     over the posting phase, with the cores that were busy on average;
//   - the median and 99th percentile of each step of a batch inside the engine (identity pass, staging, frame
//     build, submit + wait, waiting for the settle turn, settle, finalize), read from the engine's opt-in timing;
//   - a pure-retry run: after posting, every client re-posts the same batches, so every item must be answered as a
//     duplicate of its first answer (same identity, phase, seq, frame index); its transfers/s, latencies, CPU per
//     transfer and the count of answers that are not that duplicate (must be 0);
//   - two-phase pairs: every client reserves as many holds as it posted transfers, in batches of the same size,
//     committing each batch's holds in one commit batch; reserve-plus-commit pairs per second beside the posted
//     transfers per second of the same run, and their ratio;
//   - tiered transfers: every client posts as many tiered transfers as it posted plain ones, in batches of the same
//     size, each between two position accounts (tier 1) and two settlement accounts (tier 2) of the same numbers as
//     a plain pair; tiered transfers per second beside the plain transfers per second of the same run, and their
//     ratio;
//   - query indexes: as many plain transfers again, with the three query indexes on (the live snapshots' first run,
//     below) and, on another engine, with them switched off (disable_account_history_index,
//     disable_timestamp_index, disable_facet_time_index), and the ratio of the two rates;
//   - live snapshots: as many plain transfers again with one thread writing live state snapshots back to back
//     beside the clients, against the run with the indexes on; both transfers/s, their ratio, and the snapshot
//     pair's write rate (bytes of state_snapshot.dat and partition_idx.dat over the time inside the successful
//     writes);
//   - committed-WAL checkpoints: one cold checkpoint builds the mirror engine first over a batch per client, as a
//     node's first one does;
//     then [checkpoint load rounds] times as many fresh transfers again, alone; a checkpoint over them; then as
//     many again with a checkpoint worker beside the clients that feeds the warm mirror in short steps whenever it
//     is idle (waiting 20 ms when there is nothing to feed) and takes a checkpoint every [checkpoint period ms],
//     the first one period in (8th and 9th arguments; defaults 1000 and 1); both transfers/s, their ratio, the
//     checkpoints written (warm and cold), deferred and failed, the time inside them and inside the feed (its
//     prunes and WAL reads). With the services started the worker also asks the census for an anchor at its start
//     and after every checkpoint: the recounts the census completed during the load, the last one's mismatch, the
//     recounts that found drift, and the mismatch of an on-demand recount once the load is over. With the worker
//     off (10th argument) nothing runs beside the second run: what the order of the two runs costs by itself;
// with the services started it also reports how far the coverage indexer got (its durable seq against the last
// published batch seq), what the census did, and how long the phased shutdown took.
//
// Live snapshots (Release, same machine, one sitting, `engine_bench 400000 4 64 <mode> 10000`; the snapshot thread
// writes back to back, the worst case, where a node cuts one per checkpoint period; three plain runs, two started):
//   plain:   51,393 / 63,885 / 70,381 transfers/s beside 151,560 / 172,650 / 152,687 without: ratio 0.339 / 0.370 /
//            0.461; pair write 169.0 / 169.6 / 159.3 MB/s (5 to 7 pairs of ~215 MB, every identity resident);
//            writers held at the cut 856 to 1,241 ms in all, longest 195 to 212 ms.
//   started: 52,303 / 45,805 transfers/s beside 133,423 / 123,863 without: ratio 0.392 / 0.370; pair write 44.7 /
//            50.7 MB/s (3 and 4 pairs of ~117 MB); writers held 70 and 82 ms in all, longest 36 and 48 ms.
// The freeze explains little of the loss with the services started: the pair's writes and syncs share the disk
// with the WAL's syncs, and the capture and serialization take CPU beside the clients.
// The snapshots mode (Release, 15 CPUs shared with other work, one sitting, sync probe median 0.09-0.87 ms;
// `engine_bench <transfers> 8 1024 snapshots 10000 sync 1 1000 1 on <resident>`), before (the freeze copied the whole
// partition index) and after (the freeze only arms its capture; each partition is copied at its first lock after
// the cut), min / median / max of three alternating rounds:
// clang-format off
//   resident     posted      longest hold at a cut, ms               with / without snapshots beside
//   2,000,000    2,000,000   before 205.4 / 286.2 / 295.6              before 0.421 / 0.524 / 0.677
//                            after   13.3 /  14.3 /  15.0              after  0.744 / 0.913 / 1.000
//   10,000,000   6,000,000   before 690.9 / 928.1 / 1,152.5            before 0.325 / 0.868 / 0.906
//                            after    6.4 /    12.5 /  23.6            after  0.658 / 0.796 / 1.081
// clang-format on
// What is left of the hold is the drain: the barrier waits for the batches already inside it (each one's WAL round
// trip, settle and finalize), so it follows the batch latency, not the identities resident. The longest batch
// beside the snapshots fell from 221-314 ms to 43-61 ms at 2,000,000 (the first lock of each partition after a cut
// copies it). The ratios move with the machine's load between runs; at 10,000,000 one or two snapshots fit a run.
//
// Query indexes (Release, 8 CPUs, `engine_bench 400000 4 64 plain 10000`, one run; inline filing, the default
// index memory budget): 140,743 transfers/s with the three query indexes on beside 237,715 with them off: ratio
// 0.592. Most of the difference is eviction: writers commit slightly out of seq order, so each burst sorts the hot
// array (and the account-history ring is rebuilt, clearing its head table) before it cuts.
// Committed-WAL checkpoints (Release, 8 CPUs, one sitting on a day the virtual disk wrote a live snapshot pair at
// 27 MB/s; `engine_bench <transfers> 8 1024 started 10000 sync 1 2000 <rounds> <worker>`):
//   before (no committed-WAL checkpoint; the live snapshot writer back to back is the checkpoint), 2,000,000:
//            66,025 transfers/s beside 741,740 without: ratio 0.089 (one pair in 18.8 s; the WAL ring filled
//            meanwhile and appends were refused).
//   after, 2,000,000 x 1 (loads of about 3 s), worker on: 548,485 / 824,470: 0.665, and 588,025 / 878,039:
//            0.670 (one warm checkpoint written beside, ~3.3 s inside it, most of it the live history writer
//            catching up and the warm take's prune); worker off: 750,984 / 942,088: 0.797, and 762,425 / 898,598:
//            0.848. The second run is slower by itself (more identities resident, the coverage indexer behind),
//            so the checkpoints' own share is about 0.665 / 0.797 = 0.83 and 0.670 / 0.848 = 0.79.
//   after, 1,000,000 x 6 (loads of 6,000,000): worker on 37,969 / 824,717: 0.046; worker off 50,806 / 810,720:
//            0.063. A second burst this long collapses with or without checkpoints: the coverage indexer's durable
//            seq stands still through both runs while the live partition index grows to ~6,000,000 resident
//            identities, and the clients then spend their time in partition_probe and partition_insert.
// The target ratio of 0.9 is not reached on this machine. The census logged no mismatch and no drift in any of
// these runs; the recount on the anchor a loaded checkpoint took completes once the history writer reaches it,
// after the load.
//
// Results (Release; AMD EPYC virtual machine, 8 CPUs, 23 GB RAM, ext4 on a virtual disk; sync WAL; 2,000,000
// transfers, 4 client threads, batches of 64, 10,000 accounts; three rounds, each mode on a fresh directory):
// clang-format off
//   round   plain           scanner         started         started/scanner  started/plain
//   1       165,958 /s      150,419 /s      140,101 /s      0.931            0.844
//   2       147,598 /s      155,707 /s      158,540 /s      1.018            1.074
//   3       189,241 /s      161,883 /s      161,659 /s      0.999            0.854
//   mean    167,599 /s      156,003 /s      153,433 /s      0.984            0.915
// clang-format on
// The coverage indexer kept pace in every round (covered seq = published seq when posting ended); the census
// thread asked for 12 to 14 checkpoint anchors, which nothing serves until committed-WAL checkpoints exist, so it
// ran no recount. Run-to-run spread comes mostly from WAL sync latency on the virtual disk. Against plain, the
// started engine also pays for the identities the evictor moved to the cold tier: each new transfer's absence is
// then proven against the tier's filters.
//
// The plain write path, `engine_bench 2000000 8 1024 plain 10000` (and 1000000 accounts), before the write-path
// work and after it at pipeline depths 1 and 2; three alternating rounds in one sitting, min / median / max
// (same machine; the host's load moved every figure by up to a third between sittings; retry/s is the median):
// clang-format off
//   accounts   code     transfers/s                  p50 ms              p99 ms              CPU us/xfer  retry/s
//   10,000     before   270,444 / 281,194 / 298,509  25.5 / 27.1 / 28.0  54.6 / 58.9 / 60.4  12.6 - 13.5  2,774,734
//   10,000     depth 1  611,456 / 739,416 / 793,141   9.6 / 10.2 / 12.4  18.3 / 20.5 / 25.2   6.0 - 6.4   4,539,002
//   10,000     depth 2  820,246 / 908,408 / 910,968  17.0 / 17.0 / 18.8  28.5 / 29.8 / 33.1   6.1 - 6.5   4,436,290
//   1,000,000  before   218,252 / 225,025 / 230,050  33.6 / 34.3 / 35.2  60.6 / 61.5 / 65.9  15.3 - 15.9  2,730,155
//   1,000,000  depth 1  599,579 / 608,251 / 639,671  11.9 / 12.5 / 12.6  24.4 / 24.6 / 25.4   7.0 - 7.2   3,131,872
//   1,000,000  depth 2  638,059 / 648,598 / 670,782  22.4 / 23.6 / 24.3  39.4 / 50.9 / 60.3   7.5 - 7.8   3,188,366
// clang-format on
// Peak RSS: 265 MiB before, 385 MiB after (10,000 accounts; 822 and 941 MiB with 1,000,000): the partition index
// now grows on its grower thread at 70 % load instead of inline when a sprig is full. Every retry answered each
// transfer as the duplicate of its first answer. Medians per 10,000-account batch after, at depth 1: identity pass
// 0.40 ms, staging 3.34, frame build 0.10, submit + wait 3.47, settle turn wait 0.64, settle 0.71, finalize 0.80.
//
// Two-phase pairs beside posted transfers, plain mode, 8 client threads, 10,000 accounts (same machine, one sitting;
// `engine_bench 2000000 8 1024 plain 10000` three times, then 1,000,000 transfers at batches of 256 and 64):
// clang-format off
//   batch   posted transfers/s   reserve+commit pairs/s   ratio
//   1024    782,167              124,304                  0.159
//   1024    808,570              133,143                  0.165
//   1024    775,085              119,206                  0.154
//   256     484,538              128,297                  0.265
//   64      278,282              109,673                  0.394
// clang-format on
// A pair is two batches (a reserve batch, then a commit batch of its holds), and each batch writes one frame per
// group of at most 256 items, waited for in turn: a batch of 1,024 holds four WAL round trips where a plain batch
// of 1,024 has one, so the ratio falls as batches grow while pairs/s stays near 110,000 to 130,000.
// Once every outcome also appends its history record (same machine and command, two runs later that day): plain
// 453,578 and 400,936 transfers/s, pairs 98,827 and 95,300 /s. A profile put the loss in the history segments'
// append: 28 % of the CPU went to threads waiting on its lock, under which each append copied its records and,
// every 16 MiB window, synced the window (about 40 ms).
//
// After the append change (the window's write-back after the lock is released, one gathered positioned write per
// batch straight from the built records) and with tiered transfers, `engine_bench 2000000 8 1024 plain 10000`,
// the build before against after, three alternating rounds in one sitting, min / median / max:
// clang-format off
//   code     plain transfers/s            CPU us/xfer   reserve+commit pairs/s
//   before   457,492 / 475,124 / 502,392  9.5 - 10.4     97,218 / 110,771 / 120,995
//   after    454,214 / 458,026 / 464,044  6.3 - 6.7     105,152 / 115,476 / 122,725
//   after, same runs: tiered transfers/s 228,211 / 237,362 / 257,279; tiered / plain 0.492 / 0.523 / 0.562
// clang-format on
// The CPU per transfer fell by a third but the rate did not move: the posting phase is bound by the virtual disk,
// which takes 384 history bytes per transfer beside the WAL's frames and their syncs (with the history append
// switched off, as an experiment, the same machine gave 590,000 to 743,000 /s). In a quieter sitting the append
// change alone gave 470,536 / 542,091 / 581,407 before and 511,747 / 589,411 / 663,741 after. A tiered transfer
// writes two records of up to 147 bytes and two history records, and checks and moves four accounts.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "checkpoint/ledger_ckpt_committed.h"
#include "checkpoint/ledger_ckpt_mirror.h"
#include "checkpoint/ledger_state_snapshot.h"
#include "checkpoint/ledger_warm_feed.h"
#include "engine/ledger_engine.h"
#include "engine/ledger_engine_dedup.h"
#include "engine/ledger_engine_phase_timing.h"
#include "engine/ledger_engine_transfer.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "node/ledger_engine_metrics.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "programs/obridbd/obridbd_checkpoint_worker.h"

namespace {

using benchsupport::now_ns;
using benchsupport::put_account_id;
using benchsupport::remove_entry;
using benchsupport::sync_probe_median_ms;

using benchsupport::BENCH_CURRENCY;
using benchsupport::BENCH_LEDGER;




enum BenchMode { BENCH_PLAIN, BENCH_SCANNER, BENCH_STARTED };

// The checkpoint worker beside the clients: a checkpoint every period, the warm feed in between, and the feed's idle
// wait when it found nothing to apply.
uint64_t g_ckpt_period_ms = 1000;
uint64_t g_ckpt_rounds = 1;  // the checkpoint phase posts this many times the transfers, alone and beside
bool g_ckpt_worker = true;   // off: the second run has no worker beside it either (what the run order alone costs)
constexpr useconds_t CKPT_BENCH_IDLE_US = 20000;
constexpr uint64_t CKPT_BENCH_FEED_FRAMES = 64;  // one feed step stays short, so the period is kept

std::string g_wal_backend = "sync";
uint32_t g_wal_segments = 32;  // the snapshots mode raises both for the identities it posts first
uint64_t g_wal_segment_bytes = 64ULL << 20;
bool g_query_indexes_off = false;  // the next engine opens with the three query indexes switched off
uint32_t g_pipeline = 1;  // batches a client keeps in flight
uint32_t g_query_emit_interval_us = 0;  // the emitter mode's history thread, as the shipped configuration runs it

// resident: the identities the phase keeps (the plain mode evicts none); hot_target_basis: the per-run transfer count
// the hot target is a quarter of.
NodeConfig bench_config(const std::string& dir, uint64_t accounts, uint64_t resident, uint64_t hot_target_basis,
                        BenchMode mode) {
  NodeConfig c;
  ledger_config_defaults(&c);
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", dir.c_str());
  // Three account sets (plain, position, settlement); slabs are filled by hash: leave room for the unevenness.
  c.max_accounts = accounts * 8 + 4096;
  c.partition_count = 256;
  c.max_transfers = 2 * resident + 1024;  // room for every identity of the phase, with the hash's unevenness
  c.wal_lane_count = 1;
  c.wal_segment_bytes = g_wal_segment_bytes;
  c.wal_segment_count = g_wal_segments;  // the WAL is not reclaimed without checkpoints: the ring holds a whole phase
  c.replica_count = 0;
  c.wal_group_flush_ns = 0;
  // The virtual disk now and then stalls a sync past the 100 ms default and the WAL would refuse the rest of the
  // run: here a slow device call shows in the latency figures instead.
  c.wal_write_timeout_us = 0;
  snprintf(c.wal_backend, sizeof(c.wal_backend), "%s", g_wal_backend.c_str());
  snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", "run");
  // A hot target makes the evictor run (and with it the coverage indexer) once the engine is started.
  c.dedup_hot_target_entries = hot_target_basis / 4 + 1;
  c.dedup_eviction_wal_index = mode == BENCH_SCANNER ? 0 : 1;
  if (g_query_indexes_off) c.disable_account_history_index = c.disable_timestamp_index = c.disable_facet_time_index = 1;
  c.query_emit_interval_us = g_query_emit_interval_us;
  return c;
}

struct LatencySummary {
  uint64_t batches = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

struct RunResult {
  bool ok = false;
  double create_seconds = 0;
  double post_seconds = 0;
  uint64_t posted = 0;
  uint64_t refused = 0;
  double shutdown_ms = 0;
  uint64_t published_seq = 0;
  uint64_t covered_seq = 0;
  uint64_t indexer_entries = 0;
  uint64_t census_completed = 0;
  uint64_t census_requests = 0;
  LatencySummary latency;
  double cpu_user_s = 0, cpu_sys_s = 0;
  double steal = 0;  // the host's share of the CPU time wanted while posting
  uint64_t peak_rss_kb = 0;
  bool peak_rss_reset = false;
  uint64_t bench_buffers_kb = 0;
  uint64_t phase_median_ns[ENGINE_PHASES] = {};
  uint64_t phase_p99_ns[ENGINE_PHASES] = {};
  uint64_t phase_samples[ENGINE_PHASES] = {};
  // The pure-retry run.
  double retry_seconds = 0;
  uint64_t retried = 0;
  uint64_t retry_mismatches = 0;
  LatencySummary retry_latency;
  double retry_cpu_s = 0;
  // Two-phase pairs: a reserve batch, then a commit batch of the same holds.
  double twopc_seconds = 0;
  uint64_t twopc_pairs = 0;
  uint64_t twopc_failed = 0;
  // Tiered transfers: as many as the posting phase, in batches of the same size.
  double tiered_seconds = 0;
  uint64_t tiered_posted = 0;
  uint64_t tiered_failed = 0;
  // Query indexes off: fresh transfers posted with the three query indexes switched off (disable_*_index),
  // beside the same number posted with them on (plain_again).
  double qidx_off_seconds = 0;
  uint64_t qidx_off_posted = 0;
  // Live snapshots: fresh transfers posted without, then with a snapshot writer cutting beside the clients.
  double plain_again_seconds = 0;
  uint64_t plain_again_posted = 0;
  double snap_load_seconds = 0;
  uint64_t snap_load_posted = 0;
  uint64_t snapshots_written = 0;
  uint64_t snapshots_deferred = 0;
  uint64_t snapshot_bytes = 0;
  double snapshot_write_seconds = 0;
  double freeze_total_ms = 0;    // the write barrier closed (the cut) over all snapshots
  double freeze_longest_ms = 0;
  // Committed-WAL checkpoints: fresh transfers posted alone, then with a checkpoint worker beside the clients.
  double ckpt_alone_seconds = 0;
  uint64_t ckpt_alone_posted = 0;
  double ckpt_load_seconds = 0;
  uint64_t ckpt_load_posted = 0;
  uint64_t ckpt_written = 0, ckpt_deferred = 0, ckpt_failed = 0, ckpt_warm = 0, ckpt_cold = 0;
  uint64_t ckpt_fed_frames = 0;
  // Inside the feed steps, and their prunes and WAL reads.
  double ckpt_feed_seconds = 0, ckpt_feed_prune_seconds = 0, ckpt_feed_fetch_seconds = 0;
  int ckpt_first_rc = -2;  // the cold build before the unloaded run, and its time
  double ckpt_first_seconds = 0;
  int ckpt_catchup_rc = -2;  // the checkpoint over the unloaded run, and its time
  double ckpt_catchup_seconds = 0;
  double ckpt_seconds = 0;  // inside the checkpoint calls
  double ckpt_longest_seconds = 0;
  std::string ckpt_failure;  // why the last failed checkpoint of the phase failed
  // Recounts completed during the load, the last one's mismatch, and the recounts that found drift.
  uint64_t ckpt_census_completed = 0, ckpt_census_mismatch = 0, ckpt_census_drift = 0;
  int census_recount_rc = -2;  // an on-demand recount on the quiet engine
  uint64_t census_recount_mismatch = 0;
};

// Zero-padded so each client's counters sit on their own cache line.
struct alignas(64) ClientTally {
  uint64_t posted = 0;
  uint64_t refused = 0;
  uint64_t mismatches = 0;
};

double rusage_seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// Peak resident set of this process in kB: VmHWM (resettable), else ru_maxrss (the whole process lifetime).
uint64_t peak_rss_kb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f != nullptr) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
      if (sscanf(line, "VmHWM: %llu kB", &kb) == 1) {
        found = true;
        break;
      }
    }
    fclose(f);
    if (found) return kb;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return uint64_t(ru.ru_maxrss);
}

// Resets VmHWM to the current RSS so each mode reports its own peak (Linux: "5" to clear_refs).
bool reset_peak_rss() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

LatencySummary summarise(std::vector<std::vector<uint64_t>>& per_thread) {
  std::vector<uint64_t> all;
  for (auto& v : per_thread)
    all.insert(all.end(), v.begin(), v.end());
  LatencySummary out;
  out.batches = all.size();
  if (all.empty()) return out;
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return double(all[size_t(q * double(all.size() - 1))]) / 1e6; };
  out.p50_ms = at(0.50);
  out.p99_ms = at(0.99);
  out.max_ms = double(all.back()) / 1e6;
  return out;
}

// The k-th batch of client t, the same every time it is asked for: posting and the retry run send equal requests.
void fill_batch(std::vector<TransferRequest>& reqs, uint32_t t, uint64_t first, uint32_t n, uint64_t accounts,
                std::mt19937_64& rng, char prefix = 'b') {
  for (uint32_t i = 0; i < n; i++) {
    TransferRequest& r = reqs[i];
    r = TransferRequest{};
    int len = snprintf(r.txn_id, sizeof(r.txn_id), "%c%u-%llu", prefix, t, (unsigned long long)(first + i));
    r.txn_id_len = uint8_t(len);
    r.ledger_id = BENCH_LEDGER;
    r.currency_id = BENCH_CURRENCY;
    uint64_t debit = 1 + rng() % accounts;
    uint64_t credit = 1 + rng() % accounts;
    if (credit == debit) credit = debit % accounts + 1;
    put_account_id(r.debit_account_id, debit);
    put_account_id(r.credit_account_id, credit);
    r.amount = 1 + rng() % 1000;
  }
}

// Fresh plain transfers posted into e by `threads` clients, per_thread each in batches; client t seeds its stream
// with seed + prefix * 64 + t. The transfers answered OK and the seconds taken; batch_max, when given, keeps each
// client's longest batch call.
std::pair<uint64_t, double> post_clients(LedgerEngine* e, uint32_t threads, uint32_t batch, uint64_t per_thread,
                                         uint64_t accounts, char prefix, uint64_t seed,
                                         std::vector<uint64_t>* batch_max = nullptr) {
  std::vector<uint64_t> ok(threads, 0);
  std::vector<std::thread> clients;
  uint64_t start = now_ns();
  for (uint32_t t = 0; t < threads; t++) {
    clients.emplace_back([&, t] {
      std::mt19937_64 rng(seed + uint64_t(prefix) * 64 + t);
      std::vector<TransferRequest> reqs(batch);
      std::vector<TransferResult> results(batch);
      std::vector<uint32_t> statuses(batch);
      for (uint64_t done = 0; done < per_thread;) {
        uint32_t n = uint32_t(per_thread - done < batch ? per_thread - done : batch);
        fill_batch(reqs, t, done, n, accounts, rng, prefix);
        uint64_t b0 = now_ns();
        engine_transfer_batch(e, reqs.data(), n, results.data(), statuses.data());
        if (batch_max != nullptr) (*batch_max)[t] = std::max<uint64_t>((*batch_max)[t], now_ns() - b0);
        for (uint32_t i = 0; i < n; i++)
          ok[t] += statuses[i] == OK ? 1 : 0;
        done += n;
      }
    });
  }
  for (auto& c : clients)
    c.join();
  uint64_t posted = 0;
  for (uint64_t v : ok)
    posted += v;
  return {posted, double(now_ns() - start) / 1e9};
}

// What a retry must answer again: the first answer's identity, phase, seq and frame index, folded to 64 bits.
uint64_t answer_tag(const TransferResult& r) {
  uint64_t h = 0xCBF29CE484222325ULL;
  auto mix = [&](uint64_t v) {
    h ^= v;
    h *= 0x100000001B3ULL;
    h ^= h >> 31;
  };
  for (int i = 0; i < 32; i += 8)
    mix(get_u64le(r.identity + i));
  mix(r.phase);
  mix(uint64_t(r.seq));
  mix(r.frame_index);
  return h;
}

// Account numbers base + 1 .. base + accounts, in the given tier (tiered transfers need tiers 1 and 2).
bool create_accounts(LedgerEngine* e, uint64_t accounts, uint64_t base = 0, uint16_t tier = 0) {
  return benchsupport::create_accounts(e, accounts, BENCH_LEDGER, BENCH_CURRENCY, base, tier);
}

// One phase's engine: a fresh data directory under $TMPDIR with the three account sets, started unless the mode is
// plain, sized for the identities the phase keeps resident. Each phase runs on its own so that it starts from the
// state it names: no phase inherits an earlier one's WAL ring, resident identities or checkpoint mirror.
struct PhaseEngine {
  std::string dir;
  std::unique_ptr<LedgerEngine> engine;
  double create_seconds = 0;
  ~PhaseEngine() { close(); }
  // Shuts the engine down and removes its directory; the shutdown's time in ms.
  double close() {
    if (engine == nullptr) return 0;
    uint64_t s0 = now_ns();
    ledger_shutdown(engine.get());
    double ms = double(now_ns() - s0) / 1e6;
    engine.reset();
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return ms;
  }
};

bool phase_open(PhaseEngine* p, BenchMode mode, uint64_t accounts, uint64_t resident, uint64_t hot_target_basis) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/engine_bench.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    return false;
  }
  p->dir = buf.data();
  NodeConfig config = bench_config(p->dir, accounts, resident, hot_target_basis, mode);
  p->engine = std::make_unique<LedgerEngine>();
  LedgerEngine* e = p->engine.get();
  char err[1024] = {};
  if (ledger_init(e, &config, err, sizeof(err)) != 0) {
    fprintf(stderr, "open refused: %s\n", err);
    p->engine.reset();
    nftw(p->dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return false;
  }
  uint64_t c0 = now_ns();
  // Position accounts (tier 1) and settlement accounts (tier 2) for the tiered run, numbered after the plain ones.
  bool ok = create_accounts(e, accounts) && create_accounts(e, accounts, accounts, 1) &&
            create_accounts(e, accounts, 2 * accounts, 2);
  p->create_seconds = double(now_ns() - c0) / 1e9;
  if (ok && mode != BENCH_PLAIN && ledger_start(e) != 0) {
    fprintf(stderr, "engine start failed\n");
    ok = false;
  }
  if (!ok) {
    ledger_shutdown(e);
    p->engine.reset();
    nftw(p->dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  return ok;
}

RunResult run_mode(BenchMode mode, uint64_t transfers, uint32_t threads, uint32_t batch, uint64_t accounts) {
  RunResult out;
  out.peak_rss_reset = reset_peak_rss();
  // Posting and the pure-retry run share an engine: the retry answers from the posting's outcomes.
  PhaseEngine posting;
  if (!phase_open(&posting, mode, accounts, transfers, transfers)) return out;
  out.create_seconds = posting.create_seconds;
  LedgerEngine* e = posting.engine.get();
  auto timings = std::make_unique<EnginePhaseTimings>();
  engine_phase_timing_reset(timings.get());
  engine_phase_timing_attach(e, timings.get());

  uint64_t per_thread = transfers / threads;
  uint64_t batches_per_thread = (per_thread + batch - 1) / batch;
  std::vector<ClientTally> tally(threads);
  std::vector<std::vector<uint64_t>> answers(threads, std::vector<uint64_t>(per_thread));
  std::vector<std::vector<uint64_t>> latencies(threads), retry_latencies(threads);
  for (uint32_t t = 0; t < threads; t++) {
    latencies[t].reserve(batches_per_thread);
    retry_latencies[t].reserve(batches_per_thread);
  }
  out.bench_buffers_kb = (uint64_t(threads) * (per_thread * 8 + batches_per_thread * 16)) / 1024;
  // retry = false posts and keeps each first answer; retry = true re-posts and checks the duplicates.
  auto run_clients = [&](bool retry) {
    std::vector<std::thread> clients;
    for (uint32_t t = 0; t < threads; t++) {
      clients.emplace_back([&, t, retry] {
        std::mt19937_64 rng(0x5EED0000ULL + t);
        // One slot per batch in flight: with a pipeline the client begins its next batch before it ends the last.
        struct Slot {
          std::vector<TransferRequest> reqs;
          std::vector<TransferResult> results;
          std::vector<uint32_t> statuses;
          uint64_t first = 0;
          uint32_t n = 0;
          uint64_t begun_ns = 0;
          EngineBatchTicket* ticket = nullptr;
        };
        std::vector<Slot> slots(g_pipeline);
        for (Slot& s : slots) {
          s.reqs.resize(batch);
          s.results.resize(batch);
          s.statuses.resize(batch);
        }
        std::vector<uint64_t>& lat = retry ? retry_latencies[t] : latencies[t];
        uint64_t* answer = answers[t].data();
        ClientTally local;
        auto finish = [&](const Slot& s) {
          lat.push_back(now_ns() - s.begun_ns);
          for (uint32_t i = 0; i < s.n; i++) {
            if (!retry) {
              local.posted += s.statuses[i] == OK ? 1 : 0;
              answer[s.first + i] = answer_tag(s.results[i]);
            } else {
              bool same = s.statuses[i] == OK_DUPLICATE && s.results[i].status == OK_DUPLICATE &&
                          s.results[i].duplicate == 1 && answer_tag(s.results[i]) == answer[s.first + i];
              local.posted += 1;
              local.mismatches += same ? 0 : 1;
            }
          }
        };
        std::deque<uint32_t> open;  // slots begun and not ended, oldest first
        uint32_t next = 0;
        uint64_t done = 0;
        while (done < per_thread || !open.empty()) {
          if (done < per_thread && open.size() < g_pipeline) {
            Slot& s = slots[next];
            next = (next + 1) % g_pipeline;
            s.n = uint32_t(per_thread - done < batch ? per_thread - done : batch);
            s.first = done;
            fill_batch(s.reqs, t, done, s.n, accounts, rng);
            s.begun_ns = now_ns();
            if (g_pipeline == 1) {
              engine_transfer_batch(e, s.reqs.data(), s.n, s.results.data(), s.statuses.data());
              finish(s);
            } else {
              engine_transfer_batch_begin(e, s.reqs.data(), s.n, s.results.data(), s.statuses.data(), &s.ticket);
              if (s.ticket != nullptr) {
                open.push_back(uint32_t(&s - slots.data()));
              } else {
                finish(s);
              }
            }
            done += s.n;
            continue;
          }
          Slot& oldest = slots[open.front()];
          open.pop_front();
          engine_transfer_batch_end(e, oldest.ticket);
          oldest.ticket = nullptr;
          finish(oldest);
        }
        local.refused = done - local.posted;
        tally[t] = local;
      });
    }
    for (auto& c : clients)
      c.join();
  };

  rusage r0{}, r1{}, r2{};
  getrusage(RUSAGE_SELF, &r0);
  benchsupport::CpuTimes c0 = benchsupport::cpu_times();
  uint64_t t0 = now_ns();
  run_clients(false);
  uint64_t t1 = now_ns();
  getrusage(RUSAGE_SELF, &r1);
  out.steal = benchsupport::steal_share(c0, benchsupport::cpu_times());
  out.post_seconds = double(t1 - t0) / 1e9;
  for (const ClientTally& c : tally) {
    out.posted += c.posted;
    out.refused += c.refused;
  }
  out.cpu_user_s = rusage_seconds(r1.ru_utime) - rusage_seconds(r0.ru_utime);
  out.cpu_sys_s = rusage_seconds(r1.ru_stime) - rusage_seconds(r0.ru_stime);
  out.peak_rss_kb = peak_rss_kb();
  out.latency = summarise(latencies);
  for (uint32_t p = 0; p < ENGINE_PHASES; p++) {
    out.phase_median_ns[p] = engine_phase_quantile_ns(timings.get(), p, 0.5);
    out.phase_p99_ns[p] = engine_phase_quantile_ns(timings.get(), p, 0.99);
    out.phase_samples[p] = timings->count[p].load();
  }
  out.published_seq = e->published_batch_seq.load();
  if (mode == BENCH_STARTED) {
    // Give the indexer a bounded moment to catch up with the last frames, so its figure shows it keeps pace.
    for (int i = 0; i < 200 && e->dedup_index.counters.durable_seq.load() < out.published_seq; i++)
      usleep(10000);
  }
  out.covered_seq = e->dedup_index.counters.durable_seq.load();
  out.indexer_entries = e->dedup_index.counters.entries.load();
  {
    std::lock_guard<std::mutex> lock(e->idem_census.result_lock);
    out.census_completed = e->idem_census.completed;
  }
  out.census_requests = e->idem_census.requests;

  // The pure-retry run: the same batches again, every item answered from its first outcome.
  uint64_t t2 = now_ns();
  getrusage(RUSAGE_SELF, &r1);
  run_clients(true);
  out.retry_seconds = double(now_ns() - t2) / 1e9;
  getrusage(RUSAGE_SELF, &r2);
  for (const ClientTally& c : tally) {
    out.retried += c.posted;
    out.retry_mismatches += c.mismatches;
  }
  out.retry_cpu_s = rusage_seconds(r2.ru_utime) - rusage_seconds(r1.ru_utime) + rusage_seconds(r2.ru_stime) -
                    rusage_seconds(r1.ru_stime);
  out.retry_latency = summarise(retry_latencies);

  engine_phase_timing_attach(e, nullptr);
  out.shutdown_ms = posting.close();
  e = nullptr;

  // Every later phase opens its own engine, sized for what it keeps resident.
  auto fresh_engine = [&](PhaseEngine* p, uint64_t resident) {
    return phase_open(p, mode, accounts, resident, transfers);
  };

  // Reserve-plus-commit pairs over the same accounts: each client reserves a batch, then commits its holds.
  std::vector<uint64_t> pair_failures(threads, 0);
  PhaseEngine twopc_engine;
  if (!fresh_engine(&twopc_engine, per_thread * threads)) return out;
  e = twopc_engine.engine.get();
  uint64_t t3 = now_ns();
  {
    std::vector<std::thread> clients;
    for (uint32_t t = 0; t < threads; t++) {
      clients.emplace_back([&, t] {
        std::mt19937_64 rng(0x2BC0000ULL + t);
        std::vector<TransferRequest> reqs(batch);
        std::vector<TransferResult> results(batch);
        std::vector<uint32_t> statuses(batch);
        std::vector<std::array<uint8_t, 32>> ids(batch);
        for (uint64_t done = 0; done < per_thread;) {
          uint32_t n = uint32_t(per_thread - done < batch ? per_thread - done : batch);
          fill_batch(reqs, t, done, n, accounts, rng, 'p');
          engine_reserve_batch(e, reqs.data(), n, results.data(), statuses.data());
          uint32_t held = 0;
          for (uint32_t i = 0; i < n; i++) {
            if (statuses[i] == OK) memcpy(ids[held++].data(), results[i].identity, 32);
          }
          pair_failures[t] += n - held;
          if (held != 0) {
            engine_commit_batch(e, reinterpret_cast<const uint8_t(*)[32]>(ids.data()), held, results.data(),
                                statuses.data());
            for (uint32_t i = 0; i < held; i++)
              pair_failures[t] += statuses[i] == OK ? 0 : 1;
          }
          done += n;
        }
      });
    }
    for (auto& c : clients)
      c.join();
  }
  out.twopc_seconds = double(now_ns() - t3) / 1e9;
  twopc_engine.close();
  for (uint32_t t = 0; t < threads; t++)
    out.twopc_failed += pair_failures[t];
  out.twopc_pairs = per_thread * threads - out.twopc_failed;

  // Tiered transfers: each moves its amount from one position account to another and from one settlement
  // account to another, both legs in one step.
  std::vector<uint64_t> tiered_failures(threads, 0);
  PhaseEngine tiered_engine;
  if (!fresh_engine(&tiered_engine, per_thread * threads)) return out;
  e = tiered_engine.engine.get();
  uint64_t t4 = now_ns();
  {
    std::vector<std::thread> clients;
    for (uint32_t t = 0; t < threads; t++) {
      clients.emplace_back([&, t] {
        std::mt19937_64 rng(0x71E2ED0ULL + t);
        std::vector<TransferRequest> legs(batch);
        std::vector<TieredTransferRequest> reqs(batch);
        std::vector<TieredTransferResult> results(batch);
        std::vector<uint32_t> statuses(batch);
        for (uint64_t done = 0; done < per_thread;) {
          uint32_t n = uint32_t(per_thread - done < batch ? per_thread - done : batch);
          fill_batch(legs, t, done, n, accounts, rng, 't');
          for (uint32_t i = 0; i < n; i++) {
            TieredTransferRequest& r = reqs[i];
            r = TieredTransferRequest{};
            memcpy(r.txn_id, legs[i].txn_id, sizeof(r.txn_id));
            r.txn_id_len = legs[i].txn_id_len;
            r.flags = TRANSFER_FLAG_TIERED;
            r.ledger_id = BENCH_LEDGER;
            r.currency_id = BENCH_CURRENCY;
            r.amount = int64_t(legs[i].amount);
            uint64_t debit = get_u64le(legs[i].debit_account_id + 8);
            uint64_t credit = get_u64le(legs[i].credit_account_id + 8);
            put_account_id(r.debit_position_account_id, accounts + debit);
            put_account_id(r.credit_position_account_id, accounts + credit);
            put_account_id(r.debit_settlement_account_id, 2 * accounts + debit);
            put_account_id(r.credit_settlement_account_id, 2 * accounts + credit);
          }
          engine_tiered_transfer_batch(e, reqs.data(), n, results.data(), statuses.data());
          for (uint32_t i = 0; i < n; i++)
            tiered_failures[t] += statuses[i] == OK ? 0 : 1;
          done += n;
        }
      });
    }
    for (auto& c : clients)
      c.join();
  }
  out.tiered_seconds = double(now_ns() - t4) / 1e9;
  tiered_engine.close();
  for (uint32_t t = 0; t < threads; t++)
    out.tiered_failed += tiered_failures[t];
  out.tiered_posted = per_thread * threads - out.tiered_failed;

  // Fresh plain transfers posted by every client into engine e: rounds times per_thread each; the seconds taken.
  auto post_fresh = [&](char prefix, uint64_t* posted, uint64_t rounds = 1) {
    auto [ok, seconds] = post_clients(e, threads, batch, per_thread * rounds, accounts, prefix, 0x5A950000ULL);
    *posted = ok;
    return seconds;
  };
  // Query indexes on, then off, each on a fresh engine; the run with them on is also the live snapshots' baseline.
  {
    PhaseEngine on;
    if (!fresh_engine(&on, per_thread * threads)) return out;
    e = on.engine.get();
    out.plain_again_seconds = post_fresh('n', &out.plain_again_posted);
    on.close();
    // Opened with the indexes switched off, as a node configured so: nothing is filed and the memory plan leaves
    // them out.
    PhaseEngine off;
    g_query_indexes_off = true;
    bool opened = fresh_engine(&off, per_thread * threads);
    g_query_indexes_off = false;
    if (!opened) return out;
    e = off.engine.get();
    out.qidx_off_seconds = post_fresh('q', &out.qidx_off_posted);
    off.close();
  }
  // Live snapshots: a fresh engine takes the same load with one thread writing live snapshots back to back until
  // the clients finish.
  {
    PhaseEngine snapshots;
    if (!fresh_engine(&snapshots, per_thread * threads)) return out;
    e = snapshots.engine.get();
    const std::string& dir = snapshots.dir;
    std::atomic<bool> clients_done{false};
    std::thread snapshotter([&] {
      std::string snap = dir + "/state_snapshot.dat", pidx = dir + "/partition_idx.dat";
      while (!clients_done.load()) {
        uint64_t w0 = now_ns();
        int rc = ledger_write_state_snapshot(e, nullptr);
        if (rc != 0) {
          out.snapshots_deferred++;
          continue;
        }
        out.snapshot_write_seconds += double(now_ns() - w0) / 1e9;
        out.snapshots_written++;
        struct stat a {}, b {};
        if (stat(snap.c_str(), &a) == 0) out.snapshot_bytes += uint64_t(a.st_size);
        if (stat(pidx.c_str(), &b) == 0) out.snapshot_bytes += uint64_t(b.st_size);
      }
    });
    uint64_t closed_before = e->write.cut.total_closed_ns.load();
    out.snap_load_seconds = post_fresh('s', &out.snap_load_posted);
    clients_done.store(true);
    snapshotter.join();
    out.freeze_total_ms = double(e->write.cut.total_closed_ns.load() - closed_before) / 1e6;
    out.freeze_longest_ms = double(e->write.cut.longest_closed_ns.load()) / 1e6;
    snapshots.close();
  }

  // Committed-WAL checkpoints, on a fresh engine: g_ckpt_rounds times as many fresh transfers, alone and then with
  // a checkpoint worker beside the clients that feeds the warm mirror whenever it is idle and takes a checkpoint
  // every g_ckpt_period_ms. One checkpoint first builds the mirror cold over a batch per client, as a node's first
  // one does early in its life; a warm one after the unloaded run catches up with it: the load then meets the
  // steady state.
  PhaseEngine checkpoints;
  if (!fresh_engine(&checkpoints, 2 * g_ckpt_rounds * per_thread * threads + uint64_t(threads) * batch)) return out;
  e = checkpoints.engine.get();
  {
    uint64_t warm_up = 0;
    uint64_t saved = per_thread;
    per_thread = std::min<uint64_t>(per_thread, batch);
    post_fresh('w', &warm_up);
    per_thread = saved;
    uint64_t w0 = now_ns();
    out.ckpt_first_rc = ledger_write_committed_wal_checkpoint(e, nullptr);
    out.ckpt_first_seconds = double(now_ns() - w0) / 1e9;
    if (out.ckpt_first_rc < 0) {
      char why[CHECKPOINT_FAILURE_REASON_BYTES];
      checkpoint_last_failure_reason(e, why, sizeof why);
      out.ckpt_failure = why;
    }
  }
  out.ckpt_alone_seconds = post_fresh('a', &out.ckpt_alone_posted, g_ckpt_rounds);
  {
    uint64_t w0 = now_ns();
    out.ckpt_catchup_rc = ledger_write_committed_wal_checkpoint(e, nullptr);
    out.ckpt_catchup_seconds = double(now_ns() - w0) / 1e9;
    if (out.ckpt_catchup_rc < 0) {
      char why[CHECKPOINT_FAILURE_REASON_BYTES];
      checkpoint_last_failure_reason(e, why, sizeof why);
      out.ckpt_failure = why;
    }
    uint64_t warm_before = e->ckpt_committed->warm_total.load(), cold_before = e->ckpt_committed->cold_total.load();
    uint64_t fed_before = e->warm->fed_frames_total.load(), feed_ns_before = e->warm->feed_ns.load();
    uint64_t prune_ns_before = e->warm->feed_prune_ns.load(), fetch_ns_before = e->warm->feed_fetch_ns.load();
    std::atomic<bool> clients_done{false};
    uint64_t census_before = 0, drift_before = 0;
    {
      std::lock_guard<std::mutex> lock(e->idem_census.result_lock);
      census_before = e->idem_census.completed;
      drift_before = e->idem_census.drift;
    }
    std::thread worker([&] {
      // The first checkpoint one period in, with an anchor asked for it.
      if (!g_ckpt_worker) return;  // the control run: the same phases with nothing beside the clients
      if (mode == BENCH_STARTED) idem_census_kick(e);
      uint64_t next = now_ns() + g_ckpt_period_ms * 1000000ULL;
      while (!clients_done.load()) {
        if (now_ns() < next) {
          // As the daemon's idle worker: the feed, then a slice of the query emitter's history.
          int64_t fed = ledger_checkpoint_warm_feed(e, CKPT_BENCH_FEED_FRAMES);
          if (checkpoint_worker_emit_step(e) == 0 && fed <= 0) usleep(CKPT_BENCH_IDLE_US);
          continue;
        }
        uint64_t w0 = now_ns();
        int rc = ledger_write_committed_wal_checkpoint(e, nullptr);
        double took = double(now_ns() - w0) / 1e9;
        out.ckpt_seconds += took;
        out.ckpt_longest_seconds = std::max(out.ckpt_longest_seconds, took);
        (rc == 0 ? out.ckpt_written : rc > 0 ? out.ckpt_deferred : out.ckpt_failed)++;
        if (rc < 0) {
          char why[CHECKPOINT_FAILURE_REASON_BYTES];
          checkpoint_last_failure_reason(e, why, sizeof why);
          out.ckpt_failure = why;
        }
        // The census asks the next checkpoint for an anchor, as after a floor move, so recounts run under load.
        if (mode == BENCH_STARTED) idem_census_kick(e);
        next = now_ns() + g_ckpt_period_ms * 1000000ULL;
      }
    });
    out.ckpt_load_seconds = post_fresh('k', &out.ckpt_load_posted, g_ckpt_rounds);
    clients_done.store(true);
    worker.join();
    out.ckpt_warm = e->ckpt_committed->warm_total.load() - warm_before;
    out.ckpt_cold = e->ckpt_committed->cold_total.load() - cold_before;
    out.ckpt_fed_frames = e->warm->fed_frames_total.load() - fed_before;
    out.ckpt_feed_seconds = double(e->warm->feed_ns.load() - feed_ns_before) / 1e9;
    out.ckpt_feed_prune_seconds = double(e->warm->feed_prune_ns.load() - prune_ns_before) / 1e9;
    out.ckpt_feed_fetch_seconds = double(e->warm->feed_fetch_ns.load() - fetch_ns_before) / 1e9;
    IdemRecountResult last{};
    idem_census_last(e, &last);
    {
      std::lock_guard<std::mutex> lock(e->idem_census.result_lock);
      out.ckpt_census_completed = e->idem_census.completed - census_before;
      out.ckpt_census_drift = e->idem_census.drift - drift_before;
    }
    out.ckpt_census_mismatch = last.valid != 0 ? last.mismatch : 0;
    if (mode == BENCH_STARTED) {
      out.census_recount_rc = idem_census_recount(e);
      idem_census_last(e, &last);
      out.census_recount_mismatch = last.mismatch;
    }
  }
  checkpoints.close();
  out.ok = true;
  return out;
}

// Writer scaling: plain posting only, on a fresh engine per point (only the plain account set created), for 1, 2, 4
// and 8 client threads (up to the threads asked for) and for the accounts asked for against 100 times as many
// (at least 1,000,000). Each point posts the same number of transfers.
struct ScalePoint {
  uint32_t threads = 0;
  uint64_t accounts = 0;
  double rate = 0;
  double p99_ms = 0;
  double cpu_us = 0;
  double steal = 0;
  uint64_t phase_median_ns[ENGINE_PHASES] = {};
};

ScalePoint run_scale_point(uint64_t transfers, uint32_t threads, uint32_t batch, uint64_t accounts) {
  ScalePoint out;
  out.threads = threads;
  out.accounts = accounts;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/engine_bench.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) return out;
  std::string dir(buf.data());
  NodeConfig config = bench_config(dir, accounts, transfers, transfers, BENCH_PLAIN);
  auto engine = std::make_unique<LedgerEngine>();
  char err[1024] = {};
  if (ledger_init(engine.get(), &config, err, sizeof(err)) != 0) {
    fprintf(stderr, "open refused: %s\n", err);
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return out;
  }
  LedgerEngine* e = engine.get();
  auto timings = std::make_unique<EnginePhaseTimings>();
  engine_phase_timing_reset(timings.get());
  if (create_accounts(e, accounts)) {
    engine_phase_timing_attach(e, timings.get());
    uint64_t per_thread = transfers / threads;
    std::vector<std::vector<uint64_t>> latencies(threads);
    std::vector<uint64_t> ok(threads, 0);
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    benchsupport::CpuTimes c0 = benchsupport::cpu_times();
    uint64_t t0 = now_ns();
    std::vector<std::thread> clients;
    for (uint32_t t = 0; t < threads; t++) {
      clients.emplace_back([&, t] {
        std::mt19937_64 rng(0x5CA1E000ULL + t);
        std::vector<TransferRequest> reqs(batch);
        std::vector<TransferResult> results(batch);
        std::vector<uint32_t> statuses(batch);
        for (uint64_t done = 0; done < per_thread;) {
          uint32_t n = uint32_t(per_thread - done < batch ? per_thread - done : batch);
          fill_batch(reqs, t, done, n, accounts, rng);
          uint64_t b0 = now_ns();
          engine_transfer_batch(e, reqs.data(), n, results.data(), statuses.data());
          latencies[t].push_back(now_ns() - b0);
          for (uint32_t i = 0; i < n; i++)
            ok[t] += statuses[i] == OK ? 1 : 0;
          done += n;
        }
      });
    }
    for (auto& c : clients)
      c.join();
    double seconds = double(now_ns() - t0) / 1e9;
    getrusage(RUSAGE_SELF, &r1);
    out.steal = benchsupport::steal_share(c0, benchsupport::cpu_times());
    engine_phase_timing_attach(e, nullptr);
    for (uint32_t p = 0; p < ENGINE_PHASES; p++)
      out.phase_median_ns[p] = engine_phase_quantile_ns(timings.get(), p, 0.5);
    uint64_t posted = 0;
    for (uint64_t v : ok)
      posted += v;
    double cpu = rusage_seconds(r1.ru_utime) - rusage_seconds(r0.ru_utime) + rusage_seconds(r1.ru_stime) -
                 rusage_seconds(r0.ru_stime);
    out.rate = seconds > 0 ? double(posted) / seconds : 0;
    out.p99_ms = summarise(latencies).p99_ms;
    out.cpu_us = posted > 0 ? cpu * 1e6 / double(posted) : 0;
    if (posted != per_thread * threads) {
      fprintf(stderr, "scale: %llu of %llu transfers refused\n", (unsigned long long)(per_thread * threads - posted),
              (unsigned long long)(per_thread * threads));
    }
  }
  ledger_shutdown(e);
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return out;
}

// The live snapshots alone, with [resident] identities posted first on each engine: transfers posted with no
// snapshot beside them, then on a fresh engine with one thread writing live snapshots back to back; both rates,
// the longest batch, the snapshots written and how long writers were held at the cuts.
struct SnapshotRun {
  double rate = 0;
  double batch_max_ms = 0;
  uint64_t written = 0, deferred = 0, bytes = 0;
  double write_seconds = 0, held_total_ms = 0, held_longest_ms = 0, preload_seconds = 0;
};

bool run_snapshot_load(bool beside, uint64_t transfers, uint32_t threads, uint32_t batch, uint64_t accounts,
                       uint64_t resident, SnapshotRun* out) {
  PhaseEngine phase;
  if (!phase_open(&phase, BENCH_PLAIN, accounts, resident + transfers, transfers)) return false;
  LedgerEngine* e = phase.engine.get();
  std::vector<uint64_t> batch_max(threads, 0);
  auto post = [&](char prefix, uint64_t per_thread) {
    return post_clients(e, threads, batch, per_thread, accounts, prefix, 0x5A970000ULL, &batch_max);
  };
  if (resident != 0) out->preload_seconds = post('r', (resident + threads - 1) / threads).second;
  std::fill(batch_max.begin(), batch_max.end(), 0);
  std::atomic<bool> clients_done{false};
  std::thread snapshotter;
  if (beside) {
    snapshotter = std::thread([&] {
      std::string snap = phase.dir + "/state_snapshot.dat", pidx = phase.dir + "/partition_idx.dat";
      while (!clients_done.load()) {
        uint64_t w0 = now_ns();
        if (ledger_write_state_snapshot(e, nullptr) != 0) {
          out->deferred++;
          continue;
        }
        out->write_seconds += double(now_ns() - w0) / 1e9;
        out->written++;
        struct stat a {}, b {};
        if (stat(snap.c_str(), &a) == 0) out->bytes += uint64_t(a.st_size);
        if (stat(pidx.c_str(), &b) == 0) out->bytes += uint64_t(b.st_size);
      }
    });
  }
  uint64_t closed_before = e->write.cut.total_closed_ns.load();
  e->write.cut.longest_closed_ns.store(0);
  auto [posted, seconds] = post('s', transfers / threads);
  clients_done.store(true);
  if (snapshotter.joinable()) snapshotter.join();
  out->rate = seconds > 0 ? double(posted) / seconds : 0;
  for (uint64_t v : batch_max)
    out->batch_max_ms = std::max(out->batch_max_ms, double(v) / 1e6);
  out->held_total_ms = double(e->write.cut.total_closed_ns.load() - closed_before) / 1e6;
  out->held_longest_ms = double(e->write.cut.longest_closed_ns.load()) / 1e6;
  phase.close();
  return true;
}

int run_snapshots(uint64_t transfers, uint32_t threads, uint32_t batch, uint64_t accounts, uint64_t resident) {
  const char* tmp = getenv("TMPDIR");
  double probe_ms = sync_probe_median_ms(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp");
  // Room in the ring for every frame of a run (a few hundred bytes per transfer), none reclaimed before a snapshot.
  uint64_t ring = (resident + transfers) * 400 + (2048ULL << 20);
  g_wal_segments = 64;
  g_wal_segment_bytes = std::max<uint64_t>(64ULL << 20, ((ring / 64 + (64ULL << 20) - 1) >> 26) << 26);
  SnapshotRun without, with;
  if (!run_snapshot_load(false, transfers, threads, batch, accounts, resident, &without) ||
      !run_snapshot_load(true, transfers, threads, batch, accounts, resident, &with)) {
    return 1;
  }
  printf("snapshots: %llu identities resident first (posted in %.1f s); %.0f transfers/s with %llu live snapshots "
         "written beside (%llu deferred or failed), %.0f transfers/s without: ratio %.3f; longest batch %.1f ms "
         "with, %.1f ms without; snapshot pair write %.1f MB/s (%.1f MB in %.2f s); writers held at the cut %.1f ms "
         "in all, longest %.2f ms; sync probe median %.3f ms\n",
         (unsigned long long)resident, with.preload_seconds, with.rate, (unsigned long long)with.written,
         (unsigned long long)with.deferred, without.rate, without.rate > 0 ? with.rate / without.rate : 0.0,
         with.batch_max_ms, without.batch_max_ms,
         with.write_seconds > 0 ? double(with.bytes) / 1e6 / with.write_seconds : 0.0, double(with.bytes) / 1e6,
         with.write_seconds, with.held_total_ms, with.held_longest_ms, probe_ms);
  return with.written > 0 ? 0 : 1;
}

int run_scale(uint64_t transfers, uint32_t max_threads, uint32_t batch, uint64_t accounts) {
  const char* tmp = getenv("TMPDIR");
  double probe_ms = sync_probe_median_ms(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp");
  uint64_t many = std::max<uint64_t>(accounts * 100, 1000000);
  printf("scale: 4 KiB write + fdatasync probe, median %.3f ms (limit for one writer: %.0f batches/s)\n", probe_ms,
         probe_ms > 0 ? 1000.0 / probe_ms : 0.0);
  std::vector<ScalePoint> points;
  for (uint64_t a : {accounts, many}) {
    for (uint32_t t = 1; t <= max_threads; t *= 2) {
      ScalePoint p = run_scale_point(transfers, t, batch, a);
      printf(
          "scale: %u thread%s x %u, %llu accounts: %.0f transfers/s, batch p99 %.3f ms, CPU %.2f us/transfer "
          "(sync probe median %.3f ms; the host took %.1f %% of the CPU time wanted)\n",
          t, t == 1 ? " " : "s", batch, (unsigned long long)a, p.rate, p.p99_ms, p.cpu_us, probe_ms,
          100.0 * p.steal);
      printf("scale:   steps, median ms per batch:");
      for (uint32_t k = 0; k < ENGINE_PHASES; k++)
        printf("%s %s %.3f", k == 0 ? "" : ",", engine_phase_name(k), double(p.phase_median_ns[k]) / 1e6);
      printf("\n");
      fflush(stdout);
      points.push_back(p);
    }
  }
  auto rate_of = [&](uint32_t t, uint64_t a) {
    for (const ScalePoint& p : points) {
      if (p.threads == t && p.accounts == a) return p.rate;
    }
    return 0.0;
  };
  uint32_t top = 1;
  while (top * 2 <= max_threads)
    top *= 2;
  double one = rate_of(1, accounts), most = rate_of(top, accounts), big = rate_of(top, many);
  printf(
      "scale: %u threads / 1 thread (%llu accounts): %.2f; %llu / %llu accounts at %u threads: %.3f; sync probe "
      "median %.3f ms\n",
      top, (unsigned long long)accounts, one > 0 ? most / one : 0.0, (unsigned long long)many,
      (unsigned long long)accounts, top, most > 0 ? big / most : 0.0, probe_ms);
  return one > 0 && most > 0 && big > 0 ? 0 : 1;
}

void report(const char* name, const RunResult& r) {
  if (!r.ok) {
    printf("%-8s failed\n", name);
    return;
  }
  printf(
      "%-8s posted %llu (refused %llu) in %.2f s: %.0f transfers/s; published seq %llu, indexer covered %llu "
      "(%llu identities); census recounts %llu (anchors asked %llu); shutdown %.1f ms\n",
      name, (unsigned long long)r.posted, (unsigned long long)r.refused, r.post_seconds,
      r.post_seconds > 0 ? double(r.posted) / r.post_seconds : 0.0, (unsigned long long)r.published_seq,
      (unsigned long long)r.covered_seq, (unsigned long long)r.indexer_entries, (unsigned long long)r.census_completed,
      (unsigned long long)r.census_requests, r.shutdown_ms);
  uint64_t sent = r.posted + r.refused;
  double cpu = r.cpu_user_s + r.cpu_sys_s;
  printf(
      "%-8s batch latency p50 %.3f ms, p99 %.3f ms, max %.3f ms (%llu batches); peak RSS %.1f MiB (%s; bench "
      "buffers %.1f MiB); CPU %.2f us/transfer (user %.2f s + system %.2f s, %.2f cores busy; the host took %.1f %% "
      "of the CPU time wanted); accounts created in %.2f s\n",
      name, r.latency.p50_ms, r.latency.p99_ms, r.latency.max_ms, (unsigned long long)r.latency.batches,
      double(r.peak_rss_kb) / 1024.0, r.peak_rss_reset ? "VmHWM since this mode began" : "process peak",
      double(r.bench_buffers_kb) / 1024.0, sent > 0 ? cpu * 1e6 / double(sent) : 0.0, r.cpu_user_s, r.cpu_sys_s,
      r.post_seconds > 0 ? cpu / r.post_seconds : 0.0, 100.0 * r.steal, r.create_seconds);
  // Medians show where a batch's time goes; the 99th percentiles show which step makes the latency tail.
  for (int tail = 0; tail < 2; tail++) {
    const uint64_t* ns = tail != 0 ? r.phase_p99_ns : r.phase_median_ns;
    if (tail != 0) printf("\n");
    printf("%-8s steps, %s ms per batch:", name, tail != 0 ? "p99" : "median");
    for (uint32_t p = 0; p < ENGINE_PHASES; p++) {
      if (r.phase_samples[p] == 0) {
        printf("%s %s -", p == 0 ? "" : ",", engine_phase_name(p));
      } else {
        printf("%s %s %.3f", p == 0 ? "" : ",", engine_phase_name(p), double(ns[p]) / 1e6);
      }
    }
  }
  printf(" (%llu batches framed)\n", (unsigned long long)r.phase_samples[ENGINE_PHASE_FINALIZE]);
  printf(
      "%-8s retry: %llu re-posted in %.2f s: %.0f transfers/s (%.2fx posting); answers not the first outcome's "
      "duplicate: %llu; batch latency p50 %.3f ms, p99 %.3f ms, max %.3f ms; CPU %.2f us/transfer\n",
      name, (unsigned long long)r.retried, r.retry_seconds,
      r.retry_seconds > 0 ? double(r.retried) / r.retry_seconds : 0.0,
      r.retry_seconds > 0 && r.post_seconds > 0 && r.posted > 0
          ? (double(r.retried) / r.retry_seconds) / (double(r.posted) / r.post_seconds)
          : 0.0,
      (unsigned long long)r.retry_mismatches, r.retry_latency.p50_ms, r.retry_latency.p99_ms, r.retry_latency.max_ms,
      r.retried > 0 ? r.retry_cpu_s * 1e6 / double(r.retried) : 0.0);
  double posted_rate = r.post_seconds > 0 ? double(r.posted) / r.post_seconds : 0.0;
  double pair_rate = r.twopc_seconds > 0 ? double(r.twopc_pairs) / r.twopc_seconds : 0.0;
  printf("%-8s two-phase: %llu reserve+commit pairs (%llu not posted) in %.2f s: %.0f pairs/s beside %.0f posted "
         "transfers/s: ratio %.3f\n",
         name, (unsigned long long)r.twopc_pairs, (unsigned long long)r.twopc_failed, r.twopc_seconds, pair_rate,
         posted_rate, posted_rate > 0 ? pair_rate / posted_rate : 0.0);
  double tiered_rate = r.tiered_seconds > 0 ? double(r.tiered_posted) / r.tiered_seconds : 0.0;
  printf("%-8s tiered: %llu tiered transfers (%llu not posted) in %.2f s: %.0f tiered transfers/s beside %.0f plain "
         "transfers/s: ratio %.3f\n",
         name, (unsigned long long)r.tiered_posted, (unsigned long long)r.tiered_failed, r.tiered_seconds,
         tiered_rate, posted_rate, posted_rate > 0 ? tiered_rate / posted_rate : 0.0);
  double without = r.plain_again_seconds > 0 ? double(r.plain_again_posted) / r.plain_again_seconds : 0.0;
  double qidx_off = r.qidx_off_seconds > 0 ? double(r.qidx_off_posted) / r.qidx_off_seconds : 0.0;
  printf(
      "%-8s query indexes: %.0f transfers/s with the query indexes on, %.0f with them off (disable_*_index): "
      "ratio on/off %.3f\n",
      name, without, qidx_off, qidx_off > 0 ? without / qidx_off : 0.0);
  double with = r.snap_load_seconds > 0 ? double(r.snap_load_posted) / r.snap_load_seconds : 0.0;
  printf("%-8s live snapshots: %.0f transfers/s with %llu snapshots written beside (%llu deferred or failed), %.0f "
         "transfers/s without: ratio %.3f; snapshot pair write %.1f MB/s (%.1f MB in %.2f s); writers held at the "
         "cut %.0f ms in all, longest %.1f ms\n",
         name, with, (unsigned long long)r.snapshots_written, (unsigned long long)r.snapshots_deferred, without,
         without > 0 ? with / without : 0.0,
         r.snapshot_write_seconds > 0 ? double(r.snapshot_bytes) / 1e6 / r.snapshot_write_seconds : 0.0,
         double(r.snapshot_bytes) / 1e6, r.snapshot_write_seconds, r.freeze_total_ms, r.freeze_longest_ms);
  double ck_without = r.ckpt_alone_seconds > 0 ? double(r.ckpt_alone_posted) / r.ckpt_alone_seconds : 0.0;
  double ck_with = r.ckpt_load_seconds > 0 ? double(r.ckpt_load_posted) / r.ckpt_load_seconds : 0.0;
  printf(
      "%-8s checkpoints: the first (cold) %s in %.2f s, the one over the unloaded run %s in %.2f s; then %.0f "
      "transfers/s with %llu checkpoints written beside (%llu warm, %llu cold; %llu deferred, %llu failed; %.2f s "
      "inside them, the longest %.2f s; %llu frames fed to the warm mirror in %.2f s, %.2f s of it pruning and %.2f "
      "s reading the WAL), %.0f transfers/s without: ratio %.3f\n",
      name, r.ckpt_first_rc == 0 ? "written" : "not written", r.ckpt_first_seconds,
      r.ckpt_catchup_rc == 0 ? "written" : "not written", r.ckpt_catchup_seconds, ck_with,
      (unsigned long long)r.ckpt_written, (unsigned long long)r.ckpt_warm, (unsigned long long)r.ckpt_cold,
      (unsigned long long)r.ckpt_deferred, (unsigned long long)r.ckpt_failed, r.ckpt_seconds, r.ckpt_longest_seconds,
      (unsigned long long)r.ckpt_fed_frames, r.ckpt_feed_seconds, r.ckpt_feed_prune_seconds, r.ckpt_feed_fetch_seconds,
      ck_without, ck_without > 0 ? ck_with / ck_without : 0.0);
  if (!r.ckpt_failure.empty()) printf("%-8s checkpoints: the last failure: %s\n", name, r.ckpt_failure.c_str());
  if (r.census_recount_rc != -2) {
    printf(
        "%-8s census: %llu recounts completed on checkpoint anchors during the checkpoint load (mismatch %llu at "
        "the last, %llu found drift); an on-demand recount afterwards %s (mismatch %llu)\n",
        name, (unsigned long long)r.ckpt_census_completed, (unsigned long long)r.ckpt_census_mismatch,
        (unsigned long long)r.ckpt_census_drift,
        r.census_recount_rc == 0  ? "completed"
        : r.census_recount_rc > 0 ? "deferred"
                                  : "failed",
        (unsigned long long)r.census_recount_mismatch);
  }
  fflush(stdout);
}

// ---- sustained: the shipped configuration under N threads of 1,024-transfer batches for S seconds ----

// One "Name: N kB" line of /proc/self/status, 0 when it cannot be read.
uint64_t status_kb(const char* name) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t len = strlen(name);
  unsigned long long kb = 0;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, name, len) == 0 && line[len] == ':') {
      kb = strtoull(line + len + 1, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return kb;
}

// Resident set of this process in kB (VmRSS).
uint64_t current_rss_kb() { return status_kb("VmRSS"); }

// What one window of the sustained run saw: answers by status, batch latencies and the engine's state at its end.
struct SustainedWindow {
  uint64_t ok = 0, refused = 0;
  uint64_t refused_by_status[64] = {};
  std::vector<uint64_t> latencies;
  std::vector<uint64_t> acked_at;  // when each batch answered OK for every item returned (ns)
  uint64_t longest_gap_ns = 0;     // between two such batches of any client, the later one in this window
  uint64_t peak_rss_kb = 0;
  uint64_t rss_anon_kb = 0, rss_file_kb = 0;  // at the window's end: anonymous memory and mapped files
  uint64_t published_seq = 0, covered_seq = 0, live_identities = 0, ring_in_use = 0, ring_usable = 0;
  uint64_t checkpoints = 0;  // committed-WAL checkpoints written by the end of the window
  uint64_t evicted = 0;      // identities the evictor and the sweep had moved out of memory by then
  // Counters at the window's end; the report shows their growth over the window.
  uint64_t gate_hard_limit = 0, gate_compaction = 0, gate_disk = 0, gate_segment = 0, gate_memory = 0;
  uint64_t wal_rollover_refused = 0, evictor_idle_ns = 0, evictor_sweep_ns = 0, evictor_step_ns = 0;
  uint64_t indexer_overflow = 0, indexer_drained = 0, indexer_repaired = 0, indexer_flag_hits = 0;
};

// The engine as obridbd runs it with the shipped configuration (data directory aside): started, the daemon's
// checkpoint worker beside it and its periodic decision every tenth one-second tick; `threads` clients post
// 1,024-transfer batches back to back for `seconds`, and each `window_s` window is reported on its own.
int run_sustained(double seconds, uint32_t threads, uint64_t accounts, double window_s, const char* extra_config) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/engine_bench.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir(buf.data());
  auto config = std::make_unique<NodeConfig>();
  ledger_config_defaults(config.get());
  char err[1024] = {};
  if (ledger_config_load(config.get(), SINGLE_NODE_TOML) != 0 ||
      (extra_config != nullptr && ledger_config_load(config.get(), extra_config) != 0) ||
      ledger_config_validate(config.get(), err, sizeof(err)) != 0) {
    fprintf(stderr, "the configuration (%s%s%s) does not load: %s\n", SINGLE_NODE_TOML, extra_config ? " + " : "",
            extra_config ? extra_config : "", err);
    return 1;
  }
  snprintf(config->data_dir, sizeof(config->data_dir), "%s", dir.c_str());
  auto engine = std::make_unique<LedgerEngine>();
  LedgerEngine* e = engine.get();
  if (ledger_init(e, config.get(), err, sizeof(err)) != 0) {
    fprintf(stderr, "open refused: %s\n", err);
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }
  auto worker = std::make_unique<CheckpointWorker>();
  if (!create_accounts(e, accounts) || ledger_start(e) != 0 || checkpoint_worker_start(worker.get(), e) != 0) {
    fprintf(stderr, "the engine did not start\n");
    ledger_shutdown(e);
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }
  engine_set_wal_ring_pacing(e, 1);  // as obridbd does once its tick queues checkpoints under ring pressure
  auto metrics = std::make_unique<EngineMetrics>();
  auto periodic = std::make_unique<CheckpointPeriodicState>();
  engine_get_metrics(e, metrics.get());
  checkpoint_periodic_init(periodic.get(), &e->config, metrics.get(), now_ns() / 1000000);

  uint32_t windows = uint32_t(std::max(1.0, std::ceil(seconds / window_s)));
  std::vector<SustainedWindow> total(windows);
  std::vector<std::vector<SustainedWindow>> per_client(threads, std::vector<SustainedWindow>(windows));
  uint64_t t0 = now_ns();
  uint64_t window_ns = uint64_t(window_s * 1e9);
  uint64_t end = t0 + uint64_t(seconds * 1e9);
  auto window_of = [&](uint64_t t) { return uint32_t(std::min<uint64_t>((t - t0) / window_ns, windows - 1)); };
  std::atomic<bool> clients_done{false};
  std::vector<std::thread> clients;
  for (uint32_t t = 0; t < threads; t++) {
    clients.emplace_back([&, t] {
      std::mt19937_64 rng(0x5D57A1EDULL + t);
      std::vector<TransferRequest> reqs(ENGINE_BATCH_MAX);
      std::vector<TransferResult> results(ENGINE_BATCH_MAX);
      std::vector<uint32_t> statuses(ENGINE_BATCH_MAX);
      for (uint64_t done = 0; now_ns() < end; done += 1024) {
        fill_batch(reqs, t, done, 1024, accounts, rng, 'u');
        uint64_t s0 = now_ns();
        engine_transfer_batch(e, reqs.data(), 1024, results.data(), statuses.data());
        uint64_t s1 = now_ns();
        SustainedWindow& w = per_client[t][window_of(s1)];
        w.latencies.push_back(s1 - s0);
        uint64_t ok_before = w.ok;
        for (uint32_t i = 0; i < 1024; i++) {
          if (statuses[i] == OK) {
            w.ok++;
          } else {
            w.refused++;
            w.refused_by_status[statuses[i] < 64 ? statuses[i] : 63]++;
          }
        }
        if (w.ok - ok_before == 1024) w.acked_at.push_back(s1);
      }
    });
  }
  // The daemon's main loop: a tick a second, the periodic checkpoint decision every tenth and the ring-pressure one
  // on the others; the resident set and the engine's state sampled beside it.
  std::thread ticker([&] {
    uint32_t tick = 0;
    uint64_t next_tick = t0 + 1000000000ULL;
    while (!clients_done.load()) {
      uint64_t now = now_ns();
      uint32_t w = window_of(now);
      total[w].peak_rss_kb = std::max(total[w].peak_rss_kb, current_rss_kb());
      if (now >= next_tick) {
        next_tick += 1000000000ULL;
        engine_get_metrics(e, metrics.get());
        if (++tick % 10 != 0) {
          (void)checkpoint_pressure_tick(worker.get(), periodic.get(), e, metrics.get(), now / 1000000);
        } else {
          (void)checkpoint_periodic_tick(worker.get(), periodic.get(), e, metrics.get(), now / 1000000);
        }
        SustainedWindow& x = total[w];
        x.published_seq = e->published_batch_seq.load();
        x.covered_seq = e->dedup_index.counters.durable_seq.load();
        x.live_identities = engine_partition_live_total(e);
        (void)wal_ring_pressure_floor(e->wal, 0, 100, &x.ring_in_use, &x.ring_usable);
        x.checkpoints = e->ckpt_committed->written_total.load();
        x.evicted = e->write.eviction.evicted_entries.load() + e->write.eviction.sweep_removed.load();
        x.rss_anon_kb = status_kb("RssAnon");
        x.rss_file_kb = status_kb("RssFile") + status_kb("RssShmem");
        const AdmissionGates& g = e->write.admission;
        x.gate_hard_limit = g.hard_limit_rejected_total.load();
        x.gate_compaction = g.red_rejected_total.load() + g.amber_rejected_total.load();
        x.gate_disk = g.disk_rejected_total.load();
        x.gate_segment = g.segment_rejected_total.load();
        x.gate_memory = g.memory_rejected_total.load();
        x.wal_rollover_refused = wal_rollover_refused_total(e->wal);
        x.evictor_idle_ns = e->maint.evict_idle_ns_total.load();
        x.evictor_sweep_ns = e->maint.evict_sweep_ns_total.load();
        x.evictor_step_ns = e->maint.evict_step_ns_total.load();
        x.indexer_overflow = e->dedup_index.counters.overflow.load();
        x.indexer_drained = e->dedup_index.counters.terminal.load();
        x.indexer_repaired = e->dedup_index.counters.repaired.load();
        x.indexer_flag_hits = e->dedup_index.counters.flag_hits.load();
      }
      usleep(100000);
    }
  });
  for (auto& c : clients)
    c.join();
  clients_done.store(true);
  ticker.join();

  printf("sustained: %u client threads x 1024-transfer batches for %.0f s, %llu accounts, the shipped "
         "configuration (%s) in-process with the daemon's checkpoint worker and periodic trigger\n",
         threads, seconds, (unsigned long long)accounts, SINGLE_NODE_TOML);
  std::vector<double> rates;
  uint64_t refused_total = 0;
  // The longest gap between two acknowledged batches of any client: how long the engine stood still for them all.
  std::vector<uint64_t> acks;
  for (auto& client : per_client) {
    for (SustainedWindow& x : client)
      acks.insert(acks.end(), x.acked_at.begin(), x.acked_at.end());
  }
  std::sort(acks.begin(), acks.end());
  uint64_t longest_gap_ns = 0;
  for (size_t i = 1; i < acks.size(); i++) {
    uint64_t gap = acks[i] - acks[i - 1];
    SustainedWindow& x = total[window_of(acks[i])];
    x.longest_gap_ns = std::max(x.longest_gap_ns, gap);
    longest_gap_ns = std::max(longest_gap_ns, gap);
  }
  for (uint32_t w = 0; w < windows; w++) {
    SustainedWindow& all = total[w];
    for (auto& client : per_client) {
      SustainedWindow& x = client[w];
      all.ok += x.ok;
      all.refused += x.refused;
      all.latencies.insert(all.latencies.end(), x.latencies.begin(), x.latencies.end());
      for (int st = 0; st < 64; st++)
        all.refused_by_status[st] += x.refused_by_status[st];
    }
    double from = w * window_s, to = std::min(seconds, (w + 1) * window_s);
    double rate = to > from ? double(all.ok) / (to - from) : 0;
    rates.push_back(rate);
    refused_total += all.refused;
    std::vector<std::vector<uint64_t>> one{std::move(all.latencies)};
    LatencySummary lat = summarise(one);
    printf("  %5.0f-%-5.0f s %10.0f transfers/s  p50 %7.2f ms  p99 %7.2f ms  longest ack gap %7.1f ms  refused %llu",
           from, to, rate, lat.p50_ms, lat.p99_ms, double(all.longest_gap_ns) / 1e6, (unsigned long long)all.refused);
    for (int st = 0; st < 64; st++) {
      if (all.refused_by_status[st] != 0) printf(" (status %d: %llu)", st, (unsigned long long)all.refused_by_status[st]);
    }
    printf("  peak RSS %.1f MiB (at its end %.0f MiB anonymous, %.0f MiB mapped files); at its end: published seq %llu, indexer covered %llu, %llu identities resident, "
           "%llu evicted, WAL ring %.0f / %.0f MiB in use, %llu checkpoints\n",
           double(all.peak_rss_kb) / 1024.0, double(all.rss_anon_kb) / 1024.0, double(all.rss_file_kb) / 1024.0,
           (unsigned long long)all.published_seq,
           (unsigned long long)all.covered_seq, (unsigned long long)all.live_identities,
           (unsigned long long)all.evicted, double(all.ring_in_use) / 1048576.0,
           double(all.ring_usable) / 1048576.0, (unsigned long long)all.checkpoints);
    // Which check refused, and how the evictor spent the window.
    SustainedWindow none;
    const SustainedWindow& prev = w > 0 ? total[w - 1] : none;
    double span_ns = (to - from) * 1e9;
    printf("                 refusals counted by the gates: hard limit %llu, compaction %llu, disk %llu, segments %llu, "
           "memory %llu; WAL rollovers refused %llu; handoff ring overflows %llu; indexer published %llu from the ring, "
           "repaired %llu in the walk, proved %llu by flag; evictor: step %.0f %%, sweep %.0f %%, idle %.0f %%\n",
           (unsigned long long)(all.gate_hard_limit - prev.gate_hard_limit),
           (unsigned long long)(all.gate_compaction - prev.gate_compaction),
           (unsigned long long)(all.gate_disk - prev.gate_disk),
           (unsigned long long)(all.gate_segment - prev.gate_segment),
           (unsigned long long)(all.gate_memory - prev.gate_memory),
           (unsigned long long)(all.wal_rollover_refused - prev.wal_rollover_refused),
           (unsigned long long)(all.indexer_overflow - prev.indexer_overflow),
           (unsigned long long)(all.indexer_drained - prev.indexer_drained),
           (unsigned long long)(all.indexer_repaired - prev.indexer_repaired),
           (unsigned long long)(all.indexer_flag_hits - prev.indexer_flag_hits),
           100.0 * double(all.evictor_step_ns - prev.evictor_step_ns) / span_ns,
           100.0 * double(all.evictor_sweep_ns - prev.evictor_sweep_ns) / span_ns,
           100.0 * double(all.evictor_idle_ns - prev.evictor_idle_ns) / span_ns);
  }
  printf("  last window / first: rate %.3f, peak RSS %.3f; refused items %llu; longest gap between two acknowledged "
         "batches %.1f ms\n",
         rates.front() > 0 ? rates.back() / rates.front() : 0.0,
         total.front().peak_rss_kb > 0 ? double(total.back().peak_rss_kb) / double(total.front().peak_rss_kb) : 0.0,
         (unsigned long long)refused_total, double(longest_gap_ns) / 1e6);
  {
    const CheckpointCommittedState& cc = *e->ckpt_committed;
    char why[CHECKPOINT_FAILURE_REASON_BYTES];
    checkpoint_last_failure_reason(e, why, sizeof why);
    printf("  checkpoints: %llu written (%llu warm, %llu cold), %llu deferred, %llu failed%s%s; the longest %.2f s, "
           "the last %.2f s\n",
           (unsigned long long)cc.written_total.load(), (unsigned long long)cc.warm_total.load(),
           (unsigned long long)cc.cold_total.load(), (unsigned long long)cc.deferred_total.load(),
           (unsigned long long)cc.failures_total.load(), cc.failures_total.load() != 0 ? " (the last: " : "",
           cc.failures_total.load() != 0 ? (std::string(why) + ")").c_str() : "",
           double(cc.max_duration_ns.load()) / 1e9, double(cc.last_duration_ns.load()) / 1e9);
  }
  fflush(stdout);
  checkpoint_worker_stop(worker.get());
  ledger_shutdown(e);
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return refused_total == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "sustained") == 0) {
    double seconds = argc > 2 ? atof(argv[2]) : 120;
    uint32_t threads = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 10)) : 8;
    uint64_t accounts = argc > 4 ? strtoull(argv[4], nullptr, 10) : 10000;
    double window_s = argc > 5 ? atof(argv[5]) : 30;
    const char* extra_config = argc > 6 ? argv[6] : nullptr;
    if (seconds <= 0 || threads == 0 || accounts < 2 || window_s <= 0) {
      fprintf(stderr,
              "usage: engine_bench sustained [seconds, 120] [client threads, 8] [accounts, 10000] [window s, 30] "
              "[a configuration file read over the shipped one]\n");
      return 2;
    }
    ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
    return run_sustained(seconds, threads, accounts, window_s, extra_config);
  }
  uint64_t transfers = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
  uint32_t threads = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 4;
  uint32_t batch = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 10)) : 64;
  std::string mode = argc > 4 ? argv[4] : "all";
  uint64_t accounts = argc > 5 ? strtoull(argv[5], nullptr, 10) : 10000;
  if (argc > 6) g_wal_backend = argv[6];
  if (argc > 7) g_pipeline = uint32_t(strtoul(argv[7], nullptr, 10));
  if (argc > 8) g_ckpt_period_ms = strtoull(argv[8], nullptr, 10);
  if (argc > 9) g_ckpt_rounds = strtoull(argv[9], nullptr, 10);
  std::string worker = argc > 10 ? argv[10] : "on";
  g_ckpt_worker = worker == "on";
  uint64_t snapshot_resident = argc > 11 ? strtoull(argv[11], nullptr, 10) : 0;
  if (transfers == 0 || threads == 0 || batch == 0 || batch > 1024 || accounts < 2 ||
      (mode != "plain" && mode != "scanner" && mode != "started" && mode != "emitter" &&
       mode != "all" && mode != "scale" &&
       mode != "snapshots") ||
      (g_wal_backend != "sync" && g_wal_backend != "io_uring") || g_pipeline == 0 || g_pipeline > ENGINE_PIPELINE_MAX ||
      g_ckpt_period_ms == 0 || g_ckpt_rounds == 0 || g_ckpt_rounds > 64 || (worker != "on" && worker != "off")) {
    fprintf(
        stderr,
        "usage: engine_bench [transfers] [threads] [batch 1..1024] [plain|scanner|started|emitter|all|scale|snapshots] "
        "[accounts >= 2] [sync|io_uring] [pipeline depth 1..%u] [checkpoint period ms >= 1] [checkpoint load rounds "
        "1..64] [checkpoint worker on|off] [identities resident before the live snapshots]\n",
        ENGINE_PIPELINE_MAX);
    return 2;
  }
  ledger_log_configure(LOG_LEVEL_WARN, LOG_FORMAT_PLAIN);
  printf(
      "engine_bench: %llu transfers, %u client threads, batches of %u, %llu accounts, WAL back end %s, %u batch%s in "
      "flight per client\n",
      (unsigned long long)transfers, threads, batch, (unsigned long long)accounts, g_wal_backend.c_str(), g_pipeline,
      g_pipeline == 1 ? "" : "es");
  if (mode == "scale") return run_scale(transfers, threads, batch, accounts);
  if (mode == "snapshots") return run_snapshots(transfers, threads, batch, accounts, snapshot_resident);
  struct {
    const char* name;
    BenchMode mode;
    RunResult result;
  } runs[] = {{"plain", BENCH_PLAIN, {}},
              {"scanner", BENCH_SCANNER, {}},
              {"started", BENCH_STARTED, {}},
              {"emitter", BENCH_STARTED, {}}};
  bool any = false;
  for (auto& r : runs) {
    bool emitter = strcmp(r.name, "emitter") == 0;
    if (mode != r.name && (mode != "all" || emitter)) continue;
    g_query_emit_interval_us = emitter ? 1000 : 0;
    r.result = run_mode(r.mode, transfers, threads, batch, accounts);
    report(r.name, r.result);
    any = any || r.result.ok;
  }
  auto rate = [](const RunResult& r) { return r.ok && r.post_seconds > 0 ? double(r.posted) / r.post_seconds : 0.0; };
  double started = rate(runs[2].result);
  for (int i = 0; i < 2; i++) {
    double base = rate(runs[i].result);
    if (base > 0 && started > 0) {
      printf("started / %s throughput: %.3f (%+.1f %%)\n", runs[i].name, started / base,
             (started / base - 1.0) * 100.0);
    }
  }
  return any ? 0 : 1;
}
