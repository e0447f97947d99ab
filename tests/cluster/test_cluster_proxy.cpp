// The write forwarding proxy against a scripted fake leader on loopback: a listening socket that records every
// frame it receives (flags, deadline budget, CRC validity, connection) and answers each as the case scripts it
// (a reply after a delay, a damaged reply, silence, a closed connection). One table of the edge cases, plus the
// batcher's placement rules on their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"
#include "support/test_fd.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"

namespace {

using namespace clustertest;
using test_support::Fd;
using test_support::TempDir;

constexpr int SAFETY_MS = 10000;  // a bound on every wait below; none is expected to reach it
constexpr uint32_t REPLY_CAP = 256;

// Lets unique_ptr release the state through cluster_state_free instead of delete. unique_ptr skips
// the deleter when it holds null, so an Env that was never started frees nothing.
struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};
using StatePtr = std::unique_ptr<ClusterState, StateFree>;

// Polls every 2 ms on the calling thread. The condition is tested before the clock, so one that
// already holds succeeds even with ms = 0. No lock is taken here: a condition that reads
// FakeLeader's fields must lock mu itself.
bool wait_until(const std::function<bool()>& done, int ms = SAFETY_MS) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- The fake leader.

struct FrameRec {
  // What serve() saw of one frame. crc_ok is worked out on arrival from the received bytes, and
  // conn is the connection's place in accept order, starting at 0.
  uint16_t flags;
  uint32_t deadline_ms;
  bool crc_ok;
  uint32_t conn;
};

// What the leader does with one frame. The two damaged replies differ in what still checks out:
// FLIP_PAYLOAD spoils a byte after the CRC is taken, while BAD_MAGIC is covered by a matching CRC,
// so the magic alone is wrong.
enum class Act { REPLY, SILENT, CLOSE_AFTER_REPLY, FLIP_PAYLOAD, BAD_MAGIC };
struct Action {
  Act act = Act::REPLY;
  int delay_ms = 0;
};

// One acceptor thread plus one serving thread per connection. mu guards frames, conn_fds and
// closed. Only the acceptor appends to threads, so stop() may walk that vector once the acceptor
// is joined.
struct FakeLeader {
  Fd listener;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<FrameRec> frames;
  std::vector<int> conn_fds;
  uint32_t closed = 0;
  // Called with the frame's position among all frames received, across connections. It is read
  // without mu and may run on several serving threads at once, so a case sets it before its first
  // submission and keeps it free of shared state.
  std::function<Action(uint32_t index)> script = [](uint32_t) { return Action{}; };
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
  std::thread acceptor;

  FakeLeader() {
    listener = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one and port_of() reads it back. The socket
    // listens before the acceptor thread starts, so addr() can be dialled as soon as the
    // constructor returns.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listener.fd, 64) != 0)
      abort();
    port = test_support::port_of(listener.fd);
    acceptor = std::thread([this] { accept_loop(); });
  }
  ~FakeLeader() { stop(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  void stop() {
    // Only the first call does the work. A case may stop the leader itself, and ~Env and
    // ~FakeLeader then call this again; a second join or close would be an error.
    if (stopping.exchange(true)) return;
    shutdown(listener.fd, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(mu);
      // Shut down, not closed: this wakes a thread blocked in recv while its descriptor number
      // stays taken. Closing here could let the number be reused for another file while serve()
      // still holds it.
      for (int fd : conn_fds)
        shutdown(fd, SHUT_RDWR);
    }
    // The acceptor goes first because it is the one that adds to threads. The descriptors are
    // closed only after every serving thread has ended.
    acceptor.join();
    for (std::thread& t : threads)
      t.join();
    for (int fd : conn_fds)
      close(fd);
  }
  size_t frame_count() {
    std::lock_guard<std::mutex> g(mu);
    return frames.size();
  }
  std::vector<FrameRec> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return frames;
  }
  uint32_t connections() {
    std::lock_guard<std::mutex> g(mu);
    // Counts every connection ever accepted, since entries are never removed. A connection that
    // has been shut down still counts, which is how a case can tell a redial from a reuse.
    return uint32_t(conn_fds.size());
  }

  void accept_loop() {
    while (!stopping.load()) {  // ends when the listener is shut down
      int fd = accept(listener.fd, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> g(mu);
      // Taken before the push, so the first connection is 0. The number is also sent back in each
      // reply's payload.
      uint32_t conn = uint32_t(conn_fds.size());
      conn_fds.push_back(fd);
      threads.emplace_back([this, fd, conn] { serve(fd, conn); });
    }
  }

  static bool read_all(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd, p + got, n - got, 0);
      // End of stream and errors are treated alike, and a frame cut off halfway is dropped without
      // being recorded. The loop is needed because recv on a stream may return fewer bytes than
      // asked for.
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }

  // Sleeps in 1 ms slices so that stop() does not have to sit out a long scripted delay.
  void pause(int ms) {
    for (int i = 0; i < ms && !stopping.load(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Handles one connection strictly in order: the next frame is not read until the current one is
  // answered. A delay scripted for one frame therefore holds back the replies to all frames behind
  // it on the same connection.
  void serve(int fd, uint32_t conn) {
    for (;;) {  // one frame per turn; ends at end of stream or stop
      uint8_t raw[WIRE_HEADER_SIZE];
      if (!read_all(fd, raw, sizeof(raw))) return;
      WireHeader h;
      wire_header_decode(raw, &h);
      std::vector<uint8_t> payload(h.payload_len);
      if (h.payload_len > 0 && !read_all(fd, payload.data(), payload.size())) return;
      uint32_t index;
      {
        // The index and the record are made under one lock, so index is the frame's position in
        // frames even with several connections. Recording comes before the reply, so a submitter
        // that has its answer will find its frame in snapshot().
        std::lock_guard<std::mutex> g(mu);
        index = uint32_t(frames.size());
        frames.push_back(
            FrameRec{h.flags, h.deadline_ms, wire_crc32(raw, payload.data(), h.payload_len) == h.crc, conn});
      }
      Action a = script(index);
      pause(a.delay_ms);
      if (a.act == Act::SILENT) {
        uint8_t b;
        recv(fd, &b, 1, 0);  // until the proxy or the stop closes it
        return;
      }
      // The reply carries 8 payload bytes, the frame's index and its connection, so a case can
      // check that each submitter got the reply to its own frame.
      WireHeader rh{WIRE_MAGIC, WIRE_VERSION, MSG_REPLY_OK, 0, 8, 0, 0, 0};
      if (a.act == Act::BAD_MAGIC) rh.magic = 0x12345678;
      uint8_t out[WIRE_HEADER_SIZE + 8];
      put_u32le(out + WIRE_HEADER_SIZE, index);
      put_u32le(out + WIRE_HEADER_SIZE + 4, conn);
      // The header is encoded twice: first so that the CRC can be computed over its encoded bytes,
      // then again with the CRC in its field. client_frame() does the same.
      wire_header_encode(&rh, out);
      rh.crc = wire_crc32(out, out + WIRE_HEADER_SIZE, 8);
      wire_header_encode(&rh, out);
      // Changes the third byte of the little-endian index after the CRC was stored, so the header
      // still decodes and only the CRC check can reveal the damage. An index of 0 would read as
      // 0x400000.
      if (a.act == Act::FLIP_PAYLOAD) out[WIRE_HEADER_SIZE + 2] ^= 0x40;
      if (send(fd, out, sizeof(out), MSG_NOSIGNAL) != ssize_t(sizeof(out))) return;
      if (a.act == Act::CLOSE_AFTER_REPLY) {
        // Only shuts the socket down, since closing it is left to stop(). The counter is raised
        // after the shutdown, so a case that sees closed == 1 knows the connection has already
        // ended.
        shutdown(fd, SHUT_RDWR);
        std::lock_guard<std::mutex> g(mu);
        closed++;
        return;
      }
    }
  }
};

// ---- The follower.

std::unique_ptr<NodeConfig> follower_config(const std::string& dir, const std::string& leader_fabric) {
  // Node 1 of three. Node 2's fabric address is the fake leader, so frames reach it while
  // leader_id is 2. Node 3 gives the leader-change case another valid id to switch to.
  std::unique_ptr<NodeConfig> c(new NodeConfig());
  ledger_config_defaults(c.get());
  c->node_id = 1;
  snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.c_str());
  snprintf(c->node_addr, sizeof(c->node_addr), "127.0.0.1:%u", unsigned(test_support::free_port()));
  snprintf(c->peer_addr[2], sizeof(c->peer_addr[2]), "127.0.0.2:7000");
  snprintf(c->peer_fabric[2], sizeof(c->peer_fabric[2]), "%s", leader_fabric.c_str());
  snprintf(c->peer_addr[3], sizeof(c->peer_addr[3]), "127.0.0.3:7000");
  snprintf(c->peer_fabric[3], sizeof(c->peer_fabric[3]), "127.0.0.1:%u", unsigned(test_support::free_port()));
  c->peer_count = 2;
  // One worker means one lane, which the cases rely on when they expect an exact frame order or
  // look at lane 0. Cases about spreading raise it to 4.
  c->proxy_worker_count = 1;
  c->proxy_batch_window_ns = 0;
  c->batch_window_ns = 0;  // no linger unless a case asks for it
  // Well above the longest scripted delay (1200 ms) and below SAFETY_MS, so a slow reply in these
  // cases does not run into the I/O timeout.
  c->peer_rpc_io_timeout_ms = 5000;
  return c;
}

std::vector<uint8_t> client_frame(uint16_t flags, uint32_t deadline_ms, uint8_t fill) {
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_TRANSFER_BATCH, flags, 16, 0, deadline_ms, 0};
  std::vector<uint8_t> f(WIRE_HEADER_SIZE + 16, fill);
  wire_header_encode(&h, f.data());
  h.crc = wire_crc32(f.data(), f.data() + WIRE_HEADER_SIZE, 16);
  wire_header_encode(&h, f.data());
  return f;
}

// The status starts at 0xFFFFFFFF so that a submission still waiting cannot be mistaken for one
// answered with 0.
struct Outcome {
  uint32_t status = 0xFFFFFFFF;
  uint32_t len = 0;
  uint8_t reply[REPLY_CAP] = {};
};

// One follower with its proxy, wired to its own fake leader. Each Outcome is allocated separately,
// so the pointer given to a submitter thread stays valid when outcomes grows.
struct Env {
  TempDir dir{"obridb-proxy"};
  FakeLeader leader;
  StatePtr c;
  LogCapture log;
  std::vector<std::thread> submitters;
  std::vector<std::unique_ptr<Outcome>> outcomes;

  void start(const std::function<void(NodeConfig*)>& tweak) {
    auto cfg = follower_config(dir.path, leader.addr());
    if (tweak) tweak(cfg.get());
    c.reset(cluster_state_alloc());
    ASSERT_EQ(cluster_init(c.get(), cfg.get()), 0);
    // The leader and role are set by hand before the proxy starts, so the first submission already
    // has a target. Cases later store another leader_id to imitate an election.
    c->leader_id.store(2);
    c->role.store(RAFT_ROLE_FOLLOWER);
    ASSERT_EQ(cluster_sim_proxy_start(c.get()), 0);
  }
  // Blocks until the proxy answers, so the frame and a local Outcome outlive their use. recv_ns is
  // the time the request counts as received; a case passes a past time to make part of its hold
  // budget already spent.
  uint32_t submit(uint16_t flags = 0, uint32_t deadline = 0, uint64_t recv_ns = 0, Outcome* out = nullptr) {
    std::vector<uint8_t> f = client_frame(flags, deadline, 0x5A);
    Outcome local;
    Outcome* o = out != nullptr ? out : &local;
    o->status = cluster_proxy_batch_submit_at(c.get(), f.data(), f.data() + WIRE_HEADER_SIZE, o->reply, REPLY_CAP,
                                              &o->len, recv_ns);
    return o->status;
  }
  Outcome* submit_async(uint16_t flags = 0, uint32_t deadline = 0, uint64_t recv_ns = 0) {
    outcomes.push_back(std::make_unique<Outcome>());
    Outcome* o = outcomes.back().get();
    submitters.emplace_back([this, o, flags, deadline, recv_ns] { submit(flags, deadline, recv_ns, o); });
    return o;
  }
  void join_submitters() {
    for (std::thread& t : submitters)
      t.join();
    submitters.clear();
  }
  // Every async submission in the batcher's pending queue, then one batch.
  void release_batch(uint32_t pending) {
    // Works only if the case held the batcher before submitting. The count must match exactly, and
    // it is what ensures that all the submissions are taken together when the hold is lifted.
    ASSERT_TRUE(wait_until([&] { return cluster_test_proxy_pending(c.get()) == pending; }));
    cluster_test_proxy_hold_batcher(c.get(), 0);
  }
  uint64_t counter(ProxyCounter k) const { return c->proxy_counters[k].load(); }
  ~Env() {
    // The order matters: stopping the proxy answers submitters that are still blocked, so the join
    // can finish even under a SILENT leader. The leader goes last, and the state is freed after
    // this body, when no submitter uses it any more.
    if (c != nullptr) cluster_sim_proxy_stop(c.get());
    join_submitters();
    leader.stop();
  }
};

// Compares in order of arrival, so it suits cases whose frames share one connection. The CRC is
// checked as well because the proxy alters flags and deadlines, which makes the client's own CRC
// stale.
void expect_flags(const std::vector<FrameRec>& frames, const std::vector<uint16_t>& want) {
  ASSERT_EQ(frames.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(frames[i].flags, want[i]) << "frame " << i;
    EXPECT_TRUE(frames[i].crc_ok) << "frame " << i;
  }
}

struct ProxyCase {
  const char* name;
  std::function<void(NodeConfig*)> tweak;
  std::function<void(Env&)> run;
};

const std::vector<ProxyCase>& proxy_cases() {
  static const std::vector<ProxyCase> cases = {
      {"lone request: client flags | 0x85, reply relayed whole", nullptr,
       [](Env& e) {
         Outcome o;
         EXPECT_EQ(e.submit(WIRE_FLAG_ROUTE_HINT, 0, 0, &o), 0u);
         EXPECT_EQ(o.len, WIRE_HEADER_SIZE + 8);
         WireHeader h;
         wire_header_decode(o.reply, &h);
         EXPECT_EQ(h.msg_type, MSG_REPLY_OK);
         EXPECT_EQ(wire_crc32(o.reply, o.reply + WIRE_HEADER_SIZE, 8), h.crc);
         // The expected values show the pattern used below: 0x04 is on every forwarded frame, 0x80
         // on the last frame of each submission, and 0x01 on the last frame of the cycle. A lone
         // request is all three, hence 0x85.
         expect_flags(e.leader.snapshot(), {0x85 | WIRE_FLAG_ROUTE_HINT});
         EXPECT_EQ(e.leader.snapshot()[0].deadline_ms, 0u);
       }},
      {"three singles in one cycle: 0x84, 0x84, 0x85", nullptr,
       [](Env& e) {
         // Without the hold the first request could leave in a cycle of its own, and the flags
         // would then read 0x85 more than once.
         cluster_test_proxy_hold_batcher(e.c.get(), 1);
         for (int i = 0; i < 3; i++)
           e.submit_async();
         e.release_batch(3);
         e.join_submitters();
         for (auto& o : e.outcomes)
           EXPECT_EQ(o->status, 0u);
         expect_flags(e.leader.snapshot(), {0x84, 0x84, 0x85});
         EXPECT_EQ(e.c->proxy_pipelines_total.load(), 1u);
       }},
      {"hold budget 100 with a client budget of 50: 0x20 and at most 50 less the queue time",
       [](NodeConfig* c) { c->write_latency_slo_ms = 100; },
       [](Env& e) {
         cluster_test_proxy_hold_batcher(e.c.get(), 1);
         // Taken before the submission, so waited_ms spans the whole time in the queue. The two
         // bounds then allow only a cut that the wait explains: after 3 ms a forwarded budget of
         // 47 passes, but 46 fails because 46 + 3 is below 50.
         uint64_t start = ledger_mono_ns();
         e.submit_async(WIRE_FLAG_DEADLINE, 50);
         e.release_batch(1);
         e.join_submitters();
         uint64_t waited_ms = (ledger_mono_ns() - start) / 1000000;
         EXPECT_EQ(e.outcomes[0]->status, 0u);
         auto frames = e.leader.snapshot();
         expect_flags(frames, {0xA5});
         EXPECT_LE(frames[0].deadline_ms, 50u);
         EXPECT_GE(uint64_t(frames[0].deadline_ms) + waited_ms, 50u);
       }},
      {"client 0x20 with budget 0 is forwarded unchanged in that respect",
       [](NodeConfig* c) { c->write_latency_slo_ms = 100; },
       [](Env& e) {
         EXPECT_EQ(e.submit(WIRE_FLAG_DEADLINE, 0), 0u);
         expect_flags(e.leader.snapshot(), {0xA5});
         // The configured 100 ms must not be filled in here: a client that sets the flag with 0
         // has its 0 passed on.
         EXPECT_EQ(e.leader.snapshot()[0].deadline_ms, 0u);
       }},
      {"a group of 128 travels on one lane in one cycle; 129 is refused with 4",
       [](NodeConfig* c) { c->proxy_worker_count = 4; },
       [](Env& e) {
         std::vector<std::vector<uint8_t>> frames;
         std::vector<Outcome> outs(129);
         std::vector<const uint8_t*> headers, payloads;
         std::vector<uint8_t*> replies;
         std::vector<uint32_t> caps(129, REPLY_CAP), lens(129), statuses(129);
         for (int i = 0; i < 129; i++)
           frames.push_back(client_frame(0, 0, uint8_t(i)));
         for (int i = 0; i < 129; i++) {
           headers.push_back(frames[i].data());
           payloads.push_back(frames[i].data() + WIRE_HEADER_SIZE);
           replies.push_back(outs[i].reply);
         }
         EXPECT_EQ(cluster_proxy_batch_submit_many(e.c.get(), headers.data(), payloads.data(), replies.data(),
                                                   caps.data(), lens.data(), statuses.data(), 129),
                   uint32_t(ERR_CAPACITY));
         // The refusal covers the whole group and sends nothing, which also means that the 128
         // frames sent next get indexes 0 to 127.
         EXPECT_EQ(e.leader.frame_count(), 0u);
         EXPECT_EQ(cluster_proxy_batch_submit_many(e.c.get(), headers.data(), payloads.data(), replies.data(),
                                                   caps.data(), lens.data(), statuses.data(), 128),
                   0u);
         // A group counts as one submission, so 0x80 appears only on its last frame, unlike the
         // three singles above, where each frame carries it.
         std::vector<uint16_t> want(127, 0x04);
         want.push_back(0x85);
         auto got = e.leader.snapshot();
         expect_flags(got, want);
         for (uint32_t i = 0; i < 128; i++) {
           EXPECT_EQ(statuses[i], 0u);
           EXPECT_EQ(get_u32le(outs[i].reply + WIRE_HEADER_SIZE), i);  // replies matched to frames in order
           // All on the first connection although four workers are configured: a group is not
           // split across lanes.
           EXPECT_EQ(got[i].conn, 0u);
         }
         EXPECT_EQ(e.c->proxy_pipelines_total.load(), 1u);
       }},
      {"4 workers and 10 single frames: shares of 3, idle lanes first",
       [](NodeConfig* c) { c->proxy_worker_count = 4; },
       [](Env& e) {
         cluster_test_proxy_hold_batcher(e.c.get(), 1);
         for (int i = 0; i < 10; i++)
           e.submit_async();
         e.release_batch(10);
         e.join_submitters();
         std::map<uint32_t, uint32_t> per_conn;
         for (const FrameRec& f : e.leader.snapshot())
           per_conn[f.conn]++;
         std::vector<uint32_t> sizes;
         for (auto& [conn, n] : per_conn)
           sizes.push_back(n);
         // Sorted because connection numbers follow accept order, and which lane dials first is
         // not fixed. Ten frames over four lanes give a share of 10 / 4 rounded up, 3, so the
         // chunks are 3, 3, 3 and 1.
         std::sort(sizes.begin(), sizes.end());
         EXPECT_EQ(sizes, (std::vector<uint32_t>{1, 3, 3, 3}));
         EXPECT_EQ(e.c->proxy_forwards_total.load(), 10u);
       }},
      {"no leader known: 12, nothing sent", nullptr,
       [](Env& e) {
         e.c->leader_id.store(0);
         EXPECT_EQ(e.submit(), uint32_t(ERR_QUORUM_TIMEOUT));
         EXPECT_EQ(e.leader.frame_count(), 0u);
       }},
      {"stale leader contact: 12 at admission, one line per transition",
       [](NodeConfig* c) { c->raft_election_max_ms = 500; },
       [](Env& e) {
         // The proxy's threads and this one share a virtual cluster clock, and the check applies as though the
         // cluster's threads ran.
         VirtualClock clock{};
         ledger_clock_init(&clock);
         ledger_clock_use_virtual(&clock, 1);
         ledger_clock_set_ms(&clock, 10000);
         ledger_clock_bind_thread(&clock);
         // The proxy is stopped while its clock is swapped and then started again, so that its
         // threads run on the virtual clock from their start.
         cluster_sim_proxy_stop(e.c.get());
         cluster_test_proxy_contact_clock(e.c.get(), &clock, 1);
         ASSERT_EQ(cluster_sim_proxy_start(e.c.get()), 0);
         // The clock stands at 10000 and the limit is 500, so a contact 501 ms old is just past
         // it. Time does not move by itself here, so both submissions see the same age and the log
         // shows exactly 501ms.
         e.c->last_leader_contact_ms = 10000 - 501;
         EXPECT_EQ(e.submit(), uint32_t(ERR_QUORUM_TIMEOUT));
         EXPECT_EQ(e.submit(), uint32_t(ERR_QUORUM_TIMEOUT));
         EXPECT_EQ(e.leader.frame_count(), 0u);
         EXPECT_EQ(e.counter(PROXY_NO_CONTACT_REFUSALS), 2u);
         auto lost = e.log.of("proxy_leader_contact_lost");
         ASSERT_EQ(lost.size(), 1u);
         EXPECT_NE(lost[0].message.find("leader node 2 for 501ms (> raft_election_max_ms=500)"), std::string::npos);
         e.c->last_leader_contact_ms = 10000;
         EXPECT_EQ(e.submit(), 0u);
         EXPECT_EQ(e.submit(), 0u);
         EXPECT_EQ(e.log.of("proxy_leader_contact_regained").size(), 1u);
         EXPECT_EQ(e.log.of("proxy_leader_contact_lost").size(), 1u);
         // The clock lives on this function's stack, so the proxy must be stopped and detached
         // from it before the case returns.
         cluster_sim_proxy_stop(e.c.get());
         cluster_test_proxy_contact_clock(e.c.get(), nullptr, 0);
         ledger_clock_unbind_thread();
       }},
      {"a reused connection the leader closed is replaced by a fresh one", nullptr,
       [](Env& e) {
         e.leader.script = [](uint32_t i) { return Action{i == 0 ? Act::CLOSE_AFTER_REPLY : Act::REPLY, 0}; };
         EXPECT_EQ(e.submit(), 0u);
         // Waits for the shutdown, not just the reply; otherwise the second request could go out
         // on the old connection before it ends, and the case would not test the replacement.
         ASSERT_TRUE(wait_until([&] {
           std::lock_guard<std::mutex> g(e.leader.mu);
           return e.leader.closed == 1;
         }));
         EXPECT_EQ(e.submit(), 0u);
         EXPECT_EQ(e.leader.connections(), 2u);
       }},
      {"a fresh connection that fails is final: 12 after one dial", nullptr,
       [](Env& e) {
         e.leader.stop();  // nothing listens any more
         EXPECT_EQ(e.submit(), uint32_t(ERR_QUORUM_TIMEOUT));
         EXPECT_EQ(e.log.of("peer_dial_failed").size(), 1u);
       }},
      {"leader change mid-wait: the socket is cut, 12, old and new ids logged", nullptr,
       [](Env& e) {
         e.leader.script = [](uint32_t) { return Action{Act::SILENT, 0}; };
         Outcome* o = e.submit_async();
         // Once the leader has recorded the frame the request is truly in flight. Changing the
         // leader earlier could catch it still queued, with no socket to cut.
         ASSERT_TRUE(wait_until([&] { return e.leader.frame_count() == 1; }));
         e.c->leader_id.store(3);
         e.join_submitters();
         EXPECT_EQ(o->status, uint32_t(ERR_QUORUM_TIMEOUT));
         EXPECT_EQ(o->len, 0u);
         // The housekeeper counts and logs the cut after it shuts the socket, so the answer can come first.
         ASSERT_TRUE(wait_until([&] { return e.log.of("proxy_leader_changed").size() == 1; }));
         auto lines = e.log.of("proxy_leader_changed");
         EXPECT_NE(lines[0].message.find("(node 2 -> 3): cut 1 in-flight"), std::string::npos);
         EXPECT_EQ(e.counter(PROXY_LEADER_CHANGE_ABORTS), 1u);
       }},
      {"a hold expiring in flight: 12 at once, reply drained, siblings answered",
       [](NodeConfig* c) { c->write_latency_slo_ms = 2000; },
       [](Env& e) {
         e.leader.script = [](uint32_t i) { return Action{Act::REPLY, i == 0 ? 1200 : 0}; };
         cluster_test_proxy_hold_batcher(e.c.get(), 1);
         // Stamped 1500 ms in the past against a 2000 ms budget, so about 500 ms remain while the
         // reply takes 1200 ms. The hold runs out in flight, and the siblings, with fresh budgets,
         // can still wait for their replies.
         Outcome* first = e.submit_async(0, 0, ledger_mono_ns() - 1500ULL * 1000000);
         // Submitting one at a time fixes the queue order, so this request becomes frame 0, the
         // one the script delays.
         ASSERT_TRUE(wait_until([&] { return cluster_test_proxy_pending(e.c.get()) == 1; }));
         e.submit_async();
         ASSERT_TRUE(wait_until([&] { return cluster_test_proxy_pending(e.c.get()) == 2; }));  // in this order
         e.submit_async();
         e.release_batch(3);
         ASSERT_TRUE(wait_until([&] { return first->status != 0xFFFFFFFF; }));
         EXPECT_EQ(first->status, uint32_t(ERR_QUORUM_TIMEOUT));
         e.join_submitters();
         EXPECT_EQ(e.outcomes[1]->status, 0u);
         EXPECT_EQ(e.outcomes[2]->status, 0u);
         // Index 2 shows that the late reply to frame 0 was read and dropped. Had it been left on
         // the connection, each sibling would have received the reply meant for the one before it.
         EXPECT_EQ(get_u32le(e.outcomes[2]->reply + WIRE_HEADER_SIZE), 2u);
         // Logged once the cycle's replies are in, after the answers.
         ASSERT_TRUE(wait_until([&] { return e.log.of("proxy_hold_budget_inflight").size() == 1; }));
         auto lines = e.log.of("proxy_hold_budget_inflight");
         EXPECT_NE(lines[0].message.find("; their siblings on the connection kept waiting\n"), std::string::npos);
         EXPECT_EQ(e.counter(PROXY_HOLD_SENT_UNKNOWN), 1u);
       }},
      {"a reply with a flipped payload byte: 12", nullptr,
       [](Env& e) {
         e.leader.script = [](uint32_t) { return Action{Act::FLIP_PAYLOAD, 0}; };
         Outcome o;
         EXPECT_EQ(e.submit(0, 0, 0, &o), uint32_t(ERR_QUORUM_TIMEOUT));
         EXPECT_EQ(o.len, 0u);
       }},
      {"a reply with a bad magic: 12 for it and the rest of the cycle", nullptr,
       [](Env& e) {
         e.leader.script = [](uint32_t) { return Action{Act::BAD_MAGIC, 0}; };
         cluster_test_proxy_hold_batcher(e.c.get(), 1);
         e.submit_async();
         e.submit_async();
         e.release_batch(2);
         e.join_submitters();
         EXPECT_EQ(e.outcomes[0]->status, uint32_t(ERR_QUORUM_TIMEOUT));
         EXPECT_EQ(e.outcomes[1]->status, uint32_t(ERR_QUORUM_TIMEOUT));
       }},
      {"stop with requests in flight, on a lane and queued: every submitter answered", nullptr,
       [](Env& e) {
         e.leader.script = [](uint32_t) { return Action{Act::SILENT, 0}; };
         Outcome* in_flight = e.submit_async();
         ASSERT_TRUE(wait_until([&] { return e.leader.frame_count() == 1; }));
         Outcome* on_lane = e.submit_async();
         // The count of 2 includes the frame in flight, so this request sits on the lane behind
         // it. Only then is the batcher held, which leaves the third request in the pending queue.
         ASSERT_TRUE(wait_until([&] { return cluster_test_proxy_lane_count(e.c.get(), 0) == 2; }));
         cluster_test_proxy_hold_batcher(e.c.get(), 1);
         Outcome* queued = e.submit_async();
         ASSERT_TRUE(wait_until([&] { return cluster_test_proxy_pending(e.c.get()) == 1; }));
         cluster_sim_proxy_stop(e.c.get());
         e.join_submitters();
         EXPECT_EQ(in_flight->status, uint32_t(ERR_QUORUM_TIMEOUT));  // it reached the leader
         // A request that never left is answered differently from one the leader may have acted
         // on, whose result is unknown.
         EXPECT_EQ(on_lane->status, uint32_t(ERR_DEADLINE_EXCEEDED));
         EXPECT_EQ(queued->status, uint32_t(ERR_DEADLINE_EXCEEDED));
         EXPECT_EQ(e.submit(), uint32_t(ERR_DEADLINE_EXCEEDED));
         EXPECT_EQ(e.leader.frame_count(), 1u);
       }},
  };
  return cases;
}

TEST(ClusterProxy, EdgeCases) {
  for (const ProxyCase& k : proxy_cases()) {
    SCOPED_TRACE(k.name);
    // A fresh Env for each case, so frame indexes, counters and captured log lines start from
    // nothing.
    Env e;
    e.start(k.tweak);
    // A failed ASSERT only leaves the function it is in, so start() can fail and still return
    // here. The check covers the whole test so far: a fatal failure inside one case's run ends the
    // table at the next case.
    if (HasFatalFailure()) return;
    k.run(e);
  }
}

TEST(ClusterProxy, WithoutPeersEveryEntryPointAnswers19) {
  TempDir dir("obridb-proxy");
  auto cfg = follower_config(dir.path, "127.0.0.1:1");
  cfg->peer_addr[2][0] = cfg->peer_addr[3][0] = 0;
  cfg->peer_count = 0;
  StatePtr c(cluster_state_alloc());
  ASSERT_EQ(cluster_init(c.get(), cfg.get()), 0);
  std::vector<uint8_t> f = client_frame(0, 0, 1);
  uint8_t reply[REPLY_CAP];
  // The lengths and the status are preset to values other than the expected ones, so the checks
  // prove that the calls wrote them.
  uint32_t len = 7;
  EXPECT_EQ(cluster_proxy_batch_submit(c.get(), f.data(), f.data() + 24, reply, REPLY_CAP, &len), 19u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(cluster_proxy_request(c.get(), f.data(), f.data() + 24, reply, REPLY_CAP, &len), 19u);
  const uint8_t* h[1] = {f.data()};
  const uint8_t* p[1] = {f.data() + 24};
  uint8_t* r[1] = {reply};
  uint32_t caps[1] = {REPLY_CAP}, lens[1] = {5}, st[1] = {0};
  EXPECT_EQ(cluster_proxy_batch_submit_many(c.get(), h, p, r, caps, lens, st, 1), 19u);
  EXPECT_EQ(st[0], 19u);
  EXPECT_EQ(cluster_proxy_batch_submit(nullptr, f.data(), f.data() + 24, reply, REPLY_CAP, &len), 19u);
}

TEST(ClusterProxy, LanePlacementRules) {
  EXPECT_EQ(proxy_lane_share(10, 4), 3u);
  EXPECT_EQ(proxy_lane_share(1, 32), 1u);
  // 100000 / 4 would be 25000; the share is capped at 128.
  EXPECT_EQ(proxy_lane_share(100000, 4), 128u);
  EXPECT_EQ(proxy_lane_share(5, 0), 5u);  // W clamps to 1
  struct Pick {
    std::vector<uint32_t> counts;
    uint32_t chunk;
    int lane;
  };
  // Each row gives the frames already on each lane, the chunk to place and the expected lane, with
  // -1 when none can take it. With a capacity of 1024, 1000 + 30 = 1030 is refused, while 994 + 30
  // and 1000 + 24 both fit exactly.
  const Pick picks[] = {
      {{5, 0, 0, 2}, 3, 1},   // the first idle lane
      {{3, 1, 1, 2}, 3, 1},   // else the least loaded, lowest index on ties
      {{1000}, 30, -1},       // a lane holding 1,000 frames takes no chunk of 30
      {{994}, 30, 0},         // 1,024 still fits
      {{0}, 2000, 0},         // an empty lane accepts a chunk of any size
      {{1000, 1000}, 24, 0},  // exactly the capacity
  };
  for (const Pick& k : picks)
    EXPECT_EQ(proxy_pick_lane(k.counts.data(), uint32_t(k.counts.size()), k.chunk, PROXY_LANE_CAPACITY), k.lane);
}

}  // namespace
