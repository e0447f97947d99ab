// Authorisation over the roles of foundation/ledger_role.h: the constant required-role table and the resolution
// of a principal to a role through the configured grants.
// Invariant: pure lookups; an identifier nobody listed needs the highest role, a principal no grant names gets
// the default role.
#include "security/ledger_authz.h"

#include "foundation/ledger_config.h"
#include "foundation/ledger_endian.h"

namespace {

constexpr uint32_t FIRST_TABLED = 6, LAST_TABLED = 118;
constexpr uint32_t EXPORT_CURSOR = 114;
constexpr uint32_t EXPORT_CURSOR_DURABLE_ACK = 0x10;

struct RoleTable {
  LedgerRole roles[LAST_TABLED - FIRST_TABLED + 1];
  constexpr RoleTable() : roles() {
    for (LedgerRole& r : roles)
      r = LEDGER_ROLE_CLUSTER_ADMIN;
    roles[112 - FIRST_TABLED] = LEDGER_ROLE_DENIED;
    constexpr uint8_t read_only[] = {6,  7,  8,  9,  12, 14, 15, 16, 20,  22,  23, 32,
                                     34, 35, 38, 44, 49, 50, 81, 82, 113, 114, 117};
    for (uint8_t id : read_only)
      roles[id - FIRST_TABLED] = LEDGER_ROLE_READ_ONLY;
    constexpr uint8_t operator_ids[] = {21, 24, 25, 26, 27, 28, 29, 30, 31, 33, 36, 37, 39, 40, 48, 51, 64, 65, 80, 83};
    for (uint8_t id : operator_ids)
      roles[id - FIRST_TABLED] = LEDGER_ROLE_LEDGER_OPERATOR;
  }
};
constexpr RoleTable ROLE_TABLE;

// Anchored glob: '*' takes a run of characters without '/', anything else matches itself (case-sensitive). Only
// the latest star is remembered: on a mismatch it absorbs one more character, and earlier stars are never revisited.
bool authz_glob_match(const char* pattern, const char* principal) {
  const char* p = pattern;
  const char* s = principal;
  const char* after_star = nullptr;   // pattern position after the remembered star
  const char* absorbed_to = nullptr;  // principal position up to which that star has absorbed
  while (*s != 0) {
    if (*p == '*') {
      after_star = ++p;
      absorbed_to = s;
    } else if (*p == *s) {
      p++;
      s++;
    } else {
      if (after_star == nullptr || *absorbed_to == '/') return false;
      s = ++absorbed_to;
      p = after_star;
    }
  }
  while (*p == '*')
    p++;
  return *p == 0;
}

// 1000 per literal character minus one per star: any literal outweighs any number of stars.
int32_t authz_specificity(const char* pattern) {
  int32_t score = 0;
  for (const char* c = pattern; *c != 0; c++)
    score += *c == '*' ? -1 : 1000;
  return score;
}

}  // namespace

LedgerRole ledger_authz_required_role(uint32_t msg_type) {
  uint8_t index = uint8_t(uint8_t(msg_type) - FIRST_TABLED);
  if (index > LAST_TABLED - FIRST_TABLED) return LEDGER_ROLE_CLUSTER_ADMIN;
  return ROLE_TABLE.roles[index];
}

LedgerRole ledger_authz_required_role_for_request(uint32_t msg_type, const uint8_t* payload, uint32_t payload_len) {
  LedgerRole role = ledger_authz_required_role(msg_type);
  if (uint8_t(msg_type) == EXPORT_CURSOR && payload != nullptr && payload_len >= 48) {
    bool binds_lease = get_u64le(payload + 32) != 0 || (get_u32le(payload + 28) & EXPORT_CURSOR_DURABLE_ACK) != 0;
    if (binds_lease && role < LEDGER_ROLE_EXPORTER) role = LEDGER_ROLE_EXPORTER;
  }
  return role;
}

LedgerRole ledger_authz_resolve(const NodeConfig* config, const char* principal) {
  if (config == nullptr) return LEDGER_ROLE_DENIED;
  if (principal == nullptr || principal[0] == 0) return config->unauthenticated_role;
  const RoleGrant* chosen = nullptr;
  int32_t chosen_score = 0;
  uint32_t count =
      config->role_grant_count < LEDGER_CONFIG_ROLE_GRANTS ? config->role_grant_count : LEDGER_CONFIG_ROLE_GRANTS;
  for (uint32_t i = 0; i < count; i++) {
    const RoleGrant* grant = &config->role_grants[i];
    if (grant->pattern[0] == 0 || !authz_glob_match(grant->pattern, principal)) continue;
    int32_t score = authz_specificity(grant->pattern);
    // A more specific grant wins; on a tie a denial wins, else the earlier grant stays.
    bool replaces = chosen == nullptr || score > chosen_score ||
                    (score == chosen_score && grant->role == LEDGER_ROLE_DENIED && chosen->role != LEDGER_ROLE_DENIED);
    if (replaces) {
      chosen = grant;
      chosen_score = score;
    }
  }
  return chosen != nullptr ? chosen->role : config->default_role;
}
