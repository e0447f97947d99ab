// The configuration record's defaults, provenance table and derived values.
// Invariant: defaults come from the one field list in ledger_config.h, so a key's default cannot drift from its field.
// Called by every program before the loader, and by the engine and reaper for derived settings.
#include "foundation/ledger_config.h"

#include "foundation/ledger_config_internal.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

// Per process: a program loads its one configuration through the loader, which fills this as it reads.
ConfigSetByTable g_config_set_by;

// Text that does not fit is cut and the result is still terminated: "abcdef" into 4 bytes gives
// "abc". src must not be null, and dst_size must be at least 1, because dst_size - 1 would wrap at
// 0.
void ledger_config_copy_text(char* dst, size_t dst_size, const char* src) {
  size_t n = strlen(src);
  if (n >= dst_size) n = dst_size - 1;
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The node's own slot is skipped, so a caller that needs the size of the whole cluster has to add
// this node itself.
ConfigPeerCensus ledger_config_peer_census(const NodeConfig* cfg) {
  ConfigPeerCensus census = {0, 0, 0};
  for (uint32_t id = 1; id < LEDGER_CONFIG_PEER_SLOTS; id++) {
    if (id == cfg->node_id || cfg->peer_addr[id][0] == '\0') continue;
    census.configured++;
    // Role 0 is a voter; every other value counts as a learner.
    if (cfg->peer_role[id] == 0) {
      census.voters++;
    } else {
      census.learners++;
    }
  }
  return census;
}

// An explicit heartbeat setting wins in both directions: 0 keeps TLS off for heartbeats even when
// the network setting is on. Only the inherit value falls through to the network setting.
bool ledger_config_heartbeat_tls_effective(const NodeConfig* cfg) {
  uint8_t v = cfg->heartbeat_tls_enabled == LEDGER_CONFIG_TRI_INHERIT ? cfg->network_tls_enabled : cfg->heartbeat_tls_enabled;
  return v != 0;
}

bool ledger_config_heartbeat_mtls_effective(const NodeConfig* cfg) {
  uint8_t v = cfg->heartbeat_mtls_required == LEDGER_CONFIG_TRI_INHERIT ? cfg->network_mtls_required
                                                                        : cfg->heartbeat_mtls_required;
  return v != 0;
}

// The destination size is taken with sizeof, so a field of a text kind must be a char array, not a
// pointer. Both value macros also expect a variable named cfg where they expand.
#define LEDGER_CONFIG_DEFAULT_TEXT(name, def) ledger_config_copy_text(cfg->name, sizeof(cfg->name), def);
#define LEDGER_CONFIG_DEFAULT_VALUE(name, def) cfg->name = def;
// Expands to nothing, so fields of these kinds keep the zero bytes that ledger_config_defaults
// writes first.
#define LEDGER_CONFIG_DEFAULT_NONE(name, def)
#define LEDGER_CONFIG_DEF_U16 LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_U32 LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_U64 LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_BOOL LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_BOOL32 LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_TRI LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_TEXT LEDGER_CONFIG_DEFAULT_TEXT
#define LEDGER_CONFIG_DEF_U64_AUTO LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_U32_SLO LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_U32_EVT LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_U32_GRACE LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_QREADS LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_JOINSYNC LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_NODEROLE LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_ROLE LEDGER_CONFIG_DEFAULT_VALUE
#define LEDGER_CONFIG_DEF_PEER_TEXT LEDGER_CONFIG_DEFAULT_NONE
#define LEDGER_CONFIG_DEF_PEER_BYTE LEDGER_CONFIG_DEFAULT_NONE
#define LEDGER_CONFIG_DEF_GRANTS LEDGER_CONFIG_DEFAULT_NONE
#define LEDGER_CONFIG_DEF_FLAG8 LEDGER_CONFIG_DEFAULT_NONE
#define LEDGER_CONFIG_DEF_DERIVED_U32 LEDGER_CONFIG_DEFAULT_NONE
#define LEDGER_CONFIG_DEF_DERIVED_U64 LEDGER_CONFIG_DEFAULT_NONE
// Pastes the kind onto LEDGER_CONFIG_DEF_ to pick one of the lines above. A new kind in the field
// list needs its own line here, or the expansion does not compile.
#define LEDGER_CONFIG_APPLY_DEFAULT(kind, name, cap, def) LEDGER_CONFIG_DEF_##kind(name, def)

void ledger_config_defaults(NodeConfig* cfg) {
  // Must come before the field list: kinds without a default get their value only from this
  // clearing, and running it later would wipe the defaults.
  memset(cfg, 0, sizeof(*cfg));
  LEDGER_CONFIG_FIELDS(LEDGER_CONFIG_APPLY_DEFAULT)
}

// The last source noted for a key wins. The table is read and written without a lock, so calls
// must not overlap with each other or with ledger_config_set_by.
void ledger_config_note_set_by(const char* key, const char* source) {
  if (key == nullptr || source == nullptr) return;
  for (uint32_t i = 0; i < g_config_set_by.count; i++) {
    ConfigSetBy* entry = &g_config_set_by.entries[i];
    // Looking for the key before checking the capacity lets a known key change its source even
    // when the table is full.
    if (strcmp(entry->key, key) == 0) {
      ledger_config_copy_text(entry->source, sizeof(entry->source), source);
      return;
    }
  }
  // Keys that do not fit are not recorded; the value itself was still applied.
  if (g_config_set_by.count >= LEDGER_CONFIG_PROVENANCE_MAX || strlen(key) > LEDGER_CONFIG_PROVENANCE_KEY_MAX) return;
  ConfigSetBy* entry = &g_config_set_by.entries[g_config_set_by.count++];
  ledger_config_copy_text(entry->key, sizeof(entry->key), key);
  ledger_config_copy_text(entry->source, sizeof(entry->source), source);
}

// Returns 1 for a recorded key even without a buffer, so it can serve as a pure test. On 0 the
// buffer is left untouched.
int ledger_config_set_by(const char* key, char* buf, size_t size) {
  if (key == nullptr) return 0;
  for (uint32_t i = 0; i < g_config_set_by.count; i++) {
    const ConfigSetBy* entry = &g_config_set_by.entries[i];
    if (strcmp(entry->key, key) != 0) continue;
    if (buf != nullptr && size > 0) ledger_config_copy_text(buf, size, entry->source);
    return 1;
  }
  return 0;
}

int ledger_config_node_bind_host(const char* addr, char* buf, size_t size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  if (addr == nullptr || buf == nullptr || size == 0) return -1;
  const char* colon = strrchr(addr, ':');
  if (colon == nullptr) return -1;
  size_t host_len = static_cast<size_t>(colon - addr);
  if (host_len == 0 || host_len > 63) return -1;
  char host[64];
  memcpy(host, addr, host_len);
  host[host_len] = '\0';
  if (strcmp(host, "localhost") == 0) ledger_config_copy_text(host, sizeof(host), "127.0.0.1");
  struct in_addr parsed;
  if (inet_pton(AF_INET, host, &parsed) != 1) return -1;
  if (strlen(host) >= size) return -1;
  ledger_config_copy_text(buf, size, host);
  return 0;
}

size_t ledger_config_segments_dir(const NodeConfig* cfg, char* buf, size_t size) {
  if (cfg == nullptr || buf == nullptr || size == 0) return 0;
  int n = cfg->segments_dir[0] != '\0' ? snprintf(buf, size, "%s", cfg->segments_dir)
                                       : snprintf(buf, size, "%s/segments", cfg->data_dir);
  if (n < 0) return 0;
  // snprintf returns the length it wanted, so a cut path is reported as size - 1, the length
  // actually in buf. A path that fits exactly returns the same number.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void ledger_config_compute_memory(NodeConfig* cfg) {
  const uint64_t two_mib = 2ULL * 1024 * 1024;
  // Room for 48 bytes per account and 72 per hot ring slot, rounded up to whole 2 MiB steps. With
  // 1,000,000 accounts and no slots, 48,000,000 bytes become 23 steps, or 48,234,496.
  uint64_t bytes = cfg->max_accounts * 48ULL + uint64_t(cfg->hot_ring_slots) * 72ULL;
  cfg->virtual_reservation = (bytes + two_mib - 1) / two_mib * two_mib;
}

// The shorter of the expiry interval and the TTL sweep interval, where 0 selects 100 ms and 60 s
// respectively. A sweep of 50 ms therefore pulls the default down to 50 ms. The result is never 0,
// which ledger_config_reserve_expiry_ceiling_per_s needs for its division.
uint64_t ledger_config_reserve_expiry_interval_ns(const NodeConfig* cfg) {
  const uint64_t default_interval_ns = 100000000ULL;
  if (cfg == nullptr) return default_interval_ns;
  uint64_t interval = cfg->reserve_expiry_interval_ns ? cfg->reserve_expiry_interval_ns : default_interval_ns;
  uint64_t sweep = cfg->ttl_sweep_interval_ns ? cfg->ttl_sweep_interval_ns : 60000000000ULL;
  return interval < sweep ? interval : sweep;
}

uint32_t ledger_config_reserve_expiry_batch(const NodeConfig* cfg) {
  // One expiry record takes 198 bytes of a frame; 1033 of them fill the largest replicable payload.
  const uint32_t record_bytes = 198;
  const uint32_t full_batch = 1033;
  if (cfg == nullptr) return full_batch;
  uint32_t payload = cfg->wal_max_payload_bytes;
  uint32_t batch;
  // An unset or larger payload limit uses the full batch. Otherwise whole records are counted:
  // 65536 / 198 gives 330. A limit below one record still gives 1, so the batch never becomes 0.
  if (payload == 0 || payload > 204680) {
    batch = full_batch;
  } else if (payload < record_bytes) {
    batch = 1;
  } else {
    batch = payload / record_bytes;
  }
  // The configured maximum can only lower the batch; a value above what the payload holds has no
  // effect.
  if (cfg->reserve_expiry_batch_max != 0 && cfg->reserve_expiry_batch_max < batch) batch = cfg->reserve_expiry_batch_max;
  return batch;
}

// 0 means the default of 8 frames, and larger settings are capped at 32.
uint32_t ledger_config_reserve_expiry_inflight(const NodeConfig* cfg) {
  if (cfg == nullptr || cfg->reserve_expiry_inflight_frames == 0) return 8;
  return cfg->reserve_expiry_inflight_frames > 32 ? 32 : cfg->reserve_expiry_inflight_frames;
}

uint64_t ledger_config_reserve_expiry_ceiling_per_s(const NodeConfig* cfg) {
  if (cfg == nullptr) return 0;
  // A per-cycle limit replaces the batch-based figure below: 5000 per cycle at 100 ms gives 50,000
  // per second.
  if (cfg->reserve_expiry_max_per_cycle != 0) {
    return uint64_t(cfg->reserve_expiry_max_per_cycle) * 1000000000ULL / ledger_config_reserve_expiry_interval_ns(cfg);
  }
  // With the default batch of 1033, 8 frames and no pause this is 1033 * 8 * 1000000 / 10000 =
  // 826,400 per second. The added 10000 also keeps the divisor above 0 when the pause is 0.
  return uint64_t(ledger_config_reserve_expiry_batch(cfg)) * ledger_config_reserve_expiry_inflight(cfg) * 1000000ULL /
         (uint64_t(cfg->reserve_expiry_batch_pause_us) + 10000ULL);
}

// Returns 0 only for a host recognised as loopback; whatever cannot be parsed, including an
// address without a port, returns 1. Callers thus err towards reporting exposure.
int cfg_bind_host_is_wildcard_or_non_loopback(const char* addr) {
  if (addr == nullptr) return 1;
  const char* colon = strrchr(addr, ':');
  if (colon == nullptr) return 1;
  size_t host_len = static_cast<size_t>(colon - addr);
  if (host_len == 0 || host_len > 63) return 1;
  char host[64];
  memcpy(host, addr, host_len);
  host[host_len] = '\0';
  if (strcmp(host, "127.0.0.1") == 0 || strcmp(host, "localhost") == 0) return 0;
  // IPv6 loopback as "[::1]:port" or "::1:port".
  if (strcmp(host, "::1") == 0 || strcmp(host, "[::1]") == 0) return 0;
  struct in_addr parsed;
  // The prefix alone is not enough, because a host name may also start with "127."; the parse
  // admits only real addresses such as 127.0.0.2.
  if (strncmp(host, "127.", 4) == 0 && inet_pton(AF_INET, host, &parsed) == 1) return 0;
  return 1;
}

// Stops at the first exposed endpoint and names it in buf, for example "peer_3_fabric=" followed
// by the address. Only addresses are judged; the TLS settings play no part.
int ledger_config_cluster_transport_exposed(const NodeConfig* cfg, char* buf, size_t size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  if (cfg == nullptr) return 0;
  // An empty node_addr counts as exposed here, whereas an empty peer endpoint below is skipped as
  // not configured.
  if (cfg_bind_host_is_wildcard_or_non_loopback(cfg->node_addr)) {
    if (buf != nullptr && size > 0) snprintf(buf, size, "node_addr=%s", cfg->node_addr);
    return 1;
  }
  for (uint32_t id = 1; id < LEDGER_CONFIG_PEER_SLOTS; id++) {
    if (id == cfg->node_id) continue;
    const struct {
      const char* suffix;
      const char* text;
    } endpoints[] = {{"", cfg->peer_addr[id]}, {"_fabric", cfg->peer_fabric[id]}, {"_heartbeat", cfg->peer_heartbeat[id]}};
    for (const auto& endpoint : endpoints) {
      // A host part that is missing, too long or not loopback counts as exposed.
      if (endpoint.text[0] == '\0' || !cfg_bind_host_is_wildcard_or_non_loopback(endpoint.text)) continue;
      if (buf != nullptr && size > 0) snprintf(buf, size, "peer_%u%s=%s", id, endpoint.suffix, endpoint.text);
      return 1;
    }
  }
  return 0;
}
