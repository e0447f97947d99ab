// Capacity ratings: this node's own rating, the voters' combination and the quorum write ceiling.
// TODO: the combination, the relayed leader summary and the quorum ceiling land with the control frames that carry
// the peers' ratings; until then this node's own rating is kept and the rest answers "nothing known".
#include <string.h>

#include "cluster/ledger_cluster.h"

namespace {
uint64_t pack_rating(const CapacityRating& r) {
  return uint64_t(r.rated_ops) | (uint64_t(r.slo_ms) << 32) | (uint64_t(r.state) << 48);
}
uint64_t pack_rating2(const CapacityRating& r) { return uint64_t(r.record_crc) | (uint64_t(r.memory_mib) << 32); }
}  // namespace

void cluster_set_self_rating(ClusterState* cluster, const CapacityRating* rating) {
  if (cluster == nullptr || rating == nullptr) return;
  cluster->self_rating_word2.store(pack_rating2(*rating));
  cluster->self_rating_word.store(pack_rating(*rating));
}

void cluster_self_rating(ClusterState* cluster, CapacityRating* out) {
  if (out == nullptr) return;
  *out = CapacityRating{};
  out->state = CAPACITY_RATING_UNRATED;
  if (cluster == nullptr) return;
  uint64_t word = cluster->self_rating_word.load(), word2 = cluster->self_rating_word2.load();
  if (word == 0 && word2 == 0) return;
  out->node_id = cluster->node_id;
  out->rated_ops = uint32_t(word);
  out->slo_ms = uint16_t(word >> 32);
  out->state = uint8_t(word >> 48);
  out->record_crc = uint32_t(word2);
  out->memory_mib = uint32_t(word2 >> 32);
}

void cluster_rating_compute(ClusterState*, ClusterRatingSummary* out) {
  if (out != nullptr) *out = ClusterRatingSummary{};
}

uint32_t cluster_at6_quorum_ceiling(ClusterState*, uint32_t, uint32_t* voter_count, uint32_t* voter_id) {
  if (voter_count != nullptr) *voter_count = 0;
  if (voter_id != nullptr) *voter_id = 0;
  return 0;
}

void cluster_set_at6_ceiling(ClusterState* cluster, int64_t ceiling) {
  if (cluster != nullptr) cluster->self_resource_ceiling.store(ceiling < 0 ? 0xFFFFFFFFu : uint32_t(ceiling));
}
