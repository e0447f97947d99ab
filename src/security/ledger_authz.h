// Authorisation: which role a connection holds and which role each request needs. The role vocabulary itself
// (LedgerRole, its names and aliases) is configuration vocabulary and lives in foundation/ledger_role.h.
// Invariant: roles are ordered; a higher role holds every right of a lower one.
// Entry points: ledger_authz_required_role_for_request() per request, ledger_authz_resolve() per identity.
#pragma once

#include <stdint.h>

#include "foundation/ledger_role.h"

struct NodeConfig;

// The role a message identifier needs; cluster-admin for every identifier outside 6..118 and for any not listed.
LedgerRole ledger_authz_required_role(uint32_t msg_type);
// The role a concrete request needs: the table's, raised to exporter for an export cursor that binds a lease or
// asks for a durable acknowledgement.
LedgerRole ledger_authz_required_role_for_request(uint32_t msg_type, const uint8_t* payload, uint32_t payload_len);
// The role of a principal: denied without a configuration, unauthenticated_role for an empty principal, otherwise
// the role of the most specific grant whose pattern matches it ('*' takes a run without '/'; on equal specificity
// a denial wins, then the lower index), or default_role when none matches.
LedgerRole ledger_authz_resolve(const NodeConfig* config, const char* principal);
