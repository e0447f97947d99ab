// Fuzzes the membership configuration decoder ("CCFG" version 3): the payload of every cluster-configuration WAL
// frame, the membership section of a snapshot and cluster_config.dat, all from outside this node. Byte 0 holds the
// options: bit 0 first puts back both CRCs as the encoder computes them (members, then header), so mutated counts,
// kinds, roles and phases get past them; bit 1 goes through the file reader instead (the bytes written as
// cluster_config.dat in a scratch directory). The rest is the encoding. Oracle: an accepted encoding has exactly
// the length its count says, a stable one carries the phases its roles give, a joint one only valid phases, and
// the record encodes back to bytes that decode to the same record. Seeds come from the codec's own encoder and the
// joint derivation.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"

namespace {

constexpr uint8_t OPT_FIX_CRCS = 0x01;
constexpr uint8_t OPT_FILE = 0x02;
constexpr size_t HEADER_CRC_AT = 32;
constexpr size_t MEMBERS_CRC_AT = 36;

std::string encoded(const ClusterConfig& c) {
  std::string out(cluster_config_encoded_size(&c), '\0');
  if (out.empty() ||
      cluster_config_encode(&c, reinterpret_cast<uint8_t*>(out.data()), uint32_t(out.size())) != int(out.size()))
    abort();
  return out;
}

// Member n: a voter or a learner with its three endpoints and a region.
ClusterMember member(uint32_t node_id, uint8_t role) {
  ClusterMember m{};
  put_u32le(m.bytes, node_id);
  m.bytes[4] = role;
  m.bytes[5] = role == CLUSTER_ROLE_VOTER ? 3 : 0;
  for (uint32_t k = 0; k < 3; k++)
    snprintf(reinterpret_cast<char*>(m.bytes + 8 + 60 * k), 60, "10.0.0.%u:%u", node_id, 7000 + k);
  snprintf(reinterpret_cast<char*>(m.bytes + 248), 40, "region-%u", node_id % 3);
  put_u32le(m.bytes + 432, node_id * 10);
  return m;
}

std::unique_ptr<ClusterConfig> config_of(uint32_t voters, uint32_t learners, uint64_t seq, uint64_t term) {
  std::unique_ptr<ClusterConfig> c(new ClusterConfig());
  c->seq = seq;
  c->term = term;
  c->base_seq = seq > 0 ? seq - 1 : 0;
  for (uint32_t i = 0; i < voters + learners && c->member_count < CLUSTER_MAX_MEMBERS; i++)
    c->members[c->member_count++] = member(i + 1, i < voters ? CLUSTER_ROLE_VOTER : CLUSTER_ROLE_LEARNER);
  return c;
}

// One encoding in every mode.
bool save_all(const std::string& dir, const std::string& name, const std::string& bytes) {
  bool ok = true;
  for (uint8_t options = 0; options < 4; options++)
    ok &= fuzz::save_seed(dir, name + "_" + std::to_string(options), std::string(1, char(options)) + bytes);
  return ok;
}

bool write_seeds(const std::string& dir) {
  bool ok = save_all(dir, "bootstrap_empty", encoded(*config_of(0, 0, 0, 0)));
  ok &= save_all(dir, "one_voter", encoded(*config_of(1, 0, 1, 1)));
  ok &= save_all(dir, "three_voters_two_learners", encoded(*config_of(3, 2, 7, 3)));
  ok &= save_all(dir, "thirty_two_members", encoded(*config_of(20, 12, 40, 9)));
  // A swap of one voter through the joint derivation: members leaving (phase 1) and arriving (phase 2).
  std::unique_ptr<ClusterConfig> before = config_of(3, 1, 8, 4);
  std::unique_ptr<ClusterConfig> target = config_of(2, 0, 0, 0);
  target->members[target->member_count++] = member(9, CLUSTER_ROLE_VOTER);
  std::unique_ptr<ClusterConfig> joint(new ClusterConfig());
  char why[160];
  if (cluster_config_derive_joint(before.get(), target.get(), joint.get(), why, sizeof(why)) != 0) return false;
  joint->seq = 9;
  ok &= save_all(dir, "joint_swap", encoded(*joint));
  std::unique_ptr<ClusterConfig> post(new ClusterConfig());
  if (cluster_config_derive_post_joint(joint.get(), post.get()) != 0) return false;
  post->seq = 10;
  ok &= save_all(dir, "post_joint", encoded(*post));
  return ok;
}

void fix_crcs(std::vector<uint8_t>& b) {
  if (b.size() < CLUSTER_CONFIG_HEADER_SIZE) return;
  uint32_t members_crc = b.size() > CLUSTER_CONFIG_HEADER_SIZE
                             ? wal_crc32(b.data() + CLUSTER_CONFIG_HEADER_SIZE, b.size() - CLUSTER_CONFIG_HEADER_SIZE)
                             : 0;
  put_u32le(b.data() + MEMBERS_CRC_AT, members_crc);
  fuzz::put_crc_zeroed(b.data(), CLUSTER_CONFIG_HEADER_SIZE, HEADER_CRC_AT);
}

bool same(const ClusterConfig& a, const ClusterConfig& b) {
  if (a.seq != b.seq || a.term != b.term || a.base_seq != b.base_seq || a.member_count != b.member_count ||
      a.kind != b.kind)
    return false;
  for (uint32_t i = 0; i < a.member_count; i++)
    if (memcmp(a.members[i].bytes, b.members[i].bytes, CLUSTER_MEMBER_SIZE) != 0) return false;
  return true;
}

// Both records on the heap: 14 KiB each.
std::unique_ptr<ClusterConfig> g_out(new ClusterConfig());
std::unique_ptr<ClusterConfig> g_again(new ClusterConfig());

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  // An exact-size copy, so ASan sees any read past the end.
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & OPT_FIX_CRCS) != 0) fix_crcs(bytes);
  ClusterConfig* out = g_out.get();
  memset(out, 0, sizeof(*out));
  int rc;
  if ((data[0] & OPT_FILE) != 0) {
    static const std::string dir = fuzz::fresh_dir("cluster_config");
    if (!fuzz::write_file(dir + "/cluster_config.dat", bytes.data(), bytes.size())) abort();
    rc = cluster_config_read(dir.c_str(), out);
    if (rc == 1) abort();  // the file is there
  } else {
    rc = cluster_config_decode(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()), out);
  }
  if (rc != 0) return 0;
  if (out->member_count > CLUSTER_MAX_MEMBERS ||
      bytes.size() != CLUSTER_CONFIG_HEADER_SIZE + size_t(CLUSTER_MEMBER_SIZE) * out->member_count)
    abort();
  for (uint32_t i = 0; i < out->member_count; i++) {
    uint8_t role = out->members[i].bytes[4], phase = out->members[i].bytes[5];
    if (out->kind == 0 && phase != (role == CLUSTER_ROLE_VOTER ? 3 : 0)) abort();
    if (out->kind != 0 &&
        (phase > 3 || (role == CLUSTER_ROLE_LEARNER && phase != 0) || (role == CLUSTER_ROLE_VOTER && phase == 0)))
      abort();
  }
  std::string again = encoded(*out);
  memset(g_again.get(), 0, sizeof(ClusterConfig));
  if (cluster_config_decode(reinterpret_cast<const uint8_t*>(again.data()), uint32_t(again.size()), g_again.get()) !=
          0 ||
      !same(*out, *g_again))
    abort();
  return 0;
}
