// Roles: the names of LedgerRole values and the aliases configuration may write for them.
// Invariant: a refused parse leaves the caller's role untouched, so a bad word can never widen or narrow a grant.
// Called by the configuration loader (role grants, default and unauthenticated roles) and for display.
#include "foundation/ledger_role.h"

#include <stddef.h>

namespace {

struct RoleAlias {
  const char* alias;
  LedgerRole role;
};

constexpr RoleAlias ROLE_ALIASES[] = {
    {"", LEDGER_ROLE_DENIED},
    {"denied", LEDGER_ROLE_DENIED},
    {"read-only", LEDGER_ROLE_READ_ONLY},
    {"read_only", LEDGER_ROLE_READ_ONLY},
    {"readonly", LEDGER_ROLE_READ_ONLY},
    {"exporter", LEDGER_ROLE_EXPORTER},
    {"export-consumer", LEDGER_ROLE_EXPORTER},
    {"export_consumer", LEDGER_ROLE_EXPORTER},
    {"ledger-operator", LEDGER_ROLE_LEDGER_OPERATOR},
    {"ledger_operator", LEDGER_ROLE_LEDGER_OPERATOR},
    {"operator", LEDGER_ROLE_LEDGER_OPERATOR},
    {"cluster-admin", LEDGER_ROLE_CLUSTER_ADMIN},
    {"cluster_admin", LEDGER_ROLE_CLUSTER_ADMIN},
    {"admin", LEDGER_ROLE_CLUSTER_ADMIN},
};

constexpr const char* ROLE_NAMES[] = {"denied", "read-only", "exporter", "ledger-operator", "cluster-admin"};

char role_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// ASCII-only comparison so the locale cannot change which words are roles.
bool role_equal_ignoring_case(const char* text, const char* alias) {
  size_t i = 0;
  for (; text[i] != '\0' && alias[i] != '\0'; i++) {
    if (role_ascii_lower(text[i]) != alias[i]) return false;
  }
  return text[i] == '\0' && alias[i] == '\0';
}

}  // namespace

const char* ledger_role_name(uint32_t role) {
  if (role >= sizeof(ROLE_NAMES) / sizeof(ROLE_NAMES[0])) return "unknown";
  return ROLE_NAMES[role];
}

int ledger_role_parse(const char* text, LedgerRole* out) {
  if (text == nullptr || out == nullptr) return -1;
  for (const RoleAlias& entry : ROLE_ALIASES) {
    if (role_equal_ignoring_case(text, entry.alias)) {
      *out = entry.role;
      return 0;
    }
  }
  return -1;
}
