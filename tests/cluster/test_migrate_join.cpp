// The warm join's driver over a fake source (plan, chunked ranges, injected faults), the source client over a
// loopback socket, and the join's ways in: source choice, refusals before any dial, one join at a time.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/ledger_cluster.h"
#include "cluster/ledger_migrate.h"
#include "cluster/ledger_migrate_engine.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"
#include "support/test_fd.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"
#include "wal/wal.h"
#include "wal/wal_test_support.h"

namespace {

using test_support::Fd;

constexpr uint64_t TERM = 2;
constexpr int32_t LEDGER = 7;
constexpr uint32_t PAYLOAD_BYTES = 600;  // four frames make a range of three chunks

enum class Fault {
  NONE,
  TOTAL_CHANGES,  // the second chunk announces another total
  WRONG_OFFSET,   // the second chunk echoes another offset
  SKIP_SEQ,       // the range lacks one seq
  NOT_RETAINED,   // reply status 2
  UNACCOUNTED,    // reply status 1
  ZERO_CHUNK,     // an empty chunk without the last flag
  BAD_TYPE,       // an entry of frame type 5
  REPLY_CRC,      // the reply fails its wire CRC
  FRAME_CRC,      // an entry's CRC does not cover its frame
};

uint32_t frame_crc(const MigFrameEntry& e, const uint8_t* payload) {
  WalFrameHeader h{};
  h.magic = WAL_FRAME_MAGIC;
  h.version = WAL_FORMAT_VERSION;
  h.frame_type = e.frame_type;
  h.batch_seq = e.batch_seq;
  h.ledger_id = e.ledger_id;
  h.count = 1;  // one record under a ledger id
  h.payload_len = e.payload_len;
  h.term = e.term;
  h.global_seq = e.global_seq;
  uint8_t bytes[WAL_FRAME_HEADER_SIZE];
  wal_frame_header_encode(&h, bytes);
  return crc32_frame_bytes(bytes, payload, e.payload_len, nullptr, 0);
}

// A source holding frames 1..tail that answers offers with a fixed plan and pulls from its frames; a fault hits
// only pulls whose range reaches fault_from.
struct FakeSource {
  MigPlanHeader plan{};
  std::vector<SeqRange> ranges;
  Fault fault = Fault::NONE;
  uint64_t fault_from = 0;
  std::vector<uint8_t> offered;
  uint32_t pulls = 0;

  void plan_ranges(uint64_t common, uint64_t target, std::vector<SeqRange> r) {
    plan = MigPlanHeader{};
    plan.source_node_id = 2;
    plan.common = common;
    plan.target = target;
    plan.source_window_size = MIG_WINDOW_FRAMES;
    ranges = std::move(r);
  }

  bool faulty(uint64_t hi) const { return fault != Fault::NONE && hi >= fault_from; }

  std::vector<uint8_t> collect(uint64_t lo, uint64_t hi) const {
    std::vector<uint8_t> out;
    for (uint64_t seq = lo; seq <= hi; seq++) {
      if (faulty(hi) && fault == Fault::SKIP_SEQ && seq == fault_from + 1) continue;
      std::vector<uint8_t> payload(PAYLOAD_BYTES, uint8_t(seq));
      MigFrameEntry e{seq, TERM, 0, LEDGER, PAYLOAD_BYTES, 0, seq};
      if (faulty(hi) && fault == Fault::BAD_TYPE && seq == fault_from) e.frame_type = 5;
      e.crc = frame_crc(e, payload.data());
      if (faulty(hi) && fault == Fault::FRAME_CRC && seq == fault_from) e.crc ^= 1;
      uint8_t head[MIG_FRAME_ENTRY_BYTES];
      mig_frame_entry_encode(&e, head);
      out.insert(out.end(), head, head + sizeof(head));
      out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
  }

  // The reply payload to one request, as a source would answer it.
  int answer(int kind, const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t capacity) {
    if (kind == 1) {
      offered.assign(request, request + length);
      plan.range_count = uint32_t(ranges.size());
      return mig_wire_plan_encode(reply, capacity, &plan, ranges.data(), uint32_t(ranges.size()));
    }
    pulls++;
    MigRangeRequest r{};
    if (mig_wire_range_request_decode(request, length, &r) != 0) return -1;
    MigRangeReplyHeader h{2, MIG_PULL_CHUNK, r.lo, r.hi, r.offset, 0, 0, 1};
    if (faulty(r.hi) && (fault == Fault::NOT_RETAINED || fault == Fault::UNACCOUNTED)) {
      h.status = fault == Fault::NOT_RETAINED ? MIG_PULL_NOT_RETAINED : MIG_PULL_UNACCOUNTED;
      return mig_wire_range_reply_encode(reply, capacity, &h, nullptr);
    }
    std::vector<uint8_t> range = collect(r.lo, r.hi);
    if (r.offset > range.size()) return -1;
    uint64_t left = range.size() - r.offset;
    h.total = range.size();
    h.chunk_len = uint32_t(left < MIG_RANGE_CHUNK_MAX ? left : MIG_RANGE_CHUNK_MAX);
    h.last = r.offset + h.chunk_len == range.size() ? 1 : 0;
    if (faulty(r.hi) && r.offset > 0 && fault == Fault::TOTAL_CHANGES) h.total += 1;
    if (faulty(r.hi) && r.offset > 0 && fault == Fault::WRONG_OFFSET) h.offset += 1;
    if (faulty(r.hi) && fault == Fault::ZERO_CHUNK) {
      h.chunk_len = 0;
      h.last = 0;
    }
    return mig_wire_range_reply_encode(reply, capacity, &h, range.data() + r.offset);
  }
};

// The ops of a join over FakeSource, recording what was applied.
struct FakeJoin {
  FakeSource source;
  std::vector<uint64_t> applied;
  int fail_apply_at = 0;  // the gseq whose apply answers -1

  static int rpc(void* user, int kind, const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t capacity) {
    FakeJoin* j = static_cast<FakeJoin*>(user);
    int n = j->source.answer(kind, request, length, reply, capacity);
    if (n >= 0 && kind == 2 && j->source.faulty(get_u64le(request + 24)) && j->source.fault == Fault::REPLY_CRC)
      return -3;  // what the source client answers for such a reply
    return n;
  }
  static int apply(void* user, const MigFrameEntry* entry, const uint8_t* payload) {
    FakeJoin* j = static_cast<FakeJoin*>(user);
    if (entry->global_seq == uint64_t(j->fail_apply_at)) return -1;
    EXPECT_EQ(payload[0], uint8_t(entry->global_seq));
    j->applied.push_back(entry->global_seq);
    return 0;
  }
  // The real join's store without an engine: the frame CRC check only.
  static int store(void* user, const uint8_t* range, uint64_t length) {
    MigSourceConn conn{-1, "fake:1", 1000, nullptr, nullptr};
    (void)user;
    return mig_client_store(&conn, range, length);
  }

  int run(bool with_apply, MigJoinResult* result) {
    MigJoinOps ops{&rpc, with_apply ? &apply : nullptr, this, &store};
    return mig_join_run(nullptr, 0, MIG_WINDOW_FRAMES, 1, 0, &ops, result);
  }
};

std::vector<uint64_t> seqs(uint64_t lo, uint64_t hi) {
  std::vector<uint64_t> out;
  for (uint64_t s = lo; s <= hi; s++)
    out.push_back(s);
  return out;
}

TEST(MigrateJoinRun, AJoinerEqualToTheSourcePullsNothingAndIsCaughtUp) {
  FakeJoin j;
  j.source.plan_ranges(3072, 3072, {});
  MigJoinResult r;
  EXPECT_EQ(j.run(true, &r), 0);
  EXPECT_EQ(r.verified_coverage, 3072u);
  EXPECT_EQ(r.caught_up, 1u);
  EXPECT_EQ(j.source.pulls, 0u);
  // A source whose target lies above the common prefix but plans nothing leaves the joiner short.
  j.source.plan_ranges(3072, 4000, {});
  EXPECT_EQ(j.run(true, &r), 0);
  EXPECT_EQ(r.caught_up, 0u);
}

TEST(MigrateJoinRun, PullsEveryRangeInChunksAndAppliesInOrder) {
  FakeJoin j;
  j.source.plan_ranges(0, 8, {{1, 4}, {5, 8}});
  MigJoinResult r;
  ASSERT_EQ(j.run(true, &r), 0);
  EXPECT_EQ(j.applied, seqs(1, 8));
  EXPECT_EQ(r.frames_applied, 8u);
  EXPECT_EQ(r.ranges_done, 2u);
  EXPECT_EQ(r.verified_coverage, 8u);
  EXPECT_EQ(r.caught_up, 1u);
  EXPECT_EQ(j.source.pulls, 6u);  // 4 x 640 bytes: chunks of 944, 944 and 672 per range
  // The offer carries this node's id, W and no window.
  MigOfferHeader offer{};
  std::vector<MigWindow> windows(MIG_WIRE_MAX_SEGMENTS);
  uint32_t n = 99;
  ASSERT_EQ(
      mig_wire_offer_decode(j.source.offered.data(), uint32_t(j.source.offered.size()), &offer, windows.data(), &n), 0);
  EXPECT_EQ(offer.joiner_node_id, 1u);
  EXPECT_EQ(offer.window_size, MIG_WINDOW_FRAMES);
  EXPECT_EQ(n, 0u);
}

TEST(MigrateJoinRun, AVerifyOnlyJoinChecksAndCountsButAppliesNothing) {
  FakeJoin j;
  j.source.plan_ranges(0, 8, {{1, 4}, {5, 8}});
  MigJoinResult r;
  ASSERT_EQ(j.run(false, &r), 0);
  EXPECT_TRUE(j.applied.empty());
  EXPECT_EQ(r.frames_applied, 8u);
  EXPECT_EQ(r.verified_coverage, 8u);
  EXPECT_EQ(r.caught_up, 1u);
}

TEST(MigrateJoinRun, ACoveredRangeIsSkippedAndAPartlyCoveredOneIsPulledFromCoverage) {
  FakeJoin j;
  j.source.plan_ranges(6, 10, {{1, 4}, {5, 8}, {9, 10}});
  MigJoinResult r;
  ASSERT_EQ(j.run(true, &r), 0);
  EXPECT_EQ(j.applied, seqs(7, 10));
  EXPECT_EQ(r.ranges_done, 2u);
}

// Every fault in the second range: the first stays applied, nothing of the second is.
TEST(MigrateJoinRun, AFaultyRangeEndsTheJoinWithNothingOfItApplied) {
  struct Case {
    Fault fault;
    int rc;
  } cases[] = {
      {Fault::TOTAL_CHANGES, -3}, {Fault::WRONG_OFFSET, -3}, {Fault::SKIP_SEQ, -6},
      {Fault::NOT_RETAINED, -7},  {Fault::UNACCOUNTED, -6},  {Fault::ZERO_CHUNK, -3},
      {Fault::BAD_TYPE, -3},      {Fault::REPLY_CRC, -3},    {Fault::FRAME_CRC, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.fault));
    FakeJoin j;
    j.source.plan_ranges(0, 8, {{1, 4}, {5, 8}});
    j.source.fault = c.fault;
    j.source.fault_from = 5;
    MigJoinResult r;
    EXPECT_EQ(j.run(true, &r), c.rc);
    EXPECT_EQ(j.applied, seqs(1, 4));
    EXPECT_EQ(r.verified_coverage, 4u);
    EXPECT_EQ(r.ranges_done, 1u);
    EXPECT_EQ(r.caught_up, 0u);
  }
}

TEST(MigrateJoinRun, AFailedApplyStopsAtItsFrameAndKeepsTheFramesBefore) {
  FakeJoin j;
  j.source.plan_ranges(0, 8, {{1, 8}});
  j.fail_apply_at = 6;
  MigJoinResult r;
  EXPECT_EQ(j.run(true, &r), -4);
  EXPECT_EQ(j.applied, seqs(1, 5));
  EXPECT_EQ(r.verified_coverage, 5u);
}

TEST(MigrateJoinRun, PlanStatusAndArgumentRefusals) {
  FakeJoin j;
  j.source.plan_ranges(0, 5000, {{1025, 2048}});
  j.source.plan.status = MIG_PLAN_SOURCE_LACKS_NEXT;
  MigJoinResult r;
  EXPECT_EQ(j.run(true, &r), -5);
  EXPECT_EQ(r.plan_status, uint32_t(MIG_PLAN_SOURCE_LACKS_NEXT));
  EXPECT_EQ(j.source.pulls, 0u);
  j.source.plan_ranges(0, 8, {{0, 4}});
  EXPECT_EQ(j.run(true, &r), -3);  // a range starting at seq 0
  EXPECT_TRUE(j.applied.empty());

  MigJoinOps ops{&FakeJoin::rpc, nullptr, &j, nullptr};
  EXPECT_EQ(mig_join_run(nullptr, 0, 0, 1, 0, &ops, &r), -1);
  EXPECT_EQ(mig_join_run(nullptr, 1, MIG_WINDOW_FRAMES, 1, 0, &ops, &r), -1);
  std::vector<MigWindow> many(MIG_WIRE_MAX_SEGMENTS + 1);
  EXPECT_EQ(mig_join_run(many.data(), MIG_WIRE_MAX_SEGMENTS + 1, MIG_WINDOW_FRAMES, 1, 0, &ops, &r), -1);
  MigJoinOps no_rpc{nullptr, nullptr, &j, nullptr};
  EXPECT_EQ(mig_join_run(nullptr, 0, MIG_WINDOW_FRAMES, 1, 0, &no_rpc, &r), -1);
  // An RPC failure or a short plan is a failed exchange.
  MigJoinOps failing{[](void*, int, const uint8_t*, uint32_t, uint8_t*, uint32_t) { return -1; }, nullptr, nullptr,
                     nullptr};
  EXPECT_EQ(mig_join_run(nullptr, 0, MIG_WINDOW_FRAMES, 1, 0, &failing, &r), -2);
}

// ---------------------------------------------------------------------------------------------------------------
// The source client over a loopback socket.

Fd listen_loopback() {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  EXPECT_EQ(bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(listen(fd.fd, 8), 0);
  return fd;
}

std::string address_of(const Fd& listener) { return "127.0.0.1:" + std::to_string(test_support::port_of(listener.fd)); }

// 1 when a connection is waiting on the listener (after waiting up to wait_ms).
int pending_connection(const Fd& listener, int wait_ms) {
  pollfd p{listener.fd, POLLIN, 0};
  return poll(&p, 1, wait_ms);
}

bool read_all(int fd, uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = recv(fd, out + done, n - done, 0);
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// Serves one connection with FakeSource's answers until the joiner closes it; flip_crc_on the index of the reply
// whose CRC is spoiled (-1 none); error_on the index answered as an error reply.
struct LoopbackSource {
  Fd listener = listen_loopback();
  FakeSource source;
  int flip_crc_on = -1, error_on = -1;
  std::atomic<int> served{0};
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      Fd conn(accept(listener.fd, nullptr, nullptr));
      timeval tv{5, 0};
      setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::vector<uint8_t> request(CONN_BUF), reply(WIRE_HEADER_SIZE + MIG_OFFER_REPLY_CAP);
      for (int i = 0; i < 64; i++) {
        uint8_t head[WIRE_HEADER_SIZE];
        if (!read_all(conn.fd, head, sizeof(head))) return;
        WireHeader h{};
        wire_header_decode(head, &h);
        if (h.payload_len > request.size() || !read_all(conn.fd, request.data(), h.payload_len)) return;
        int kind = h.msg_type == MSG_MIGRATION_OFFER ? 1 : 2;
        int n =
            source.answer(kind, request.data(), h.payload_len, reply.data() + WIRE_HEADER_SIZE, MIG_OFFER_REPLY_CAP);
        uint8_t type = kind == 1 ? MSG_REPLY_MIGRATION_OFFER : MSG_REPLY_MIGRATION_RANGE_PULL;
        if (i == error_on) {
          n = 4;
          type = MSG_REPLY_ERROR;
        }
        WireHeader out{WIRE_MAGIC, WIRE_VERSION, type, 0, uint32_t(n), 0, 0, 0};
        wire_header_encode(&out, reply.data());
        out.crc = wire_crc32(reply.data(), reply.data() + WIRE_HEADER_SIZE, uint32_t(n)) ^ (i == flip_crc_on ? 1 : 0);
        wire_header_encode(&out, reply.data());
        if (send(conn.fd, reply.data(), WIRE_HEADER_SIZE + size_t(n), MSG_NOSIGNAL) < 0) return;
        served++;
      }
    });
  }
  ~LoopbackSource() {
    if (thread.joinable()) thread.join();
  }
};

TEST(MigrateClient, AJoinOverTheSocketEndsAtAReplyFailingItsCrcWithNothingOfTheRangeApplied) {
  LoopbackSource s;
  s.source.plan_ranges(0, 8, {{1, 4}, {5, 8}});
  s.flip_crc_on = 5;  // the second range's second chunk
  s.start();
  MigSourceConn conn{-1, {}, 2000, nullptr, nullptr};
  snprintf(conn.address, sizeof(conn.address), "%s", address_of(s.listener).c_str());
  std::vector<uint64_t> applied;
  struct Ctx {
    MigSourceConn* conn;
    std::vector<uint64_t>* applied;
  } ctx{&conn, &applied};
  MigJoinOps ops{[](void* u, int kind, const uint8_t* rq, uint32_t len, uint8_t* rp, uint32_t cap) {
                   return mig_client_rpc(static_cast<Ctx*>(u)->conn, kind, rq, len, rp, cap);
                 },
                 [](void* u, const MigFrameEntry* e, const uint8_t*) {
                   static_cast<Ctx*>(u)->applied->push_back(e->global_seq);
                   return 0;
                 },
                 &ctx, nullptr};
  MigJoinResult r;
  EXPECT_EQ(mig_join_run(nullptr, 0, MIG_WINDOW_FRAMES, 1, 0, &ops, &r), -3);
  EXPECT_EQ(applied, seqs(1, 4));
  EXPECT_EQ(conn.fd, -1);  // the connection was closed
}

TEST(MigrateClient, AnErrorReplyFailsTheRequestAndKeepsTheConnection) {
  LoopbackSource s;
  s.source.plan_ranges(0, 4, {{1, 4}});
  s.error_on = 0;
  s.start();
  MigSourceConn conn{-1, {}, 2000, nullptr, nullptr};
  snprintf(conn.address, sizeof(conn.address), "%s", address_of(s.listener).c_str());
  uint8_t offer[MIG_OFFER_HEADER_BYTES];
  MigOfferHeader h{1, MIG_WINDOW_FRAMES, 0, 0};
  ASSERT_EQ(mig_wire_offer_encode(offer, sizeof(offer), &h, nullptr, 0), int(MIG_OFFER_HEADER_BYTES));
  std::vector<uint8_t> reply(MIG_OFFER_REPLY_CAP);
  EXPECT_EQ(mig_client_rpc(&conn, 1, offer, sizeof(offer), reply.data(), uint32_t(reply.size())), -1);
  EXPECT_GE(conn.fd, 0);
  // The same connection answers the next request; the raw form hands back the reply type.
  uint8_t type = 0;
  int n = ledger_migrate_rpc(nullptr, &conn.fd, conn.address, 2000, MSG_MIGRATION_OFFER, offer, sizeof(offer),
                             reply.data(), uint32_t(reply.size()), &type);
  EXPECT_EQ(n, int(MIG_PLAN_HEADER_BYTES + MIG_SEQ_RANGE_BYTES));
  EXPECT_EQ(type, uint8_t(MSG_REPLY_MIGRATION_OFFER));
  ledger_migrate_rpc_close(&conn.fd);
  EXPECT_EQ(conn.fd, -1);
}

TEST(MigrateClient, MalformedAddressesFailBeforeAnyConnection) {
  Fd listener = listen_loopback();
  std::string port = std::to_string(test_support::port_of(listener.fd));
  std::string long_host(96, 'a');
  const std::string cases[] = {"127.0.0.1", ":" + port, long_host + ":" + port};
  for (const std::string& address : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(mig_client_connect(nullptr, address.c_str(), 1000), -1);
  }
  EXPECT_EQ(pending_connection(listener, 0), 0);
  int fd = mig_client_connect(nullptr, ("127.0.0.1:" + port).c_str(), 1000);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pending_connection(listener, 1000), 1);
  ledger_migrate_rpc_close(&fd);
}

// ---------------------------------------------------------------------------------------------------------------
// The ways in, over a cluster state with two configured peers and a view the test owns.

struct JoinNode {
  test_support::TempDir dir{"obridb-mjoin"};
  std::unique_ptr<NodeConfig> config{new NodeConfig()};
  ClusterState* cluster = nullptr;
  std::atomic<uint64_t> coverage{0};
  std::atomic<uint8_t> caught_up{0}, running{0};
  WalState* wal = nullptr;
  Fd listener = listen_loopback();  // peer 2's client address

  static JoinNode* current;
  static MigJoinEngineView view(LedgerEngine*) {
    return MigJoinEngineView{current->config.get(), current->cluster,    current->wal,      0,
                             &current->coverage,    &current->caught_up, &current->running, nullptr};
  }

  JoinNode() {
    ledger_config_defaults(config.get());
    config->node_id = 1;
    snprintf(config->data_dir, sizeof(config->data_dir), "%s", dir.path.c_str());
    snprintf(config->node_addr, sizeof(config->node_addr), "127.0.0.1:%u", unsigned(test_support::free_port()));
    snprintf(config->peer_addr[2], sizeof(config->peer_addr[2]), "%s", address_of(listener).c_str());
    snprintf(config->peer_addr[3], sizeof(config->peer_addr[3]), "127.0.0.1:%u", unsigned(test_support::free_port()));
    config->peer_count = 2;
    cluster = cluster_state_alloc();
    EXPECT_EQ(cluster_init(cluster, config.get()), 0);
    current = this;
    mig_join_engine_view_test_hook = &JoinNode::view;
  }
  ~JoinNode() {
    mig_join_engine_view_test_hook = nullptr;
    current = nullptr;
    cluster_state_free(cluster);
  }
  ClusterPeer* peer(uint32_t node_id) {
    for (uint32_t i = 0; i < cluster->peer_count; i++)
      if (cluster->peers[i].node_id == node_id) return &cluster->peers[i];
    return nullptr;
  }
  // Heard and acknowledging now: a live peer.
  void make_live(uint32_t node_id) {
    ClusterPeer* p = peer(node_id);
    ASSERT_NE(p, nullptr);
    p->heard = 1;
    p->last_heard_ms = p->ack_ms = ledger_now_ms() == 0 ? 1 : ledger_now_ms();
  }
  LedgerEngine* engine() { return reinterpret_cast<LedgerEngine*>(this); }  // only the view hook reads it
};
JoinNode* JoinNode::current = nullptr;

TEST(MigrateJoinSource, AutoWithOnlyLearnersOrSilentPeersFindsNoSource) {
  JoinNode node;
  MigJoinResult r;
  EXPECT_EQ(ledger_migrate_join_from_source(node.engine(), "auto", 1, 0, 500, &r), -2);  // all silent
  node.make_live(2);
  node.make_live(3);
  node.peer(2)->role = CLUSTER_ROLE_LEARNER;
  node.peer(3)->role = CLUSTER_ROLE_LEARNER;
  EXPECT_EQ(ledger_migrate_join_from_source(node.engine(), "", 1, 0, 500, &r), -2);
  EXPECT_EQ(pending_connection(node.listener, 0), 0);
  EXPECT_EQ(node.running.load(), 0u);
}

TEST(MigrateJoinSource, AutoDialsTheLiveVoter) {
  JoinNode node;
  node.make_live(2);
  MigJoinResult r;
  // The listener never answers: the connection reached it, the exchange then fails.
  std::atomic<bool> dialled{false};
  std::thread closer([&] {
    if (pending_connection(node.listener, 5000) == 1) dialled = Fd(accept(node.listener.fd, nullptr, nullptr)).fd >= 0;
  });
  EXPECT_EQ(ledger_migrate_join_from_source(node.engine(), "auto", 1, 0, 2000, &r), -2);
  closer.join();
  EXPECT_TRUE(dialled.load());
}

TEST(MigrateJoinSource, ASourceThatIsNoConfiguredPeerIsRefusedBeforeAnyDial) {
  JoinNode node;
  Fd stranger = listen_loopback();
  std::string address = address_of(stranger);
  MigJoinResult r;
  EXPECT_EQ(ledger_migrate_join_from_source(node.engine(), address.c_str(), 1, 0, 500, &r), -2);
  EXPECT_EQ(ledger_migrate_join_async(node.engine(), address.c_str(), 1, 0, 500), -1);
  EXPECT_EQ(pending_connection(stranger, 100), 0);
  EXPECT_EQ(node.running.load(), 0u);
}

TEST(MigrateJoinSource, OneJoinAtATime) {
  JoinNode node;
  std::string source = node.config->peer_addr[2];
  ASSERT_EQ(ledger_migrate_join_async(node.engine(), source.c_str(), 1, 0, 5000), 0);
  // The first join holds its connection to the silent source; every second start is refused without a dial.
  ASSERT_EQ(pending_connection(node.listener, 5000), 1);
  Fd first(accept(node.listener.fd, nullptr, nullptr));
  EXPECT_EQ(node.coverage.load(), 1u);
  EXPECT_EQ(ledger_migrate_join_async(node.engine(), source.c_str(), 1, 0, 5000), -1);
  MigJoinResult r;
  EXPECT_EQ(ledger_migrate_join_from_source(node.engine(), source.c_str(), 1, 0, 5000, &r), -1);
  EXPECT_EQ(pending_connection(node.listener, 100), 0);
  first.reset();  // the first join's exchange fails and it ends
  for (int i = 0; i < 500 && node.running.load() != 0; i++)
    usleep(10000);
  EXPECT_EQ(node.running.load(), 0u);
}

TEST(MigrateJoinSource, AnApplyingJoinNeedsASingleLaneLogAndRefusesBeforeAnyDial) {
  JoinNode node;
  std::string source = node.config->peer_addr[2];
  MigJoinResult r;
  EXPECT_EQ(ledger_migrate_join_from_source(node.engine(), source.c_str(), 1, 1, 500, &r), -1);  // no log
  waltest::TempDir dir;
  std::unique_ptr<NodeConfig> wal_config = waltest::make_config(dir.path);
  wal_config->wal_lane_count = 2;
  waltest::WalPtr wal = waltest::open_wal(wal_config.get());
  ASSERT_NE(wal, nullptr);
  node.wal = wal.get();
  EXPECT_EQ(ledger_migrate_join_from_source(node.engine(), source.c_str(), 1, 1, 500, &r), -1);
  EXPECT_EQ(pending_connection(node.listener, 100), 0);
  EXPECT_EQ(node.running.load(), 0u);
}

// Under storage encryption a frame's CRC covers its sealed bytes, which do not travel: it is not checked.
TEST(MigrateJoinSource, FrameCrcsAreCheckedOnlyWithoutStorageEncryption) {
  JoinNode node;
  FakeSource source;
  source.fault = Fault::FRAME_CRC;
  source.fault_from = 2;
  std::vector<uint8_t> range = source.collect(1, 4);
  MigSourceConn conn{-1, "fake:1", 1000, nullptr, node.engine()};
  EXPECT_EQ(mig_client_store(&conn, range.data(), range.size()), -3);
  node.config->storage_encryption_enabled = 1;
  EXPECT_EQ(mig_client_store(&conn, range.data(), range.size()), 0);
}

}  // namespace
