// Fuzzes the control-frame receive path: every frame body the fabric's worker hands cluster_tcp_on_recv, and every
// datagram the UDP listener reads, comes from the network. Byte 0 holds the options: bit 0 attaches an engine (a
// one-lane WAL, so the lane-count, key-format, retention and segment-table checks run), bit 1 delivers the body as
// a datagram from the heartbeat address of the peer it names instead of over the fabric, bit 2 makes this node use
// sha3 keys. Byte 1 is the fabric's transport peer id. The rest is the body. Each input gets a fresh cluster state
// (node 1 with peers 2 and 3) built by cluster_init over a scratch directory. Oracle: nothing is noted of a body
// shorter than 472 bytes, of a wrong magic or version, of a body whose sender is not the link's peer, or of a
// frame from a refused key format; election frames are counted over the fabric only. The rating and compatibility
// answers built from what was noted are computed too. Seeds come from the project's own frame builders.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "wal/wal.h"

namespace {

using M = ClusterCtrlMsg;

constexpr uint8_t OPT_ENGINE = 0x01;
constexpr uint8_t OPT_UDP = 0x02;
constexpr uint8_t OPT_SHA3 = 0x04;
constexpr size_t BODY_MAX = 4096;  // the fabric's largest body
const uint32_t PEERS[] = {2, 3};

std::string g_dir;
WalState* g_wal = nullptr;  // one WAL for the process: opening one per input would be all the harness does
alignas(8) unsigned char g_engine_marker[8];

std::unique_ptr<NodeConfig> config_for(bool sha3) {
  std::unique_ptr<NodeConfig> c(new NodeConfig());
  ledger_config_defaults(c.get());
  c->node_id = 1;
  snprintf(c->data_dir, sizeof(c->data_dir), "%s", g_dir.c_str());
  for (uint32_t id : PEERS) {
    snprintf(c->peer_addr[id], sizeof(c->peer_addr[id]), "127.0.0.1:%u", 7000 + id);
    snprintf(c->peer_heartbeat[id], sizeof(c->peer_heartbeat[id]), "127.0.0.1:%u", 9700 + id);
    c->peer_count++;
  }
  c->history_retention_hours = 720;
  c->use_iso20022_ref_size = sha3 ? 0 : 1;
  return c;
}

std::string input(uint8_t options, uint8_t transport_peer, const std::vector<uint8_t>& body) {
  std::string out;
  out.push_back(char(options));
  out.push_back(char(transport_peer));
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

std::vector<uint8_t> heartbeat(uint32_t sender) {
  std::vector<uint8_t> f(CLUSTER_CTRL_MSG_SIZE);
  if (cluster_build_heartbeat(f.data(), uint32_t(f.size()), sender, sender, 4, 17) != CLUSTER_CTRL_MSG_SIZE) abort();
  return f;
}

bool write_seeds(const std::string& dir) {
  bool ok = true;
  auto save = [&](const std::string& name, uint8_t options, uint8_t peer, const std::vector<uint8_t>& body) {
    for (uint8_t extra : {uint8_t(0), OPT_ENGINE})
      ok &= fuzz::save_seed(dir, name + "_" + std::to_string(options | extra), input(options | extra, peer, body));
  };
  save("heartbeat_on_its_link", 0, 2, heartbeat(2));
  save("heartbeat_datagram", OPT_UDP, 0, heartbeat(3));
  save("heartbeat_other_link", 0, 3, heartbeat(2));
  std::vector<uint8_t> vote(CLUSTER_CTRL_MSG_SIZE);
  for (int pre : {0, 1}) {
    if (cluster_build_vote_request(vote.data(), uint32_t(vote.size()), pre, 3, 5, 9, 4) != CLUSTER_CTRL_MSG_SIZE)
      return false;
    save(pre != 0 ? "pre_vote_request" : "vote_request", 0, 3, vote);
  }
  for (uint8_t type = 0; type <= 9; type++) {
    std::vector<uint8_t> f = heartbeat(2);
    f[M::CTRL_TYPE] = type;
    save("type_" + std::to_string(type), 0, 0, f);
  }
  std::vector<uint8_t> old = heartbeat(2);
  old[M::CTRL_VERSION] = 7;
  save("version_7", 0, 2, old);
  std::vector<uint8_t> longer = heartbeat(2);
  longer.resize(500, 0x5A);
  save("body_of_500", 0, 2, longer);
  std::vector<uint8_t> shorter = heartbeat(2);
  shorter.resize(471);
  save("body_of_471", 0, 2, shorter);
  std::vector<uint8_t> stated = heartbeat(2);
  stated[M::LANE_COUNT] = 1;
  put_u32le(&stated[M::SEG_MAX_SEGMENTS], 2048);
  put_u32le(&stated[M::SEG_RECORDS_PER_SEGMENT], 262144);
  put_u32le(&stated[M::RETENTION_HOURS_CODE], 1);
  stated[M::KEY_FORMAT_CODE] = 2;
  put_u32le(&stated[M::RATING_OPS], 9000);
  put_u16le(&stated[M::RATING_SLO_MS], 5);
  stated[M::RATING_STATE] = 2;
  stated[M::SUMMARY_STATE] = 1;
  stated[M::SUMMARY_WHY] = 4;
  put_u32le(&stated[M::SUMMARY_FAILING_VOTER], 3);
  put_u32le(&stated[M::RESOURCE_CEILING], 1200);
  save("stated_facts", 0, 2, stated);
  save("stated_facts_sha3", OPT_SHA3, 2, stated);
  std::vector<uint8_t> lanes = heartbeat(3);
  lanes[M::LANE_COUNT] = 2;
  save("two_lanes", OPT_UDP, 0, lanes);
  return ok;
}

struct StateFree {
  void operator()(ClusterState* c) const { cluster_state_free(c); }
};

uint8_t noted(ClusterState* c, uint32_t id) {
  for (uint32_t i = 0; i < c->peer_count; i++)
    if (c->peers[i].node_id == id) return c->peers[i].max_ctrl_version;
  abort();  // cluster_init built an entry for every configured peer
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  cluster_set_build_features(0x3FB);
  g_dir = fuzz::fresh_dir("cluster_ctrl_recv");
  std::unique_ptr<NodeConfig> c = config_for(false);
  c->wal_lane_count = 1;
  c->wal_segment_bytes = 1 << 20;
  c->wal_segment_count = 4;
  c->pinned_wal_segments = 2;
  snprintf(c->wal_backend, sizeof(c->wal_backend), "%s", "sync");
  WalSettings settings;
  wal_settings_from_config(c.get(), &settings);
  g_wal = wal_state_alloc();
  if (g_wal == nullptr || wal_open(g_wal, &settings) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size - 2 > BODY_MAX) return 0;
  const uint8_t options = data[0];
  const uint32_t transport_peer = data[1];
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<uint8_t> body(data + 2, data + size);
  std::unique_ptr<NodeConfig> config = config_for((options & OPT_SHA3) != 0);
  std::unique_ptr<ClusterState, StateFree> state(cluster_state_alloc());
  if (state == nullptr || cluster_init(state.get(), config.get()) != 0) abort();
  ClusterState* c = state.get();
  if ((options & OPT_ENGINE) != 0) {
    c->engine = reinterpret_cast<LedgerEngine*>(g_engine_marker);  // asked whether attached, never read
    cluster_attach_wal(c, g_wal);
  }
  const bool udp = (options & OPT_UDP) != 0;
  const uint32_t len = uint32_t(body.size());
  const uint8_t* bytes = body.empty() ? nullptr : body.data();
  if (udp) {
    uint32_t sender = len >= 12 ? get_u32le(bytes + M::SENDER_ID) : 0;
    const ClusterPeer* from = nullptr;
    for (uint32_t i = 0; i < c->peer_count; i++)
      if (c->peers[i].node_id == sender) from = &c->peers[i];
    if (from != nullptr) {
      cluster_udp_on_datagram(c, bytes, len, from->heartbeat_sa, from->heartbeat_sa_len);
    } else {
      uint8_t nowhere[16] = {2};  // AF_INET, port 0
      cluster_udp_on_datagram(c, bytes, len, nowhere, sizeof(nowhere));
    }
  } else {
    cluster_tcp_on_recv(c, transport_peer, bytes, len);
  }

  bool may_note = len >= CLUSTER_CTRL_MSG_SIZE && get_u32le(bytes + M::CTRL_MAGIC) == CLUSTER_CTRL_MAGIC &&
                  bytes[M::CTRL_VERSION] == CLUSTER_CTRL_VERSION;
  uint32_t sender = may_note ? get_u32le(bytes + M::SENDER_ID) : 0;
  if (!udp && transport_peer != 0 && sender != transport_peer) may_note = false;
  for (uint32_t id : PEERS) {
    uint8_t v = noted(c, id);
    if (v != 0 && (!may_note || id != sender)) abort();
    if (v != 0 && v != bytes[M::VERSION_RANGES + 3]) abort();
    for (uint32_t i = 0; i < c->peer_count; i++)
      if (c->peers[i].node_id == id && udp && c->peers[i].election_rx.load() != 0) abort();
  }
  ClusterRatingSummary summary;
  cluster_rating_compute(c, &summary);
  if (summary.why_text[sizeof(summary.why_text) - 1] != 0) abort();
  uint32_t voters = 0, voter = 0;
  (void)cluster_at6_quorum_ceiling(c, 5000, &voters, &voter);
  if (voters != 3) abort();  // this node and its two peers
  (void)cluster_all_voters_support(c, uint64_t{1} << 8);
  c->role.store(RAFT_ROLE_LEADER);
  cluster_rating_publish_summary(c);
  uint8_t frame[CLUSTER_CTRL_MSG_SIZE];
  cluster_ctrl_build_common(c, CTRL_HEARTBEAT, frame);
  if (get_u32le(frame + M::CTRL_MAGIC) != CLUSTER_CTRL_MAGIC) abort();
  return 0;
}
