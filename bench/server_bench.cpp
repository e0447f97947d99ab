// Transfers posted over loopback through the client port, against the same batches run by the engine in-process.
//
// server_bench [--host H --port P] [--connections N] [--seconds S] [--accounts A] [--reads]
//   Without --host it opens its own engine over a temporary directory (accounts created in-process) and starts a
//   client server on 127.0.0.1: with the default batch_window_ns served by a thread per connection and by the
//   event loop (default server_event_threads), then with 100,000 by a thread per connection. With --host it drives a
//   running node whose unauthenticated role may write, creating its accounts over the wire first.
// Each run: N connections send 1,024-transfer batches back to back (one outstanding per connection); the batching
// client library over N connections, each shared by C caller threads posting single transfers (--callers, 128); N
// connections send single transfers; the batched load is replayed at half its measured rate to read the latency
// there. The in-process rate is N threads calling engine_transfer_batch with batches of the same shape.
// --reads (local only): after loading the node with transfers, N connections send balance reads (get_balance) and
// then account-history pages of 100 (get_history) back to back over loopback; the in-process figures are N threads
// calling engine_get_balance and engine_get_account_history_ex on the same accounts. A history page asks for an
// account's oldest records: once the hot account-history index has evicted them (and without the cold tier, which
// is off by default) the page is served by a scan of the history segments.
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
// The batching client beside the raw batches of the same run, 2026-12-18, 8 connections x 128 callers, 3 s a
// phase, machine shared with builds (transfers/s, p50/p99 ms):
//   default window, thread per connection   raw 282,740 (27.3/52.3)   library 28,542 (31.6/71.3)   ratio 0.101
//   default window, event loop              raw 238,549 (33.7/59.6)   library 19,539 (40.0/112.2)  ratio 0.082
//   batch_window_ns 100,000                 raw 473,353 (14.8/44.6)   library 37,495 (18.3/59.5)   ratio 0.079
// A buffered handle keeps one batch in flight and each caller waits for its own item, so a connection carries at
// most its 128 callers' items per round trip against the raw client's 1,024: the library's rate is its callers
// divided by the group-commit latency.
// --reads, same day and machine, 8 connections, 5 s a phase, after ~1.7 million transfers (reads/s, p50/p99 ms):
//   balances                       loopback 62,754 (0.10/0.42)   in-process 8,206,414   ratio 0.008
//   history from the start         loopback 2 (4,094/4,343)      in-process 2           ratio 0.961
//   history of the last 8 batches  loopback 62,215 (0.10/0.42)   in-process 610,657     ratio 0.102
// A loopback read is one round trip on a connection's own thread (~0.1 ms); an account's oldest page, evicted
// from the hot index with the cold tier off, is a scan of every history segment, ~3.4 million 384-byte records.
// A group runs its engine calls one after another on the thread of its first waiter, so at the default linger the
// eight 1,024-item requests of a group queue behind each other; the in-process engine alone needs 8 ms (p50) per
// 1,024-item batch on this disk, which bounds any loopback latency from below.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apply/ledger_query_emit.h"
#include "bench_support.h"
#include "client/kavrin_client.h"
#include "engine/ledger_engine_open.h"
#include "engine/ledger_engine_start.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_role.h"
#include "query/ledger_query_api.h"
#include "server/ledger_server.h"
#include "server/ledger_wire.h"
#include "server/ledger_wire_payload.h"

namespace {

using benchsupport::BENCH_CURRENCY;
using benchsupport::BENCH_LEDGER;
using benchsupport::now_ns;
using benchsupport::put_account_id;

constexpr uint32_t BATCH = 1024;

struct Options {
  std::string host;
  uint16_t port = 0;
  uint32_t connections = 8;
  double seconds = 5;
  uint64_t accounts = 100000;
  uint32_t callers = 128;  // application threads per connection of the batching client
  bool reads = false;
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
    out.latencies.insert(out.latencies.end(), t.latencies.begin(), t.latencies.end());
    failed |= t.failed;
  }
  if (failed) fprintf(stderr, "a connection failed\n");
  return out;
}

// N connections, each sending batches of `items` for `seconds`; pace_ns > 0 spaces each connection's requests.
Phase drive(const Options& o, uint16_t port, uint32_t items, const char* prefix, double seconds, uint64_t pace_ns) {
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
    }
    close(fd);
  });
}

// The batching client: per connection one buffered handle shared by o.callers application threads, each posting
// single transfers with kavrin_buffered_transfer, which waits until its item is answered; the library gathers the
// waiting items of a handle into batch messages.
Phase drive_library(const Options& o, const std::string& host, uint16_t port, const char* prefix, double seconds) {
  std::vector<KavrinClientHandle> clients(o.connections);
  std::vector<KavrinBufferedHandle*> handles(o.connections, nullptr);
  Phase out;
  bool connected = true;
  for (uint32_t c = 0; c < o.connections; c++) {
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
    callers.connections = o.connections * o.callers;
    out = run_workers(callers, seconds, [&](uint32_t t, uint64_t end, WorkerTally& tally) {
      KavrinBufferedHandle* h = handles[t % o.connections];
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
        KavrinTransferResult result;
        uint64_t s = now_ns();
        if (kavrin_buffered_transfer(h, &x, &result) != 0 && result.status < 0) {
          tally.failed = true;
          break;
        }
        tally.latencies.push_back(now_ns() - s);
        tally.done += result.status == OK;
      }
    });
  }
  for (uint32_t c = 0; c < o.connections; c++) {
    if (handles[c] != nullptr) kavrin_buffered_free(handles[c]);
  }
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
    Phase library = drive_library(o, "127.0.0.1", port, "k", o.seconds);
    report("  batching client library, single transfers", library);
    printf("  batching client / raw 1024-transfer batches: %.3f\n",
           batched.rate() > 0 ? library.rate() / batched.rate() : 0.0);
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

// A running node: accounts over the wire, then the three loopback runs.
bool run_remote(const Options& o) {
  int fd = dial(o.host, o.port);
  if (fd < 0) {
    fprintf(stderr, "cannot connect to %s:%u\n", o.host.c_str(), unsigned(o.port));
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
  Phase batched = drive(o, o.port, BATCH, "b", o.seconds, 0);
  report("loopback, 1024-transfer batches", batched);
  Phase library = drive_library(o, o.host, o.port, "k", o.seconds);
  report("batching client library, single transfers", library);
  printf("batching client / raw 1024-transfer batches: %.3f\n",
         batched.rate() > 0 ? library.rate() / batched.rate() : 0.0);
  Phase single = drive(o, o.port, 1, "s", o.seconds, 0);
  report("loopback, single transfers", single);
  return true;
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
    } else if (a == "--callers") {
      o.callers = uint32_t(atoi(next()));
    } else if (a == "--reads") {
      o.reads = true;
    } else {
      fprintf(stderr,
              "usage: server_bench [--host H --port P] [--connections N] [--seconds S] [--accounts A] [--callers C] "
              "[--reads]\n");
      return 2;
    }
  }
  if (o.connections == 0 || o.callers == 0 || o.accounts < 2) return 2;
  if (!o.host.empty()) return run_remote(o) ? 0 : 1;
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
