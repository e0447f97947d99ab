// Helpers shared by the configuration files (record, loader, validation, reports); private to foundation/.
// Invariant: one walk of the peer table, so every count skips the node's own slot and slot 0 the same way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_config.h"

// Configured peers: ids 1..127 other than node_id with a non-empty address, split by bootstrap role.
struct ConfigPeerCensus {
  uint32_t configured;
  uint32_t voters;
  uint32_t learners;
};
ConfigPeerCensus ledger_config_peer_census(const NodeConfig* cfg);

// The tri-state heartbeat switches with "inherit" replaced by the network-wide setting.
bool ledger_config_heartbeat_tls_effective(const NodeConfig* cfg);
bool ledger_config_heartbeat_mtls_effective(const NodeConfig* cfg);

// Copies src into a fixed field, cut to fit; always NUL-terminated.
void ledger_config_copy_text(char* dst, size_t dst_size, const char* src);
