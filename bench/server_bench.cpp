// Transfers posted over loopback through the client port, against the same batches run by the engine in-process;
// reads over loopback, and reads by identity across restarts of a daemon.
//
// server_bench [--host H --port P] [--connections N] [--seconds S] [--accounts A] [--reads] [--guards [--rounds R]]
//              [--library-threads T] [--library-handles H]
//              [--restarts [--rounds R] [--obridbd PATH] [--dedup-backend NAME]]
//   Without --host it opens its own engine over a temporary directory (accounts created in-process) and starts a
//   client server on 127.0.0.1: with the default batch_window_ns served by a thread per connection and by the
//   event loop (default server_event_threads), then with 100,000 by a thread per connection. With --host it drives a
//   running node whose unauthenticated role may write, creating its accounts over the wire first.
// Each run: N connections send 1,024-transfer batches back to back (one outstanding per connection); T threads (64)
// post single transfers through the batching client library sharing one buffered handle, then spread over N handles
// (or on H handles alone), first each waiting for its answer, then passing no result (the library fills whole
// batches; the time includes the final flush); N connections send single transfers; the batched load is replayed at
// half its measured rate to read the latency there. The in-process rate is N threads calling engine_transfer_batch
// with batches of the same shape.
// --reads (local only): after loading the node with transfers, N connections send balance reads (get_balance) and
// then account-history pages of 100 (get_history) back to back over loopback; the in-process figures are N threads
// calling engine_get_balance and engine_get_account_history_ex on the same accounts. A history page asks for an
// account's oldest records: once the hot account-history index has evicted them (and without the cold tier, which
// is off by default) the page is served by a scan of the history segments.
// --guards (local only): the 1024-transfer batch load over loopback with the write guards off and on, R rounds (3)
//   on one node, the order alternating each round, after a warm-up without them. On: write_latency_slo_ms 1,000 and
//   write_slo_max_inflight 8 x N (at least 64), so the limiter admits and times every write without shedding, and
//   a write ceiling of 4 x the warm-up rate, at least 400,000/s (set on the engine's own ceiling, as the daemon's
//   tick would); the transfers/s of each, then their min / median / max, and
//   what the guards refused (which must be nothing).
// --restarts: R rounds (3) against a daemon of its own (the obridbd built beside it, or PATH) over a new data
//   directory: accounts over the wire, N connections writing 1,024-transfer batches for S seconds, then N
//   connections reading transfers of that load by identity (get_transaction) for S seconds before any restart, after
//   kill -9 and recovery, and after a graceful stop (final checkpoint) and start; the p50 and p99 of each, then
//   their min / median / max over the rounds. NAME sets the daemon's dedup_backend (its default otherwise).
// --daemon: against a daemon of its own over the shipped config/single-node.toml (as --sustained starts it): single
//   transfers on 8, 64 and 256 connections, each waiting for its answer, beside the group-commit limit 0.7 x C /
//   (sync + round trip) with the sync time of its own 4 KiB write + fdatasync probe; 8 connections x 1,024-transfer
//   batches, and the batching client's threads beside them; the 64-connection single case at half its peak, its p99
//   against 3 x the probe's sync time. Per case:
//   transfers/s, p50/p99/p99.9, the daemon's CPU per transfer and the items not answered OK.
// --sustained: the same daemon under N connections of 1,024-transfer batches for S seconds (120), per window of W
//   seconds (30): transfers/s, p50/p99/p99.9 and the slowest request, refused items by status, peak RSS, the longest
//   gap between two acknowledged batches and the node's mean WAL sync. --keep leaves the daemon's data directory and
//   log in place.
// --config PATH (--sustained, --daemon): start the daemon over PATH instead of the shipped configuration, to set two
//   configurations side by side in one sitting.
//
// Figures, 2026-12-18, 8 CPUs, Release, sync WAL back end, 8 connections, 5 s a phase, 100,000 accounts:
//   batch_window_ns            5,000,000 (default)            100,000
//   1024-batches, loopback     270,210/s  p50 29.9  p99 37.2   639,497/s  p50 10.8  p99 35.3 ms
//   single transfers           1,306/s    p50 6.1   p99 8.2    4,698/s    p50 1.1   p99 3.9 ms
//   half the batched load      135,854/s  p50 26.8  p99 36.5   320,350/s  p50 12.2  p99 25.0 ms
//   in-process, same batches   980,146/s  p50 8.0   p99 16.2   932,257/s  p50 8.4   p99 19.4 ms
//   loopback / in-process      0.276                           0.686
// Both ingress models, same day and machine, 8 connections, 3 s a phase, default batch window (transfers/s, p99):
//   1024-batches   thread per connection 225,994 (46.4 ms)   event loop (4 threads) 196,136 (76.0 ms)
//   single         1,231 (8.9 ms)                             637 (20.2 ms)
//   event loop / thread per connection: transfers/s 0.868, p99 1.637. Without server_async_dispatch (the default)
//   an event thread runs each batch write until its group commits, so its other connections wait behind it.
// The batching client beside the raw batches of the same run, 2026-12-19, 64 threads, 8 connections for the raw
// batches, 3 s a phase, three rounds on a machine shared with builds (load average 15 to 126); the library's rate over
// the raw rate of the same run, min / median / max (waiting: each call waits for its answer):
//   window / ingress          1 handle waiting    8 handles waiting   1 handle not waiting   8 handles not waiting
//   5 ms, thread per conn.    0.021/0.031/0.040   0.042/0.047/0.062   0.464/0.515/0.587      0.905/1.026/1.056
//   5 ms, event loop          0.027/0.034/0.042   0.020/0.027/0.038   0.454/0.483/0.692      0.702/0.829/1.017
//   100 us, thread per conn.  0.046/0.052/0.053   0.042/0.043/0.055   0.442/0.484/0.504      0.143/0.890/1.049
// A waiting caller has one item out at a time, so 64 of them put at most 64 items on the wire per round trip
// against the raw client's 8 x 1,024: their rate is 64 divided by the round trip of a small batch. Callers that do
// not wait let the library fill whole batches.
// --reads, same day and machine, 8 connections, 5 s a phase, after ~1.7 million transfers (reads/s, p50/p99 ms):
//   balances                       loopback 62,754 (0.10/0.42)   in-process 8,206,414   ratio 0.008
//   history from the start         loopback 2 (4,094/4,343)      in-process 2           ratio 0.961
//   history of the last 8 batches  loopback 62,215 (0.10/0.42)   in-process 610,657     ratio 0.102
// A loopback read is one round trip on a connection's own thread (~0.1 ms); an account's oldest page, evicted
// from the hot index with the cold tier off, is a scan of every history segment, ~3.4 million 384-byte records.
// A group runs its engine calls one after another on the thread of its first waiter, so at the default linger the
// eight 1,024-item requests of a group queue behind each other; the in-process engine alone needs 8 ms (p50) per
// 1,024-item batch on this disk, which bounds any loopback latency from below.
// --guards, 2026-12-19, 15 CPUs shared with other work (load average 15), Release, 8 connections, 5 s a phase, three
// rounds, the write ceiling pricing on the engine's real bucket (transfers/s, min / median / max; nothing refused):
//   guards off 176,199 / 178,606 / 193,115   guards on 180,870 / 203,054 / 232,907   medians on/off 1.14
// The rate falls from round to round as the node fills, in both modes alike; the two differ less than rounds do.
// --daemon, 2026-12-19, 15 CPUs shared with other builds (load average 11 to 17), Release, 3 s a case, the event
// threads waiting for each group's commit (before) and handing writes to the ingress batcher (after), three
// interleaved rounds, min / median / max (transfers/s; p99 in ms); probe 0.10 to 0.39 ms, ping 0.03 to 0.06 ms:
//   single, 8 connections       before 609/612/631 (p99 24-44)      after 4,792/5,586/6,084 (p99 5.8-10.0)
//   single, 64 connections      before 616/633/675 (p99 171-190)    after 18,960/30,869/34,178 (p99 4.9-8.3)
//   single, 256 connections     before 573/602/631 (p99 465-740)    after 32,315/63,935/64,354 (p99 8.8-16.1)
//   8 x 1024-transfer batches   before 119,660/125,034/133,297      after 175,413/180,947/186,847
//   64 at half the peak, p99    before 103.7/105.3/121.0 ms         after 6.7/7.6/14.5 ms
// Before, each of the 4 event threads stayed in its request's group until it committed, so a group held at most 4
// requests and closed only at the 5 ms batch window: about 800 groups a second whatever the connection count.
// --daemon and --sustained, 2026-12-31, 15 CPUs with nothing else running, Release, 3 s a case, three interleaved
// rounds of the tree where --daemon first ran (before: every event thread waited for its group's commit) and of
// today's, min / median / max (transfers/s; p99 in ms; CPU per transfer in us); probe 0.12 to 0.15 ms, ping 0.05 ms:
//   single, 8 connections       before 651/652/655 (p99 18.9-22.5)       after 9,018/9,587/9,879 (p99 3.2-3.4)
//   single, 64 connections      before 654/656/667 (p99 173-177)         after 39,286/42,018/44,405 (p99 4.8-5.1)
//   single, 256 connections     before 636/646/657 (p99 464-480)         after 73,897/76,493/79,345 (p99 6.8-7.3)
//   8 x 1024-transfer batches   before 108,710/117,802/130,785           after 362,815/401,759/416,542
//   64 at half the peak, p99    before 93.3/95.5/138 ms                  after 7.0/7.2/9.4 ms
//   batching client, 64 threads (after only): waiting 20,943 (1 handle) and 37,278 (8 handles), not waiting
//   109,828 and 421,786 (1.05 of the raw batches).
// The node's own WAL syncs took 0.30-0.32 ms at 8 connections and 0.62-0.63 ms at 256 (the probe's overwrite of one
// block is half an appending sync); CPU per single transfer 247, 75 and 61 us at 8, 64 and 256 connections.
// Sustained, 120 s of 8 x 1,024: before 121,173/116,668/123,767 in the first 30 s, last/first 0.84/0.92/0.99,
// 0-1,024 items refused; after 288,631/289,451/357,581, last/first 0.84/1.01/1.05, peak RSS last/first
// 1.05/1.21/1.29, and 446,464 to 583,680 items (1.3-1.7 %) answered ERR_WAL_TIMEOUT: beside the checkpoints' and
// snapshots' writes the WAL's waits reached 0.5 s and the longest gap between two acknowledged batches 0.9-1.2 s,
// past the shipped 100 ms WAL time-out.
// --sustained again the same evening, 15 CPUs with nothing else running, three interleaved rounds of the tree of the
// figures above (before) and of the tree whose sweep keeps what the coverage walk has still to prove and whose
// writers are paced as the WAL ring fills (after); probe 0.08 ms, the node's WAL syncs 1.4-2.6 ms on average (one
// run's slowest: 91 ms), min / median / max:
//   first 30 s, transfers/s           before 275,251/336,452/366,080     after 387,413/413,218/423,083
//   last 30 s / first                 before 0.841/0.982/1.047           after 0.801/0.835/0.943
//   peak RSS last / first             before 1.128/1.180/1.252           after 1.120/1.151/1.196
//   items refused, ERR_CAPACITY (4)   before 0/8,192/8,192               after 0/0/0
//   items ERR_WAL_TIMEOUT (13)        before 11,264/15,360/20,480        after 20,480/21,504/28,672
//   longest gap between acknowledged  before 1,366/2,138/2,357 ms        after 731/738/895 ms
// The capacity refusals were writers past the gate's wait at the resident idempotency index's hard limit (the sweep
// had released identities the coverage walk then read back from disk one by one) or at a full WAL ring (now paced,
// then held, as it fills); what is left of the gaps is the wait at the hard limit, shorter: the coverage indexer's
// publish waits on its run files' sync, and the sweep releases nothing past it meanwhile. The WAL time-outs are
// frames whose sync took the disk past 100 ms beside the checkpoints' writes.
// --sustained, 2027-01-01, the same machine with nothing else running, three interleaved rounds of the tree above
// (before) and of the tree whose writers are slowed as the resident idempotency index nears its hard limit (after;
// a call the WAL ring also slows waits the longer of the two delays); probe 0.09 to 0.14 ms, the node's WAL syncs
// 0.9 to 1.3 ms on average, min / median / max:
//   first 30 s, transfers/s           before 373,726/393,557/407,791     after 376,730/434,586/455,305
//   last 30 s / first                 before 0.956/1.017/1.050           after 0.803/0.846/0.949
//   peak RSS last / first             before 1.079/1.089/1.123           after 1.114/1.222/1.249
//   items refused                     before 0/0/0                       after 0/0/0
//   longest gap between acknowledged  before 489.8/816.1/959.1 ms        after 54.7/67.0/68.1 ms
//   p99 of a window                   before 64.3 to 190.9 ms            after 45.1 to 61.6 ms
// Before, each evictor cycle took in some 300,000 identities in 450 to 650 ms (drain 50-200 ms, publishing them to
// the tier 100-300 ms, the coverage walk 35-300 ms, then the sweep 35-150 ms), and the writers' identities took the
// resident count from about 300,000 to the 600,000 hard limit inside it: every writer then waited for the cycle to
// end (the node's slow requests were those waits, 60 to 520 ms). After, the gaps past 50 ms came in the first 12 s
// (the windows after it: 33.6 to 54.7 ms); in steady state the WAL ring's pacing reaches 40-46 ms a call before each
// checkpoint frees it (the ring keeps the WAL back to the checkpoint before the last, three to four of its seven
// 256 MiB segments under this load), and a paced call then runs for the 15-18 ms a group of requests takes. The
// last window's peak memory is about what it was (1,812-1,842 MiB, before 1,819-1,959); the ratio is higher because
// the slowed writers leave the first window smaller (1,475-1,626 MiB, before 1,686-1,799).
// --sustained, 2027-01-01 03:06-03:19, the same machine with nothing else running, three interleaved rounds of the
// tree above (before) and of the tree whose heap trim runs on the accept thread and waits while requests keep
// coming, and whose metrics report the heap figure of the last sample instead of taking one every second (after);
// probe 0.08 to 0.12 ms, the node's WAL syncs 0.9 to 1.3 ms on average, min / median / max:
//   first 30 s, transfers/s           before 392,158/458,240/468,855     after 402,637/458,035/470,289
//   last 30 s / first                 before 0.772/0.775/0.974           after 0.791/0.830/0.956
//   peak RSS last / first             before 1.096/1.103/1.127           after 1.116/1.133/1.161
//   items refused                     before 0/0/0                       after 0/0/0
//   longest gap between acknowledged  before 61.9/80.4/83.7 ms           after 62.9/75.6/157.1 ms
//   slowest request of a run          before 155.1/161.4/201.2 ms        after 99.0/102.1/196.5 ms
//   p99.9 of a window                 before 75.9 to 103.7 ms            after 74.5 to 153.2 ms (medians 90.1, 78.9)
// Before, an event thread trimmed the heap about once a second, and the metrics snapshot read the allocator's
// statistics every second: both walk every arena of a heap of about 2 GiB under its lock. The trimming thread's own
// connection waited 100 to 160 ms (one request about every second), and a writer whose allocation met a locked
// arena waited up to 100 ms (a table of 32 entries took 65 ms to grow, 2 s into every run). A trim on the accept
// thread every 30 s while serving still cost an 80-103 ms gap at 30 s in two runs of three (02:51-03:04): under
// load it now waits until the server is quiet, and the last window's peak memory is 2,038-2,050 MiB (before
// 1,839-1,869). The longest gaps left came in the first 8 to 12 s and once at 28 s: the WAL's syncs reach 90 ms and
// more beside the first checkpoints' and the identity runs' compaction writes. A ring of 16 WAL segments was tried:
// the checkpoint asked for under ring pressure (a quarter of the ring) then came half as often and took 6 to 9 s,
// and one run answered 14,336 items ERR_WAL_TIMEOUT; the shipped ring stays at 8. With the shipped configuration
// the checkpoint worker fed the warm mirror 47.8 s (21.7 s of it pruning, every identity looked up in the run tier)
// and wrote 18 checkpoints in 69.2 s of a 120 s run: it is busy all the time, and the WAL ring fills as it falls
// behind.
// --sustained, 2027-01-01, two sittings (04:26-04:39 and 04:47-04:59), the same machine with nothing else running,
// three interleaved rounds each of the tree above (before) and of the tree whose checkpoints replay their frames
// through the parallel window as the warm feed does (after); probe 0.07 to 0.10 ms, the node's WAL syncs 0.76 to
// 1.01 ms on average, min / median / max, the earlier sitting first:
//   first 30 s, transfers/s           before 515,243/541,730/568,593     after 613,308/667,614/688,401
//                                     before 595,285/597,777/621,056     after 657,886/711,373/751,923
//   transfers in the 120 s            before 61.6 and 71.0 million       after 74.3 and 79.9 million (medians)
//   last 30 s / first                 before 0.921/0.941/1.021           after 0.916/0.939/0.973
//                                     before 0.898/0.976/1.027           after 0.892/0.906/0.937
//   peak RSS last / first             before 1.127/1.130/1.191           after 1.144/1.178/1.316
//                                     before 1.150/1.153/1.158           after 1.146/1.154/1.247
//   items refused                     before 0/0/0 and 0/0/0             after 0/6,144/8,192 and 0/0/0
//   longest gap between acknowledged  before 52.7/56.4/61.1 ms           after 67.7/112.1/146.6 ms
//                                     before 51.2/54.1/65.0 ms           after 39.6/50.4/72.1 ms
//   p99 of a window                   before 40.8 to 56.0 ms             after 30.1 to 45.9 ms
//   p99.9 of a window                 before 59.2 to 78.1 ms             after 38.4 to 70.6 ms
// Before, the checkpoint worker was busy the whole run (the feed 52.6 s, 26.5 s of it pruning, and 30 checkpoints
// 66.6 s in one kept run), most of a checkpoint its serial replay of the frames since the last feed at about 0.6
// million transfers a second, half the window's rate; the WAL ring then filled past half before each checkpoint
// freed it and paced the writers. After, a kept run wrote 38 checkpoints in 61.2 s over 18 % more frames. The
// refused items were ERR_WAL_TIMEOUT, 6 to 8 requests at once, 8 s and 34 s into two runs: a WAL sync past the 100
// ms time-out while the disk took bursts of 1.0 to 1.4 GB/s (checkpoint pairs of 70 MB and three shards merging
// 130 MB identity runs at once; about 500 MB/s on average at this rate). A bulk write budget of 512 MiB/s
// (io_bulk_write_budget_bytes_per_sec, one run) did not take those bursts away: the pair is written under the
// checkpoint mutex, which the budget exempts.
// --sustained, 2027-01-01, two sittings (06:03-06:16 and 06:26-06:39), the same machine with nothing else running,
// three interleaved rounds each of the tree above (before) and of the tree whose forced write-back windows go one
// 4 MiB piece at a time across the process (after); probe 0.07 to 0.11 ms, the node's WAL syncs 0.81 to 1.03 ms on
// average, min / median / max, the earlier sitting first:
//   first 30 s, transfers/s           before 642,901/656,759/656,759     after 628,122/631,569/656,589
//                                     before 679,049/695,023/696,559     after 656,828/665,327/689,459
//   transfers in the 120 s            before 73.4 and 76.6 million       after 74.6 and 75.2 million (medians)
//   last 30 s / first                 before 0.880/0.921/0.969           after 0.946/0.953/0.990
//                                     before 0.850/0.868/0.901           after 0.905/0.918/1.005
//   peak RSS last / first             before 1.118/1.152/1.196           after 1.146/1.173/1.236
//                                     before 1.148/1.153/1.214           after 1.128/1.183/1.186
//   items refused                     before 0/0/0 and 0/0/6,144         after 0/0/8,192 and 0/0/0
//   longest gap between acknowledged  before 53.8/72.2/81.2 ms           after 41.4/48.5/130.8 ms
//                                     before 50.5/59.6/73.3 ms           after 41.1/43.6/44.6 ms
//   p99 of a window                   before 31.4 to 42.0 ms             after 23.4 to 41.5 ms
//   p99.9 of a window                 before 41.3 to 82.8 ms             after 35.5 to 66.7 ms
//   slowest request of a run          before 82.9 to 125.2 ms            after 52.1 to 107.6 ms
// Before, the eight shards' compactions and the checkpoint each forced their 16 MiB windows at once: in a kept run
// had 60 WAL syncs over 20 ms, and the three longest (44 to 53.6 ms, the last the run's longest gap) came while six
// to eight windows were in flight together, all queued ahead of the sync. After, two kept runs had 26 and 30. The
// refused items (ERR_WAL_TIMEOUT, 6 to 8 requests at once) are a WAL sync past the 100 ms time-out; in a kept run
// after, a 75 ms sync came while the one window in flight took 85 ms itself (10 to 15 ms otherwise), so the disk
// was slow for every writer then, not queued behind the bulk writers.
// --restarts, 2026-12-19, 15 CPUs shared with other builds (load average ~25), Release, 8 connections, 5 s a phase,
// 115,000 to 610,000 transfers a round; get_transaction p50 and p99 in ms, min / median / max of three rounds:
//   dedup_backend "memory"          before any restart     after kill -9          after a graceful restart
//     restart left locations out    p50 0.12/0.14/0.15     p50 0.12/0.17/0.21     p50 134/167/373
//                                   p99 7.7/8.7/8.9        p99 6.4/8.3/9.8        p99 327/380/788
//     locations restored at boot    p50 0.17/0.19/0.19     p50 0.15/0.16/0.18     p50 0.16/0.20/0.21
//                                   p99 4.0/4.7/5.6        p99 2.3/5.9/8.4        p99 3.3/3.9/5.1
//   default (run tier)
//     restart left locations out    p50 170/251/392        p50 0.12/0.12/0.30     p50 407/581/788
//     locations restored at boot    p50 237/310/311        p50 0.14/0.37/0.41     p50 0.13/0.19/0.24
// A partition-index checkpoint keeps no history locations (compact rows, or chain rows without a pending hold), and
// the boot's query-index catch-up skipped the segments the checkpoints cover, so after a graceful restart every read
// by id walked the history; kill -9 before the first checkpoint rebuilds the indexes from every segment and restores
// them. With the run tier the identities it took over leave the partition index, and a read of one walks the history
// too (before any restart, and in every p99 there: 0.3 to 1.4 s).
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_query_emit.h"
#include "bench_support.h"
#include "client/kavrin_client.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_role.h"
#include "foundation/ledger_wire.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "planning/ledger_resource_ceiling.h"
#include "query/ledger_query_api.h"
#include "server/ledger_server.h"
#include "server/ledger_wire_payload.h"
#include "store/ledger_transfer_id.h"

namespace {

using benchsupport::BENCH_CURRENCY;
using benchsupport::BENCH_LEDGER;
using benchsupport::now_ns;
using benchsupport::put_account_id;
using benchsupport::sync_probe;

constexpr uint32_t BATCH = 1024;

struct Options {
  std::string host;
  uint16_t port = 0;
  uint32_t connections = 8;
  double seconds = 0;  // 0: 5 a phase, 120 for --sustained
  uint64_t accounts = 100000;
  uint32_t library_threads = 64;  // application threads posting single transfers through the batching client
  uint32_t library_handles = 0;   // buffered handles (connections) they share; 0: one, then one per connection
  bool reads = false;
  bool restarts = false;
  bool guards = false;
  uint32_t rounds = 3;
  std::string obridbd;
  std::string dedup_backend;  // --restarts: the daemon's dedup_backend; empty = its default
  bool sustained = false;
  double window_seconds = 30;  // --sustained: the length of one reported window
  bool daemon = false;         // --daemon: the write cases against obridbd over the shipped configuration
  bool keep = false;           // --keep (--sustained): leave the daemon's data directory and log in place
  std::string config = SINGLE_NODE_TOML;  // --config (--sustained, --daemon): the configuration it starts over
};

int dial(const std::string& host, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 || connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Frames one request into out (header and payload).
void frame(std::vector<uint8_t>& out, uint8_t type, const uint8_t* payload, uint32_t len) {
  out.resize(WIRE_HEADER_SIZE + len);
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, len, 0, 0, 0};
  memcpy(out.data() + WIRE_HEADER_SIZE, payload, len);
  wire_header_encode(&h, out.data());
  h.crc = wire_crc32(out.data(), out.data() + WIRE_HEADER_SIZE, len);
  wire_header_encode(&h, out.data());
}

// Sends one request and reads its reply frame; false on an I/O failure.
bool exchange(int fd, const std::vector<uint8_t>& req, WireHeader* hd, std::vector<uint8_t>& reply) {
  uint8_t h[WIRE_HEADER_SIZE];
  if (!write_all(fd, req.data(), req.size()) || !read_all(fd, h, sizeof(h))) return false;
  wire_header_decode(h, hd);
  reply.resize(hd->payload_len);
  return read_all(fd, reply.data(), hd->payload_len);
}

// Sends one request and reads its reply; the number of items answered 0 (or -1 on an I/O failure).
int64_t round_trip(int fd, const std::vector<uint8_t>& req, std::vector<uint8_t>& reply) {
  WireHeader hd;
  if (!exchange(fd, req, &hd, reply)) return -1;
  if (hd.msg_type != MSG_REPLY_OK || hd.payload_len < 4) return 0;
  uint32_t n = get_u32le(reply.data());
  int64_t ok = 0;
  for (uint32_t i = 0; i < n && 4 + 4 * i + 4 <= hd.payload_len; i++)
    ok += get_u32le(reply.data() + 4 + 4 * i) == OK;
  return ok;
}

void fill(std::vector<TransferRequest>& reqs, uint32_t n, const char* prefix, uint32_t conn, uint64_t first,
          uint64_t accounts) {
  reqs.resize(n);
  for (uint32_t i = 0; i < n; i++) {
    TransferRequest& r = reqs[i];
    r = TransferRequest{};
    r.txn_id_len = uint8_t(
        snprintf(r.txn_id, sizeof(r.txn_id), "%s%u-%llu", prefix, conn, static_cast<unsigned long long>(first + i)));
    r.ledger_id = BENCH_LEDGER;
    r.currency_id = BENCH_CURRENCY;
    uint64_t x = (first + i) * 0x9E3779B97F4A7C15ULL + conn;
    uint64_t debit = 1 + x % accounts, credit = 1 + (x / accounts + 1) % accounts;
    if (credit == debit) credit = debit % accounts + 1;
    put_account_id(r.debit_account_id, debit);
    put_account_id(r.credit_account_id, credit);
    r.amount = 1;
  }
}

struct Phase {
  uint64_t transfers = 0;
  uint64_t refused = 0;  // items sent but not answered OK
  double seconds = 0;
  std::vector<uint64_t> latencies;
  double rate() const { return seconds > 0 ? double(transfers) / seconds : 0; }
  double pct(double q) {
    if (latencies.empty()) return 0;
    std::sort(latencies.begin(), latencies.end());
    return double(latencies[size_t(q * double(latencies.size() - 1))]) / 1e6;
  }
};

// What one worker thread of a phase records: its latencies and its count of items answered OK.
struct WorkerTally {
  std::vector<uint64_t> latencies;
  uint64_t done = 0;
  uint64_t refused = 0;
  bool failed = false;
};

// Runs `work(c, end, tally)` on o.connections threads until the monotonic time `end` and merges their tallies.
template <class Work>
Phase run_workers(const Options& o, double seconds, Work work) {
  Phase out;
  std::vector<WorkerTally> tallies(o.connections);
  uint64_t t0 = now_ns();
  uint64_t end = t0 + uint64_t(seconds * 1e9);
  std::vector<std::thread> threads;
  for (uint32_t c = 0; c < o.connections; c++)
    threads.emplace_back([&, c] { work(c, end, tallies[c]); });
  for (std::thread& t : threads)
    t.join();
  out.seconds = double(now_ns() - t0) / 1e9;
  bool failed = false;
  for (WorkerTally& t : tallies) {
    out.transfers += t.done;
    out.refused += t.refused;
    out.latencies.insert(out.latencies.end(), t.latencies.begin(), t.latencies.end());
    failed |= t.failed;
  }
  if (failed) fprintf(stderr, "a connection failed\n");
  return out;
}

// Batch k of one connection holds its transfers k * items .. k * items + items - 1.
using AnsweredBatches = std::vector<std::vector<uint64_t>>;

// N connections, each sending batches of `items` for `seconds`; pace_ns > 0 spaces each connection's requests.
// With answered_out, (*answered_out)[c] lists the batches of connection c whose every item was answered OK.
Phase drive(const Options& o, uint16_t port, uint32_t items, const char* prefix, double seconds, uint64_t pace_ns,
            AnsweredBatches* answered_out = nullptr) {
  if (answered_out != nullptr) answered_out->assign(o.connections, {});
  return run_workers(o, seconds, [&](uint32_t c, uint64_t end, WorkerTally& tally) {
    int fd = dial(o.host.empty() ? "127.0.0.1" : o.host, port);
    if (fd < 0) {
      tally.failed = true;
      return;
    }
    std::vector<TransferRequest> reqs;
    std::vector<uint8_t> payload(4 + 128 * size_t(items)), req, reply;
    uint64_t next = now_ns();
    for (uint64_t k = 0; now_ns() < end; k++) {
      if (pace_ns != 0) {
        while (now_ns() < next)
          std::this_thread::yield();
        next += pace_ns;
      }
      fill(reqs, items, prefix, c, k * items, o.accounts);
      uint32_t len = 0;
      wire_encode_transfer_batch(reqs.data(), items, payload.data(), uint32_t(payload.size()), &len);
      frame(req, MSG_TRANSFER_BATCH, payload.data(), len);
      uint64_t s = now_ns();
      int64_t ok = round_trip(fd, req, reply);
      if (ok < 0) {
        tally.failed = true;
        break;
      }
      tally.latencies.push_back(now_ns() - s);
      tally.done += uint64_t(ok);
      tally.refused += items - uint64_t(ok);
      if (answered_out != nullptr && uint64_t(ok) == items) (*answered_out)[c].push_back(k);
    }
    close(fd);
  });
}

// The batching client: o.library_threads application threads share `handles` buffered handles (thread t uses
// handle t % handles), each posting single transfers with kavrin_buffered_transfer; the library gathers the items of
// a handle into batch messages. With wait each call waits until its item is answered and *refused counts the items
// answered with a status other than OK (or not answered at all); without it the calls pass no result, the time
// includes the final flush of every handle, and outcomes are not reported.
Phase drive_library(const Options& o, const std::string& host, uint16_t port, const char* prefix, double seconds,
                    uint32_t handle_count, bool wait, uint64_t* refused) {
  std::vector<KavrinClientHandle> clients(handle_count);
  std::vector<KavrinBufferedHandle*> handles(handle_count, nullptr);
  std::atomic<uint64_t> not_ok{0};
  Phase out;
  bool connected = true;
  for (uint32_t c = 0; c < handle_count; c++) {
    KavrinClientOptions opts;
    kavrin_client_options_defaults(&opts);
    opts.host = host.c_str();
    opts.port = port;
    kavrin_client_init(&clients[c]);
    if (kavrin_client_connect(&clients[c], &opts) != 0) {
      fprintf(stderr, "library connect failed: %s\n", kavrin_client_last_error(&clients[c]));
      connected = false;
      break;
    }
    handles[c] = kavrin_buffered_new(&clients[c], BATCH, 1.0);
  }
  if (connected) {
    Options callers = o;
    callers.connections = o.library_threads;
    uint64_t t0 = now_ns();
    out = run_workers(callers, seconds, [&](uint32_t t, uint64_t end, WorkerTally& tally) {
      KavrinBufferedHandle* h = handles[t % handle_count];
      std::vector<TransferRequest> reqs;
      for (uint64_t k = 0; now_ns() < end; k++) {
        fill(reqs, 1, prefix, t, k, o.accounts);
        const TransferRequest& r = reqs[0];
        KavrinTransfer x{};
        x.ledger_id = r.ledger_id;
        x.currency = r.currency_id;
        x.debit_account_id = kavrin_u128(get_u64le(r.debit_account_id + 8), get_u64le(r.debit_account_id));
        x.credit_account_id = kavrin_u128(get_u64le(r.credit_account_id + 8), get_u64le(r.credit_account_id));
        x.amount = r.amount;
        memcpy(x.txn_id, r.txn_id, r.txn_id_len);
        if (!wait) {
          if (kavrin_buffered_transfer(h, &x, nullptr) != 0) {
            tally.failed = true;
            break;
          }
          tally.done++;
          continue;
        }
        KavrinTransferResult result;
        uint64_t s = now_ns();
        if (kavrin_buffered_transfer(h, &x, &result) != 0 && result.status < 0) {
          tally.failed = true;
          break;
        }
        tally.latencies.push_back(now_ns() - s);
        tally.done += result.status == OK;
        if (result.status != OK) not_ok.fetch_add(1);
      }
    });
    if (!wait) {
      for (KavrinBufferedHandle* h : handles)
        kavrin_buffered_flush(h);
      out.seconds = double(now_ns() - t0) / 1e9;
    }
  }
  for (uint32_t c = 0; c < handle_count; c++) {
    if (handles[c] != nullptr) kavrin_buffered_free(handles[c]);
  }
  *refused = not_ok.load();
  return out;
}

// The same batches, run in-process by N threads.
Phase in_process(LedgerEngine* e, const Options& o, double seconds) {
  return run_workers(o, seconds, [&](uint32_t c, uint64_t end, WorkerTally& tally) {
    std::vector<TransferRequest> reqs;
    std::vector<TransferResult> results(BATCH);
    std::vector<uint32_t> statuses(BATCH);
    for (uint64_t k = 0; now_ns() < end; k++) {
      fill(reqs, BATCH, "i", c, k * BATCH, o.accounts);
      uint64_t s = now_ns();
      engine_transfer_batch(e, reqs.data(), BATCH, results.data(), statuses.data());
      tally.latencies.push_back(now_ns() - s);
      for (uint32_t i = 0; i < BATCH; i++)
        tally.done += statuses[i] == OK;
    }
  });
}

constexpr uint32_t HISTORY_PAGE = 100;

AccountKey bench_key(uint64_t account) {
  uint8_t id[16];
  put_account_id(id, account);
  return AccountKey{get_u64le(id), get_u64le(id + 8), BENCH_LEDGER, BENCH_CURRENCY};
}

// N connections (port != 0) or N in-process threads (port 0) reading for `seconds`: balances (history false) or
// history pages of HISTORY_PAGE records after batch seq `after`; `transfers` counts the reads answered OK.
Phase drive_reads(LedgerEngine* e, const Options& o, uint16_t port, bool history, uint64_t after, double seconds) {
  return run_workers(o, seconds, [&](uint32_t c, uint64_t end, WorkerTally& tally) {
    int fd = port != 0 ? dial("127.0.0.1", port) : -1;
    if (port != 0 && fd < 0) {
      tally.failed = true;
      return;
    }
    std::vector<TxnSegmentRecord> records(HISTORY_PAGE);
    std::vector<uint8_t> req, reply;
    uint8_t payload[48] = {};
    for (uint64_t k = 0; now_ns() < end; k++) {
      AccountKey key = bench_key(1 + (k * 0x9E3779B97F4A7C15ULL + c) % o.accounts);
      uint64_t s = now_ns();
      bool ok;
      if (port != 0) {
        wire_account_key_encode(payload, key);
        if (history) {
          put_u64le(payload + 32, after);
          put_u32le(payload + 40, HISTORY_PAGE);
          put_u32le(payload + 44, 0);
        }
        frame(req, history ? MSG_GET_HISTORY : MSG_GET_BALANCE, payload, history ? 48 : 32);
        WireHeader hd{};
        if (!exchange(fd, req, &hd, reply)) {
          tally.failed = true;
          break;
        }
        ok = hd.msg_type == MSG_REPLY_OK;
      } else if (history) {
        uint32_t n = 0;
        ok = engine_get_account_history_ex(e, after, 0, HISTORY_PAGE, records.data(), &n, &key) == OK;
      } else {
        AccountSnapshot snap;
        ok = engine_get_balance(e, &snap, &key) == OK;
      }
      tally.latencies.push_back(now_ns() - s);
      tally.done += ok;
    }
    if (fd >= 0) close(fd);
  });
}

void report_reads(const char* label, Phase& p) {
  printf("%-44s %12.0f reads/s       p50 %8.3f ms   p99 %8.3f ms\n", label, p.rate(), p.pct(0.50), p.pct(0.99));
}

NodeConfig bench_config(const std::string& dir, const Options& o, uint64_t window_ns, uint32_t event_threads) {
  NodeConfig c;
  ledger_config_defaults(&c);
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", dir.c_str());
  c.max_accounts = o.accounts * 4 + 4096;
  c.partition_count = 256;
  c.max_transfers = 64ULL << 20;
  c.wal_lane_count = 1;
  c.wal_segment_bytes = 64ULL << 20;
  c.wal_segment_count = 64;
  c.wal_write_timeout_us = 0;
  c.server_event_threads = event_threads;
  c.batch_window_ns = window_ns;
  c.unauthenticated_role = LEDGER_ROLE_LEDGER_OPERATOR;  // authentication is not built: clients write anonymously
  snprintf(c.dedup_backend, sizeof(c.dedup_backend), "%s", "run");
  return c;
}

void report(const char* label, Phase& p) {
  printf("%-44s %12.0f transfers/s   p50 %8.3f ms   p99 %8.3f ms\n", label, p.rate(), p.pct(0.50), p.pct(0.99));
}

// The batching-client case beside the raw 1,024-transfer batches of the same node: o.library_threads threads on one
// handle, then spread over one handle per connection (or on o.library_handles handles alone).
void run_library_cases(const Options& o, const std::string& host, uint16_t port, const Phase& batched) {
  std::vector<uint32_t> layouts;
  if (o.library_handles != 0) {
    layouts.push_back(o.library_handles);
  } else {
    layouts.push_back(1);
    if (o.connections != 1) layouts.push_back(o.connections);
  }
  const char* prefixes[2][2] = {{"k", "m"}, {"kn", "mn"}};  // each run posts transfers of its own
  for (int wait = 1; wait >= 0; wait--) {
    for (size_t i = 0; i < layouts.size(); i++) {
      uint32_t handles = layouts[i];
      uint64_t refused = 0;
      Phase library = drive_library(o, host, port, prefixes[1 - wait][i], o.seconds, handles, wait != 0, &refused);
      char label[96];
      snprintf(label, sizeof(label), "  batching client, %u threads on %u handle%s%s", o.library_threads, handles,
               handles == 1 ? "" : "s", wait != 0 ? "" : ", not waiting");
      if (wait != 0) {
        printf("%-50s %10.0f transfers/s   p50 %8.3f ms   p99 %8.3f ms   p99.9 %8.3f ms   refused %llu\n", label,
               library.rate(), library.pct(0.50), library.pct(0.99), library.pct(0.999),
               static_cast<unsigned long long>(refused));
      } else {
        printf("%-50s %10.0f transfers/s   (outcomes not reported)\n", label, library.rate());
      }
      printf("    / raw %u x 1024-transfer batches: %.3f\n", o.connections,
             batched.rate() > 0 ? library.rate() / batched.rate() : 0.0);
    }
  }
}

// One in-process node at window_ns, served by event_threads event threads (0: a thread per connection): the
// batched, single and half-load runs over loopback, then the engine rate; the batched run also into *batched_out.
bool run_local(const Options& o, uint64_t window_ns, uint32_t event_threads, Phase* batched_out) {
  char tmpl[] = "/tmp/server-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  std::string dir = tmpl;
  NodeConfig config = bench_config(dir, o, window_ns, event_threads);
  auto engine = std::make_unique<LedgerEngine>();
  char err[1024] = {};
  bool ok = ledger_init(engine.get(), &config, err, sizeof(err)) == 0;
  if (!ok) fprintf(stderr, "open refused: %s\n", err);
  ok = ok && benchsupport::create_accounts(engine.get(), o.accounts, BENCH_LEDGER, BENCH_CURRENCY);
  ok = ok && ledger_start(engine.get()) == 0;
  LedgerServer* server = ok ? server_create_mode_bind(engine.get(), "127.0.0.1", 0, SERVER_MODE_CLIENT) : nullptr;
  ok = ok && server != nullptr && server_start(server) == 0;
  if (ok && o.reads) {
    uint16_t port = server_port(server);
    Phase load = drive(o, port, BATCH, "r", o.seconds, 0);
    // History is written by the readers that need it (the emitter runs read-driven by default): the first read
    // after the load would pay for all of it, so it is written before anything is timed.
    engine_query_emit_drain(engine.get());
    printf("reads after %llu transfers over %llu accounts, %u connections\n",
           static_cast<unsigned long long>(load.transfers), static_cast<unsigned long long>(o.accounts), o.connections);
    // The oldest records of an account, then those of the last 8 batches (still in the hot index).
    uint64_t recent = engine->published_batch_seq.load();
    recent = recent > 8 ? recent - 8 : 0;
    struct ReadRun {
      const char* name;
      bool history;
      uint64_t after;
    } runs[3] = {{"balances (get_balance)", false, 0},
                 {"history pages of 100 from the start (get_history)", true, 0},
                 {"history pages of 100 over the last 8 batches", true, recent}};
    for (const ReadRun& run : runs) {
      Phase wire = drive_reads(engine.get(), o, port, run.history, run.after, o.seconds);
      Phase local = drive_reads(engine.get(), o, 0, run.history, run.after, o.seconds);
      printf("  %s\n", run.name);
      report_reads("    loopback", wire);
      report_reads("    in-process", local);
      printf("    loopback / in-process: %.3f\n", local.rate() > 0 ? wire.rate() / local.rate() : 0.0);
    }
  } else if (ok) {
    uint16_t port = server_port(server);
    printf("batch_window_ns=%llu, %u connections, %s\n", static_cast<unsigned long long>(window_ns), o.connections,
           event_threads == 0 ? "a thread per connection" : "event loop");
    Phase batched = drive(o, port, BATCH, "b", o.seconds, 0);
    report("  loopback, 1024-transfer batches", batched);
    if (batched_out != nullptr) *batched_out = batched;
    run_library_cases(o, "127.0.0.1", port, batched);
    Phase single = drive(o, port, 1, "s", o.seconds, 0);
    report("  loopback, single transfers", single);
    double per_conn = batched.rate() / 2 / BATCH / o.connections;  // batches per second per connection
    Phase half = drive(o, port, BATCH, "h", o.seconds, per_conn > 0 ? uint64_t(1e9 / per_conn) : 0);
    report("  loopback, batches at half the batched load", half);
    server_stop(server);
    Phase engine_rate = in_process(engine.get(), o, o.seconds);
    report("  in-process engine, same batches", engine_rate);
    printf("  loopback batched / in-process: %.3f\n",
           engine_rate.rate() > 0 ? batched.rate() / engine_rate.rate() : 0.0);
  }
  server_free(server);
  ledger_shutdown(engine.get());
  engine.reset();
  nftw(dir.c_str(), benchsupport::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return ok;
}

// ---- --guards: the batch load with the write guards off and on ----

constexpr uint32_t GUARD_SLO_MS = 1000;  // far above any batch latency of the load

bool run_guards(const Options& o) {
  char tmpl[] = "/tmp/server-bench-guards-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  std::string dir = tmpl;
  NodeConfig defaults;
  ledger_config_defaults(&defaults);
  NodeConfig config = bench_config(dir, o, defaults.batch_window_ns, 0);
  auto engine = std::make_unique<LedgerEngine>();
  char err[1024] = {};
  bool ok = ledger_init(engine.get(), &config, err, sizeof(err)) == 0;
  if (!ok) fprintf(stderr, "open refused: %s\n", err);
  ok = ok && benchsupport::create_accounts(engine.get(), o.accounts, BENCH_LEDGER, BENCH_CURRENCY);
  ok = ok && ledger_start(engine.get()) == 0;
  LedgerServer* server = ok ? server_create_mode_bind(engine.get(), "127.0.0.1", 0, SERVER_MODE_CLIENT) : nullptr;
  ok = ok && server != nullptr && server_start(server) == 0;
  EngineWriteCeiling& ceiling = *ledger_engine_write_ceiling(engine.get());
  std::vector<double> rates[2];  // [0] off, [1] on
  if (ok) {
    uint16_t port = server_port(server);
    printf("write guards, %u connections, 1024-transfer batches, %u round(s)\n", o.connections, o.rounds);
    Phase warm = drive(o, port, BATCH, "gw", o.seconds, 0);
    report("  warm-up, guards off", warm);
    const double ceiling_rate = std::min(4 * std::max(warm.rate(), 1e5), double(UINT32_MAX));
    NodeConfig& live = engine->config;  // the admission reads the settings at every write; nothing is in flight here
    for (uint32_t r = 0; r < o.rounds; r++) {
      for (uint32_t pass = 0; pass < 2; pass++) {
        const bool on = (pass == 0) == (r % 2 == 1);
        live.write_latency_slo_ms = on ? GUARD_SLO_MS : 0;
        live.write_slo_max_inflight = on ? std::max(64u, 8 * o.connections) : 0;
        snprintf(live.write_slo_mode, sizeof(live.write_slo_mode), "%s", "reject");
        ceiling.rate_ops.store(on ? uint32_t(ceiling_rate) : 0);
        std::string prefix = "g" + std::to_string(r) + (on ? "n" : "f");
        Phase p = drive(o, port, BATCH, prefix.c_str(), o.seconds, 0);
        rates[on].push_back(p.rate());
        char label[64];
        snprintf(label, sizeof(label), "  round %u, guards %s", r + 1, on ? "on" : "off");
        report(label, p);
      }
    }
    ServerMetrics m;  // read while the guards are still on, so the limit is reported
    server_get_metrics(server, &m);
    ceiling.rate_ops.store(0);
    live.write_latency_slo_ms = 0;
    printf(
        "  guards on: write ceiling %u/s, %llu ceiling refusals, %llu objective refusals, %llu writes timed, "
        "limit %llu\n",
        uint32_t(ceiling_rate), static_cast<unsigned long long>(ceiling.refusals.load()),
        static_cast<unsigned long long>(m.v[SM_SLO_REJECTIONS]),
        static_cast<unsigned long long>(m.v[SM_SLO_HIST + SERVER_LATENCY_BUCKETS - 1]),
        static_cast<unsigned long long>(m.v[SM_SLO_LIMIT]));
    for (uint32_t on = 0; on < 2; on++) {
      std::sort(rates[on].begin(), rates[on].end());
      printf("  guards %-3s transfers/s min / median / max  %10.0f / %10.0f / %10.0f\n", on ? "on" : "off",
             rates[on].front(), rates[on][rates[on].size() / 2], rates[on].back());
    }
    if (rates[0][rates[0].size() / 2] > 0)
      printf("  on / off, medians: %.3f\n", rates[1][rates[1].size() / 2] / rates[0][rates[0].size() / 2]);
    server_stop(server);
  }
  server_free(server);
  ledger_shutdown(engine.get());
  engine.reset();
  nftw(dir.c_str(), benchsupport::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return ok;
}

// Accounts 1..o.accounts created over the wire on host:port; false when the node cannot be reached.
bool create_accounts_remote(const Options& o, const std::string& host, uint16_t port) {
  int fd = dial(host, port);
  if (fd < 0) {
    fprintf(stderr, "cannot connect to %s:%u\n", host.c_str(), unsigned(port));
    return false;
  }
  std::vector<uint8_t> payload, req, reply;
  for (uint64_t first = 1; first <= o.accounts; first += BATCH) {
    uint32_t n = uint32_t(std::min<uint64_t>(BATCH, o.accounts - first + 1));
    payload.assign(4 + 80 * size_t(n), 0);
    put_u32le(payload.data(), n);
    for (uint32_t i = 0; i < n; i++) {
      AccountCreateRequest a{};
      put_account_id(a.account_id, first + i);
      a.ledger = BENCH_LEDGER;
      a.currency = BENCH_CURRENCY;
      a.limit_low = INT64_MIN / 2;
      a.limit_high = INT64_MAX / 2;
      wire_encode_account(&a, payload.data() + 4 + 80 * i);
    }
    frame(req, MSG_CREATE_ACCOUNT_BATCH, payload.data(), uint32_t(payload.size()));
    if (round_trip(fd, req, reply) < 0) {
      fprintf(stderr, "account creation failed\n");
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// A running node: accounts over the wire, then the three loopback runs.
bool run_remote(const Options& o) {
  if (!create_accounts_remote(o, o.host, o.port)) return false;
  Phase batched = drive(o, o.port, BATCH, "b", o.seconds, 0);
  report("loopback, 1024-transfer batches", batched);
  run_library_cases(o, o.host, o.port, batched);
  Phase single = drive(o, o.port, 1, "s", o.seconds, 0);
  report("loopback, single transfers", single);
  return true;
}

// ---- --restarts: reads by id against a daemon of our own, before and after each kind of restart ----

// The daemon's four ports, distinct: each socket stays bound until all are chosen, since a port given back at once
// may be handed out again by the next bind. False when any cannot be had.
struct DaemonPorts {
  uint16_t node, fabric, heartbeat, query;
};
bool free_ports(DaemonPorts* out) {
  uint16_t got[4] = {};
  int fds[4] = {-1, -1, -1, -1};
  bool ok = true;
  for (int i = 0; i < 4 && ok; i++) {
    fds[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ok = fds[i] >= 0 && bind(fds[i], (sockaddr*)&a, sizeof(a)) == 0 && getsockname(fds[i], (sockaddr*)&a, &len) == 0;
    if (ok) got[i] = ntohs(a.sin_port);
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  *out = DaemonPorts{got[0], got[1], got[2], got[3]};
  return ok;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_text(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

// One obridbd over a data directory of its own, on free loopback ports, logging to dir/node.log.
struct BenchDaemon {
  std::string binary, dir, config, log;
  uint16_t port = 0;
  pid_t pid = -1;
  uint32_t starts = 0;
};

// The node's own WAL syncs as its metrics snapshot counts them (data/runtime/metrics.json, rewritten every tick).
struct NodeSyncs {
  uint64_t count = 0, total_ns = 0;
};
uint64_t metric_u64(const std::string& text, const char* key) {
  std::string needle = std::string("\"") + key + "\": ";
  size_t at = text.find(needle);
  return at == std::string::npos ? 0 : strtoull(text.c_str() + at + needle.size(), nullptr, 10);
}
NodeSyncs node_syncs(const BenchDaemon& d) {
  std::string text = read_text(d.dir + "/data/runtime/metrics.json");
  return NodeSyncs{metric_u64(text, "wal_fsync_latency_count"), metric_u64(text, "wal_fsync_latency_ns_total")};
}
// The mean of the node's syncs between two readings, in ms (0 without any).
double node_sync_mean_ms(const NodeSyncs& a, const NodeSyncs& b) {
  return b.count > a.count ? double(b.total_ns - a.total_ns) / double(b.count - a.count) / 1e6 : 0.0;
}

bool daemon_prepare(BenchDaemon* d, const std::string& binary, const std::string& dedup_backend) {
  char tmpl[] = "/tmp/server-bench-restart-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  d->binary = binary;
  d->dir = tmpl;
  d->config = d->dir + "/node.toml";
  d->log = d->dir + "/node.log";
  DaemonPorts ports{};
  if (!free_ports(&ports)) return false;
  d->port = ports.node;
  std::ofstream out(d->config);
  out << "node_addr = \"127.0.0.1:" << d->port << "\"\nfabric_port = " << ports.fabric
      << "\nheartbeat_port = " << ports.heartbeat << "\nquery_port = " << ports.query << "\nlog_sink = \"file:" << d->log
      << "\"\nunauthenticated_role = \"ledger-operator\"\n";
  if (!dedup_backend.empty()) out << "dedup_backend = \"" << dedup_backend << "\"\n";
  return d->port != 0 && out.good();
}

// The shipped single-node configuration with its ports moved to free ones (and its log to dir/node.log): nothing
// else of it changes, so the daemon runs as a user's `make run` node does.
bool daemon_prepare_shipped(BenchDaemon* d, const std::string& binary, const std::string& shipped) {
  std::string text = read_text(shipped);
  if (text.empty()) {
    fprintf(stderr, "cannot read the shipped configuration %s\n", shipped.c_str());
    return false;
  }
  char tmpl[] = "/tmp/server-bench-sustained-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  d->binary = binary;
  d->dir = tmpl;
  d->config = d->dir + "/node.toml";
  d->log = d->dir + "/node.log";
  DaemonPorts ports{};
  if (!free_ports(&ports)) return false;
  d->port = ports.node;
  std::ofstream out(d->config);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto key = [&](const char* k) { return line.compare(0, strlen(k), k) == 0; };
    if (key("node_addr")) {
      out << "node_addr = \"127.0.0.1:" << d->port << "\"\n";
    } else if (key("fabric_port")) {
      out << "fabric_port = " << ports.fabric << "\n";
    } else if (key("heartbeat_port")) {
      out << "heartbeat_port = " << ports.heartbeat << "\n";
    } else if (key("query_port")) {
      out << "query_port = " << ports.query << "\n";
    } else if (!key("log_sink")) {
      out << line << "\n";
    }
  }
  out << "log_sink = \"file:" << d->log << "\"\n";
  return d->port != 0 && out.good();
}

// Starts the daemon and waits (at most five minutes) until it logs that it is ready.
bool daemon_start(BenchDaemon* d) {
  std::string data = d->dir + "/data";
  std::string output = d->dir + "/out.txt";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (chdir(d->dir.c_str()) != 0) _exit(126);  // never discover a stray ./obridb.toml
    execl(d->binary.c_str(), d->binary.c_str(), "--config", d->config.c_str(), "--data-dir", data.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  d->pid = pid;
  d->starts++;
  for (int i = 0; i < 300 * 20; i++) {
    if (count_text(read_text(d->log), "ObriDB Engine ready") >= d->starts) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      d->pid = -1;
      fprintf(stderr, "obridbd exited at start (see %s)\n", output.c_str());
      return false;
    }
    usleep(50000);
  }
  fprintf(stderr, "obridbd not ready after 300 s\n");
  return false;
}

// Sends signo and reaps the daemon (a SIGTERM that takes more than two minutes becomes a SIGKILL).
void daemon_stop(BenchDaemon* d, int signo) {
  if (d->pid <= 0) return;
  kill(d->pid, signo);
  for (int i = 0; i < 120 * 20; i++) {
    if (waitpid(d->pid, nullptr, WNOHANG) == d->pid) {
      d->pid = -1;
      return;
    }
    usleep(50000);
  }
  kill(d->pid, SIGKILL);
  waitpid(d->pid, nullptr, 0);
  d->pid = -1;
}

void daemon_remove(BenchDaemon* d) {
  daemon_stop(d, SIGKILL);
  nftw(d->dir.c_str(), benchsupport::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The identity of transfer n of connection c of the load (fill's "r" prefix, source 0, the daemon's default form).
void load_identity(uint32_t c, uint64_t n, uint8_t out[32]) {
  char txn[40];
  int len = snprintf(txn, sizeof(txn), "r%u-%llu", c, static_cast<unsigned long long>(n));
  ledger_txn_derive_key(out, 0, BENCH_LEDGER, BENCH_CURRENCY, txn, int8_t(len), 1);
}

// N connections reading transfers of the load by identity (get_transaction) for `seconds`, each identity drawn
// at random from the batches the load had answered OK; `transfers` counts reads answered with their record,
// *missed the others (*first_miss gets the status of the first).
Phase drive_get_transaction(const Options& o, uint16_t port, const AnsweredBatches& answered, double seconds,
                            uint64_t* missed, uint32_t* first_miss) {
  std::atomic<uint64_t> misses{0};
  std::atomic<uint32_t> first{0};
  Phase p = run_workers(o, seconds, [&](uint32_t c, uint64_t end, WorkerTally& tally) {
    int fd = dial("127.0.0.1", port);
    if (fd < 0) {
      tally.failed = true;
      return;
    }
    std::mt19937_64 rng(0x5EED + c);
    std::vector<uint8_t> req, reply;
    uint8_t id[32];
    while (now_ns() < end) {
      uint32_t conn = uint32_t(rng() % answered.size());
      if (answered[conn].empty()) continue;
      uint64_t batch = answered[conn][rng() % answered[conn].size()];
      load_identity(conn, batch * BATCH + rng() % BATCH, id);
      frame(req, MSG_GET_TRANSACTION, id, sizeof(id));
      uint64_t s = now_ns();
      WireHeader hd{};
      if (!exchange(fd, req, &hd, reply)) {
        tally.failed = true;
        break;
      }
      tally.latencies.push_back(now_ns() - s);
      bool ok = hd.msg_type == MSG_REPLY_OK && hd.payload_len >= 32 && memcmp(reply.data(), id, 32) == 0;
      tally.done += ok;
      if (!ok && misses.fetch_add(1) == 0) first.store(hd.payload_len >= 4 ? get_u32le(reply.data()) : 0xFFFFFFFFu);
    }
    close(fd);
  });
  *missed = misses.load();
  *first_miss = first.load();
  return p;
}

// One timed read of the load's first answered transfer, before a phase: what a restart left to the first read.
double first_read_ms(uint16_t port, const AnsweredBatches& answered) {
  uint32_t c = 0;
  while (c < answered.size() && answered[c].empty())
    c++;
  int fd = c < answered.size() ? dial("127.0.0.1", port) : -1;
  if (fd < 0) return -1;
  uint8_t id[32];
  load_identity(c, answered[c][0] * BATCH, id);
  std::vector<uint8_t> req, reply;
  frame(req, MSG_GET_TRANSACTION, id, sizeof(id));
  WireHeader hd{};
  uint64_t s = now_ns();
  bool ok = exchange(fd, req, &hd, reply);
  double ms = double(now_ns() - s) / 1e6;
  close(fd);
  return ok ? ms : -1;
}

constexpr uint32_t RESTART_PHASES = 3;
constexpr const char* RESTART_PHASE_NAMES[RESTART_PHASES] = {"before any restart", "after kill -9 and recovery",
                                                             "after a graceful restart"};

struct RestartFigures {
  double p50[RESTART_PHASES];
  double p99[RESTART_PHASES];
};

// One round: a fresh daemon, accounts and a write load, then reads by id before any restart, after kill -9 and
// recovery, and after a graceful stop (final checkpoint) and start, on the same data.
bool restart_round(const Options& o, uint32_t round, RestartFigures* out) {
  BenchDaemon d;
  if (!daemon_prepare(&d, o.obridbd, o.dedup_backend)) return false;
  bool ok = daemon_start(&d) && create_accounts_remote(o, "127.0.0.1", d.port);
  AnsweredBatches answered;
  if (ok) {
    Phase load = drive(o, d.port, BATCH, "r", o.seconds, 0, &answered);
    printf("round %u: %llu transfers over %llu accounts, %u connections\n", round,
           static_cast<unsigned long long>(load.transfers), static_cast<unsigned long long>(o.accounts), o.connections);
  }
  for (uint32_t phase = 0; ok && phase < RESTART_PHASES; phase++) {
    if (phase == 1) {
      daemon_stop(&d, SIGKILL);
      ok = daemon_start(&d);
    } else if (phase == 2) {
      daemon_stop(&d, SIGTERM);
      ok = daemon_start(&d);
    }
    if (!ok) break;
    double first = first_read_ms(d.port, answered);
    uint64_t missed = 0;
    uint32_t first_miss = 0;
    Phase reads = drive_get_transaction(o, d.port, answered, o.seconds, &missed, &first_miss);
    out->p50[phase] = reads.pct(0.50);
    out->p99[phase] = reads.pct(0.99);
    printf("  %-28s first read %8.3f ms %10.0f reads/s   p50 %8.3f ms   p99 %8.3f ms%s\n", RESTART_PHASE_NAMES[phase],
           first, reads.rate(), out->p50[phase], out->p99[phase], missed != 0 ? "   (some reads missed)" : "");
    if (missed != 0) {
      fprintf(stderr, "  %llu reads were not answered with their record (the first: status %u)\n",
              (unsigned long long)missed, first_miss);
    }
  }
  daemon_stop(&d, SIGTERM);
  if (!ok) fprintf(stderr, "round %u failed; the daemon's log was %s\n", round, d.log.c_str());
  daemon_remove(&d);
  return ok;
}

bool run_restarts(const Options& o) {
  std::vector<RestartFigures> rounds;
  for (uint32_t r = 1; r <= o.rounds; r++) {
    RestartFigures f{};
    if (!restart_round(o, r, &f)) return false;
    rounds.push_back(f);
  }
  printf("get_transaction over %u round(s): min / median / max (ms)\n", o.rounds);
  for (uint32_t phase = 0; phase < RESTART_PHASES; phase++) {
    std::vector<double> p50, p99;
    for (const RestartFigures& f : rounds) {
      p50.push_back(f.p50[phase]);
      p99.push_back(f.p99[phase]);
    }
    std::sort(p50.begin(), p50.end());
    std::sort(p99.begin(), p99.end());
    printf("  %-28s p50 %8.3f / %8.3f / %8.3f   p99 %8.3f / %8.3f / %8.3f\n", RESTART_PHASE_NAMES[phase], p50.front(),
           p50[p50.size() / 2], p50.back(), p99.front(), p99[p99.size() / 2], p99.back());
  }
  return true;
}

// ---- --sustained: a daemon of our own under N x 1,024-transfer batches for S seconds ----

// Resident set of a process in kB (VmRSS), 0 when it cannot be read.
uint64_t process_rss_kb(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find("VmRSS:");
  return at == std::string::npos ? 0 : strtoull(text.c_str() + at + 6, nullptr, 10);
}

// One window of the sustained run: items answered OK and refused, the refusals by status, the batch latencies and
// the daemon's largest resident set seen in it.
struct SustainedWindow {
  uint64_t ok = 0;
  uint64_t refused = 0;
  uint64_t whole_refused = 0;  // requests answered with an error reply instead of per-item statuses
  std::vector<uint64_t> latencies;
  uint64_t refused_by_status[64] = {};
  uint64_t peak_rss_kb = 0;
  std::vector<uint64_t> acked_at;  // when each batch answered OK for every item arrived (ns)
};

// The longest gap between two acknowledged batches of any connection, per window (by the later of the two) and
// overall: what a client of the node sees as the node standing still, whatever background work it does.
void ack_gaps(std::vector<uint64_t> acks, uint64_t t0, uint64_t window_ns, uint32_t windows,
              std::vector<uint64_t>* per_window, uint64_t* overall, uint64_t* overall_end) {
  std::sort(acks.begin(), acks.end());
  per_window->assign(windows, 0);
  *overall = 0;
  *overall_end = t0;
  for (size_t i = 1; i < acks.size(); i++) {
    uint64_t gap = acks[i] - acks[i - 1];
    uint64_t w = std::min<uint64_t>((acks[i] - t0) / window_ns, windows - 1);
    (*per_window)[w] = std::max((*per_window)[w], gap);
    if (gap > *overall) {
      *overall = gap;
      *overall_end = acks[i];
    }
  }
}

// The shipped configuration over a new data directory: accounts over the wire, then N connections sending
// 1,024-transfer batches back to back for S seconds; each window's rate, refusals, peak RSS and the longest gap
// between two acknowledged batches, then the longest gap of the whole run.
bool run_sustained(const Options& o, const std::string& shipped) {
  BenchDaemon d;
  if (!daemon_prepare_shipped(&d, o.obridbd, shipped)) return false;
  bool ok = daemon_start(&d) && create_accounts_remote(o, "127.0.0.1", d.port);
  // The disk's sync time, on the node's own disk before the load starts.
  const benchsupport::SyncProbe probe = sync_probe(d.dir);
  uint32_t windows = uint32_t(std::max(1.0, std::ceil(o.seconds / o.window_seconds)));
  std::vector<std::vector<SustainedWindow>> per_conn(o.connections, std::vector<SustainedWindow>(windows));
  std::vector<uint64_t> rss_peak(windows, 0);
  // Per window, the first and last readings of the machine's CPU times and of the node's WAL syncs.
  std::vector<std::pair<benchsupport::CpuTimes, benchsupport::CpuTimes>> win_cpu(windows);
  std::vector<std::pair<NodeSyncs, NodeSyncs>> win_syncs(windows);
  std::atomic<bool> failed{false};
  uint64_t t0 = now_ns();
  const int64_t t0_wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  uint64_t window_ns = uint64_t(o.window_seconds * 1e9);
  uint64_t end = t0 + uint64_t(o.seconds * 1e9);
  auto window_of = [&](uint64_t t) { return std::min<uint64_t>((t - t0) / window_ns, windows - 1); };
  if (ok) {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        uint64_t w = window_of(now_ns());
        rss_peak[w] = std::max(rss_peak[w], process_rss_kb(d.pid));
        (win_cpu[w].first.ran == 0 ? win_cpu[w].first : win_cpu[w].second) = benchsupport::cpu_times();
        (win_syncs[w].first.count == 0 ? win_syncs[w].first : win_syncs[w].second) = node_syncs(d);
        usleep(100000);
      }
    });
    std::vector<std::thread> threads;
    for (uint32_t c = 0; c < o.connections; c++) {
      threads.emplace_back([&, c] {
        int fd = dial("127.0.0.1", d.port);
        if (fd < 0) {
          failed.store(true);
          return;
        }
        std::vector<TransferRequest> reqs;
        std::vector<uint8_t> payload(4 + 128 * size_t(BATCH)), req, reply;
        for (uint64_t k = 0; now_ns() < end; k++) {
          fill(reqs, BATCH, "u", c, k * BATCH, o.accounts);
          uint32_t len = 0;
          wire_encode_transfer_batch(reqs.data(), BATCH, payload.data(), uint32_t(payload.size()), &len);
          frame(req, MSG_TRANSFER_BATCH, payload.data(), len);
          uint64_t s = now_ns();
          WireHeader hd{};
          if (!exchange(fd, req, &hd, reply)) {
            failed.store(true);
            break;
          }
          uint64_t t = now_ns();
          SustainedWindow& w = per_conn[c][window_of(t)];
          w.latencies.push_back(t - s);
          if (hd.msg_type != MSG_REPLY_OK || hd.payload_len < 4 + 4 * BATCH) {
            uint32_t st = hd.payload_len >= 4 ? get_u32le(reply.data()) : 63;
            w.refused += BATCH;
            w.whole_refused++;
            w.refused_by_status[st < 64 ? st : 63] += BATCH;
            continue;
          }
          uint32_t ok_items = 0;
          for (uint32_t i = 0; i < BATCH; i++) {
            uint32_t st = get_u32le(reply.data() + 4 + 4 * i);
            if (st == OK) {
              ok_items++;
            } else {
              w.refused++;
              w.refused_by_status[st < 64 ? st : 63]++;
            }
          }
          w.ok += ok_items;
          if (ok_items == BATCH) w.acked_at.push_back(t);
        }
        close(fd);
      });
    }
    for (std::thread& t : threads)
      t.join();
    done.store(true);
    sampler.join();
  }
  if (failed.load()) {
    fprintf(stderr, "a connection failed (the daemon's log is %s)\n", d.log.c_str());
    ok = false;
  }
  if (ok) {
    printf("sustained: %u connections x %u-transfer batches for %.0f s against obridbd (%s, ports and data "
           "directory aside), %llu accounts; 4 KiB write + fdatasync probe median %.3f ms (p99 %.3f ms)\n",
           o.connections, BATCH, o.seconds, shipped.c_str(), static_cast<unsigned long long>(o.accounts),
           probe.median_ms, probe.p99_ms);
    std::vector<double> rates;
    uint64_t refused_total = 0;
    std::vector<uint64_t> acks, gap_of_window;
    for (auto& conn : per_conn) {
      for (SustainedWindow& x : conn)
        acks.insert(acks.end(), x.acked_at.begin(), x.acked_at.end());
    }
    uint64_t longest_gap = 0, longest_gap_end = 0;
    ack_gaps(std::move(acks), t0, window_ns, windows, &gap_of_window, &longest_gap, &longest_gap_end);
    for (uint32_t w = 0; w < windows; w++) {
      SustainedWindow all;
      for (auto& conn : per_conn) {
        SustainedWindow& x = conn[w];
        all.ok += x.ok;
        all.refused += x.refused;
        all.whole_refused += x.whole_refused;
        all.latencies.insert(all.latencies.end(), x.latencies.begin(), x.latencies.end());
        for (int st = 0; st < 64; st++)
          all.refused_by_status[st] += x.refused_by_status[st];
      }
      double from = w * o.window_seconds, to = std::min(o.seconds, (w + 1) * o.window_seconds);
      double rate = to > from ? double(all.ok) / (to - from) : 0;
      rates.push_back(rate);
      refused_total += all.refused;
      Phase p;
      p.latencies = std::move(all.latencies);
      printf("  %5.0f-%-5.0f s  %10.0f transfers/s   p50 %8.3f ms   p99 %8.3f ms   p99.9 %8.3f ms   slowest %8.3f ms"
             "   refused %llu (%llu whole requests)   peak RSS %.1f MiB   longest gap between acknowledged batches "
             "%.1f ms",
             from, to, rate, p.pct(0.50), p.pct(0.99), p.pct(0.999), p.pct(1.0),
             static_cast<unsigned long long>(all.refused),
             static_cast<unsigned long long>(all.whole_refused), double(rss_peak[w]) / 1024.0,
             double(gap_of_window[w]) / 1e6);
      printf("   node WAL sync mean %.3f ms   host took %.1f %% of the CPU time wanted",
             node_sync_mean_ms(win_syncs[w].first, win_syncs[w].second),
             100.0 * benchsupport::steal_share(win_cpu[w].first, win_cpu[w].second));
      for (int st = 0; st < 64; st++) {
        if (all.refused_by_status[st] != 0) {
          printf("   status %d: %llu", st, static_cast<unsigned long long>(all.refused_by_status[st]));
        }
      }
      printf("\n");
    }
    printf("  last window / first: rate %.3f, peak RSS %.3f; refused items %llu; longest gap between two "
           "acknowledged batches %.1f ms\n",
           rates.front() > 0 ? rates.back() / rates.front() : 0.0,
           rss_peak.front() > 0 ? double(rss_peak.back()) / double(rss_peak.front()) : 0.0,
           static_cast<unsigned long long>(refused_total), double(longest_gap) / 1e6);
    // When it ended, on the wall clock of the node's log lines, to find what the node was doing then.
    const double end_s = double(longest_gap_end - t0) / 1e9;
    const int64_t end_wall_ms = t0_wall_ms + int64_t((longest_gap_end - t0) / 1000000);
    const time_t wall = time_t(end_wall_ms / 1000);
    struct tm utc {};
    gmtime_r(&wall, &utc);
    char at[32];
    strftime(at, sizeof(at), "%H:%M:%S", &utc);
    printf("  the longest gap ended %.3f s into the run (%s.%03d UTC)\n", end_s, at, int(end_wall_ms % 1000));
  }
  daemon_stop(&d, SIGTERM);
  if (!ok) fprintf(stderr, "the sustained run failed; the daemon's log was %s\n", d.log.c_str());
  if (o.keep) printf("  kept the daemon's data directory and log: %s\n", d.dir.c_str());
  if (ok && !o.keep) daemon_remove(&d);
  return ok;
}

// ---- --daemon: the write cases against a daemon of our own over the shipped configuration ----

// The median loopback round trip of a ping, in ms (-1 when the node cannot be reached).
double ping_median_ms(uint16_t port) {
  int fd = dial("127.0.0.1", port);
  if (fd < 0) return -1;
  std::vector<uint8_t> req, reply;
  uint8_t none = 0;
  frame(req, MSG_PING, &none, 0);
  std::vector<uint64_t> took;
  for (int i = 0; i < 200; i++) {
    WireHeader hd{};
    uint64_t t0 = now_ns();
    if (!exchange(fd, req, &hd, reply)) break;
    took.push_back(now_ns() - t0);
  }
  close(fd);
  if (took.empty()) return -1;
  std::sort(took.begin(), took.end());
  return double(took[took.size() / 2]) / 1e6;
}

// User and system CPU time of a process in microseconds (0 when it cannot be read).
uint64_t process_cpu_us(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream in(text.substr(close_paren + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  return (utime + stime) * 1000000ULL / uint64_t(sysconf(_SC_CLK_TCK));
}

void report_daemon(const char* label, Phase& p, uint64_t cpu_us) {
  printf("%-40s %10.0f transfers/s   p50 %7.3f  p99 %7.3f  p99.9 %7.3f ms   cpu %6.1f us/transfer   refused %llu\n",
         label, p.rate(), p.pct(0.50), p.pct(0.99), p.pct(0.999),
         p.transfers > 0 ? double(cpu_us) / double(p.transfers) : 0.0, static_cast<unsigned long long>(p.refused));
}

// Single transfers (8, 64, 256 connections, each waiting for its answer) beside the group-commit limit, 8 x
// 1,024-transfer batches, and the 64-connection single case replayed at half its peak for the p99 there.
bool run_daemon_cases(const Options& o, const std::string& shipped) {
  BenchDaemon d;
  if (!daemon_prepare_shipped(&d, o.obridbd, shipped)) return false;
  bool ok = daemon_start(&d) && create_accounts_remote(o, "127.0.0.1", d.port);
  if (ok) {
    benchsupport::SyncProbe probe = sync_probe(d.dir);
    double sync_ms = probe.median_ms;
    double rtt_ms = ping_median_ms(d.port);
    printf("against obridbd (%s, ports and data directory aside), %llu accounts, %.0f s a case\n", shipped.c_str(),
           static_cast<unsigned long long>(o.accounts), o.seconds);
    printf("  4 KiB write + fdatasync probe median %.3f ms (p99 %.3f ms), loopback ping round trip median %.3f ms\n",
           sync_ms, probe.p99_ms, rtt_ms);
    // Beside each case: the node's own mean sync over it (its background writes share the device with the
    // WAL) and the share of the CPU time the machine's host took.
    double node_sync_ms = 0, steal = 0;
    auto measured = [&](uint32_t connections, uint32_t items, const char* prefix, uint64_t pace_ns) {
      Options c = o;
      c.connections = connections;
      uint64_t cpu0 = process_cpu_us(d.pid);
      NodeSyncs s0 = node_syncs(d);
      benchsupport::CpuTimes c0 = benchsupport::cpu_times();
      Phase p = drive(c, d.port, items, prefix, o.seconds, pace_ns);
      uint64_t cpu = process_cpu_us(d.pid) - cpu0;
      usleep(300000);  // the next tick's snapshot covers the case's last syncs
      steal = benchsupport::steal_share(c0, benchsupport::cpu_times());
      node_sync_ms = node_sync_mean_ms(s0, node_syncs(d));
      return std::make_pair(p, cpu);
    };
    auto beside = [&](uint32_t connections) {
      double limit = node_sync_ms + rtt_ms > 0 ? 0.7 * connections / ((node_sync_ms + rtt_ms) / 1000.0) : 0;
      printf("    the node's WAL syncs averaged %.3f ms over the case (0.7 x C / (that + round trip) = %.0f); the "
             "host took %.1f %% of the CPU time wanted\n",
             node_sync_ms, limit, 100.0 * steal);
    };
    double peak64 = 0;
    const uint32_t conns[3] = {8, 64, 256};
    const char* prefixes[3] = {"d8-", "d64-", "d256-"};
    for (int i = 0; i < 3; i++) {
      auto [p, cpu] = measured(conns[i], 1, prefixes[i], 0);
      char label[64];
      snprintf(label, sizeof(label), "  single transfers, %u connections", conns[i]);
      report_daemon(label, p, cpu);
      double goal = sync_ms + rtt_ms > 0 ? 0.7 * conns[i] / ((sync_ms + rtt_ms) / 1000.0) : 0;
      printf("    goal 0.7 x C / (sync + round trip) = %.0f transfers/s: %.3f of it\n", goal,
             goal > 0 ? p.rate() / goal : 0.0);
      beside(conns[i]);
      if (conns[i] == 64) peak64 = p.rate();
    }
    {
      auto [p, cpu] = measured(8, BATCH, "db-", 0);
      report_daemon("  8 connections x 1024-transfer batches", p, cpu);
      beside(8);
      Options c = o;
      c.connections = 8;
      run_library_cases(c, "127.0.0.1", d.port, p);
    }
    if (peak64 > 0) {
      double per_conn = peak64 / 2 / 64;  // requests per second per connection
      auto [p, cpu] = measured(64, 1, "dh-", uint64_t(1e9 / per_conn));
      report_daemon("  single, 64 connections at half the peak", p, cpu);
      beside(64);
      printf("    p99 %.3f ms against 3 x the probe's median sync %.3f ms: %.3f of it\n", p.pct(0.99), 3 * sync_ms,
             sync_ms > 0 ? p.pct(0.99) / (3 * sync_ms) : 0.0);
    }
  }
  daemon_stop(&d, SIGTERM);
  if (!ok) fprintf(stderr, "the daemon cases failed; the daemon's log was %s\n", d.log.c_str());
  if (ok) daemon_remove(&d);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--host") {
      o.host = next();
    } else if (a == "--port") {
      o.port = uint16_t(atoi(next()));
    } else if (a == "--connections") {
      o.connections = uint32_t(atoi(next()));
    } else if (a == "--seconds") {
      o.seconds = atof(next());
    } else if (a == "--accounts") {
      o.accounts = uint64_t(atoll(next()));
    } else if (a == "--library-threads") {
      o.library_threads = uint32_t(atoi(next()));
    } else if (a == "--library-handles") {
      o.library_handles = uint32_t(atoi(next()));
    } else if (a == "--reads") {
      o.reads = true;
    } else if (a == "--restarts") {
      o.restarts = true;
    } else if (a == "--guards") {
      o.guards = true;
    } else if (a == "--rounds") {
      o.rounds = uint32_t(atoi(next()));
    } else if (a == "--obridbd") {
      o.obridbd = next();
    } else if (a == "--config") {
      o.config = next();
    } else if (a == "--dedup-backend") {
      o.dedup_backend = next();
    } else if (a == "--sustained") {
      o.sustained = true;
    } else if (a == "--daemon") {
      o.daemon = true;
    } else if (a == "--window") {
      o.window_seconds = atof(next());
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      fprintf(stderr,
              "usage: server_bench [--host H --port P] [--connections N] [--seconds S] [--accounts A] "
              "[--library-threads T] [--library-handles H] "
              "[--reads] [--guards [--rounds R]] [--restarts [--rounds R] [--obridbd PATH] [--dedup-backend NAME]] "
              "[--sustained [--window W] [--keep] [--obridbd PATH]] [--daemon [--obridbd PATH]]\n");
      return 2;
    }
  }
  if (o.connections == 0 || o.library_threads == 0 || o.accounts < 2 || o.rounds == 0 || o.window_seconds <= 0)
    return 2;
  if (o.seconds <= 0) o.seconds = o.sustained ? 120 : 5;
  if (o.restarts || o.sustained || o.daemon) {
#ifdef OBRIDBD_PATH
    if (o.obridbd.empty()) o.obridbd = OBRIDBD_PATH;
#endif
    char resolved[PATH_MAX];
    if (o.obridbd.empty() || realpath(o.obridbd.c_str(), resolved) == nullptr) {
      fprintf(stderr, "--restarts, --sustained and --daemon need the obridbd binary (--obridbd PATH)\n");
      return 2;
    }
    o.obridbd = resolved;  // the daemon starts in its own directory
    if (o.sustained) return run_sustained(o, o.config) ? 0 : 1;
    if (o.daemon) return run_daemon_cases(o, o.config) ? 0 : 1;
    return run_restarts(o) ? 0 : 1;
  }
  if (!o.host.empty()) return run_remote(o) ? 0 : 1;
  if (o.guards) return run_guards(o) ? 0 : 1;
  NodeConfig defaults;
  ledger_config_defaults(&defaults);
  if (o.reads) return run_local(o, defaults.batch_window_ns, 0, nullptr) ? 0 : 1;
  Phase threaded, evented;
  bool ok = run_local(o, defaults.batch_window_ns, 0, &threaded) &&
            run_local(o, defaults.batch_window_ns, defaults.server_event_threads, &evented) &&
            run_local(o, 100000, 0, nullptr);
  if (ok && threaded.rate() > 0) {
    double p99_threaded = threaded.pct(0.99);
    printf("event loop / thread per connection, 1024-transfer batches: transfers/s %.3f, p99 %.3f\n",
           evented.rate() / threaded.rate(), p99_threaded > 0 ? evented.pct(0.99) / p99_threaded : 0.0);
  }
  return ok ? 0 : 1;
}
