// Socket abuse against an in-process client port, and the resident memory of the process before and after it.
//
// server_abuse_bench [--seconds S] [--connections N] [--model event|thread|both] [--kinds MASK]
//   Opens an engine over a temporary directory with max_connections = N and a client server on 127.0.0.1 (the event
//   loop, a thread per connection, or each in turn), notes VmRSS once the idle server has answered a ping, then for
//   S seconds keeps N connections' worth of abuse going: idle connections that never send, slow senders that
//   announce a frame and trickle one byte a second, headers announcing lengths above every limit, garbage bytes,
//   connect-and-close storms, pipelined floods of large (malformed) batch writes and of reads whose replies are never
//   read. The abusive clients run in a child process, so the figures are the node's own. Then every abusive
//   connection is closed, the server is given until its connections hold no buffers (and a trim has had its time),
//   a ping checks that it still serves, and VmRSS is read again. Exit status 1 when after passes 1.2 x before.
//   --kinds takes a mask of the abuses to run (1 idle, 2 slow, 4 huge lengths, 8 garbage, 16 floods; default all).
//
// Figures, 2026-12-19, 15 CPUs (AMD EPYC, shared with builds and tests), Release, 60 s, N = 4096, VmRSS in MiB
// (--model both runs the thread-per-connection server second, in a process whose first engine has been freed):
//                                          before   peak    after   after/before
//   event loop, unmended                    128.0   485.8   450.2   3.52
//   event loop (4 runs)                     128.0   151-154 128.3   1.00
//   thread per conn alone, unmended         127.6  6164.4   165.3   1.30
//   thread per conn alone                   127.3   685.5   133.6   1.05
//   thread per conn second, unmended        129.8  4345.8   629.1   4.85
//   thread per conn second (4 runs)         129.8   682-700 142.4-143.4  1.10-1.11
// The unmended server took a full-size read buffer and all 128 pipeline slots per connection, kept every slot's
// enlarged buffers for the connection's life, allocated an announced AppendEntries length before its bytes came,
// and left what closed connections freed to glibc. glibc keeps freed memory in its arenas until asked to trim, and
// once a large block has been freed (a first engine's, or a big output buffer) its raised mmap threshold puts later
// large buffers in the per-thread arenas, whose tops a trim does not return: hence the connection buffers of 128 KiB
// and more are mapped straight from the system, and the rest is trimmed after bursts of closes.
#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_role.h"
#include "foundation/ledger_wire.h"
#include "node/ledger_engine_open.h"
#include "node/ledger_engine_start.h"
#include "server/ledger_server.h"
#include "server/ledger_wire_payload.h"

namespace {

using benchsupport::now_ns;

struct Options {
  double seconds = 60;
  uint32_t connections = 4096;
  unsigned kinds = 31;  // every kind of abuse
  bool event_loop = true, thread_per_connection = true;
};

uint64_t rss_kib() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  while (fgets(line, sizeof(line), f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtoull(line + 6, nullptr, 10);
  }
  fclose(f);
  return kib;
}

void pause_ms(uint32_t ms) { usleep(useconds_t(ms) * 1000); }

int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Sends what the socket takes without waiting; false once the peer is gone.
bool send_some(int fd, const uint8_t* p, size_t n) {
  ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  return w >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

// True when the server closed fd (end of stream or an error); reads and drops whatever else is waiting.
bool peer_closed(int fd) {
  uint8_t junk[4096];
  for (;;) {
    ssize_t r = recv(fd, junk, sizeof(junk), MSG_DONTWAIT);
    if (r == 0) return true;
    if (r < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::vector<uint8_t> header(uint8_t type, uint32_t payload_len, uint32_t magic = WIRE_MAGIC) {
  WireHeader h{magic, WIRE_VERSION, type, 0, payload_len, 0, 0, 0};
  std::vector<uint8_t> out(WIRE_HEADER_SIZE);
  wire_header_encode(&h, out.data());
  return out;
}

std::vector<uint8_t> frame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out = header(type, uint32_t(payload.size()));
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, type, 0, uint32_t(payload.size()), 0, 0, 0};
  h.crc = wire_crc32(out.data(), payload.data(), h.payload_len);
  wire_header_encode(&h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Tally {
  std::atomic<uint64_t> idle{0}, slow{0}, huge{0}, garbage{0}, storms{0}, floods{0}, reads{0};
};

// Keeps `share` silent connections open, replacing every one the server closes and a quarter of them every 5 s.
void idle_abuser(uint16_t port, uint32_t share, uint64_t end_ns, Tally* tally) {
  std::vector<int> fds(share, -1);
  uint64_t churn_at = now_ns() + 5000000000ULL;
  while (now_ns() < end_ns) {
    bool churn = now_ns() >= churn_at;
    if (churn) churn_at = now_ns() + 5000000000ULL;
    for (uint32_t i = 0; i < share; i++) {
      if (fds[i] >= 0 && (peer_closed(fds[i]) || (churn && i % 4 == 0))) {
        close(fds[i]);
        fds[i] = -1;
      }
      if (fds[i] < 0 && (fds[i] = dial(port)) >= 0) tally->idle++;
    }
    pause_ms(200);
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

// Keeps `share` connections each in the middle of a frame announcing CONN_BUF payload bytes, one more byte a second.
void slow_abuser(uint16_t port, uint32_t share, uint64_t end_ns, Tally* tally) {
  std::vector<int> fds(share, -1);
  std::vector<uint8_t> hd = header(MSG_PING, CONN_BUF);
  uint8_t one = 0x5A;
  while (now_ns() < end_ns) {
    for (uint32_t i = 0; i < share; i++) {
      if (fds[i] >= 0 && peer_closed(fds[i])) {
        close(fds[i]);
        fds[i] = -1;
      }
      if (fds[i] < 0) {
        if ((fds[i] = dial(port)) < 0) continue;
        tally->slow++;
        send_some(fds[i], hd.data(), 12);  // half a header first, the rest a byte at a time
        continue;
      }
      send_some(fds[i], &one, 1);
    }
    pause_ms(1000);
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

// Headers announcing more than any limit allows, each followed by some payload bytes, on fresh connections.
void huge_abuser(uint16_t port, uint64_t end_ns, Tally* tally) {
  const uint32_t lengths[] = {WIRE_MAX_PAYLOAD, WIRE_MAX_PAYLOAD + 1, CONN_BUF + 1, 0xFFFFFFFFu};
  std::vector<uint8_t> body(65536, 0xA5);
  for (uint32_t n = 0; now_ns() < end_ns; n++) {
    int fd = dial(port);
    if (fd < 0) {
      pause_ms(10);
      continue;
    }
    std::vector<uint8_t> hd = header(n % 2 == 0 ? MSG_TRANSFER_BATCH : MSG_APPEND_ENTRIES, lengths[n % 4]);
    send_some(fd, hd.data(), hd.size());
    send_some(fd, body.data(), body.size());
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 200);
    close(fd);
    tally->huge++;
  }
}

// Random bytes on fresh connections.
void garbage_abuser(uint16_t port, uint64_t end_ns, Tally* tally) {
  uint32_t seed = 12345;
  std::vector<uint8_t> junk(4096);
  while (now_ns() < end_ns) {
    int fd = dial(port);
    if (fd < 0) {
      pause_ms(10);
      continue;
    }
    for (uint8_t& b : junk) {
      seed = seed * 1664525u + 1013904223u;
      b = uint8_t(seed >> 24);
    }
    send_some(fd, junk.data(), junk.size());
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 100);
    close(fd);
    tally->garbage++;
  }
}

// Connect-and-close storms, and pipelined floods whose replies are never read: 128 large batch writes the write
// path refuses as malformed (they still fill every pipeline slot), or a few thousand reads of a long list.
void flood_abuser(uint16_t port, uint64_t end_ns, Tally* tally, uint32_t seed) {
  std::vector<uint8_t> batch_payload(WIRE_TRANSFER_BATCH_MAX_BYTES, 0);
  put_u32le(batch_payload.data(), WIRE_BATCH_MAX + 1);  // a count no container may carry
  std::vector<uint8_t> one_batch = frame(MSG_TRANSFER_BATCH, batch_payload);
  std::vector<uint8_t> batches;
  for (int i = 0; i < 128; i++)
    batches.insert(batches.end(), one_batch.begin(), one_batch.end());
  std::vector<uint8_t> list_payload(8, 0);
  put_u32le(list_payload.data() + 4, 1000);
  std::vector<uint8_t> one_read = frame(MSG_LIST_ACCOUNTS, list_payload);
  std::vector<uint8_t> reads;
  for (int i = 0; i < 4000; i++)
    reads.insert(reads.end(), one_read.begin(), one_read.end());
  for (uint32_t n = seed; now_ns() < end_ns; n++) {
    int fd = dial(port);
    if (fd < 0) {
      pause_ms(10);
      continue;
    }
    switch (n % 3) {
      case 0:
        tally->storms++;
        break;
      case 1: {
        tally->floods++;
        const std::vector<uint8_t>& bytes = batches;
        size_t off = 0;
        uint64_t until = now_ns() + 2000000000ULL;
        while (off < bytes.size() && now_ns() < until) {
          ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) {
            off += size_t(w);
          } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
          } else {
            pause_ms(5);
          }
        }
        break;
      }
      default: {
        tally->reads++;
        send_some(fd, reads.data(), reads.size());
        pause_ms(1000);
        break;
      }
    }
    close(fd);
  }
}

NodeConfig abuse_config(const std::string& dir, const Options& o, uint32_t event_threads) {
  NodeConfig c;
  ledger_config_defaults(&c);
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", dir.c_str());
  c.max_accounts = 8192;
  c.partition_count = 16;
  c.max_transfers = 1 << 20;
  c.wal_lane_count = 1;
  c.wal_segment_bytes = 16ULL << 20;
  c.wal_segment_count = 8;
  c.max_connections = o.connections;
  c.server_event_threads = event_threads;
  c.unauthenticated_role = LEDGER_ROLE_LEDGER_OPERATOR;  // so the batch floods reach the pipeline
  return c;
}

bool ping(uint16_t port) {
  int fd = dial(port);
  if (fd < 0) return false;
  std::vector<uint8_t> f = frame(MSG_PING, {});
  bool ok = send(fd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
  uint8_t reply[WIRE_HEADER_SIZE];
  size_t got = 0;
  while (ok && got < sizeof(reply)) {
    struct pollfd p = {fd, POLLIN, 0};
    ssize_t r = poll(&p, 1, 5000) > 0 ? recv(fd, reply + got, sizeof(reply) - got, 0) : -1;
    ok = r > 0;
    if (ok) got += size_t(r);
  }
  close(fd);
  return ok;
}

// The abusive clients, in a process of their own so that the node's figures are the node's alone: kinds is a mask
// (1 idle, 2 slow, 4 huge lengths, 8 garbage, 16 floods).
int abuse_client(uint16_t port, double seconds, uint32_t connections, unsigned kinds) {
  Tally tally;
  uint64_t end = now_ns() + uint64_t(seconds * 1e9);
  uint32_t quarter = connections / 4;
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < 4; i++) {
    if (kinds & 1) threads.emplace_back(idle_abuser, port, quarter / 4, end, &tally);
    if (kinds & 2) threads.emplace_back(slow_abuser, port, quarter / 4 * 2, end, &tally);
  }
  if (kinds & 4) threads.emplace_back(huge_abuser, port, end, &tally);
  if (kinds & 8) threads.emplace_back(garbage_abuser, port, end, &tally);
  for (uint32_t i = 0; i < 8; i++)
    if (kinds & 16) threads.emplace_back(flood_abuser, port, end, &tally, i);
  for (std::thread& t : threads)
    t.join();
  printf(
      "  connections: idle %llu, slow %llu, huge lengths %llu, garbage %llu, storms %llu, batch floods %llu, "
      "read floods %llu\n",
      (unsigned long long)tally.idle.load(), (unsigned long long)tally.slow.load(),
      (unsigned long long)tally.huge.load(), (unsigned long long)tally.garbage.load(),
      (unsigned long long)tally.storms.load(), (unsigned long long)tally.floods.load(),
      (unsigned long long)tally.reads.load());
  fflush(stdout);
  return 0;
}

// One abuse run against a fresh node; false when the node failed or its memory stayed up.
bool run(const Options& o, uint32_t event_threads) {
  char tmpl[] = "/tmp/server-abuse-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  std::string dir = tmpl;
  NodeConfig config = abuse_config(dir, o, event_threads);
  auto engine = std::make_unique<LedgerEngine>();
  char err[1024] = {};
  bool ok = ledger_init(engine.get(), &config, err, sizeof(err)) == 0;
  if (!ok) fprintf(stderr, "open refused: %s\n", err);
  ok = ok && ledger_start(engine.get()) == 0;
  LedgerServer* server = ok ? server_create_mode_bind(engine.get(), "127.0.0.1", 0, SERVER_MODE_CLIENT) : nullptr;
  ok = ok && server != nullptr && server_start(server) == 0;
  if (ok) {
    uint16_t port = server_port(server);
    ok = ping(port);
    pause_ms(500);
    uint64_t before = rss_kib();
    printf("%s, %u connections, %.0f s:\n", event_threads == 0 ? "thread per connection" : "event loop", o.connections,
           o.seconds);
    fflush(stdout);
    std::string port_text = std::to_string(port), seconds_text = std::to_string(o.seconds),
                conns_text = std::to_string(o.connections), kinds_text = std::to_string(o.kinds);
    char* child_argv[] = {const_cast<char*>("server_abuse_bench"),
                          const_cast<char*>("--abuse-client"),
                          const_cast<char*>(port_text.c_str()),
                          const_cast<char*>(seconds_text.c_str()),
                          const_cast<char*>(conns_text.c_str()),
                          const_cast<char*>(kinds_text.c_str()),
                          nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) child = -1;
    uint64_t peak = before;
    int status = 0;
    while (child > 0 && waitpid(child, &status, WNOHANG) == 0) {
      pause_ms(250);
      uint64_t now_kib = rss_kib();
      if (now_kib > peak) peak = now_kib;
    }
    // The server notices the closes within its sweep period, and connection threads may still be working through
    // what their peers sent before they went: its memory is read once no connection holds buffers any more.
    uint64_t abuse_end = now_ns();
    ServerMetrics m;
    for (int i = 0; i < 600; i++) {
      pause_ms(100);
      server_get_metrics(server, &m);
      if (m.v[SM_CONN_BUFFER_BYTES] == 0) break;
    }
    double settle_s = double(now_ns() - abuse_end) / 1e9;
    bool serving = ping(port);
    pause_ms(6000);  // the server trims what the last closed connections gave back within five seconds
    uint64_t after = rss_kib();
    server_get_metrics(server, &m);
    double ratio = before != 0 ? double(after) / double(before) : 0;
    printf("  VmRSS before %.1f MiB, peak %.1f MiB, after %.1f MiB (x%.2f)%s\n", before / 1024.0, peak / 1024.0,
           after / 1024.0, ratio, serving ? "" : "  NOT SERVING");
    printf("  connection buffers held after %.1f s: %.1f MiB; frame deadline closes %llu, admission evictions %llu\n",
           settle_s, double(m.v[SM_CONN_BUFFER_BYTES]) / 1048576.0, (unsigned long long)m.v[SM_FRAME_DEADLINE_CLOSES],
           (unsigned long long)m.v[SM_ADMISSION_EVICTIONS]);
    struct mallinfo2 heap = mallinfo2();
    printf(
        "  malloc after: %.1f MiB in use, %.1f MiB free in the arenas (%.1f MiB releasable at the top), %.1f MiB "
        "mapped\n",
        double(heap.uordblks) / 1048576.0, double(heap.fordblks) / 1048576.0, double(heap.keepcost) / 1048576.0,
        double(heap.hblkhd) / 1048576.0);
    if (getenv("SERVER_ABUSE_MALLOC_STATS") != nullptr) malloc_stats();
    ok = child > 0 && serving && ratio <= 1.2;
  }
  if (server != nullptr) {
    server_stop(server);
    server_free(server);
  }
  ledger_shutdown(engine.get());
  engine.reset();
  nftw(dir.c_str(), benchsupport::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "--abuse-client") == 0)
    return abuse_client(uint16_t(atoi(argv[2])), atof(argv[3]), uint32_t(atoi(argv[4])), unsigned(atoi(argv[5])));
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      o.seconds = atof(argv[++i]);
    } else if (a == "--connections" && i + 1 < argc) {
      o.connections = uint32_t(atoi(argv[++i]));
    } else if (a == "--kinds" && i + 1 < argc) {
      o.kinds = unsigned(atoi(argv[++i]));
    } else if (a == "--model" && i + 1 < argc) {
      std::string m = argv[++i];
      o.event_loop = m == "event" || m == "both";
      o.thread_per_connection = m == "thread" || m == "both";
    } else {
      fprintf(stderr,
              "usage: server_abuse_bench [--seconds S] [--connections N] [--model event|thread|both] [--kinds MASK]\n");
      return 2;
    }
  }
  ledger_log_configure(LOG_LEVEL_OFF, LOG_FORMAT_PLAIN);  // the abuse would log every refusal
  bool ok = true;
  if (o.event_loop) ok = run(o, 4) && ok;
  if (o.thread_per_connection) ok = run(o, 0) && ok;
  return ok ? 0 : 1;
}
