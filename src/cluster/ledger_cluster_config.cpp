// The membership configuration record's "CCFG" codec and the least configuration seams the committed-frame apply
// calls until membership lands. Invariant: a decode either fills the whole record from a valid encoding or leaves
// it untouched; every byte of an encoding is checked (magic, version, count, both CRCs, length) before use.
// Callers: the configuration-frame apply and snapshot adoption; later the membership and reconfiguration code.
#include <string.h>

#include <mutex>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_log.h"

namespace {

// TODO: the configuration mutex of a standalone node moves into the ClusterState every engine gets at open.
std::mutex g_standalone_config_mutex;

}  // namespace

uint32_t cluster_member_node_id(const ClusterMember* member) { return get_u32le(member->bytes); }
uint8_t cluster_member_role(const ClusterMember* member) { return member->bytes[4]; }

void cluster_member_text(const ClusterMember* member, ClusterMemberTextField field, char* out, size_t out_size) {
  // Offset and width of each text field in the 448-byte entry.
  static constexpr uint32_t AT[] = {8, 68, 128, 188, 248, 288, 328, 392};
  static constexpr uint32_t WIDTH[] = {60, 60, 60, 60, 40, 40, 64, 40};
  static_assert(328 + 64 == 392 && 392 + 40 == 432, "topology labels end where the priority starts");
  if (out == nullptr || out_size == 0) return;
  out[0] = 0;
  if (member == nullptr || field > CLUSTER_MEMBER_TOPOLOGY_GROUP) return;
  const char* text = reinterpret_cast<const char*>(member->bytes + AT[field]);
  size_t n = strnlen(text, WIDTH[field]);
  if (n >= out_size) n = out_size - 1;
  memcpy(out, text, n);
  out[n] = 0;
}

uint32_t cluster_member_topology_priority(const ClusterMember* member) { return get_u32le(member->bytes + 432); }

uint32_t cluster_config_encoded_size(const ClusterConfig* config) {
  if (config == nullptr || config->member_count > CLUSTER_MAX_MEMBERS) return 0;
  return CLUSTER_CONFIG_HEADER_SIZE + CLUSTER_MEMBER_SIZE * config->member_count;
}

int cluster_config_encode(const ClusterConfig* config, uint8_t* out, uint32_t out_size) {
  uint32_t size = cluster_config_encoded_size(config);
  if (size == 0 || out == nullptr || out_size < size) return -1;
  memset(out, 0, CLUSTER_CONFIG_HEADER_SIZE);
  for (uint32_t i = 0; i < config->member_count; i++) {
    memcpy(out + CLUSTER_CONFIG_HEADER_SIZE + i * CLUSTER_MEMBER_SIZE, config->members[i].bytes, CLUSTER_MEMBER_SIZE);
  }
  put_u32le(out, CLUSTER_CONFIG_MAGIC);
  put_u32le(out + 4, CLUSTER_CONFIG_VERSION);
  put_u64le(out + 8, config->seq);
  put_u64le(out + 16, config->term);
  put_u64le(out + 24, config->member_count);
  uint32_t members_crc = config->member_count == 0 ? 0 : wal_crc32(out + CLUSTER_CONFIG_HEADER_SIZE, size - 64);
  put_u32le(out + 36, members_crc);
  out[40] = config->kind;
  put_u64le(out + 48, config->base_seq);
  put_u32le(out + 32, wal_crc32(out, CLUSTER_CONFIG_HEADER_SIZE));
  return int(size);
}

int cluster_config_decode(const uint8_t* in, uint32_t len, ClusterConfig* out) {
  if (in == nullptr || out == nullptr || len < CLUSTER_CONFIG_HEADER_SIZE) return -1;
  if (get_u32le(in) != CLUSTER_CONFIG_MAGIC) return -1;
  uint32_t version = get_u32le(in + 4);
  if (version != CLUSTER_CONFIG_VERSION) {
    ledger_log_message(LOG_LEVEL_ERROR, "cluster", "cluster_config_version_unsupported",
                       "[cluster_config] config version %u is not read by this build (version %u only); refusing "
                       "it\n",
                       version, CLUSTER_CONFIG_VERSION);
    return -1;
  }
  uint64_t count = get_u64le(in + 24);
  if (count > CLUSTER_MAX_MEMBERS) return -1;
  uint8_t header[CLUSTER_CONFIG_HEADER_SIZE];
  memcpy(header, in, sizeof(header));
  put_u32le(header + 32, 0);
  if (wal_crc32(header, sizeof(header)) != get_u32le(in + 32)) return -1;
  if (uint64_t(len) != CLUSTER_CONFIG_HEADER_SIZE + CLUSTER_MEMBER_SIZE * count) return -1;
  uint32_t members_crc = get_u32le(in + 36);
  if (count > 0 ? wal_crc32(in + CLUSTER_CONFIG_HEADER_SIZE, len - CLUSTER_CONFIG_HEADER_SIZE) != members_crc
                : members_crc != 0) {
    return -1;
  }
  uint8_t kind = in[40];
  const uint8_t* members = in + CLUSTER_CONFIG_HEADER_SIZE;
  if (kind != 0) {
    for (uint64_t i = 0; i < count; i++) {
      uint8_t role = members[i * CLUSTER_MEMBER_SIZE + 4];
      uint8_t phase = members[i * CLUSTER_MEMBER_SIZE + 5];
      if (phase > 3 || (role == CLUSTER_ROLE_LEARNER && phase != 0) || (role == CLUSTER_ROLE_VOTER && phase == 0)) {
        return -1;
      }
    }
  }
  out->seq = get_u64le(in + 8);
  out->term = get_u64le(in + 16);
  out->base_seq = get_u64le(in + 48);
  out->member_count = uint32_t(count);
  out->kind = kind;
  for (uint64_t i = 0; i < count; i++) {
    memcpy(out->members[i].bytes, members + i * CLUSTER_MEMBER_SIZE, CLUSTER_MEMBER_SIZE);
    // A stable configuration's phases follow from the roles, whatever the stored bytes say.
    if (kind == 0) out->members[i].bytes[5] = out->members[i].bytes[4] == CLUSTER_ROLE_VOTER ? 3 : 0;
  }
  return 0;
}

void cluster_config_lock(ClusterState*) { g_standalone_config_mutex.lock(); }
void cluster_config_unlock(ClusterState*) { g_standalone_config_mutex.unlock(); }

void cluster_config_persisted_locked(ClusterState*, ClusterConfig* out) {
  if (out != nullptr) memset(out, 0, sizeof(*out));
}

uint32_t cluster_self_node_id(ClusterState*) { return 0; }

int cluster_config_apply_ex(ClusterState*, const char*, const ClusterConfig* decoded, int* outcome) {
  if (outcome != nullptr) *outcome = 0;
  if (decoded == nullptr || decoded->member_count > CLUSTER_MAX_MEMBERS) return -1;
  return 0;
}

void cluster_reconcile_peers_from_config_locked(ClusterState*) {}
void cluster_stepdown_locked(ClusterState*) {}
int cluster_finalize_added_peers(ClusterState*, uint32_t, uint32_t) { return 0; }
