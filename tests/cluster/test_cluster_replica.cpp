// The leader's replica cycle against a follower the test plays on a loopback socket: the pipeline window (four in
// flight, refusals that drop it to depth one and the clean ack that restores it), answers that are not credited
// (a mismatched ack, a damaged frame), rejections that walk back or end the round, the opening skips, the snapshot
// backoff rule, and the worker threads' mailbox. The leader is a cluster state set up by hand over a real WAL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/cluster_replica_test_support.h"
#include "cluster/ledger_cluster_ae.h"
#include "foundation/ledger_wire.h"
#include "support/test_fd.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"
#include "wal/wal_test_support.h"

namespace {

using clustertest::LogCapture;
using test_support::Fd;
using test_support::port_of;

constexpr int SAFETY_MS = 10000;  // a bound on every wait below; none is expected to reach it
constexpr uint32_t FOLLOWER = 2;
constexpr uint64_t TERM = 3;
constexpr uint32_t FRAME_BYTES = 1000;
constexpr uint64_t TWO_FRAMES = 2 * (WIRE_APPEND_ENTRIES_SIZE + FRAME_BYTES) + 10;  // a budget of two entries

struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};
using StatePtr = std::unique_ptr<ClusterState, StateFree>;

Fd loopback_listener() {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s.fd, 16) != 0) abort();
  return s;
}

// What the follower answers to one request.
struct Reply {
  enum Kind { ACK, REJECT, ACK_AT, BAD_CRC } kind = ACK;
  uint8_t code = 0;
  uint64_t match = 0;  // REJECT and ACK_AT
  uint64_t term = TERM;
  // The chain trailer (sent when trailer is set): the follower's mode byte and its head, if any.
  bool trailer = false;
  uint8_t chain_mode = 0;
  bool head = false;
  uint64_t head_seq = 0;
  uint8_t hash[WIRE_APPEND_CHAIN_HASH_BYTES] = {};
};

struct Seen {
  uint64_t first, last, prev;
};

// The follower's end: accepts the leader's connections one after another and answers each request by the script,
// in batches: batch k holds batches[k] requests (1 past the list), all read before any of them is answered, so a
// leader that waits for an answer before its next send stalls and the read bound fails the test. Set the batches
// before the first cycle. Stops at stop or after SAFETY_MS without traffic.
struct FakeFollower {
  Fd listener = loopback_listener();
  std::function<Reply(const Seen&)> script = [](const Seen&) { return Reply{}; };
  std::vector<uint32_t> batches;
  size_t batch_index = 0;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Seen> seen;
  uint32_t most_gathered = 0;
  std::thread thread;

  void start() {
    thread = std::thread([this] { run(); });
  }
  ~FakeFollower() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  std::vector<uint64_t> firsts() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<uint64_t> out;
    for (const Seen& s : seen)
      out.push_back(s.first);
    return out;
  }

  // Waits for readable data in slices so that stop is seen: 1 readable, 0 stop or bound, -1 error.
  int wait_readable(int fd) {
    for (int waited = 0; waited < SAFETY_MS && !stop; waited += 20) {
      pollfd p = {fd, POLLIN, 0};
      int r = poll(&p, 1, 20);
      if (r > 0) return 1;
      if (r < 0) return -1;
    }
    return 0;
  }
  bool read_full(int fd, uint8_t* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      if (wait_readable(fd) != 1) return false;
      ssize_t r = recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  bool read_request(int fd, Seen* out) {
    uint8_t raw[WIRE_HEADER_SIZE];
    if (!read_full(fd, raw, sizeof(raw))) return false;
    WireHeader h;
    wire_header_decode(raw, &h);
    std::vector<uint8_t> payload(h.payload_len);
    if (h.payload_len < WIRE_APPEND_ENTRIES_SIZE || !read_full(fd, payload.data(), payload.size())) return false;
    WireAppendEntries r;
    cluster_ae_request_decode(payload.data(), &r);
    *out = Seen{r.first_seq, r.first_seq + r.entry_count - 1, r.prev_seq};
    return true;
  }
  static std::vector<uint8_t> frame_of(const Reply& reply, const Seen& s) {
    WireAppendEntriesReply r{};
    r.term = reply.term;
    r.success = reply.kind == Reply::REJECT ? 0 : 1;
    r.code = reply.kind == Reply::REJECT ? reply.code : 0;
    r.match_seq = reply.kind == Reply::ACK || reply.kind == Reply::BAD_CRC ? s.last : reply.match;
    r.max_payload = WIRE_MAX_PAYLOAD;
    r.chain_mode = reply.chain_mode;
    r.chain_head_present = reply.head ? 1 : 0;
    r.chain_head_seq = reply.head_seq;
    memcpy(r.chain_head_hash, reply.hash, sizeof(r.chain_head_hash));
    uint8_t body[WIRE_APPEND_REPLY_CHAIN];
    uint32_t len = cluster_ae_reply_encode(&r, reply.trailer ? 1 : 0, body);
    WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_REPLY_APPEND_ENTRIES, 0, len, 0, 0, 0};
    std::vector<uint8_t> out(WIRE_HEADER_SIZE + len);
    wire_header_encode(&h, out.data());
    h.crc = wire_crc32(out.data(), body, len) ^ (reply.kind == Reply::BAD_CRC ? 1u : 0u);
    wire_header_encode(&h, out.data());
    memcpy(out.data() + WIRE_HEADER_SIZE, body, len);
    return out;
  }
  void serve(int fd) {
    while (!stop) {  // each turn reads a batch of requests and answers it, or the connection ends
      std::vector<Seen> batch;
      uint32_t want = 1;
      {
        std::lock_guard<std::mutex> g(mu);
        if (batch_index < batches.size()) want = batches[batch_index++];
      }
      for (uint32_t i = 0; i < want; i++) {
        Seen s;
        if (!read_request(fd, &s)) return;
        batch.push_back(s);
      }
      {
        std::lock_guard<std::mutex> g(mu);
        if (batch.size() > most_gathered) most_gathered = uint32_t(batch.size());
        seen.insert(seen.end(), batch.begin(), batch.end());
      }
      for (const Seen& s : batch) {
        std::vector<uint8_t> f = frame_of(script(s), s);
        if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) return;
      }
    }
  }
  void run() {
    while (!stop) {  // one accepted connection per turn
      if (wait_readable(listener.fd) != 1) return;
      Fd conn(accept(listener.fd, nullptr, nullptr));
      if (conn.fd < 0) return;
      serve(conn.fd);
    }
  }
};

// A leader in TERM over a WAL in a temporary directory, with one peer (node 2) whose fabric address is the fake
// follower's listener.
struct Leader {
  test_support::TempDir dir{"cluster-replica"};
  test_support::TempDir wal_dir{"cluster-replica-wal"};
  FakeFollower follower;
  waltest::WalPtr wal;
  StatePtr cluster;

  explicit Leader(uint32_t depth = 4, uint32_t chain_mode = 0) {
    std::unique_ptr<NodeConfig> wc = waltest::make_config(wal_dir.path);
    wc->wal_chain_mode = chain_mode;
    wc->max_inflight_batches = 16;
    wal = waltest::open_wal(wc.get());
    if (wal == nullptr) abort();
    std::unique_ptr<NodeConfig> c(new NodeConfig());
    ledger_config_defaults(c.get());
    c->node_id = 1;
    snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.path.c_str());
    snprintf(c->node_addr, sizeof(c->node_addr), "127.0.0.1:%u", unsigned(test_support::free_port()));
    snprintf(c->peer_addr[FOLLOWER], sizeof(c->peer_addr[FOLLOWER]), "127.0.0.1:7000");
    snprintf(c->peer_fabric[FOLLOWER], sizeof(c->peer_fabric[FOLLOWER]), "127.0.0.1:%u",
             unsigned(port_of(follower.listener.fd)));
    c->peer_count = 1;
    c->repl_connect_timeout_ms = 2000;
    c->peer_rpc_io_timeout_ms = 2000;  // bounds every read of a far end that stays silent
    c->pipe_window_bytes = TWO_FRAMES;
    cluster.reset(cluster_state_alloc());
    if (cluster_init(cluster.get(), c.get()) != 0 || cluster->peer_count != 1) abort();
    cluster_attach_wal(cluster.get(), wal.get());
    cluster->raft_ae_pipeline_depth = depth;
    cluster->current_term.store(TERM);
    cluster->role.store(RAFT_ROLE_LEADER);
    cluster->leader_id.store(1);
    follower.start();
  }
  ~Leader() {
    follower.stop = true;
    if (follower.thread.joinable()) follower.thread.join();
    cluster_attach_wal(cluster.get(), nullptr);
    cluster.reset();  // before the WAL it reads
  }
  ClusterState* c() { return cluster.get(); }
  ClusterPeer* peer() { return &cluster->peers[0]; }

  void append(uint32_t frames) { replicatest::append_frames(wal.get(), frames, FRAME_BYTES, TERM); }

  // Posts {target, TERM, lane 0} and runs the cycle on this thread: the worker's answer.
  int cycle(uint64_t target) { return replicatest::run_cycle(c(), target, TERM); }
  uint64_t match() { return peer()->match_index[0].load(); }
  uint64_t next() { return peer()->next_index[0].load(); }
  uint64_t resets(uint32_t reason) { return cluster->ae_pipe_resets_total[reason].load(); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The window.

TEST(ReplicaPipeline, DepthFourPutsFourRequestsInFlightBeforeTheFirstAnswerAndEndsCaughtUp) {
  Leader l(4);
  l.append(10);  // five budget-sized requests of two frames
  l.follower.batches = {4};
  EXPECT_EQ(l.cycle(10), 1);
  EXPECT_EQ(l.follower.most_gathered, 4u);  // four were read before the first answer went out
  EXPECT_EQ(l.follower.firsts(), (std::vector<uint64_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(l.match(), 10u);
  EXPECT_EQ(l.next(), 11u);
  ASSERT_NE(l.peer()->ae_pipe, nullptr);
  EXPECT_EQ(l.peer()->ae_pipe->inflight, 0u);
  EXPECT_EQ(l.peer()->ae_inflight.load(), 0u);
  EXPECT_GE(l.c()->ae_pipe_overlapped_sends_total.load(), 3u);
  EXPECT_EQ(l.peer()->ae_failures_total.load(), 0u);
}

TEST(ReplicaPipeline, ARefusedPipelinedRequestDropsToDepthOneUntilACleanAckRestoresIt) {
  Leader l(4);
  l.append(10);
  // Cycle one sends five requests (four, then one), cycle two four alone, cycle three four together.
  l.follower.batches = {4, 1, 1, 1, 1, 1, 4};
  // The follower takes 1-2 and fails locally on everything after it.
  l.follower.script = [](const Seen& s) {
    return s.first == 1 ? Reply{} : Reply{Reply::REJECT, APPEND_REJECT_LOCAL_ERROR, 2};
  };
  LogCapture logs;
  EXPECT_EQ(l.cycle(10), 0);
  EXPECT_EQ(l.match(), 2u);
  EXPECT_EQ(l.resets(AE_PIPE_RESET_REJECT), 1u);
  // The answers to 5-6, 7-8 and 9-10 (sent after the first ack) were read and dropped.
  EXPECT_EQ(l.c()->ae_pipe_drained_total.load(), 3u);
  ASSERT_NE(l.peer()->ae_pipe, nullptr);
  EXPECT_EQ(l.peer()->ae_pipe->refused, 1);
  EXPECT_EQ(logs.of("append_reject_no_progress").size(), 1u);  // 3 is no lower than the request it answered

  // The next cycle sends one request at a time (nothing overlaps) and its clean acks clear the refusal.
  l.follower.script = [](const Seen&) { return Reply{}; };
  uint64_t overlapped = l.c()->ae_pipe_overlapped_sends_total.load();
  EXPECT_EQ(l.cycle(10), 1);
  EXPECT_EQ(l.c()->ae_pipe_overlapped_sends_total.load(), overlapped);
  EXPECT_EQ(l.match(), 10u);
  EXPECT_EQ(l.peer()->ae_pipe->refused, 0);

  // The cycle after pipelines again: four in flight before an answer.
  l.append(8);
  EXPECT_EQ(l.cycle(18), 1);
  EXPECT_EQ(l.match(), 18u);
  EXPECT_GT(l.c()->ae_pipe_overlapped_sends_total.load(), overlapped);
  EXPECT_EQ(l.peer()->ae_failures_total.load(), 0u);  // no answer was waited out
}

TEST(ReplicaPipeline, ALogRejectionDrainsTheWindowWithoutLeavingPipelining) {
  Leader l(4);
  l.append(8);
  l.follower.batches = {4};
  l.follower.script = [](const Seen& s) { return s.first == 1 ? Reply{} : Reply{Reply::REJECT, APPEND_REJECT_GAP, 2}; };
  EXPECT_EQ(l.cycle(8), 0);
  EXPECT_EQ(l.resets(AE_PIPE_RESET_LOG_REJECT), 1u);
  EXPECT_EQ(l.peer()->ae_pipe->refused, 0);
  EXPECT_EQ(l.match(), 2u);
}

TEST(ReplicaPipeline, AnAckThatDoesNotMatchItsRequestIsNeverCredited) {
  struct Case {
    const char* name;
    uint32_t depth;
    uint32_t batch;
    uint64_t claimed;  // the match the follower claims for request 1-2
    uint64_t pipe_resets;
  } cases[] = {
      {"pipelined, below the request", 4, 4, 1, 1},
      {"pipelined, beyond the request", 4, 4, 9, 1},
      {"alone, beyond the request", 1, 1, 9, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Leader l(k.depth);
    l.append(10);
    l.follower.batches = {k.batch};
    uint64_t claimed = k.claimed;
    l.follower.script = [claimed](const Seen& s) { return s.first == 1 ? Reply{Reply::ACK_AT, 0, claimed} : Reply{}; };
    LogCapture logs;
    EXPECT_EQ(l.cycle(10), 0);
    EXPECT_EQ(l.match(), 0u);
    EXPECT_EQ(l.resets(AE_PIPE_RESET_ACK_MISMATCH), k.pipe_resets);
    EXPECT_EQ(logs.of("ae_pipe_ack_mismatch").size(), 1u);
    EXPECT_NE(l.peer()->last_refusal_ms.load(), 0u);
  }
}

TEST(ReplicaPipeline, ADamagedAnswerIsATransportFailureAndNeverCredited) {
  struct Case {
    const char* name;
    uint32_t depth;
    uint32_t batch;
    uint64_t transport_resets;
  } cases[] = {
      {"pipelined: the window resets and the request goes once more alone", 4, 4, 1},
      {"alone", 1, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Leader l(k.depth);
    l.append(10);
    l.follower.batches = {k.batch};
    l.follower.script = [](const Seen&) { return Reply{Reply::BAD_CRC}; };
    LogCapture logs;
    EXPECT_EQ(l.cycle(10), 0);
    EXPECT_EQ(l.match(), 0u);
    EXPECT_EQ(l.peer()->rpc_fail_stage, uint32_t(CLUSTER_RPC_STAGE_RECV_PAYLOAD));
    EXPECT_EQ(l.resets(AE_PIPE_RESET_TRANSPORT), k.transport_resets);
    EXPECT_EQ(logs.of("append_rpc_failed").size(), 1u);
    EXPECT_GE(l.peer()->ae_failures_total.load(), 1u);
  }
}

TEST(ReplicaPipeline, OnlyAnAckWhoseChainTrailerDoesNotContradictTheLeaderIsCredited) {
  enum Trailer { SAME_HEAD, OTHER_HEAD, NO_MODE, MODE_ZERO, NO_TRAILER, NO_HEAD };
  struct Case {
    const char* name;
    Trailer trailer;
    uint64_t match;  // after the cycle
    const char* event;
    uint64_t chain_resets;
  } cases[] = {
      {"the same head: verified", SAME_HEAD, 4, nullptr, 0},
      // This follower answers nothing but AppendEntries: the divergence search gets no answer.
      {"another hash at the head: divergence, unclassified", OTHER_HEAD, 0, "chain_unclassified", 1},
      {"a trailer stating no mode", NO_MODE, 0, "chain_mode_unstated", 1},
      {"a follower without a chain", MODE_ZERO, 4, "chain_mode_mismatch", 0},
      {"no trailer at all", NO_TRAILER, 4, "chain_verify_skipped", 0},
      {"no head to compare", NO_HEAD, 4, nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Leader l(4, 1);
    l.append(4);
    WalState* wal = l.wal.get();
    Trailer kind = k.trailer;
    l.follower.script = [wal, kind](const Seen& s) {
      Reply r;
      r.trailer = kind != NO_TRAILER;
      r.chain_mode = kind == NO_MODE ? 0 : kind == MODE_ZERO ? APPEND_CHAIN_MODE_NONE : 1;
      r.head = kind != NO_HEAD;
      r.head_seq = s.last;
      if (wal_chain_head_at(wal, 0, s.last, r.hash) != 1) r.hash[0] ^= 0x55;  // the test's own read must work
      if (kind == OTHER_HEAD) r.hash[31] ^= 1;
      return r;
    };
    uint8_t probe[WAL_CHAIN_HEAD_BYTES];
    ASSERT_EQ(wal_chain_head_at(wal, 0, 2, probe), 1);
    LogCapture logs;
    EXPECT_EQ(l.cycle(4), k.match == 4 ? 1 : 0);
    EXPECT_EQ(l.match(), k.match);
    if (k.event != nullptr) {
      EXPECT_EQ(logs.of(k.event).size(), 1u);
    }
    EXPECT_EQ(l.resets(AE_PIPE_RESET_CHAIN), k.chain_resets);
    EXPECT_EQ(l.c()->chain_verified_total.load() != 0, kind == SAME_HEAD);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Rejections.

TEST(ReplicaRejection, ARejectionWithoutALowerBacktrackEndsTheRound) {
  struct Case {
    uint8_t code;
    bool pauses;
  } cases[] = {
      {APPEND_REJECT_TERM_MISMATCH, false}, {APPEND_REJECT_LOCAL_ERROR, true}, {APPEND_REJECT_SEGMENT_CAPACITY, true},
      {APPEND_REJECT_DISK_LOW, true},       {APPEND_REJECT_GAP, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.code));
    Leader l(1);
    l.append(4);
    uint8_t code = k.code;
    l.follower.script = [code](const Seen&) { return Reply{Reply::REJECT, code, 0}; };
    LogCapture logs;
    EXPECT_EQ(l.cycle(4), 0);
    EXPECT_EQ(l.follower.firsts(), (std::vector<uint64_t>{1}));  // not sent again
    EXPECT_EQ(logs.of("append_reject_no_progress").size(), 1u);
    EXPECT_EQ(l.peer()->pause_until_ms[0].load() != 0, k.pauses);
  }
}

TEST(ReplicaRejection, TermMismatchesWalkBackToWhereTheFollowerMatches) {
  Leader l(1);
  l.append(10);
  l.peer()->next_index[0].store(9);  // the leader believes the follower holds 1-8; it holds 1-4 of this log
  auto held = std::make_shared<uint64_t>(4);
  l.follower.script = [held](const Seen& s) {
    if (s.prev > *held) return Reply{Reply::REJECT, APPEND_REJECT_TERM_MISMATCH, s.prev - 1};
    *held = s.last;
    return Reply{};
  };
  EXPECT_EQ(l.cycle(10), 1);
  EXPECT_EQ(l.follower.firsts(), (std::vector<uint64_t>{9, 8, 7, 6, 5, 7, 9}));
  EXPECT_EQ(l.match(), 10u);
  EXPECT_EQ(l.next(), 11u);
}

TEST(ReplicaRejection, AStepDownOrAHigherTermEndsTheCycleAndFreesTheWindow) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"code 4 in the current term", Reply{Reply::REJECT, APPEND_REJECT_STEP_DOWN, 0, TERM}},
      {"a stale-term rejection from term 9", Reply{Reply::REJECT, APPEND_REJECT_STALE_TERM, 0, 9}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Leader l(4);
    l.append(4);
    l.follower.batches = {2};
    Reply reply = k.reply;
    l.follower.script = [reply](const Seen&) { return reply; };
    EXPECT_EQ(l.cycle(4), 0);
    EXPECT_EQ(l.c()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
    EXPECT_EQ(l.peer()->ae_pipe, nullptr);
    EXPECT_EQ(l.match(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The cycle's opening and its rules.

TEST(ReplicaCycle, AMismatchedOrAlreadyMatchedPeerIsAnsweredWithoutASend) {
  struct Case {
    const char* name;
    bool mismatch;
    uint64_t match;
    int answer;
    const char* event;
  } cases[] = {
      {"lane count mismatch", true, 0, 0, "peer_lane_mismatch_skip"},
      {"already matched, never applied", false, 6, 1, "peer_fastpath_stale"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Leader l(4);
    l.append(6);
    l.peer()->lane_count_mismatch = k.mismatch ? 1 : 0;
    l.peer()->match_index[0].store(k.match);
    LogCapture logs;
    EXPECT_EQ(l.cycle(6), k.answer);
    EXPECT_EQ(logs.of(k.event).size(), 1u);
    EXPECT_TRUE(l.follower.firsts().empty());
  }
}

TEST(ReplicaCycle, TheSnapshotBackoffDoublesFrom250MsAndStaysAt30Seconds) {
  struct Case {
    uint32_t failures;
    uint64_t delay_ms;
  } cases[] = {{0, 250}, {1, 500}, {4, 4000}, {6, 16000}, {7, 30000}, {8, 30000}, {24, 30000}};
  for (const Case& k : cases)
    EXPECT_EQ(cluster_snapshot_backoff_ms(k.failures), k.delay_ms) << k.failures;
}

TEST(ReplicaCycle, ANewLeaderTermClearsTheSnapshotFailures) {
  // The WAL holds nothing below the node's snapshot at 20, so the peer from seq 1 needs a snapshot. There is no
  // snapshot file: a cleared count takes the one failed attempt that follows, a held one is not tried.
  struct Case {
    const char* name;
    uint64_t fail_term;
    uint32_t failures_after;
  } cases[] = {{"failures of an earlier term", TERM - 1, 1}, {"failures of this term", TERM, 4}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Leader l(4);
    l.c()->snapshot_index = 20;
    l.c()->snapshot_term = 1;
    l.peer()->snapshot_failures = 4;
    l.peer()->snapshot_fail_term = k.fail_term;
    l.peer()->next_snapshot_ms = UINT64_MAX;
    EXPECT_EQ(l.cycle(25), 0);
    EXPECT_EQ(l.peer()->snapshot_failures, k.failures_after);
    EXPECT_EQ(l.peer()->snapshot_fail_term, TERM);
    EXPECT_TRUE(l.follower.firsts().empty());
  }
}

TEST(ReplicaCycle, ARefusalIsRecordedOnlyByTheLeaderOfItsTerm) {
  Leader l(4);
  cluster_note_ae_refused(l.c(), 0, TERM - 1);
  EXPECT_EQ(l.peer()->last_refusal_ms.load(), 0u);
  cluster_note_ae_refused(l.c(), 0, TERM);
  EXPECT_NE(l.peer()->last_refusal_ms.load(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// The workers.

TEST(ReplicaWorkers, AThreadPerPeerAnswersAPostedRequestAndStopJoinsIt) {
  Leader l(4);
  l.append(4);
  ASSERT_EQ(cluster_replica_workers_start(l.c(), 0, 1), 0);
  EXPECT_EQ(l.peer()->worker.thread_started, 1);
  uint64_t generation = l.c()->ack_generation.load();
  ReplicaWorker* w = &l.peer()->worker;
  pthread_mutex_lock(&w->mutex);
  w->target_seq = 4;
  w->request_term = TERM;
  w->lane = 0;
  w->done = 0;
  w->request_pending = 1;
  pthread_cond_broadcast(&w->cond);
  for (int waited = 0; !w->done && waited < SAFETY_MS; waited += 20) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += 20 * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    pthread_cond_timedwait(&w->cond, &w->mutex, &deadline);
  }
  EXPECT_EQ(w->done, 1);
  EXPECT_EQ(w->result, 1);
  EXPECT_EQ(w->answered_seq, 4u);
  pthread_mutex_unlock(&w->mutex);
  EXPECT_GT(l.c()->ack_generation.load(), generation);
  cluster_replica_workers_stop(l.c());
  EXPECT_EQ(w->thread_started, 0);
  EXPECT_EQ(w->request_buf, nullptr);
  // A stopped worker takes no simulated step either.
  w->request_pending = 1;
  EXPECT_EQ(cluster_sim_peer_replica_tick(l.c(), 0), 0);
  EXPECT_EQ(cluster_sim_peer_replica_tick(l.c(), LEDGER_MAX_NODES), 0);
}

TEST(ReplicaWorkers, TheSimulatedTransportStartsNoThreadAndSendsOneRequestAtATime) {
  Leader l(4);
  l.append(6);
  struct Sim {
    std::vector<uint64_t> firsts;
  } sim;
  cluster_set_rpc_hook(
      l.c(),
      [](void* ctx, uint32_t, const uint8_t* request, uint32_t, uint8_t* response, uint32_t cap, uint32_t* len) {
        WireAppendEntries r;
        cluster_ae_request_decode(request + WIRE_HEADER_SIZE, &r);
        static_cast<Sim*>(ctx)->firsts.push_back(r.first_seq);
        std::vector<uint8_t> f = FakeFollower::frame_of(Reply{}, Seen{r.first_seq, r.first_seq + r.entry_count - 1, 0});
        if (f.size() > cap) return -1;
        memcpy(response, f.data(), f.size());
        *len = uint32_t(f.size());
        return 0;
      },
      &sim);
  ASSERT_EQ(cluster_replica_workers_start(l.c(), 0, 1), 0);
  EXPECT_EQ(l.peer()->worker.thread_started, 0);
  EXPECT_EQ(l.cycle(6), 1);
  EXPECT_EQ(sim.firsts, (std::vector<uint64_t>{1, 3, 5}));
  EXPECT_EQ(l.peer()->ae_pipe, nullptr);
  EXPECT_EQ(l.match(), 6u);
  cluster_set_rpc_hook(l.c(), nullptr, nullptr);
}
