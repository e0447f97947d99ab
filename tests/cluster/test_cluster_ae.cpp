// The AppendEntries codecs, request builder and pipeline window: the wire forms field by field, the entry walk a
// follower runs, requests built from a real WAL in a temporary directory (entry limit, previous entry, item-count
// saturation, budget, cap and oversize refusal, the snapshot answers), the payload cap and budget rules, the batch
// shift, and the window over a loopback connection whose far end the test plays as the follower (send, ordered
// answers and their failures, every reset reason, the reset limit, the rebuild after a reconnect, idle release).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_config_test_support.h"
#include "cluster/ledger_cluster_ae.h"
#include "foundation/ledger_wire.h"
#include "support/test_fd.h"
#include "support/test_ports.h"
#include "support/test_temp_dir.h"
#include "wal/wal_test_support.h"

namespace {

using clustertest::LogCapture;

constexpr int SAFETY_MS = 10000;  // a bound on every wait below; none is expected to reach it
// The follower's node id. The configuration arrays peer_addr and peer_fabric are indexed by it,
// while the cluster's peers array is indexed by slot, where this node sits at 0.
constexpr uint32_t FOLLOWER = 2;

// Lets unique_ptr release the state through cluster_state_free, the partner of
// cluster_state_alloc, instead of delete.
struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};
using StatePtr = std::unique_ptr<ClusterState, StateFree>;

using test_support::Fd;

using test_support::port_of;

// The port is left 0, so the kernel picks a free one and port_of reads it back. The backlog
// matters: a dial completes while the connection waits there, so a test can send first and accept
// afterwards on the same thread. A setup failure aborts.
Fd loopback_listener() {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(s.fd, 16) != 0) abort();
  return s;
}

// Reads exactly n bytes within SAFETY_MS: false on end of stream, an error or the bound.
bool read_full(int fd, uint8_t* buf, size_t n) {
  // TCP is a stream, so one recv may return only part of a message and the loop collects the rest.
  // The bound applies to each wait and starts again with every piece. With n of 0 it returns true
  // without reading, which suits an empty payload.
  for (size_t got = 0; got < n;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, SAFETY_MS) <= 0) return false;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// Only a recv of 0, an orderly close, counts. Unread bytes would return 1 and give false, so the
// caller must have read everything sent before asking.
bool sees_eof(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, SAFETY_MS) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Builds a whole frame, header and payload, with a matching CRC. announced overrides the length in
// the header without changing the payload; UINT32_MAX stands for "use the real size".
std::vector<uint8_t> sealed(uint8_t msg_type, const std::vector<uint8_t>& payload, uint32_t announced = UINT32_MAX) {
  WireHeader h{WIRE_MAGIC, WIRE_VERSION, msg_type, 0, uint32_t(payload.size()), 0, 0, 0};
  if (announced != UINT32_MAX) h.payload_len = announced;
  std::vector<uint8_t> out(WIRE_HEADER_SIZE);
  // The header is encoded twice because the CRC covers it: first with the crc field at zero to
  // compute the value, then again to put the value in.
  wire_header_encode(&h, out.data());
  h.crc = wire_crc32(out.data(), payload.data(), uint32_t(payload.size()));
  wire_header_encode(&h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A follower's answer to the request whose entries end at match.
std::vector<uint8_t> answer(uint8_t success, uint8_t code, uint64_t match, uint64_t term = 1) {
  // Encoded without the chain trailer, so the frame is 24 bytes of header and 24 of body.
  // max_payload states the largest size there is, which a leader that reads it may use to raise
  // its cap for this follower.
  WireAppendEntriesReply r{};
  r.term = term;
  r.match_seq = match;
  r.success = success;
  r.code = code;
  r.max_payload = WIRE_MAX_PAYLOAD;
  std::vector<uint8_t> body(WIRE_APPEND_REPLY_BASE);
  cluster_ae_reply_encode(&r, 0, body.data());
  return sealed(MSG_REPLY_APPEND_ENTRIES, body);
}

// A request as the far end reads it: its header, head and entries.
struct SeenRequest {
  WireHeader header{};
  WireAppendEntries head{};
  std::vector<uint8_t> payload;
};
// False covers more than a short read: a payload too small to hold the request head, or a CRC that
// does not match, also fails. A test that gets true can trust the decoded fields.
bool read_request(int fd, SeenRequest* out) {
  uint8_t raw[WIRE_HEADER_SIZE];
  if (!read_full(fd, raw, sizeof(raw))) return false;
  wire_header_decode(raw, &out->header);
  out->payload.resize(out->header.payload_len);
  if (!read_full(fd, out->payload.data(), out->payload.size())) return false;
  // The head is decoded from the payload's first bytes, so the size must be checked before the
  // decode.
  if (out->payload.size() < WIRE_APPEND_ENTRIES_SIZE) return false;
  cluster_ae_request_decode(out->payload.data(), &out->head);
  return wire_crc32(raw, out->payload.data(), out->header.payload_len) == out->header.crc;
}

// Walks a built message (header room 24) as a follower would: the entries' seqs, or empty when it does not parse.
std::vector<uint64_t> entry_seqs(const uint8_t* message, std::vector<WalFrameHeader>* frames = nullptr) {
  // The header and the CRC are checked before anything in the payload is used. An empty result
  // therefore means that the message did not parse, and callers compare the size with the expected
  // number of entries.
  WireHeader h;
  wire_header_decode(message, &h);
  const uint8_t* payload = message + WIRE_HEADER_SIZE;
  if (!wire_hdr_valid(&h) || wire_crc32(message, payload, h.payload_len) != h.crc) return {};
  WireAppendEntries r;
  cluster_ae_request_decode(payload, &r);
  // The head and the entries must fill the payload exactly. Without this, bytes left over after
  // the entries would go unnoticed.
  if (r.entry_bytes + WIRE_APPEND_ENTRIES_SIZE != h.payload_len) return {};
  // The walk writes to three parallel arrays, so each has room for the most entries a request may
  // carry.
  std::vector<WalFrameHeader> f(APPEND_MAX_ENTRIES);
  const uint8_t* bodies[APPEND_MAX_ENTRIES];
  uint32_t lengths[APPEND_MAX_ENTRIES];
  AppendEntryWalk walk;
  if (cluster_ae_entry_walk(payload + WIRE_APPEND_ENTRIES_SIZE, r.entry_bytes, r.entry_count, f.data(), bodies, lengths,
                            &walk) != 0)
    return {};
  std::vector<uint64_t> seqs;
  for (uint32_t i = 0; i < walk.parsed; i++)
    seqs.push_back(f[i].batch_seq);
  // Only the parsed part is handed out; the remaining elements of f are blank.
  if (frames != nullptr) frames->assign(f.begin(), f.begin() + walk.parsed);
  return seqs;
}

// A leader: a WAL in a temporary directory attached to a cluster state with one peer (node 2), whose fabric
// address is a loopback listener the test plays as the follower.
struct LeaderOptions {
  // Several tests fill this by position, as in {1, 64 * 1024, 409600, 0, false}, so the order of
  // the fields is part of its use. With listening false the peer's address points at a port nobody
  // listens on, so a dial is refused.
  uint32_t wal_chain_mode = 1;
  uint32_t wal_max_payload = 64 * 1024;
  uint32_t raft_ae_max_payload_bytes = 409600;
  uint8_t use_iso20022_ref_size = 0;
  bool listening = true;
};

// The cluster state reads the WAL, so the WAL has to outlive it. The destructor body sees to that,
// and the members are released only after it has run.
struct Leader {
  test_support::TempDir dir{"cluster-ae"};
  test_support::TempDir wal_dir{"cluster-ae-wal"};
  Fd listener;
  waltest::WalPtr wal;
  StatePtr cluster;

  explicit Leader(const LeaderOptions& o = LeaderOptions{}) {
    listener = o.listening ? loopback_listener() : Fd();
    uint16_t fabric_port = o.listening ? port_of(listener.fd) : test_support::free_port();
    std::unique_ptr<NodeConfig> wc = waltest::make_config(wal_dir.path);
    // The WAL and the cluster are set up from two separate configurations, so a WAL option has to
    // be set on wc and a cluster option on c.
    wc->wal_chain_mode = o.wal_chain_mode;
    wc->wal_max_payload_bytes = o.wal_max_payload;
    wc->max_inflight_batches = 16;
    wal = waltest::open_wal(wc.get());
    if (wal == nullptr) abort();

    std::unique_ptr<NodeConfig> c(new NodeConfig());
    ledger_config_defaults(c.get());
    c->node_id = 1;
    snprintf(c->data_dir, sizeof(c->data_dir), "%s", dir.path.c_str());
    snprintf(c->node_addr, sizeof(c->node_addr), "127.0.0.1:%u", unsigned(test_support::free_port()));
    snprintf(c->peer_addr[FOLLOWER], sizeof(c->peer_addr[FOLLOWER]), "127.0.0.1:7000");
    // The listener sits behind the fabric address, so this is the one the window must dial for
    // accept_follower to see a connection. The port is either the listener's own or a free one.
    snprintf(c->peer_fabric[FOLLOWER], sizeof(c->peer_fabric[FOLLOWER]), "127.0.0.1:%u", unsigned(fabric_port));
    c->peer_count = 1;
    c->raft_ae_max_payload_bytes = o.raft_ae_max_payload_bytes;
    c->use_iso20022_ref_size = o.use_iso20022_ref_size;
    c->repl_connect_timeout_ms = 2000;
    c->peer_rpc_io_timeout_ms = 2000;  // bounds every read the window makes of a far end that stays silent
    cluster.reset(cluster_state_alloc());
    // One configured peer must come out as exactly one peer slot; peer() and every index 0 in
    // these tests depend on it.
    if (cluster_init(cluster.get(), c.get()) != 0 || cluster->peer_count != 1) abort();
    cluster_attach_wal(cluster.get(), wal.get());
  }
  // The state is detached from the WAL and freed here, while wal is still open, because wal is a
  // member and goes only after this body ends. holder may still be null, which free accepts.
  ~Leader() {
    free(holder);
    if (cluster != nullptr) cluster_attach_wal(cluster.get(), nullptr);
    cluster.reset();  // before the WAL it reads
  }
  ClusterState* c() { return cluster.get(); }
  ClusterPeer* peer() { return &cluster->peers[0]; }

  // One frame on lane 0: its seq, or 0.
  uint64_t append(uint32_t payload_len, uint64_t term = 1, uint32_t count = 1, uint8_t type = WAL_FRAME_TYPE_DATA) {
    // Submits one frame and waits for it, so the frame is in the WAL when this returns. Sequence
    // numbers start at 1, which leaves 0 free to report a failure.
    WalSubmitBatch* b = wal_batch_alloc(wal.get(), payload_len);
    if (b == nullptr) return 0;
    b->lane = 0;
    b->frame_type = type;
    b->ledger_id = 7;
    b->count = count;
    b->term = term;
    b->payload_len = payload_len;
    // The payload pattern is seeded with the sequence the frame is about to get, the last assigned
    // plus one. That prediction holds because nothing else appends to the lane in the meantime.
    waltest::fill_payload(b->payload, payload_len, 0, wal_lane_assigned_seq(wal.get(), 0) + 1);
    wal_submit_and_wait(wal.get(), b);
    // The result and the sequence live in the batch, so they are read before the batch is freed.
    uint64_t seq = wal_batch_result(b) == 0 ? b->batch_seq : 0;
    wal_batch_free(wal.get(), b);
    return seq;
  }
  // A failed ASSERT inside a helper returns only from the helper: the appends stop, the test is
  // marked as failed, and the calling test goes on.
  void append_many(uint32_t frames, uint32_t payload_len) {
    for (uint32_t i = 0; i < frames; i++)
      ASSERT_NE(append(payload_len), 0u);
  }

  // One request for first..last into holder, with the cap the peer's state gives and no budget unless one is set.
  int build(uint64_t first, uint64_t last, AeBuildOut* out, uint64_t budget = 0, uint64_t cap = 0,
            uint64_t snap_seq = 0, uint64_t snap_floor = 0) {
    // A cap of 0 selects the cap the peer's state gives, while a budget of 0 is passed on and
    // means no budget. The term of the request is fixed at 5, unlike the terms of the frames, so
    // the two cannot be confused. The same holder serves every call, so a test reads out.buffer
    // before it builds again.
    if (cap == 0) cap = cluster_peer_ae_payload_cap(c(), 0);
    return cluster_ae_build(c(), nullptr, 0, 0, 5, first, last, budget, cap, snap_seq, snap_floor, &holder,
                            &holder_capacity, WIRE_HEADER_SIZE, out);
  }
  uint8_t* holder = nullptr;
  uint32_t holder_capacity = 0;

  // The far end of the peer's connection, accepted once the window dialled.
  Fd accept_follower() {
    // Returns an empty Fd when no connection arrives in time, so callers check the descriptor
    // before they use it.
    pollfd p = {listener.fd, POLLIN, 0};
    if (poll(&p, 1, SAFETY_MS) <= 0) return Fd();
    return Fd(accept(listener.fd, nullptr, nullptr));
  }

  // Builds the next request of the window (count frames from its next_seq) and sends it: true when in flight.
  bool send_next(AePipe* pipe, uint64_t count) {
    // The slots form a ring: head is the oldest request in flight, and the first free slot lies
    // inflight places after it. With head 0 and two in flight, that is slot 2.
    AePipeSlot* slot = &pipe->slots[(pipe->head + pipe->inflight) % AE_PIPE_SLOTS];
    // A next_seq of 0 means a window that has not sent yet, and it starts at frame 1.
    uint64_t first = pipe->next_seq != 0 ? pipe->next_seq : 1;
    AeBuildOut out;
    uint32_t cap = cluster_peer_ae_payload_cap(c(), 0);
    if (cluster_ae_build_slot(c(), nullptr, 0, slot, 0, 5, first, first + count - 1, 0, cap, 0, 0, &out) != 0)
      return false;
    if (ae_pipe_send(c(), 0, slot) != 0) return false;
    // The window is told of the request only after the send succeeded. This step moves next_seq
    // and the in-flight counts forward, so after a failed build or send they stand as before.
    cluster_ae_pipe_note_sent(c(), 0, pipe);
    return true;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Wire forms.

TEST(AeCodec, TheRequestHeadSitsAtItsOffsetsAndTravelsBack) {
  // Every field has a value of its own, so two fields swapped on the wire would show. The
  // multi-byte patterns also fix the byte order: the offsets are read back as little-endian.
  WireAppendEntries r{};
  r.term = 0x0102030405060708ULL;
  r.prev_seq = 41;
  r.prev_term = 4;
  r.leader_commit = 39;
  r.first_seq = 42;
  r.leader_id = 0xA1B2C3D4u;
  r.entry_count = 255;
  r.entry_bytes = 0x00112233u;
  r.lane = 3;
  r.lane_count = 4;
  r.flags = APPEND_FLAG_PACKED | APPEND_FLAG_CHAIN_TRAILER;
  r.key_format = 2;
  uint8_t b[WIRE_APPEND_ENTRIES_SIZE];
  // The buffer starts as 0xEE, so a byte the encoder forgot to write would not pass for a zero in
  // the reserved-byte check.
  memset(b, 0xEE, sizeof(b));
  cluster_ae_request_encode(&r, b);
  EXPECT_EQ(get_u64le(b), r.term);
  EXPECT_EQ(get_u64le(b + 8), 41u);
  EXPECT_EQ(get_u64le(b + 16), 4u);
  EXPECT_EQ(get_u64le(b + 24), 39u);
  EXPECT_EQ(get_u64le(b + 32), 42u);
  EXPECT_EQ(get_u32le(b + 48), 0xA1B2C3D4u);
  // The entry count has a single byte on the wire, so 255 is the most it can state, which is also
  // the limit of entries in one request.
  EXPECT_EQ(b[67], 255);
  EXPECT_EQ(get_u32le(b + 68), 0x00112233u);
  EXPECT_EQ(get_u16le(b + 72), 3);
  EXPECT_EQ(get_u16le(b + 74), 4);
  EXPECT_EQ(b[76], 0x03);
  EXPECT_EQ(b[77], 2);
  // Every reserved byte is written as zero.
  for (size_t i : {40, 44, 47, 52, 60, 66, 78, 79})
    EXPECT_EQ(b[i], 0) << "byte " << i;
  // Decoding and encoding again must give the same bytes. That covers every field in one
  // comparison, and a field the decoder dropped would come back as zero and differ.
  WireAppendEntries back{};
  cluster_ae_request_decode(b, &back);
  uint8_t again[WIRE_APPEND_ENTRIES_SIZE];
  cluster_ae_request_encode(&back, again);
  EXPECT_EQ(memcmp(b, again, sizeof(b)), 0);
}

TEST(AeCodec, AFrameTravelsAsItsEntryAndComesBackAsTheFrameHeaderAFollowerAppends) {
  // The count is 32 bits in the WAL but 16 on the wire, and it must stop at 65,535 instead of
  // wrapping. 0x10001 tells the two apart best: cut to 16 bits it would be 1.
  struct Case {
    const char* name;
    uint32_t count;
    uint64_t global_seq;
    uint16_t item_count;
    uint64_t global_travelled;
  } cases[] = {
      {"small count", 17, 900, 17, 900},
      {"count at the limit", 65535, 900, 65535, 900},
      {"count 70,000 saturates", 70000, 900, 65535, 900},
      {"count above 16 bits", 0x10001, 900, 65535, 900},
      {"a frame without a global seq travels under its lane seq", 3, 0, 3, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same frame is used in each case, with only the count and the global sequence changing.
    // Type, lane, kind and term are all set to non-default values so that each can be followed
    // across the wire.
    WalFrameHeader f{};
    f.magic = WAL_FRAME_MAGIC;
    f.version = WAL_FORMAT_VERSION;
    f.frame_type = WAL_FRAME_TYPE_METADATA;
    f.lane = 2;
    f.batch_seq = 12;
    f.ledger_id = WAL_BATCH_KIND_NOOP;
    f.count = c.count;
    f.payload_len = 333;
    f.term = 6;
    // Set to something recognisable, so that the zero found in the rebuilt header shows the CRC
    // was left behind and not merely copied.
    f.crc = 0xDEADBEEF;
    f.global_seq = c.global_seq;
    WireAppendEntryHeader e{};
    cluster_ae_entry_from_frame(&f, &e);
    uint8_t b[WIRE_APPEND_ENTRY_HEADER_SIZE];
    // Filled first for the same reason as the request head: the two zero checks at bytes 35 and 38
    // would prove little on a clean buffer.
    memset(b, 0xEE, sizeof(b));
    cluster_ae_entry_encode(&e, b);
    EXPECT_EQ(get_u64le(b), 12u);
    EXPECT_EQ(get_u64le(b + 8), c.global_travelled);
    EXPECT_EQ(get_u64le(b + 16), 6u);
    EXPECT_EQ(get_u32le(b + 24), uint32_t(WAL_BATCH_KIND_NOOP));
    EXPECT_EQ(get_u32le(b + 28), 333u);
    EXPECT_EQ(get_u16le(b + 32), 2);
    EXPECT_EQ(b[34], WAL_FRAME_TYPE_METADATA);
    EXPECT_EQ(b[35], 0);
    EXPECT_EQ(get_u16le(b + 36), c.item_count);
    EXPECT_EQ(get_u16le(b + 38), 0);
    WireAppendEntryHeader read{};
    cluster_ae_entry_decode(b, &read);
    WalFrameHeader rebuilt{};
    cluster_ae_entry_frame_header(&read, &rebuilt);
    EXPECT_EQ(rebuilt.magic, WAL_FRAME_MAGIC);
    // Written as a number instead of the constant, so a change of the WAL format version has to be
    // noticed here as well.
    EXPECT_EQ(rebuilt.version, 4);
    EXPECT_EQ(rebuilt.frame_type, f.frame_type);
    EXPECT_EQ(rebuilt.lane, f.lane);
    EXPECT_EQ(rebuilt.batch_seq, f.batch_seq);
    EXPECT_EQ(rebuilt.ledger_id, f.ledger_id);
    // The follower sees the saturated count, not the leader's: a frame of 70,000 comes back with
    // 65,535.
    EXPECT_EQ(rebuilt.count, c.item_count);
    EXPECT_EQ(rebuilt.payload_len, f.payload_len);
    EXPECT_EQ(rebuilt.term, f.term);
    // A frame stored without a global sequence arrives with its lane sequence, 12, in that place,
    // so the follower never receives a zero from this encoding.
    EXPECT_EQ(rebuilt.global_seq, c.global_travelled);
    EXPECT_EQ(rebuilt.crc, 0u);  // the CRC does not travel
  }
}

TEST(AeCodec, RepliesAreReadInBothFormsAndATrailerWithoutTheCommit) {
  // One reply is encoded in both forms, with a value in every field. The decoder then gets the
  // same bytes cut at different lengths.
  WireAppendEntriesReply r{};
  r.term = 9;
  r.match_seq = 77;
  r.success = 0;
  r.code = APPEND_REJECT_GAP;
  r.max_payload = WIRE_MAX_PAYLOAD;
  r.chain_head_present = 1;
  r.chain_mode = APPEND_CHAIN_MODE_NONE;
  r.chain_head_seq = 70;
  for (uint32_t i = 0; i < WIRE_APPEND_CHAIN_HASH_BYTES; i++)
    r.chain_head_hash[i] = uint8_t(0xA0 + i);
  r.follower_commit = 66;
  uint8_t base[WIRE_APPEND_REPLY_CHAIN], chain[WIRE_APPEND_REPLY_CHAIN];
  // The frame on the wire is 48 bytes without the trailer and 104 with it.
  EXPECT_EQ(WIRE_HEADER_SIZE + cluster_ae_reply_encode(&r, 0, base), 48u);
  EXPECT_EQ(WIRE_HEADER_SIZE + cluster_ae_reply_encode(&r, 1, chain), 104u);
  // The long form begins with exactly the short one, so a reader that knows only the first 24
  // bytes can still read a reply with a trailer.
  EXPECT_EQ(memcmp(base, chain, WIRE_APPEND_REPLY_BASE), 0);
  EXPECT_EQ(chain[25], 255);
  EXPECT_EQ(get_u64le(chain + 32), 70u);
  EXPECT_EQ(get_u64le(chain + 72), 66u);
  for (size_t i : {18, 19, 26, 31})
    EXPECT_EQ(chain[i], 0) << "byte " << i;
  // The lengths sit on either side of each boundary. 23 bytes is an error and 24 is the base; at
  // 71 the trailer is one byte short and is ignored, at 72 it counts, and at 80 the follower's
  // commit is there too.
  struct Case {
    const char* name;
    const uint8_t* body;
    uint32_t len;
    int rc;
    uint8_t trailer, commit;
  } cases[] = {
      {"too short", base, 23, -1, 0, 0},
      {"base", base, 24, 0, 0, 0},
      {"base and a partial trailer", chain, 71, 0, 0, 0},
      {"trailer without the commit", chain, 72, 0, 1, 0},
      {"chain form", chain, 80, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireAppendEntriesReply d;
    // Filled with junk so that fields the decoder does not set would show. Even after a failure
    // every field checked below must read zero, and absent parts must not keep old values.
    memset(&d, 0x5A, sizeof(d));
    ASSERT_EQ(cluster_ae_reply_decode(c.body, c.len, &d), c.rc);
    EXPECT_EQ(d.has_trailer, c.trailer);
    EXPECT_EQ(d.has_follower_commit, c.commit);
    EXPECT_EQ(d.term, c.rc == 0 ? 9u : 0u);
    EXPECT_EQ(d.match_seq, c.rc == 0 ? 77u : 0u);
    EXPECT_EQ(d.code, c.rc == 0 ? APPEND_REJECT_GAP : 0);
    EXPECT_EQ(d.chain_mode, c.trailer ? 255 : 0);
    EXPECT_EQ(d.chain_head_seq, c.trailer ? 70u : 0u);
    EXPECT_EQ(d.chain_head_hash[31], c.trailer ? 0xA0 + 31 : 0);
    EXPECT_EQ(d.follower_commit, c.commit ? 66u : 0u);
  }
}

// Entries as a leader would pack them, for the walk.
struct EntrySpec {
  // Only the sequence, the global sequence and the payload size have to be named. The type
  // defaults to a data frame and the item count to 1.
  uint64_t seq;
  uint64_t global_seq;
  uint32_t payload_len;
  uint8_t type = WAL_FRAME_TYPE_DATA;
  uint16_t items = 1;
};
// Each entry is its 40-byte header followed by a payload whose every byte is the low byte of its
// sequence, so the walk test can tell whose payload a pointer leads to.
std::vector<uint8_t> pack(const std::vector<EntrySpec>& specs) {
  std::vector<uint8_t> out;
  for (const EntrySpec& s : specs) {
    WireAppendEntryHeader e{};
    e.seq = s.seq;
    e.global_seq = s.global_seq;
    e.term = 2;
    e.payload_len = s.payload_len;
    e.frame_type = s.type;
    e.item_count = s.items;
    uint8_t h[WIRE_APPEND_ENTRY_HEADER_SIZE];
    cluster_ae_entry_encode(&e, h);
    out.insert(out.end(), h, h + sizeof(h));
    out.insert(out.end(), s.payload_len, uint8_t(s.seq));
  }
  return out;
}

TEST(AeCodec, TheEntryWalkTakesExactlyTheAnnouncedEntriesInsideTheirBytes) {
  // The entries take 50, 40 and 43 bytes, 133 in all. The middle one has no payload and no items,
  // which makes it the case where a header is followed directly by the next header.
  std::vector<uint8_t> three = pack({{5, 50, 10}, {6, 60, 0, WAL_FRAME_TYPE_METADATA, 0}, {7, 70, 3, 0, 4}});
  std::vector<uint8_t> no_global = pack({{5, 50, 10}, {6, 0, 4}, {7, 70, 3}});
  std::vector<uint8_t> metadata_only = pack({{5, 50, 1, WAL_FRAME_TYPE_METADATA, 9}, {6, 60, 1, 0, 0}});
  // A failed walk still reports what it parsed before it stopped, and the counts cover those
  // entries only. With the second header cut, 50 + 39 bytes hold the first entry and 39 of the
  // next 40 header bytes, so one entry and one transfer remain.
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    uint32_t entry_bytes, count;
    int rc;
    uint32_t parsed;
    uint8_t parse_ok, missing_global;
    uint64_t missing_seq, transfers;
    uint8_t data_with_transfers;
  } cases[] = {
      {"three entries", &three, uint32_t(three.size()), 3, 0, 3, 1, 0, 0, 5, 1},
      {"fewer announced than packed", &three, uint32_t(three.size()), 2, 0, 2, 1, 0, 0, 1, 1},
      {"more announced than packed", &three, uint32_t(three.size()), 4, -1, 3, 0, 0, 0, 5, 1},
      {"last payload cut by one byte", &three, uint32_t(three.size()) - 1, 3, -1, 2, 0, 0, 0, 1, 1},
      {"second header cut", &three, 50 + 39, 3, -1, 1, 0, 0, 0, 1, 1},
      {"no bytes at all", &three, 0, 1, -1, 0, 0, 0, 0, 0, 0},
      {"an entry without a global seq", &no_global, uint32_t(no_global.size()), 3, -1, 1, 0, 1, 6, 1, 1},
      {"transfers only in data frames count for the disk check", &metadata_only, uint32_t(metadata_only.size()), 2, 0,
       2, 1, 0, 0, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size copy, so a read past entry_bytes is a sanitizer report.
    std::vector<uint8_t> bytes(c.bytes->begin(), c.bytes->begin() + c.entry_bytes);
    WalFrameHeader frames[APPEND_MAX_ENTRIES];
    const uint8_t* bodies[APPEND_MAX_ENTRIES];
    uint32_t lengths[APPEND_MAX_ENTRIES];
    AppendEntryWalk walk;
    // With no bytes the walk gets a null pointer and a length of 0, and must fail on the length
    // without touching the pointer.
    EXPECT_EQ(cluster_ae_entry_walk(bytes.empty() ? nullptr : bytes.data(), c.entry_bytes, c.count, frames, bodies,
                                    lengths, &walk),
              c.rc);
    EXPECT_EQ(walk.parsed, c.parsed);
    EXPECT_EQ(walk.parse_ok, c.parse_ok);
    EXPECT_EQ(walk.missing_global_seq, c.missing_global);
    // The walk stops at the first entry without a global sequence and names it: sequence 6, with
    // only entry 5 parsed. Entry 7 is not reached.
    EXPECT_EQ(walk.missing_seq, c.missing_seq);
    EXPECT_EQ(walk.transfers, c.transfers);
    EXPECT_EQ(walk.data_with_transfers, c.data_with_transfers);
    // Recomputes where each payload must start. For the three entries the bodies lie at 40, 90 and
    // 130, because the offset moves by header plus payload: 0, then 50, then 90.
    size_t offset = 0;
    for (uint32_t i = 0; i < walk.parsed; i++) {
      EXPECT_EQ(frames[i].batch_seq, 5 + i);
      EXPECT_EQ(bodies[i], bytes.data() + offset + WIRE_APPEND_ENTRY_HEADER_SIZE);
      offset += WIRE_APPEND_ENTRY_HEADER_SIZE + lengths[i];
      // A payload of length 0 may point just past the last byte, so it must not be read.
      if (lengths[i] != 0) {
        EXPECT_EQ(bodies[i][0], uint8_t(5 + i));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The request builder over a real WAL.

TEST(AeBuild, ARequestCarriesAtMost255EntriesFromItsFirstSeq) {
  // 300 frames are more than one request can hold, while the bytes stay far below the cap: 255
  // entries of 64 bytes plus the head make 16,400. The entry limit is therefore what stops the
  // request.
  Leader leader;
  leader.append_many(300, 24);
  // The second case asks for exactly 255 frames, 46 to 300, so the limit must not cut one too
  // many. The last asks for a single frame.
  struct Case {
    uint64_t first, last, expect_last;
  } cases[] = {{1, 300, 255}, {46, 300, 300}, {200, 300, 300}, {290, 290, 290}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    AeBuildOut out;
    ASSERT_EQ(leader.build(c.first, c.last, &out), AE_BUILD_OK);
    EXPECT_EQ(out.first_seq, c.first);
    EXPECT_EQ(out.last_seq, c.expect_last);
    EXPECT_EQ(out.entry_count, c.expect_last - c.first + 1);
    EXPECT_EQ(out.request.entry_count, out.entry_count);
    EXPECT_EQ(out.entry_bytes, out.entry_count * (40u + 24u));
    EXPECT_EQ(out.header.payload_len, out.entry_bytes + 80);
    EXPECT_EQ(out.header.msg_type, MSG_APPEND_ENTRIES);
    EXPECT_EQ(out.header.flags, WIRE_FLAG_FABRIC);
    EXPECT_EQ(out.request.first_seq, c.first);
    EXPECT_EQ(out.request.leader_id, 1u);
    // The request carries the sender's current term, 5, whatever terms its entries were written
    // under; these frames have term 1.
    EXPECT_EQ(out.request.term, 5u);
    std::vector<uint64_t> seqs = entry_seqs(out.buffer);
    ASSERT_EQ(seqs.size(), out.entry_count);
    for (size_t i = 0; i < seqs.size(); i++)
      EXPECT_EQ(seqs[i], c.first + i);
  }
}

TEST(AeBuild, ThePreviousEntryIsTheOneBeforeTheFirstWithItsTerm) {
  Leader leader;
  // The term changes between frames 2 and 3, so a request starting at 3 shows whether the previous
  // term comes from the entry before it (3) or from the first entry sent (4).
  ASSERT_EQ(leader.append(8, 3), 1u);
  ASSERT_EQ(leader.append(8, 3), 2u);
  ASSERT_EQ(leader.append(8, 4), 3u);
  // The commit position is set by hand. Every request must state it, whichever entries it carries.
  leader.c()->commit_index.store(2);
  // Nothing precedes frame 1, so its previous entry is stated as sequence 0 and term 0.
  struct Case {
    uint64_t first, prev_seq, prev_term;
  } cases[] = {{1, 0, 0}, {2, 1, 3}, {3, 2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    AeBuildOut out;
    ASSERT_EQ(leader.build(c.first, 3, &out), AE_BUILD_OK);
    EXPECT_EQ(out.request.prev_seq, c.prev_seq);
    EXPECT_EQ(out.request.prev_term, c.prev_term);
    EXPECT_EQ(out.request.leader_commit, 2u);
    std::vector<WalFrameHeader> frames;
    ASSERT_EQ(entry_seqs(out.buffer, &frames).size(), 4 - c.first);
    EXPECT_EQ(frames.back().term, 4u);
  }
}

TEST(AeBuild, ItemCountsSaturateAndEveryFrameFieldTravels) {
  Leader leader;
  // Three frames at the edges: a count above 16 bits, a count exactly at the limit in a metadata
  // frame, and a frame with no payload.
  ASSERT_EQ(leader.append(16, 2, 70000), 1u);
  ASSERT_EQ(leader.append(16, 2, 65535, WAL_FRAME_TYPE_METADATA), 2u);
  ASSERT_EQ(leader.append(0, 2, 4), 3u);
  AeBuildOut out;
  ASSERT_EQ(leader.build(1, 3, &out), AE_BUILD_OK);
  std::vector<WalFrameHeader> frames;
  ASSERT_EQ(entry_seqs(out.buffer, &frames).size(), 3u);
  EXPECT_EQ(frames[0].count, 65535u);
  EXPECT_EQ(frames[1].count, 65535u);
  EXPECT_EQ(frames[1].frame_type, WAL_FRAME_TYPE_METADATA);
  EXPECT_EQ(frames[2].count, 4u);
  EXPECT_EQ(frames[2].payload_len, 0u);
  // What the follower appends is the leader's own frame: the same header fields and payload.
  for (uint64_t seq = 1; seq <= 3; seq++) {
    WalFrameHeader h{};
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    // The fetch hands over a payload buffer that this test has to free, which it does at the end
    // of each turn.
    ASSERT_EQ(wal_fetch_frame(leader.wal.get(), 0, seq, &h, &payload, &len), 0);
    const WalFrameHeader& f = frames[seq - 1];
    EXPECT_EQ(f.ledger_id, h.ledger_id);
    EXPECT_EQ(f.term, h.term);
    EXPECT_EQ(f.lane, h.lane);
    // Mirrors the rule of the entry encoder: the frame's global sequence if it has one, its lane
    // sequence otherwise.
    EXPECT_EQ(f.global_seq, h.global_seq != 0 ? h.global_seq : h.batch_seq);
    free(payload);
  }
}

// The budget is a soft limit, unlike the cap: the first entry goes out however small the budget
// is, or a follower whose next frame is larger than it would never move on.
TEST(AeBuild, TheBudgetStopsBeforeTheEntryThatPassesItButNeverBeforeTheFirst) {
  Leader leader;
  leader.append_many(10, 1000);  // each entry costs 1,040 bytes
  // An entry is included only when it fits whole. 2,079 is one byte short of two entries, so one
  // goes; 2,080 carries two; 5,000 holds four at 4,160 bytes and not a fifth. A budget of 0 sets
  // no limit.
  struct Case {
    uint64_t budget;
    uint32_t entries;
  } cases[] = {{0, 10}, {1, 1}, {1040, 1}, {2079, 1}, {2080, 2}, {5000, 4}, {10400, 10}, {1000000, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    AeBuildOut out;
    ASSERT_EQ(leader.build(1, 10, &out, c.budget), AE_BUILD_OK);
    EXPECT_EQ(out.entry_count, c.entries);
    EXPECT_EQ(out.last_seq, c.entries);
    EXPECT_EQ(entry_seqs(out.buffer).size(), c.entries);
  }
}

TEST(AeBuild, AFrameTooLargeForAnyRequestIsRefusedWithItsLine) {
  LeaderOptions o;
  // The WAL has to accept frames larger than the request cap, or the oversized frame could not be
  // stored in the first place.
  o.wal_max_payload = 256 * 1024;
  Leader leader(o);
  ASSERT_EQ(leader.append(100), 1u);
  // The 120 bytes are the request head of 80 and the entry header of 40. A payload of 204,680
  // fills a 204,800-byte request exactly, and this one is 204,681.
  ASSERT_EQ(leader.append(204800 - 120 + 1), 2u);  // one byte past what the 204,800-byte cap carries
  ASSERT_EQ(leader.append(204800 - 120), 3u);      // exactly what it carries
  LogCapture logs;
  // The counters add up over the three builds. Starting at 1, the request takes frame 1 and stops
  // at frame 2, counting it once. Starting at 2 there is nothing to send, and it is counted again.
  // Starting at 3 the oversized frame is not met, so the total stays 2.
  struct Case {
    uint64_t first;
    int rc;
    uint32_t entries;
    uint64_t oversize;
  } cases[] = {{1, AE_BUILD_OK, 1, 1}, {2, AE_BUILD_NOTHING, 0, 2}, {3, AE_BUILD_OK, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    AeBuildOut out;
    EXPECT_EQ(leader.build(c.first, 3, &out, 0, 204800), c.rc);
    EXPECT_EQ(out.entry_count, c.entries);
    EXPECT_EQ(leader.c()->ae_frame_oversize_total.load(), c.oversize);
    EXPECT_EQ(leader.peer()->ae_oversize_total.load(), c.oversize);
    if (c.rc == AE_BUILD_OK) {
      EXPECT_LE(out.header.payload_len, 204800u);
    }
  }
  std::vector<LogCapture::Line> lines = logs.of("ae_frame_oversize");
  // One line per refusal and no more: the build from frame 3 adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("REFUSING to replicate WAL frame seq=2 to follower 2: payload 204681 B + headers "
                                  "exceeds the AppendEntries limit 204800 B"),
            std::string::npos)
      << lines[0].message;
  // Under a larger cap the same frame goes.
  AeBuildOut out;
  // The refusal depends on the cap and is not remembered against the frame. That matters because
  // the cap changes with what the follower states.
  EXPECT_EQ(leader.build(2, 2, &out, 0, 409600), AE_BUILD_OK);
}

TEST(AeBuild, TheHeadStatesTheSendersLanesChainModeAndKeyFormat) {
  // The 0x01 flag follows the WAL's chain mode, while 0x02 is set in every case. The key format is
  // 1 with the reference-size option on and 2 with it off.
  struct Case {
    uint32_t chain_mode;
    uint8_t iso, flags, key_format;
  } cases[] = {{0, 0, 0x02, 2}, {1, 0, 0x03, 2}, {1, 1, 0x03, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chain_mode) + "/" + std::to_string(c.iso));
    LeaderOptions o;
    o.wal_chain_mode = c.chain_mode;
    o.use_iso20022_ref_size = c.iso;
    // Both settings are read when the leader is set up, so each case builds its own leader.
    Leader leader(o);
    ASSERT_NE(leader.append(8), 0u);
    AeBuildOut out;
    ASSERT_EQ(leader.build(1, 1, &out), AE_BUILD_OK);
    EXPECT_EQ(out.request.flags, c.flags);
    EXPECT_EQ(out.request.key_format, c.key_format);
    EXPECT_EQ(out.request.lane, 0);
    EXPECT_EQ(out.request.lane_count, 1);
    // Looks at the byte in the finished message as well, since the request structure in out could
    // be right while the encoded head is not.
    EXPECT_EQ(out.buffer[WIRE_HEADER_SIZE + 76], c.flags);
  }
}

TEST(AeBuild, APreviousEntryGoneFromTheWalIsTheSnapshotsOrAskedOfOne) {
  Leader leader;
  // The WAL starts again after position 10, so the first frame appended is 11. A request from 11
  // needs the term of entry 10, which the WAL no longer has.
  ASSERT_EQ(wal_reset_to_snapshot(leader.wal.get(), 10), 0);
  ASSERT_EQ(leader.append(8, 5), 11u);
  ASSERT_EQ(leader.append(8, 5), 12u);
  // The term can come from the snapshot only if the caller names position 10 through snap_seq.
  // Otherwise, a snapshot that reaches 10 and lies above snap_floor makes the builder ask for a
  // snapshot transfer and report its index. With index 9, or with index 10 and a floor of 10,
  // neither way is open and the previous entry stays unresolved.
  struct Case {
    const char* name;
    uint64_t snapshot_index, snap_seq, snap_floor;
    int rc;
    uint64_t prev_term, snapshot_out;
  } cases[] = {
      {"the named snapshot position takes the snapshot term", 10, 10, 0, AE_BUILD_OK, 4, 0},
      {"covered by a newer snapshot", 10, 0, 0, AE_BUILD_NEEDS_SNAPSHOT, 0, 10},
      {"a snapshot not above the floor resolves nothing", 10, 0, 10, AE_BUILD_PREV_UNRESOLVED, 0, 0},
      {"no snapshot at all", 0, 0, 0, AE_BUILD_PREV_UNRESOLVED, 0, 0},
      {"a snapshot below the gap", 9, 0, 0, AE_BUILD_PREV_UNRESOLVED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot position is set directly on the state, so one WAL serves all five cases.
    leader.c()->snapshot_index = c.snapshot_index;
    leader.c()->snapshot_term = 4;
    AeBuildOut out;
    EXPECT_EQ(leader.build(11, 12, &out, 0, 0, c.snap_seq, c.snap_floor), c.rc);
    // The previous sequence is filled in even when its term could not be found, so a caller can
    // tell which entry was the obstacle.
    EXPECT_EQ(out.request.prev_seq, 10u);
    EXPECT_EQ(out.request.prev_term, c.prev_term);
    EXPECT_EQ(out.snapshot_index, c.snapshot_out);
    EXPECT_EQ(out.entry_count, c.rc == AE_BUILD_OK ? 2u : 0u);
    if (c.rc == AE_BUILD_OK) {
      EXPECT_EQ(entry_seqs(out.buffer).size(), 2u);
    }
  }
  // A first frame the WAL does not hold leaves nothing to send.
  AeBuildOut out;
  // Frame 13 lies just past the last one, and frame 5 is from before the reset. Both count as
  // nothing to send, not as an unresolved previous entry.
  EXPECT_EQ(leader.build(13, 20, &out), AE_BUILD_NOTHING);
  EXPECT_EQ(leader.build(5, 12, &out), AE_BUILD_NOTHING);
}

// ---------------------------------------------------------------------------------------------------------------
// Cap, budget and batch shift.

TEST(AeSizing, TheCapFollowsWhatTheFollowerStatedWithinTheConfiguredLimit) {
  // The stated limit is first raised to at least 204,800 and then held to the configured one. With
  // 409,600 configured, a stated 300,000 is used as it is, and 4,194,304 becomes 409,600. A stated
  // 0 counts as the floor.
  struct Case {
    uint32_t configured, stated, cap;
  } cases[] = {
      {409600, 0, 204800},          // a fresh connection: what every follower accepts
      {409600, 204800, 204800},     // a follower at the default
      {409600, 4194304, 409600},    // the leader's own limit
      {409600, 300000, 300000},     // between the two
      {204800, 4194304, 204800},    // the legacy setting
      {4194304, 4194304, 4194304},  // both at the largest
      {4194304, 100, 204800},       // a stated limit below the floor is raised to it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + "/" + std::to_string(c.stated));
    LeaderOptions o;
    o.raft_ae_max_payload_bytes = c.configured;
    Leader leader(o);
    // Stands in for the reply that would state the follower's limit, so no connection is needed.
    leader.peer()->max_payload.store(c.stated);
    EXPECT_EQ(cluster_peer_ae_payload_cap(leader.c(), 0), c.cap);
    // A peer index out of range gives 0, as does a null state, so a caller must not take 0 for a
    // usable cap.
    EXPECT_EQ(cluster_peer_ae_payload_cap(leader.c(), LEDGER_MAX_NODES), 0u);
  }
  EXPECT_EQ(cluster_peer_ae_payload_cap(nullptr, 0), 0u);
}

TEST(AeSizing, TheBudgetIsTheWindowUnderTheCapShiftedAndFloored) {
  // The budget is the smaller of the window and cap - 80, shifted right, and not below 65,536 once
  // shifted. For a cap of 4,194,304 and a shift of 3 that is 4,194,224 / 8 = 524,278; at a shift
  // of 8 it would be 16,383, so the floor applies.
  struct Case {
    uint64_t window;
    uint32_t cap, shift;
    uint64_t budget;
  } cases[] = {
      {67108864, 409600, 0, 409520},  // the window is larger than a request: cap - 80
      {100000, 409600, 0, 100000},    // a window that fits
      {409520, 409600, 0, 409520},    // exactly cap - 80
      {0, 204800, 0, 204720},         // no window
      {67108864, 409600, 3, 65536},   // (409,600 - 80) >> 3 = 51,190, raised to the floor
      {67108864, 4194304, 3, 524278}, {67108864, 4194304, 8, 65536},
      {67108864, 4194304, 12, 65536},  // the shift counts at most 8
      {67108864, 204800, 1, 102360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.window) + "/" + std::to_string(c.cap) + "/" + std::to_string(c.shift));
    EXPECT_EQ(cluster_ae_budget(c.window, c.cap, c.shift), c.budget);
  }
  Leader leader;
  // The same calculation through the peer's state: the shift comes from the peer and the cap from
  // the caller, and the result is again the floor.
  leader.peer()->shift.store(3);
  EXPECT_EQ(cluster_peer_ae_budget(leader.c(), 0, 409600), 65536u);
}

TEST(AeSizing, CountedFailuresHalveTheBudgetAndAConnectFailureRestartsTheCount) {
  // Three counted failures in a row raise the shift by one and start the count again. Stages 0, 2,
  // 3, 5 and 6 count, while 1, 4 and 7 set the count back to zero. So {6, 4, 2, 5} ends at 2: one,
  // reset, one, two.
  struct Case {
    const char* name;
    std::vector<uint32_t> stages;
    uint32_t shift, failures;
    size_t shrink_lines;
  } cases[] = {
      {"three receive failures", {3, 3, 3}, 1, 0, 1},
      {"two are not enough", {3, 3}, 0, 2, 0},
      {"a connect failure between restarts the count", {3, 3, 1, 3}, 0, 1, 0},
      {"and three after it shift", {3, 3, 1, 3, 3, 3}, 1, 0, 1},
      {"an invalid header restarts it too", {6, 4, 2, 5}, 0, 2, 0},
      {"a stage past the known ones restarts it", {3, 3, 7, 3}, 0, 1, 0},
      {"every counting stage counts", {0, 2, 5, 6, 3, 0}, 2, 0, 2},
      {"the shift stops at 8", std::vector<uint32_t>(30, 3), 8, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leader leader;
    LogCapture logs;
    for (uint32_t stage : c.stages)
      cluster_ae_note_send_failure(leader.peer(), stage);
    // Thirty failures are ten groups of three, yet the shift ends at 8. The last two groups change
    // nothing and must not log a line either.
    EXPECT_EQ(leader.peer()->shift.load(), c.shift);
    EXPECT_EQ(leader.peer()->consecutive_failures.load(), c.failures);
    std::vector<LogCapture::Line> lines = logs.of("ae_batch_shrink");
    ASSERT_EQ(lines.size(), c.shrink_lines);
    if (!lines.empty()) {
      // Only the first line is compared, because it always describes the step from 0 to 1.
      EXPECT_NE(lines[0].message.find("follower=2: 3 consecutive AE failures — halving batch budget (shift 0->1)"),
                std::string::npos)
          << lines[0].message;
    }
  }
}

TEST(AeSizing, ProgressPastTheHighestCursorOrAnAnswerRestoresTheFullBudget) {
  Leader leader;
  ClusterPeer* p = leader.peer();
  // Sets the shift and the failure count together, since the rules below clear either both or
  // neither.
  auto shifted = [&](uint32_t shift, uint32_t failures) {
    p->shift.store(shift);
    p->consecutive_failures.store(failures);
  };
  // The cursor rule.
  shifted(2, 1);
  // The rule compares the cursor with the highest one this peer has reached. Going past it proves
  // progress, so the shift and the count are cleared and the mark moves to 10. A repeated or lower
  // cursor, as after a retry, must not undo the smaller budget.
  EXPECT_EQ(cluster_ae_shift_for_send(p, 10), 0u);  // above the highest cursor seen (0)
  EXPECT_EQ(p->highest_cursor.load(), 10u);
  EXPECT_EQ(p->consecutive_failures.load(), 0u);
  shifted(2, 1);
  EXPECT_EQ(cluster_ae_shift_for_send(p, 10), 2u);  // the same cursor again: still shrunk
  EXPECT_EQ(cluster_ae_shift_for_send(p, 7), 2u);
  EXPECT_EQ(p->highest_cursor.load(), 10u);
  EXPECT_EQ(p->consecutive_failures.load(), 1u);
  shifted(0, 2);
  EXPECT_EQ(cluster_ae_shift_for_send(p, 11), 0u);  // without a shift the count stands
  EXPECT_EQ(p->consecutive_failures.load(), 2u);

  // The rule after a reply.
  struct Case {
    const char* name;
    uint32_t shift;
    uint64_t next_seq, progress_seq;
    int success;
    uint32_t shift_after, failures_after;
    const char* line;
  } cases[] = {
      {"a rejection without progress keeps the shift", 2, 20, 20, 0, 2, 1, nullptr},
      {"progress restores it", 2, 21, 20, 0, 0, 0, "cursor advanced to 21 — batch budget restored to full"},
      {"a success restores it", 2, 20, 20, 1, 0, 0, "AE succeeded — batch budget restored to full"},
      {"a success without a shift clears the count silently", 0, 20, 20, 1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    shifted(c.shift, 1);
    cluster_ae_restore_after_reply(p, c.next_seq, c.progress_seq, c.success);
    EXPECT_EQ(p->shift.load(), c.shift_after);
    EXPECT_EQ(p->consecutive_failures.load(), c.failures_after);
    std::string text = logs.text();
    // Either reason may restore the budget, but only one line may be written; the second search
    // starts after the first match to show there is no other.
    size_t first = text.find("budget restored");
    if (c.line != nullptr) {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
      EXPECT_EQ(text.find("budget restored", first + 1), std::string::npos) << "one line only: " << text;
    } else {
      EXPECT_EQ(first, std::string::npos) << text;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The pipeline window.

TEST(AePipe, RequestsGoOutBackToBackAndTheirAnswersAreReadInOrder) {
  // Nine frames make three requests of three. All are sent before any answer is read, which is the
  // point of the window.
  Leader leader;
  leader.append_many(9, 16);
  ClusterState* c = leader.c();
  AePipe* pipe = cluster_ae_pipe_begin_cycle(c, 0);
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(c->peers[0].ae_pipe, pipe);
  EXPECT_EQ(pipe->depth_one, 0);
  // A leftover limit from an earlier connection. The dial inside the first send must clear it,
  // because another follower version may be answering now.
  leader.peer()->max_payload.store(WIRE_MAX_PAYLOAD);
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(leader.send_next(pipe, 3));
  EXPECT_EQ(pipe->inflight, 3u);
  EXPECT_EQ(pipe->next_seq, 10u);
  EXPECT_EQ(leader.peer()->ae_inflight.load(), 3u);
  EXPECT_EQ(leader.peer()->max_payload.load(), 0u);  // the window dialled: the new follower stated nothing yet
  Fd follower = leader.accept_follower();
  ASSERT_GE(follower.fd, 0);
  // The far end reads the requests in the order sent and leaves its answers in the socket, with
  // nothing read on the leader's side until all three are there.
  for (uint64_t first = 1; first <= 7; first += 3) {
    SeenRequest seen;
    ASSERT_TRUE(read_request(follower.fd, &seen));
    EXPECT_EQ(seen.header.msg_type, MSG_APPEND_ENTRIES);
    EXPECT_EQ(seen.head.first_seq, first);
    EXPECT_EQ(seen.head.entry_count, 3);
    std::vector<uint8_t> reply = answer(1, APPEND_ACCEPTED, first + 2);
    ASSERT_EQ(send(follower.fd, reply.data(), reply.size(), MSG_NOSIGNAL), ssize_t(reply.size()));
  }
  // Answers carry no request id, so order alone pairs them with the slots: the oldest slot gets
  // match 3, then 6, then 9.
  for (uint64_t last = 3; last <= 9; last += 3) {
    SCOPED_TRACE(last);
    uint8_t reply[AE_REPLY_FRAME_MAX];
    uint32_t len = 0;
    ASSERT_EQ(cluster_ae_pipe_read_oldest(c, 0, pipe, reply, &len), 0);
    ASSERT_EQ(len, 48u);
    WireAppendEntriesReply r;
    ASSERT_EQ(cluster_ae_reply_decode(reply + WIRE_HEADER_SIZE, len - WIRE_HEADER_SIZE, &r), 0);
    EXPECT_EQ(r.match_seq, last);
    EXPECT_EQ(r.success, 1);
  }
  EXPECT_EQ(pipe->inflight, 0u);
  // The peer's counter must fall with the window's own, since other code can see only the peer's.
  EXPECT_EQ(leader.peer()->ae_inflight.load(), 0u);
  // Reading every answer leaves the connection open for the next requests.
  EXPECT_GE(leader.peer()->rpc_fd, 0);
}

TEST(AePipe, EachResetReasonEitherReadsTheAnswersInFlightOrClosesTheConnection) {
  // drains marks the reasons after which the stream is still in step: the pending answers can be
  // read off and the connection kept. After the others the connection is closed. refused marks the
  // two reasons that also hold the window at one request.
  struct Case {
    uint32_t reason;
    bool drains, refused;
    int level;
  } cases[] = {
      {AE_PIPE_RESET_TERM, false, false, LOG_LEVEL_INFO},
      {AE_PIPE_RESET_LOG_REJECT, true, false, LOG_LEVEL_INFO},
      {AE_PIPE_RESET_REJECT, true, true, LOG_LEVEL_WARN},
      {AE_PIPE_RESET_TRANSPORT, false, false, LOG_LEVEL_WARN},
      {AE_PIPE_RESET_ERROR_REPLY, true, true, LOG_LEVEL_WARN},
      {AE_PIPE_RESET_ACK_MISMATCH, false, false, LOG_LEVEL_WARN},
      {AE_PIPE_RESET_CHAIN, true, false, LOG_LEVEL_WARN},
      {AE_PIPE_RESET_OTHER, false, false, LOG_LEVEL_WARN},
  };
  for (const Case& c : cases) {
    const char* why = cluster_ae_pipe_reset_reason_name(c.reason);
    SCOPED_TRACE(why);
    // Every reason gets a new leader, so the totals below start from zero.
    Leader leader;
    leader.append_many(9, 16);
    ClusterState* cs = leader.c();
    AePipe* pipe = cluster_ae_pipe_begin_cycle(cs, 0);
    ASSERT_NE(pipe, nullptr);
    for (int i = 0; i < 3; i++)
      ASSERT_TRUE(leader.send_next(pipe, 3));
    Fd follower = leader.accept_follower();
    ASSERT_GE(follower.fd, 0);
    for (uint64_t first = 1; first <= 7; first += 3) {
      SeenRequest seen;
      ASSERT_TRUE(read_request(follower.fd, &seen));
      // The follower refuses the first and answers the rest, as it does when the leader keeps sending.
      std::vector<uint8_t> reply = first == 1 ? answer(0, APPEND_REJECT_GAP, 0) : answer(1, 0, first + 2);
      // Answers are sent only where the reset is meant to read them. For the other reasons the
      // reset must finish without waiting, and with nothing unread on the leader's side its close
      // reaches the follower as a plain end of stream.
      if (c.drains) {
        ASSERT_EQ(send(follower.fd, reply.data(), reply.size(), MSG_NOSIGNAL), ssize_t(reply.size()));
      }
    }
    int fd_before = leader.peer()->rpc_fd;
    LogCapture logs;
    // The last argument is the position reported as the one where the window was discarded; it
    // appears in the line as "at seq=4", separate from the oldest request in flight at seq=1.
    ae_pipe_reset(cs, 0, pipe, c.reason, 4);
    EXPECT_EQ(pipe->inflight, 0u);
    EXPECT_EQ(pipe->resets, 1u);
    EXPECT_EQ(pipe->refused, c.refused ? 1 : 0);
    // A reset because of a refusal drops the window to one request at a time. The other reasons
    // leave the depth alone.
    EXPECT_EQ(pipe->depth_one, c.refused ? 1 : 0);
    EXPECT_EQ(leader.peer()->ae_inflight.load(), 0u);
    EXPECT_EQ(leader.peer()->ae_pipe_resets.load(), 1u);
    EXPECT_EQ(cs->ae_pipe_resets_total[c.reason].load(), 1u);
    // Counts answers that were read and thrown away, so it stays 0 when the connection is closed.
    EXPECT_EQ(cs->ae_pipe_drained_total.load(), c.drains ? 3u : 0u);
    std::string expect = std::string("[cluster] follower=2 AppendEntries window reset (why=") + why +
                         "): 3 AE(s) in flight from seq=1 discarded at seq=4, " +
                         (c.drains ? "their answers read and dropped" : "connection closed") +
                         "; resuming from the last acked cursor" +
                         (c.refused ? " (depth 1 until a clean ack: the follower refused)" : "");
    std::string text = logs.text();
    EXPECT_NE(text.find(expect), std::string::npos) << text;
    if (!c.refused) {
      EXPECT_EQ(text.find("(depth 1"), std::string::npos) << text;
    }
    // Resets at info level are found in the captured text, but not among the lines listed for this
    // event; only the warnings are.
    EXPECT_EQ(logs.of("ae_pipe_reset").size(), c.level == LOG_LEVEL_WARN ? 1u : 0u);
    if (c.drains) {
      // The stream is still in step: the next request's answer is the next thing read.
      EXPECT_EQ(leader.peer()->rpc_fd, fd_before);
      // The reset leaves the choice of where to resume to its caller. Here the first request's
      // three frames are taken as acknowledged, so the window goes on at 4 with frames 4 and 5.
      pipe->next_seq = 4;
      ASSERT_TRUE(leader.send_next(pipe, 2));
      SeenRequest seen;
      ASSERT_TRUE(read_request(follower.fd, &seen));
      EXPECT_EQ(seen.head.first_seq, 4u);
      std::vector<uint8_t> reply = answer(1, 0, 5);
      ASSERT_EQ(send(follower.fd, reply.data(), reply.size(), MSG_NOSIGNAL), ssize_t(reply.size()));
      uint8_t got[AE_REPLY_FRAME_MAX];
      uint32_t len = 0;
      ASSERT_EQ(cluster_ae_pipe_read_oldest(cs, 0, pipe, got, &len), 0);
      WireAppendEntriesReply r;
      ASSERT_EQ(cluster_ae_reply_decode(got + WIRE_HEADER_SIZE, len - WIRE_HEADER_SIZE, &r), 0);
      EXPECT_EQ(r.match_seq, 5u);
    } else {
      // Closing is the only way to be rid of answers that were never read: on a kept connection
      // they would be paired with later requests.
      EXPECT_EQ(leader.peer()->rpc_fd, -1);
      EXPECT_TRUE(sees_eof(follower.fd));
    }
    // The cycle after starts at depth one only when the follower refused.
    pipe = cluster_ae_pipe_begin_cycle(cs, 0);
    // A new cycle clears the count of resets but starts at depth one if the last one ended with a
    // refusal, so a refusing follower is probed with one request first.
    EXPECT_EQ(pipe->resets, 0u);
    EXPECT_EQ(pipe->depth_one, c.refused ? 1 : 0);
  }
}

TEST(AePipe, AnAnswerThatCannotBeReadClosesTheConnectionAndNamesItsStage) {
  std::vector<uint8_t> good = answer(1, 0, 3);
  // Each damaged answer is made from a well-formed one, so only the named part of it is wrong.
  std::vector<uint8_t> bad_magic = good;
  bad_magic[0] ^= 0xFF;
  // 204 payload bytes are the most the reader takes, so 205 must be refused from the header alone,
  // before the payload is read into the fixed buffer.
  std::vector<uint8_t> too_large = sealed(MSG_REPLY_APPEND_ENTRIES, std::vector<uint8_t>(205, 1));
  std::vector<uint8_t> largest = sealed(MSG_REPLY_ERROR, std::vector<uint8_t>(204, 1));
  std::vector<uint8_t> cut = sealed(MSG_REPLY_APPEND_ENTRIES, std::vector<uint8_t>(24, 0));
  // The header still announces 24 bytes while only 10 follow.
  cut.resize(WIRE_HEADER_SIZE + 10);
  std::vector<uint8_t> flipped = good;
  // One bit changes after the frame was sealed, so the CRC no longer matches. This counts as a
  // failure of the payload stage, the same as a payload cut short.
  flipped[WIRE_HEADER_SIZE + 8] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool close_after;  // the far end hangs up after writing
    int rc;
    uint32_t stage;
    const char* what;
  } cases[] = {
      {"a good answer", good, false, 0, CLUSTER_RPC_STAGE_NONE, nullptr},
      {"the largest answer read", largest, false, 0, CLUSTER_RPC_STAGE_NONE, nullptr},
      {"the follower hung up", {}, true, -1, CLUSTER_RPC_STAGE_RECV_HEADER, "FAILED at recv_header ("},
      {"a header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 10), true, -1,
       CLUSTER_RPC_STAGE_RECV_HEADER, "FAILED at recv_header ("},
      {"a foreign magic", bad_magic, false, -1, CLUSTER_RPC_STAGE_INVALID_HEADER, "FAILED at invalid_header"},
      {"an answer of 205 bytes", too_large, false, -1, CLUSTER_RPC_STAGE_RESP_TOO_LARGE, "FAILED at resp_too_large"},
      {"a payload cut short", cut, true, -1, CLUSTER_RPC_STAGE_RECV_PAYLOAD, "FAILED at recv_payload"},
      {"a damaged payload", flipped, false, -1, CLUSTER_RPC_STAGE_RECV_PAYLOAD, "FAILED at recv_payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No listener is needed, because a socket pair takes the place of the connection.
    Leader leader(LeaderOptions{1, 64 * 1024, 409600, 0, false});
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd far(sv[1]);
    leader.peer()->rpc_fd = sv[0];  // the connection the window reads; the leader closes it
    AePipe* pipe = cluster_ae_pipe_begin_cycle(leader.c(), 0);
    ASSERT_NE(pipe, nullptr);
    // No request is really sent. The slot gets only the range the failure line has to name, and
    // inflight says that one answer is due.
    pipe->slots[0].first_seq = 1;
    pipe->slots[0].last_seq = 3;
    pipe->inflight = 1;
    if (!c.bytes.empty()) {
      ASSERT_EQ(send(far.fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
    }
    // Closing the far end turns a partial answer into an end of stream, so the read fails at once
    // instead of waiting for the I/O timeout.
    if (c.close_after) far.reset();
    LogCapture logs;
    uint8_t reply[AE_REPLY_FRAME_MAX];
    // Starts at an unlikely value, so the zero expected after a failure shows that the reader set
    // it.
    uint32_t len = 99;
    EXPECT_EQ(cluster_ae_pipe_read_oldest(leader.c(), 0, pipe, reply, &len), c.rc);
    // The slot leaves the window whether its answer was readable or not. On a failure the
    // connection is closed too, because the position in the stream is unknown from then on.
    EXPECT_EQ(pipe->inflight, 0u);
    EXPECT_EQ(leader.peer()->rpc_fail_stage, c.stage);
    std::vector<LogCapture::Line> lines = logs.of("rpc_peer_failed");
    if (c.rc == 0) {
      EXPECT_EQ(len, c.bytes.size());
      EXPECT_EQ(memcmp(reply, c.bytes.data(), len), 0);
      EXPECT_GE(leader.peer()->rpc_fd, 0);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(leader.peer()->rpc_fd, -1);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(std::string("peer rpc to node=2 ") + c.what), std::string::npos)
          << lines[0].message;
      EXPECT_NE(lines[0].message.find("pipelined AE seq=1-3"), std::string::npos) << lines[0].message;
    }
  }
}

TEST(AePipe, ADrainAfterTheConnectionWentDropsTheRestWithoutReading) {
  // The peer has never been connected, so there is nothing to read the three answers from,
  // although the reset reason is one that normally reads them.
  Leader leader(LeaderOptions{1, 64 * 1024, 409600, 0, false});
  AePipe* pipe = cluster_ae_pipe_begin_cycle(leader.c(), 0);
  ASSERT_NE(pipe, nullptr);
  // Slots for 1-3, 4-6 and 7-9, entered by hand as if the three requests had been sent.
  for (uint32_t i = 0; i < 3; i++) {
    pipe->slots[i].first_seq = 1 + 3 * i;
    pipe->slots[i].last_seq = 3 + 3 * i;
  }
  pipe->inflight = 3;
  LogCapture logs;
  ae_pipe_reset(leader.c(), 0, pipe, AE_PIPE_RESET_LOG_REJECT, 1);
  std::vector<LogCapture::Line> failed = logs.of("rpc_peer_failed");
  ASSERT_EQ(failed.size(), 1u);  // one line for the first answer; the others die with the connection
  EXPECT_NE(failed[0].message.find("FAILED at recv_header (connection already closed)"), std::string::npos)
      << failed[0].message;
  EXPECT_NE(logs.text().find("3 AE(s) in flight from seq=1 discarded at seq=1, connection closed"), std::string::npos);
  EXPECT_EQ(pipe->inflight, 0u);
  // An answer that could not be read does not count as drained, even though the reason asked for a
  // drain.
  EXPECT_EQ(leader.c()->ae_pipe_drained_total.load(), 0u);
}

// The test transport's record of abandoned requests.
struct Abandoned {
  std::vector<std::vector<uint64_t>> calls;
  // Static so that it can be passed as a plain callback; ctx carries the object back in. It
  // therefore has to stay alive as long as resets can happen.
  static void hook(void* ctx, uint32_t node, uint64_t first, uint64_t last) {
    static_cast<Abandoned*>(ctx)->calls.push_back({node, first, last});
  }
};

TEST(AePipe, EightResetsInACycleSwitchItToDepthOneAndTheNextCycleStartsOver) {
  Leader leader(LeaderOptions{1, 64 * 1024, 409600, 0, false});
  ClusterState* c = leader.c();
  Abandoned abandoned;
  // With the hook in place, a reset that would close the connection reports each request in flight
  // instead. That keeps one socket usable over all nine rounds.
  cluster_test_set_ae_abandon_hook(c, Abandoned::hook, &abandoned);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd far(sv[1]);
  leader.peer()->rpc_fd = sv[0];
  AePipe* pipe = cluster_ae_pipe_begin_cycle(c, 0);
  ASSERT_NE(pipe, nullptr);
  LogCapture logs;
  for (uint32_t round = 1; round <= 9; round++) {
    SCOPED_TRACE(round);
    // The slot is looked up through head each time, since a reset is free to move it. Each round
    // uses its own range, 10-14, then 20-24, so the hook's records can be told apart.
    AePipeSlot& slot = pipe->slots[pipe->head];
    slot.first_seq = 10 * round;
    slot.last_seq = 10 * round + 4;
    pipe->inflight = 1;
    ae_pipe_reset(c, 0, pipe, AE_PIPE_RESET_TRANSPORT, 10 * round);
    EXPECT_EQ(pipe->resets, round);
    // The eighth reset in one cycle is the limit: from then on the window sends one request at a
    // time. refused stays 0, so this does not carry over into the next cycle.
    EXPECT_EQ(pipe->depth_one, round >= 8 ? 1 : 0);
    EXPECT_EQ(pipe->refused, 0);
  }
  std::vector<LogCapture::Line> lines = logs.of("ae_pipe_reset");
  ASSERT_EQ(lines.size(), 9u);
  // The suffix must end the message, and only from the eighth line on, index 7; the first seven
  // resets are logged without it.
  const std::string suffix = " (round continues at depth 1: too many resets)";
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& m = lines[i].message;
    bool has = m.size() >= suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0;
    EXPECT_EQ(has, i >= 7) << m;
  }
  // The test transport was told of each request instead of the connection being closed.
  ASSERT_EQ(abandoned.calls.size(), 9u);
  EXPECT_EQ(abandoned.calls[0], (std::vector<uint64_t>{FOLLOWER, 10, 14}));
  EXPECT_EQ(abandoned.calls[8], (std::vector<uint64_t>{FOLLOWER, 90, 94}));
  EXPECT_EQ(leader.peer()->rpc_fd, sv[0]);
  EXPECT_EQ(c->ae_pipe_resets_total[AE_PIPE_RESET_TRANSPORT].load(), 9u);

  // The next cycle is back at full depth, unlike after a refusal, because too many resets only
  // concerned the cycle they happened in.
  pipe = cluster_ae_pipe_begin_cycle(c, 0);
  EXPECT_EQ(pipe->resets, 0u);
  EXPECT_EQ(pipe->depth_one, 0);
  // A reset with nothing in flight only notes a refusal.
  ae_pipe_reset(c, 0, pipe, AE_PIPE_RESET_REJECT, 1);
  EXPECT_EQ(pipe->resets, 0u);
  EXPECT_EQ(pipe->refused, 1);
  EXPECT_EQ(c->ae_pipe_resets_total[AE_PIPE_RESET_REJECT].load(), 0u);

  ClusterMetrics* m = new ClusterMetrics();
  // The totals and the peer's count survive the new cycle, since only the window's own resets were
  // cleared. The payload cap is the floor of 204,800, as no follower has stated a limit.
  cluster_metrics_fill_ae(c, m);
  EXPECT_EQ(m->ae_pipe_resets_total[AE_PIPE_RESET_TRANSPORT], 9u);
  EXPECT_EQ(m->peers[0].ae_pipe_resets, 9u);
  EXPECT_EQ(m->peers[0].ae_payload_cap, 204800u);
  delete m;
}

TEST(AePipe, ASendNeedsAConnectionAndAFailedOneIsClosedWithItsStage) {
  struct Case {
    const char* name;
    // peer_gone puts a connection in place whose other end is already closed, so the send itself
    // fails. Without it, rpc_fd is empty and the send has to dial first.
    bool listening, peer_gone;
    int rc;
    uint32_t stage;
    const char* line;
  } cases[] = {
      {"a dial that is refused", false, false, -1, CLUSTER_RPC_STAGE_CONNECT,
       "peer rpc to node=2 FAILED at connect (msg_type=0x0a errno="},
      {"a connection whose far end is gone", false, true, -1, CLUSTER_RPC_STAGE_SEND,
       "peer rpc to node=2 FAILED at send (msg_type=0x0a req_len=160 errno=32 "},
      {"a dial that connects", true, false, 0, CLUSTER_RPC_STAGE_NONE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leader leader(LeaderOptions{1, 64 * 1024, 409600, 0, c.listening});
    // One 16-byte frame is enough, and it fixes the req_len the log line must show: 24 + 80 + 56 =
    // 160.
    ASSERT_NE(leader.append(16), 0u);  // one entry of 56 bytes: a 160-byte request with its header
    Fd far;
    if (c.peer_gone) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      // Closed before the send, so the write fails with a broken pipe, which is errno 32 on Linux.
      // It must come back as an error and not as a signal that ends the process.
      close(sv[1]);
      leader.peer()->rpc_fd = sv[0];
    }
    AePipe* pipe = cluster_ae_pipe_begin_cycle(leader.c(), 0);
    AeBuildOut out;
    // Building needs no connection, so it succeeds in every case; the difference appears only at
    // the send.
    ASSERT_EQ(cluster_ae_build_slot(leader.c(), nullptr, 0, &pipe->slots[0], 0, 5, 1, 1, 0, 204800, 0, 0, &out), 0);
    LogCapture logs;
    EXPECT_EQ(ae_pipe_send(leader.c(), 0, &pipe->slots[0]), c.rc);
    EXPECT_EQ(leader.peer()->rpc_fail_stage, c.stage);
    std::vector<LogCapture::Line> lines = logs.of("rpc_peer_failed");
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
      EXPECT_GE(leader.peer()->rpc_fd, 0);
      // The accept can come after the send, because the kernel holds both the connection and its
      // bytes until then.
      far = leader.accept_follower();
      SeenRequest seen;
      ASSERT_TRUE(read_request(far.fd, &seen));
      // The header's length leaves out the header itself: 80 + 56 = 136.
      EXPECT_EQ(seen.header.payload_len, 136u);
    } else {
      EXPECT_EQ(leader.peer()->rpc_fd, -1);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(c.line), std::string::npos) << lines[0].message;
      EXPECT_NE(lines[0].message.find("pipelined AE"), std::string::npos) << lines[0].message;
    }
  }
}

TEST(AePipe, ALargeRequestIsRebuiltUnderTheCapOfANewConnection) {
  // A rebuild takes two things: a request above 204,800 bytes and a connection made after it was
  // sized. Each of the other two cases lacks one of them.
  struct Case {
    const char* name;
    bool open_connection;
    uint32_t frames;
    bool rebuilt;
  } cases[] = {
      {"a 300,000-byte request after a reconnect", false, 10, true},
      {"the same request on the connection it was sized for", true, 10, false},
      {"a request within what every follower accepts", false, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leader leader;
    leader.append_many(12, 29952);  // 29,992 bytes an entry: ten make a 300,000-byte request
    ClusterState* cs = leader.c();
    Fd far;
    if (c.open_connection) {
      // Dials and completes one exchange, so the connection is already open when the large request
      // is built. Freeing the window afterwards leaves the connection with the peer.
      AePipe* warm = cluster_ae_pipe_begin_cycle(cs, 0);
      ASSERT_TRUE(leader.send_next(warm, 1));  // dials
      far = leader.accept_follower();
      SeenRequest seen;
      ASSERT_TRUE(read_request(far.fd, &seen));
      std::vector<uint8_t> reply = answer(1, 0, 1);
      ASSERT_EQ(send(far.fd, reply.data(), reply.size(), MSG_NOSIGNAL), ssize_t(reply.size()));
      uint8_t got[AE_REPLY_FRAME_MAX];
      uint32_t len = 0;
      ASSERT_EQ(cluster_ae_pipe_read_oldest(cs, 0, warm, got, &len), 0);
      cluster_ae_pipe_free(cs, 0);
    }
    // Set after the warm-up because a dial clears it. The request below is thus sized for a
    // follower that takes large ones.
    leader.peer()->max_payload.store(WIRE_MAX_PAYLOAD);  // what the follower's last answer stated
    uint32_t cap = cluster_peer_ae_payload_cap(cs, 0);
    ASSERT_EQ(cap, 409600u);
    AePipeSlot slot{};
    AeBuildOut out;
    // Starts at frame 2, since the warm-up used frame 1; ten frames are then 2 to 11. The slot is
    // a local one and does not belong to a window.
    ASSERT_EQ(cluster_ae_build_slot(cs, nullptr, 0, &slot, 0, 5, 2, 1 + c.frames, cluster_peer_ae_budget(cs, 0, cap),
                                    cap, 0, 0, &out),
              0);
    ASSERT_EQ(slot.entry_count, c.frames);
    if (c.frames == 10) {
      ASSERT_EQ(slot.header.payload_len, 300000u);
    }
    uint32_t before = slot.header.payload_len;
    // Makes sure a connection exists before a large request goes out, and builds the request again
    // if that connection is new. A request that any follower accepts is left alone, without even
    // dialling, which the check of rpc_fd below shows.
    EXPECT_EQ(cluster_ae_rebuild_for_send(cs, nullptr, 0, &slot, 0, 0), 0);
    EXPECT_EQ(cs->ae_resend_rebuilt_total.load(), c.rebuilt ? 1u : 0u);
    EXPECT_EQ(leader.peer()->ae_rebuilt_total.load(), c.rebuilt ? 1u : 0u);
    if (c.rebuilt) {
      // The new connection's follower has stated nothing: the cap is 204,800 and the budget under it.
      EXPECT_GE(leader.peer()->rpc_fd, 0);
      EXPECT_EQ(leader.peer()->max_payload.load(), 0u);
      EXPECT_LE(slot.header.payload_len, 204800u);
      EXPECT_EQ(slot.entry_count, 6u);  // 6 x 29,992 + 80 = 180,032; a seventh would pass 204,720
      EXPECT_EQ(slot.first_seq, 2u);
      EXPECT_EQ(slot.last_seq, 7u);
      far = leader.accept_follower();
    } else {
      EXPECT_EQ(slot.header.payload_len, before);
      EXPECT_EQ(leader.peer()->rpc_fd >= 0, c.open_connection);
    }
    std::vector<uint64_t> seqs = entry_seqs(slot.buffer);
    ASSERT_EQ(seqs.size(), slot.entry_count);
    EXPECT_EQ(seqs.front(), 2u);
    if (c.rebuilt || c.open_connection) {
      // What goes out is what the follower can take; it reads while the request is written.
      SeenRequest seen;
      bool read_ok = false;
      // The request can be larger than the socket buffers, so a send with nobody reading could
      // block. The thread is joined before the ASSERT that follows, and the send is only an
      // EXPECT, because returning early with a running thread would end the program.
      std::thread reader([&] { read_ok = read_request(far.fd, &seen); });
      EXPECT_EQ(ae_pipe_send(cs, 0, &slot), 0);
      reader.join();
      ASSERT_TRUE(read_ok);
      EXPECT_EQ(seen.header.payload_len, slot.header.payload_len);
      EXPECT_EQ(seen.head.entry_count, slot.entry_count);
    }
    // The slot's buffer was allocated by the builder and is in no window, so it is freed here.
    free(slot.buffer);
  }
}

TEST(AePipe, OnlyANodeThatDoesNotLeadReleasesIdleWindows) {
  Leader leader;
  ClusterState* c = leader.c();
  // A second peer slot, as a reconciled configuration adds one.
  c->peers[1].node_id = 3;
  c->peer_count = 2;
  ASSERT_NE(cluster_ae_pipe_begin_cycle(c, 0), nullptr);
  ASSERT_NE(cluster_ae_pipe_begin_cycle(c, 1), nullptr);
  // A leader may use its windows at any moment, so it releases none of them, whether idle or not.
  c->role.store(RAFT_ROLE_LEADER);
  EXPECT_EQ(cluster_release_idle_ae_pipes(c), 0u);
  EXPECT_NE(c->peers[0].ae_pipe, nullptr);
  c->role.store(RAFT_ROLE_FOLLOWER);
  // A window whose peer lock is held is in use: it stays.
  pthread_mutex_lock(&c->peers[1].rpc_mutex);
  // The return value counts the windows released: one now, the second once its lock is free, and
  // then none.
  EXPECT_EQ(cluster_release_idle_ae_pipes(c), 1u);
  pthread_mutex_unlock(&c->peers[1].rpc_mutex);
  EXPECT_EQ(c->peers[0].ae_pipe, nullptr);
  EXPECT_NE(c->peers[1].ae_pipe, nullptr);
  EXPECT_EQ(cluster_release_idle_ae_pipes(c), 1u);
  EXPECT_EQ(c->peers[1].ae_pipe, nullptr);
  EXPECT_EQ(cluster_release_idle_ae_pipes(c), 0u);
  EXPECT_EQ(cluster_release_idle_ae_pipes(nullptr), 0u);
}

TEST(AePipe, ResetReasonsHaveTheirNames) {
  const char* names[] = {"term", "log_reject", "reject", "transport", "error_reply", "ack_mismatch", "chain", "other"};
  // The list has to match the enumeration in order and length, so a new reason needs its name here
  // too. With eight reasons numbered from 0, 8 is the first value without a name.
  for (uint32_t r = 0; r < CLUSTER_AE_RESET_REASONS; r++)
    EXPECT_STREQ(cluster_ae_pipe_reset_reason_name(r), names[r]);
  EXPECT_STREQ(cluster_ae_pipe_reset_reason_name(8), "unknown");
}
