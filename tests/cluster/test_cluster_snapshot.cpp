// Snapshot shipping from a leader set up by hand: the chunk stream over the simulated transport (resume after an
// offset mismatch, a single-chunk file, a term change between chunks, the chain-mode skip and probe, two followers
// sharing one open descriptor) and over a loopback socket with its window (a follower that answers mid-stream as
// covered and leaves acknowledgements to drain); the replies' bookkeeping and the install hold.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"
#include "store/snapshot_store.h"
#include "support/test_fd.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"

namespace {

using clustertest::LogCapture;
using test_support::Fd;
using test_support::port_of;

constexpr uint64_t TERM = 3;
// The snapshot's term is below TERM, so the snapshot position and the leader's own term stay
// distinguishable: a chunk must state TERM (3) in its term field, not SNAP_TERM (2).
constexpr uint64_t SNAP_SEQ = 500, SNAP_TERM = 2;
// The resume test compares twice this size with the literal 409,600, so it holds only while a
// chunk is 204,800 bytes. Tests that need small files switch the size with ChunkBytes instead.
constexpr uint32_t CHUNK = SNAPSHOT_RPC_CHUNK_BYTES;
constexpr int SAFETY_MS = 10000;  // a bound on every wait of the socket follower; none is expected to reach it

// Lets unique_ptr give the state back through cluster_state_free, the counterpart of
// cluster_state_alloc, rather than through delete.
struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};

// Sets the chunk-size switch for a scope.
struct ChunkBytes {
  // The switch takes no cluster state, so it would outlast the test that set it. The destructor
  // writes 0 so that a size of 4096 does not leak into tests that count on CHUNK. The constructor
  // must run before the send whose chunks it is to shrink.
  explicit ChunkBytes(uint32_t bytes) { cluster_test_set_snapshot_chunk_bytes(bytes); }
  ~ChunkBytes() { cluster_test_set_snapshot_chunk_bytes(0); }
};

// One chunk as a follower received it.
struct Chunk {
  uint64_t term, seq, offset, total;
  uint32_t leader, len;
  uint8_t last, mode, key_format;
  // The offset and last fields are left out of the check on purpose of the probe test, which
  // asserts them separately. A chunk that carries part of a file has a non-zero total and so never
  // matches.
  bool probe() const { return seq == 0 && total == 0 && len == 0; }
};

// The values fill Chunk in declaration order, so reordering its fields would silently mix them up.
// Bytes 16 to 23 of the chunk header are not decoded. The caller must already hold
// WIRE_HEADER_SIZE + SNAPSHOT_CHUNK_HEADER_BYTES bytes: the simulated hook checks the length
// first, and the socket follower reads exactly that many.
Chunk decode_chunk(const uint8_t* request) {
  const uint8_t* h = request + WIRE_HEADER_SIZE;
  return Chunk{get_u64le(h),
               get_u64le(h + 8),
               get_u64le(h + 24),
               get_u64le(h + 32),
               get_u32le(h + 40),
               get_u32le(h + 44),
               h[48],
               h[49],
               h[50]};
}

// A follower's answer to one chunk.
struct Answer {
  // The defaults form a success in TERM from a follower in the leader's default chain mode, so a
  // script sets just the fields in which its answer differs.
  uint8_t success = 1, code = 0, mode = 1;
  uint64_t term = TERM, index = SNAP_SEQ, offset = 0;
  uint64_t lane0 = 0;
};

uint32_t encode_answer(const Answer& a, uint8_t* out) {
  uint8_t* p = out + WIRE_HEADER_SIZE;
  // Clears the reply bytes that no field below fills, among them 27 to 31 and those after lane 0's
  // value. The socket follower passes an uninitialised stack array, which would otherwise go out
  // as it is.
  memset(p, 0, SNAPSHOT_REPLY_BYTES);
  put_u64le(p, a.term);
  put_u64le(p + 8, a.index);
  put_u64le(p + 16, a.offset);
  p[24] = a.success;
  p[25] = a.code;
  p[26] = a.mode;
  put_u64le(p + 32, a.lane0);
  // The header is encoded twice because the checksum takes the encoded header as input: first with
  // a crc of 0, then again with the computed value in place. Changing a header field after
  // wire_crc32 would make the checksum wrong.
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, MSG_REPLY_INSTALL_SNAPSHOT, 0, SNAPSHOT_REPLY_BYTES, 0, 0, 0};
  wire_header_encode(&h, out);
  h.crc = wire_crc32(out, p, SNAPSHOT_REPLY_BYTES);
  wire_header_encode(&h, out);
  return WIRE_HEADER_SIZE + SNAPSHOT_REPLY_BYTES;
}

// A follower that stages in order: a gap is answered with the offset it expects, the last chunk installs.
Answer staging_answer(const Chunk& c, uint64_t* staged) {
  Answer a;
  // A probe carries no data, so it is accepted without moving the staged position; the first real
  // chunk is still expected where it was.
  if (c.probe()) return a;
  // A refused chunk leaves the staged position alone, so each chunk behind a gap gets the same
  // expected offset. With 409,600 staged, a chunk at 0 is refused with offset 409,600; the chunk
  // then sent from there adds 204,800 and brings the position to 614,400.
  if (c.offset != *staged) {
    a.success = 0;
    a.code = SNAPSHOT_CODE_OFFSET;
    a.offset = *staged;
    return a;
  }
  *staged += c.len;
  a.offset = *staged;
  if (c.last) a.lane0 = c.seq;
  return a;
}

// The simulated transport: every request to a node goes to its script; the default one stages in order.
struct SimFollowers {
  // Guards seen alone. The script and staged are used without it, so a script must be in place
  // before the send starts.
  std::mutex mu;
  std::vector<std::pair<uint32_t, Chunk>> seen;  // node id, chunk
  std::function<Answer(uint32_t node, const Chunk&)> script;
  // Indexed by node id, not by peer slot: followers 2 and 3 use entries 2 and 3, and a node id
  // above 3 would run past the array.
  uint64_t staged[4] = {};

  SimFollowers() {
    // The lambda keeps a pointer to this object, and simulate() passes the object's address to the
    // hook as well, so it has to stay at one address. The mutex member already rules out copying
    // and moving.
    script = [this](uint32_t node, const Chunk& c) { return staging_answer(c, &staged[node]); };
  }
  static int hook(void* ctx, uint32_t node, const uint8_t* request, uint32_t len, uint8_t* response, uint32_t cap,
                  uint32_t* response_len) {
    auto* self = static_cast<SimFollowers*>(ctx);
    if (len < WIRE_HEADER_SIZE + SNAPSHOT_CHUNK_HEADER_BYTES || cap < WIRE_HEADER_SIZE + SNAPSHOT_REPLY_BYTES)
      return -1;
    Chunk c = decode_chunk(request);
    {
      // The lock ends before the script runs. In the shared-descriptor test the script for node 2
      // starts a send to node 3, which comes back into this hook; a std::mutex still held by the
      // same thread would deadlock there.
      std::lock_guard<std::mutex> g(self->mu);
      self->seen.push_back({node, c});
    }
    *response_len = encode_answer(self->script(node, c), response);
    return 0;
  }
  std::vector<Chunk> chunks_to(uint32_t node) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Chunk> out;
    for (auto& s : seen)
      if (s.first == node) out.push_back(s.second);
    return out;
  }
};

// A leader (node 1) in TERM with followers 2 and 3, its snapshot in its data directory.
struct Leader {
  // Declared ahead of cluster, so it is destroyed after it: the data directory still exists while
  // the state is being freed.
  test_support::TempDir dir{"cluster-snapshot"};
  std::unique_ptr<ClusterState, StateFree> cluster;
  SimFollowers sim;

  // The port given here is where node 2's fabric address points. The default, 7001, is just a
  // configured address for tests on the simulated transport; the socket tests pass the port of a
  // real listener, or of one nobody listens on.
  explicit Leader(uint16_t follower_fabric_port = 7001) {
    std::unique_ptr<NodeConfig> c(new NodeConfig());
    ledger_config_defaults(c.get());
    c->node_id = 1;
    snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.path.c_str());
    snprintf(c->node_addr, sizeof(c->node_addr), "127.0.0.1:%u", unsigned(test_support::free_port()));
    for (uint32_t id = 2; id <= 3; id++) {
      snprintf(c->peer_addr[id], sizeof(c->peer_addr[id]), "127.0.0.1:%u", 7100 + id);
      snprintf(c->peer_fabric[id], sizeof(c->peer_fabric[id]), "127.0.0.1:%u",
               id == 2 ? unsigned(follower_fabric_port) : 7003u);
    }
    c->peer_count = 2;
    c->repl_connect_timeout_ms = 2000;
    c->peer_rpc_io_timeout_ms = 2000;
    cluster.reset(cluster_state_alloc());
    // A constructor cannot use the ASSERT macros, which return from the function they stand in, so
    // a failed setup aborts the test program.
    if (cluster_init(cluster.get(), c.get()) != 0 || cluster->peer_count != 2) abort();
    // Leadership is written straight into the state with no election. The term must be the one
    // send() passes, since a send whose term differs from the current one is given up as lost
    // leadership.
    cluster->current_term.store(TERM);
    cluster->role.store(RAFT_ROLE_LEADER);
    cluster->leader_id.store(1);
  }
  ClusterState* c() { return cluster.get(); }
  // Takes a peer slot, not a node id: slot 0 is node 2 and slot 1 is node 3. cluster_send_snapshot
  // takes a slot too, while cluster_note_snapshot_response and chunks_to take the node id.
  ClusterPeer* peer(uint32_t slot = 0) { return &cluster->peers[slot]; }
  void simulate() { cluster_set_rpc_hook(c(), SimFollowers::hook, &sim); }

  // state_snapshot.dat of total bytes covering SNAP_SEQ, made the node's snapshot position.
  void write_snapshot(uint64_t total) {
    // The total must be at least the size of the encoded file header, which is written over the
    // start of this buffer. The followers here look at offsets and lengths and never compare the
    // body, so its pattern is free to change.
    std::vector<uint8_t> bytes(total);
    for (uint64_t i = 0; i < total; i++)
      bytes[i] = uint8_t(i * 31 + 7);
    SnapshotFileHeader h{};
    h.magic = SNAPSHOT_MAGIC;
    h.version = 8;
    h.seq = SNAP_SEQ;
    h.term = SNAP_TERM;
    // Encoded once so that the checksum can be computed from the encoded bytes, then again to
    // store header_crc among them.
    snapshot_header_encode(&h, bytes.data());
    h.header_crc = snapshot_header_crc(bytes.data());
    snapshot_header_encode(&h, bytes.data());
    std::string path = dir.path + "/state_snapshot.dat";
    // A second call truncates and rewrites the same file instead of renaming a new one into place,
    // so the inode stays the same. The cache test writes 4096 and then 8192 bytes, which gives the
    // two contents different sizes.
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(write(fd.fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // Set after the file is complete. If an ASSERT above fails, it leaves this method but not the
    // test, and the node then has no snapshot position from this call.
    cluster->snapshot_index = SNAP_SEQ;
    cluster->snapshot_term = SNAP_TERM;
  }
  struct Result {
    // 1 when the follower ended up with the snapshot, either installed or already covered; 2 when
    // nothing had to be streamed; 0 when the send failed, with the reason in status and why.
    int shipped;
    uint32_t status;
    std::string why;
  };
  Result send(uint32_t slot = 0, uint64_t term = TERM) {
    Result r{0, 0, ""};
    char why[160] = "";
    // The peer's rpc_mutex is held across the whole stream, as the sender works on that peer's
    // connection and bookkeeping. It is this slot's lock alone, so a send to the other follower
    // can run in the meantime.
    pthread_mutex_lock(&peer(slot)->rpc_mutex);
    r.shipped = cluster_send_snapshot(c(), slot, term, &r.status, why, sizeof(why));
    pthread_mutex_unlock(&peer(slot)->rpc_mutex);
    r.why = why;
    return r;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The stream over the simulated transport.

TEST(SnapshotShip, ResumesFromTheOffsetTheFollowerExpectsAfterAnOffsetMismatch) {
  // The file is 614,400 bytes. The chunk at 0 is refused, and the one at 409,600 carries the
  // remaining 204,800 and is therefore the last: two requests in all, with no resend of the part
  // already staged.
  Leader l;
  l.write_snapshot(3 * uint64_t(CHUNK));
  l.simulate();
  // The follower already staged two chunks from an earlier attempt: it answers the first with code 2 at 409,600.
  l.sim.staged[2] = 2 * uint64_t(CHUNK);
  Leader::Result r = l.send();
  EXPECT_EQ(r.shipped, 1) << r.why;
  std::vector<Chunk> chunks = l.sim.chunks_to(2);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].offset, 0u);
  EXPECT_EQ(chunks[1].offset, 409600u);
  EXPECT_EQ(chunks[1].len, CHUNK);
  EXPECT_EQ(chunks[1].last, 1);
  EXPECT_EQ(l.c()->snapshot_install_failure_total.load(), 1u);  // the mismatch
  EXPECT_EQ(l.c()->snapshot_install_success_total.load(), 1u);
  // AppendEntries continues after the snapshot.
  EXPECT_EQ(l.peer()->match_index[0].load(), SNAP_SEQ);
  EXPECT_EQ(l.peer()->next_index[0].load(), SNAP_SEQ + 1);
  EXPECT_EQ(l.peer()->install_term, TERM);
}

// The boundary where the file size equals the chunk size: the first chunk must already be marked
// last, with no empty chunk following it.
TEST(SnapshotShip, ASnapshotOfExactlyOneChunkGoesAsOneLastChunkCarryingTheWholeFile) {
  Leader l;
  l.write_snapshot(CHUNK);
  l.simulate();
  Leader::Result r = l.send();
  EXPECT_EQ(r.shipped, 1) << r.why;
  std::vector<Chunk> chunks = l.sim.chunks_to(2);
  ASSERT_EQ(chunks.size(), 1u);
  const Chunk& c = chunks[0];
  EXPECT_EQ(c.offset, 0u);
  EXPECT_EQ(c.len, CHUNK);
  EXPECT_EQ(c.total, uint64_t(CHUNK));
  EXPECT_EQ(c.last, 1);
  EXPECT_EQ(c.term, TERM);
  EXPECT_EQ(c.seq, SNAP_SEQ);
  EXPECT_EQ(c.leader, 1u);
  EXPECT_EQ(c.mode, 1);  // wal_chain_mode 1, the default
}

TEST(SnapshotShip, ATermChangeWhileAChunkIsInFlightAbortsWithWrongModeAtTheNextChunk) {
  ChunkBytes small(4096);
  Leader l;
  l.write_snapshot(3 * 4096);
  l.simulate();
  // The answer to the chunk at 4096 is still a success stated in TERM, so nothing in the reply
  // ends the stream. The sender has to compare its term with the node's own before it sends the
  // chunk at 8192, which is why two of the three chunks are seen.
  l.sim.script = [&](uint32_t node, const Chunk& c) {
    if (c.offset == 4096) l.c()->current_term.store(TERM + 1);  // a new term begins while the chunk travels
    return staging_answer(c, &l.sim.staged[node]);
  };
  Leader::Result r = l.send();
  EXPECT_EQ(r.shipped, 0);
  EXPECT_EQ(r.status, uint32_t(ERR_WRONG_MODE));
  EXPECT_EQ(r.why, "leadership lost (stepped down or term changed) during the install");
  EXPECT_EQ(l.sim.chunks_to(2).size(), 2u);
}

TEST(SnapshotShip, AFollowerKnownToRunAnotherChainModeIsProbedOnlyOnceItsModeIsOlderThan30Seconds) {
  struct Case {
    uint64_t seen_ago_ms;
    uint8_t probe_answer_mode;  // the mode the probe's answer states (1: now agrees with this leader)
    int shipped;
    uint32_t status;
    const char* why;
    size_t rpcs;
  };
  // On a clock standing at 100,000 ms, a mode seen 10,000 ms ago is refused without any request.
  // One seen 31,000 ms ago, at 69,000, is past the limit and costs one probe; the stream follows
  // only if the probe's answer agrees with the leader's mode 1.
  const Case cases[] = {
      {10000, 0, 0, ERR_CONFIG, "peer runs another wal_chain_mode: it would refuse the snapshot", 0},
      {31000, 2, 0, ERR_CONFIG, "peer still runs another wal_chain_mode (probe refused; no snapshot built)", 1},
      {31000, 1, 1, 0, "", 2},  // the probe, then the one chunk
  };
  for (const Case& k : cases) {
    VirtualClock clock;
    ledger_clock_init(&clock);
    ledger_clock_use_virtual(&clock, 1);
    ledger_clock_set_ms(&clock, 100000);
    // Binds the virtual clock to this thread, so the ages in the table are exact. The inner block
    // destroys the Leader before the thread is unbound and the clock goes out of scope.
    ledger_clock_bind_thread(&clock);
    {
      Leader l;
      l.write_snapshot(4096);
      l.simulate();
      l.peer()->chain_mode_seen.store(2);
      l.peer()->chain_mode_seen_ms = 100000 - k.seen_ago_ms;
      l.sim.script = [&](uint32_t node, const Chunk& c) {
        // Chunks with data are staged as usual, so the agreeing case can finish its install. The
        // probe is answered at index 0, and a differing mode is sent together with a refusal, not
        // as a success.
        if (!c.probe()) return staging_answer(c, &l.sim.staged[node]);
        Answer a;
        a.index = 0;
        a.mode = k.probe_answer_mode;
        if (k.probe_answer_mode != 1) {
          a.success = 0;
          a.code = SNAPSHOT_CODE_CHAIN_MODE;
        }
        return a;
      };
      Leader::Result r = l.send();
      EXPECT_EQ(r.shipped, k.shipped) << k.seen_ago_ms << " " << r.why;
      EXPECT_EQ(r.status, k.status) << k.seen_ago_ms;
      EXPECT_EQ(r.why, k.why);
      std::vector<Chunk> chunks = l.sim.chunks_to(2);
      ASSERT_EQ(chunks.size(), k.rpcs) << k.seen_ago_ms;
      if (k.rpcs != 0) {
        // The probe: term, leader, mode and key format, everything else zero.
        EXPECT_TRUE(chunks[0].probe());
        EXPECT_EQ(chunks[0].offset, 0u);
        EXPECT_EQ(chunks[0].last, 0);
        EXPECT_EQ(chunks[0].term, TERM);
        EXPECT_EQ(chunks[0].leader, 1u);
        EXPECT_EQ(chunks[0].mode, 1);
        EXPECT_EQ(chunks[0].key_format, cluster_own_key_format(l.c()));
      }
      EXPECT_EQ(l.c()->snapshot_chain_mode_probes_total.load(), k.rpcs != 0 ? 1u : 0u);
      // A skip is counted whether the known mode was recent enough to refuse at once or a probe
      // confirmed it.
      EXPECT_EQ(l.c()->snapshot_install_skipped_chain_mode_total.load(), k.shipped == 1 ? 0u : 1u);
    }
    ledger_clock_unbind_thread();
  }
}

TEST(SnapshotShip, APeerStatingAnotherKeyFormatGetsNoSnapshotAndNoRpc) {
  Leader l;
  l.write_snapshot(4096);
  l.simulate();
  // Picks whichever of the codes 1 and 2 this node does not use, so the test does not depend on
  // the node's own format.
  l.peer()->key_format_code = cluster_own_key_format(l.c()) == 1 ? 2 : 1;
  Leader::Result r = l.send();
  EXPECT_EQ(r.status, uint32_t(ERR_CONFIG));
  EXPECT_EQ(r.why, "peer states another idempotency key format (no snapshot built)");
  EXPECT_TRUE(l.sim.chunks_to(2).empty());
}

TEST(SnapshotShip, TwoFollowersOnOneUnchangedSnapshotShareOneDescriptorWithThreeReferences) {
  Leader l;
  l.write_snapshot(4096);
  l.simulate();
  uint32_t refs_first = 0, refs_nested = 0;
  // The two descriptors start out unequal, and the status below starts at a value no success
  // gives, so the comparisons cannot pass if one of the script's branches never ran.
  int fd_first = -1, fd_nested = -2;
  uint32_t nested_status = 99;
  l.sim.script = [&](uint32_t node, const Chunk& c) {
    // Read while a chunk is in flight, when the senders still hold their references. The file fits
    // in one chunk, so the script runs once for each node: node 2's branch records two references,
    // then its nested send brings in node 3's branch, which records three.
    ClusterShipCache* e = l.c()->ship_cache;
    if (node == 2) {
      refs_first = e->refs.load();
      fd_first = e->fd;
      // Follower 3 needs the same snapshot while follower 2's stream still holds it.
      char why[160];
      nested_status = cluster_test_send_snapshot(l.c(), 1, why, sizeof(why));
    } else {
      refs_nested = e->refs.load();
      fd_nested = e->fd;
    }
    return staging_answer(c, &l.sim.staged[node]);
  };
  Leader::Result r = l.send();
  EXPECT_EQ(r.shipped, 1) << r.why;
  EXPECT_EQ(nested_status, 0u);
  EXPECT_EQ(refs_first, 2u);   // the cache and follower 2's sender
  EXPECT_EQ(refs_nested, 3u);  // and follower 3's
  EXPECT_EQ(fd_first, fd_nested);
  ASSERT_NE(l.c()->ship_cache, nullptr);
  EXPECT_EQ(l.c()->ship_cache->refs.load(), 1u);  // both senders gave theirs back
  // A replaced file is opened anew; the entry the cache held goes with its last reference.
  l.write_snapshot(8192);
  // The acquire gives the caller a reference of its own beside the cache's, hence the count of 2.
  // It has to be released here; the invalidate afterwards drops the cache's own reference and
  // empties the slot.
  ClusterShipCache* fresh = snapshot_cache_acquire(l.c(), l.dir.path.c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->total, 8192u);
  EXPECT_EQ(fresh->refs.load(), 2u);
  snapshot_cache_release(fresh);
  cluster_snapshot_cache_invalidate(l.c());
  EXPECT_EQ(l.c()->ship_cache, nullptr);
}

TEST(SnapshotShip, TheTestSendRefusesABadPeerAndTheEngineLatches) {
  struct Latches {
    static uint64_t hole(void*) { return 42; }
    static int diverged(void*) { return 1; }
  };
  struct Case {
    uint32_t peer;
    bool hole, diverged;
    uint32_t status;
    const char* why;
  };
  // Each row trips one check. Index 5 lies beyond the two configured peers, and the other rows use
  // a valid peer so that the latch is what refuses the send.
  const Case cases[] = {
      {5, false, false, ERR_CONFIG, "peer_index_out_of_range"},
      {0, true, false, ERR_INVARIANT_VIOLATED, "replay_hole_latched"},
      {0, false, true, ERR_INVARIANT_VIOLATED, "control_account_diverged"},
  };
  for (const Case& k : cases) {
    Leader l;
    l.write_snapshot(4096);
    l.simulate();
    // Value-initialised so that the hooks a case does not set are null and cannot trip a second
    // latch.
    ClusterEngineHooks hooks{};
    if (k.hole) hooks.replay_hole_seq = Latches::hole;
    if (k.diverged) hooks.control_account_diverged = Latches::diverged;
    cluster_set_engine_hooks(l.c(), &hooks);
    char why[160];
    EXPECT_EQ(cluster_test_send_snapshot(l.c(), k.peer, why, sizeof(why)), k.status) << k.why;
    EXPECT_STREQ(why, k.why);
    EXPECT_TRUE(l.sim.chunks_to(2).empty());
  }
}

TEST(SnapshotShip, AFollowerReportedAppliedPastTheSnapshotAfterAnInstallInThisTermIsNotStreamed) {
  Leader l;
  l.write_snapshot(4096);
  l.simulate();
  // The skip is set up from two facts: an install recorded in the current term, and an applied
  // position of 503 against a snapshot at 500. The result is then 2, not 1, because no chunk was
  // sent.
  l.peer()->install_term = TERM;
  l.peer()->applied_seq[0].store(SNAP_SEQ + 3);
  Leader::Result r = l.send();
  EXPECT_EQ(r.shipped, 2);
  EXPECT_EQ(r.why, "peer reported applied past the snapshot: nothing streamed");
  EXPECT_TRUE(l.sim.chunks_to(2).empty());
  // A forced snapshot streams all the same.
  l.peer()->snapshot_pending = 1;
  EXPECT_EQ(l.send().shipped, 1);
  EXPECT_EQ(l.sim.chunks_to(2).size(), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// The windowed stream over a socket.

namespace {

// A follower on a loopback socket: reads batches[k] chunks before answering batch k (each by answer()).
struct SocketFollower {
  Fd listener;
  // batches and answer are read by the follower's thread without a lock, so both must be set
  // before start().
  std::vector<uint32_t> batches;
  std::function<Answer(const Chunk&)> answer;
  std::vector<Chunk> seen;
  std::thread thread;
  std::atomic<bool> stop{false};

  SocketFollower() {
    listener = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one; the test reads it back with port_of and
    // hands it to the Leader.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listener.fd, 4) != 0)
      abort();
  }
  ~SocketFollower() {
    // The flag comes before the join: the waits look at it every 20 ms, so a thread still waiting
    // for data ends soon instead of using up SAFETY_MS. joinable() covers a follower that was
    // never started.
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // Returns false after about 500 polls of 20 ms, or once stop is set. A closed connection also
  // counts as readable; the recv that follows then returns 0 and read_full gives up.
  bool readable(int fd) {
    for (int waited = 0; waited < SAFETY_MS && !stop; waited += 20) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  bool read_full(int fd, uint8_t* buf, size_t n) {
    // TCP may deliver a chunk in pieces, so recv repeats until n bytes have arrived. A close or an
    // error before that makes the read fail.
    for (size_t got = 0; got < n;) {
      if (!readable(fd)) return false;
      ssize_t r = recv(fd, buf + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  void start() {
    thread = std::thread([this] {
      if (!readable(listener.fd)) return;
      Fd conn(accept(listener.fd, nullptr, nullptr));
      // A batch is read completely before its first answer goes out, which proves the leader's
      // window: a leader that waited for an answer after each chunk would stall on a batch of 2 or
      // 3 and the send would not succeed.
      for (uint32_t want : batches) {
        std::vector<Chunk> batch;
        for (uint32_t i = 0; i < want; i++) {
          std::vector<uint8_t> req(WIRE_HEADER_SIZE + SNAPSHOT_CHUNK_HEADER_BYTES);
          if (!read_full(conn.fd, req.data(), req.size())) return;
          Chunk c = decode_chunk(req.data());
          std::vector<uint8_t> data(c.len);
          if (c.len != 0 && !read_full(conn.fd, data.data(), data.size())) return;
          batch.push_back(c);
        }
        for (const Chunk& c : batch) {
          // Recorded before the answer is sent, so by the time the leader has read the last answer
          // the list is complete and the test can look at it.
          seen.push_back(c);
          uint8_t out[WIRE_HEADER_SIZE + SNAPSHOT_REPLY_BYTES];
          uint32_t n = encode_answer(answer(c), out);
          // MSG_NOSIGNAL turns a write to a connection the leader has closed into an error return;
          // a SIGPIPE would end the whole test program.
          if (send(conn.fd, out, n, MSG_NOSIGNAL) != ssize_t(n)) return;
        }
      }
      readable(conn.fd);  // holds the connection open until the leader closes it or the test ends
    });
  }
};

}  // namespace

TEST(SnapshotShipSocket, AFollowerAnsweringTheSecondOfThreeChunksAsInstalledIsCoveredAndTheThirdAckIsDrained) {
  ChunkBytes small(4096);
  SocketFollower f;
  Leader l(port_of(f.listener.fd));
  l.write_snapshot(3 * 4096);
  const uint64_t total = 3 * 4096;
  // Window 1 for the first chunk, then the other two together: both are read before either is answered.
  f.batches = {1, 2};
  // The chunk at 4096 ends at 8192 but is answered with 12,288, the full size, which tells the
  // leader that the follower needs no more. The third chunk is already on its way by then, so its
  // answer still arrives.
  f.answer = [&](const Chunk& c) {
    Answer a;
    a.offset = c.offset == 0 ? 4096 : total;  // the second chunk: "already covered"
    a.lane0 = SNAP_SEQ;
    return a;
  };
  f.start();
  Leader::Result r = l.send();
  EXPECT_EQ(r.shipped, 1) << r.why;
  ASSERT_EQ(f.seen.size(), 3u);
  EXPECT_EQ(f.seen[2].last, 1);
  // Counted as covered and not as a success, yet the peer's position moves as after an install:
  // match 500, next 501.
  EXPECT_EQ(l.c()->snapshot_install_covered_total.load(), 1u);
  EXPECT_EQ(l.c()->snapshot_install_success_total.load(), 0u);
  EXPECT_EQ(l.peer()->match_index[0].load(), SNAP_SEQ);
  EXPECT_EQ(l.peer()->next_index[0].load(), SNAP_SEQ + 1);
  // The third chunk's answer was read off the connection: nothing is left for the next request to mistake.
  ASSERT_GE(l.peer()->rpc_fd, 0);
  int pending = -1;
  ASSERT_EQ(ioctl(l.peer()->rpc_fd, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
}

TEST(SnapshotShipSocket, AnOffsetMismatchInTheWindowDrainsTheOthersAndResumesFromTheExpectedOffset) {
  ChunkBytes small(4096);
  SocketFollower f;
  Leader l(port_of(f.listener.fd));
  l.write_snapshot(4 * 4096);
  uint64_t staged = 0;
  bool dropped = false;
  // The follower loses chunk 2 once (it answers code 2 at 4096 for it and the chunks behind it), then stages on.
  f.batches = {1, 3, 3};
  f.answer = [&](const Chunk& c) {
    // Refuses the chunk at 4096 one time. staged stays at 4096, so staging_answer refuses 8192 and
    // 12,288 with the same offset. The leader must read all three refusals and then send the three
    // chunks again, which makes seven in total.
    if (c.offset == 4096 && !dropped) {
      dropped = true;
      Answer a;
      a.success = 0;
      a.code = SNAPSHOT_CODE_OFFSET;
      a.offset = staged;
      return a;
    }
    return staging_answer(c, &staged);
  };
  f.start();
  Leader::Result r = l.send();
  EXPECT_EQ(r.shipped, 1) << r.why;
  std::vector<uint64_t> offsets;
  for (const Chunk& c : f.seen)
    offsets.push_back(c.offset);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 4096, 8192, 12288, 4096, 8192, 12288}));
  EXPECT_EQ(l.c()->snapshot_install_success_total.load(), 1u);
  EXPECT_EQ(l.peer()->match_index[0].load(), SNAP_SEQ);
}

TEST(SnapshotShipSocket, NoListeningFollowerFailsBeforeAnyChunkWithTheConnectionReason) {
  // simulate() is not called, so the send takes the real connection path and fails there.
  Leader l(test_support::free_port());  // nothing listens there
  l.write_snapshot(4096);
  Leader::Result r = l.send();
  EXPECT_EQ(r.status, uint32_t(ERR_QUORUM_TIMEOUT));
  EXPECT_EQ(r.why, "no peer connection (ensure_peer_fd failed before any chunk was sent)");
  EXPECT_LT(l.peer()->rpc_fd, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Replies and the install hold.

TEST(SnapshotReplies, ABuildIsReusedOnlyForTheSameNonZeroSeqGenerationAndVerdict) {
  struct Case {
    uint64_t cached_seq, cached_gen;
    int cached_unc;
    uint64_t seq, gen;
    int unc, reusable;
  };
  // The first row has two full matches, one for each verdict, and a pair of equal zero sequences
  // that still must not be reused. The second row changes one value at a time: sequence,
  // generation, verdict.
  const Case cases[] = {
      {10, 1, 0, 10, 1, 0, 1}, {10, 1, 1, 10, 1, 1, 1}, {0, 1, 0, 0, 1, 0, 0},
      {10, 1, 0, 11, 1, 0, 0}, {10, 1, 0, 10, 2, 0, 0}, {10, 1, 0, 10, 1, 1, 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(cluster_ship_build_reusable(k.cached_seq, k.cached_gen, k.cached_unc, k.seq, k.gen, k.unc), k.reusable)
        << k.cached_seq << " " << k.seq << " " << k.gen << " " << k.unc;
}

TEST(SnapshotReplies, AStaleTermRefusalMovesNextPastTheIndexAndAHigherTermStepsDown) {
  Leader l;
  // Same term as the leader's: the refusal only moves the next index, to 700 + 1, and the leader
  // keeps its role. The second reply states term 5, which the node adopts while it steps down and
  // forgets the leader. Both count as failures.
  cluster_note_snapshot_response(l.c(), 2, TERM, 0, SNAPSHOT_CODE_STALE_TERM, 700, nullptr);
  EXPECT_EQ(l.peer()->next_index[0].load(), 701u);
  EXPECT_EQ(l.c()->role.load(), uint32_t(RAFT_ROLE_LEADER));
  cluster_note_snapshot_response(l.c(), 2, TERM + 2, 0, SNAPSHOT_CODE_STALE_TERM, 0, nullptr);
  EXPECT_EQ(l.c()->current_term.load(), TERM + 2);
  EXPECT_EQ(l.c()->role.load(), uint32_t(RAFT_ROLE_FOLLOWER));
  EXPECT_EQ(l.c()->leader_id.load(), 0u);
  EXPECT_EQ(l.c()->snapshot_install_failure_total.load(), 2u);
}

TEST(SnapshotReplies, AnInstallSetsEveryLaneFromTheRepliedArrayAndClearsHistoryOk) {
  Leader l;
  l.peer()->node_flags = CLUSTER_JOIN_HISTORY_OK | CLUSTER_JOIN_DEDUP_OK;
  l.peer()->chain_hold[0].store(9);
  // Set above the replied value of 40 to show that an install replaces the match index even when
  // that lowers it; keeping the larger value would leave 77.
  l.peer()->match_index[1].store(77);
  uint64_t lanes[CLUSTER_LANES] = {};
  lanes[0] = 0;  // a single-lane node: lane 0 takes the snapshot index
  lanes[1] = 40;
  cluster_note_snapshot_response(l.c(), 2, TERM, 1, 0, SNAP_SEQ, lanes);
  EXPECT_EQ(l.peer()->match_index[0].load(), SNAP_SEQ);
  EXPECT_EQ(l.peer()->applied_seq[0].load(), SNAP_SEQ);
  EXPECT_EQ(l.peer()->next_index[0].load(), SNAP_SEQ + 1);
  EXPECT_EQ(l.peer()->match_index[1].load(), 40u);
  EXPECT_EQ(l.peer()->next_index[1].load(), 41u);
  EXPECT_EQ(l.peer()->node_flags, uint32_t(CLUSTER_JOIN_DEDUP_OK));
  EXPECT_EQ(l.peer()->chain_hold[0].load(), 0u);
  EXPECT_EQ(l.peer()->install_term, TERM);
  EXPECT_EQ(l.c()->snapshot_installed_any, 1);
  ClusterMetrics m{};
  cluster_metrics_fill_snapshot(l.c(), &m);
  EXPECT_EQ(m.snapshot_install_success_total, 1u);
}

// The hold's lines are INFO: they are read from the log text.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

TEST(SnapshotHold, TheHoldLogsOnceStandsUntilReleasedOrDoneAndAnInstallArmsTheTrace) {
  Leader l;
  // Created before the first activity call, because the hold logs its line on that call.
  LogCapture logs;
  cluster_note_snapshot_install_activity(l.c());
  cluster_note_snapshot_install_activity(l.c());
  EXPECT_EQ(l.c()->snapshot_install_active.load(), 1);
  EXPECT_EQ(occurrences(logs.text(), "suppressing candidacy until it completes"), 1u);
  cluster_release_snapshot_install_hold(l.c());
  EXPECT_EQ(l.c()->snapshot_install_active.load(), 0);
  cluster_release_snapshot_install_hold(l.c());  // not set: nothing to say
  EXPECT_EQ(occurrences(logs.text(), "snapshot install did not proceed"), 1u);

  // Read after the first hold has ended, so the test checks that this install raises the
  // generation by exactly one, without assuming where it starts.
  uint64_t generation = 0;
  cluster_ae_trace_read(l.c(), nullptr, nullptr, &generation);
  cluster_note_snapshot_install_activity(l.c());
  cluster_note_snapshot_install_done(l.c());
  EXPECT_EQ(l.c()->snapshot_install_active.load(), 0);
  uint64_t after = 0;
  EXPECT_EQ(cluster_ae_trace_read(l.c(), nullptr, nullptr, &after), 1);
  EXPECT_EQ(after, generation + 1);
  std::string text = logs.text();
  EXPECT_EQ(occurrences(text, "snapshot install finished"), 1u);
  EXPECT_EQ(occurrences(text, "post-install AE trace armed (generation=" + std::to_string(after) + ")"), 1u);
}
