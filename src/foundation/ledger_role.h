// Roles as configuration words: the LedgerRole enumeration with its names and aliases. The configuration record
// holds roles, so this vocabulary sits with it; authorisation (security/ledger_authz.h) builds on it.
// Invariant: roles are ordered; a higher role holds every right of a lower one.
// Entry points: ledger_role_parse() for configuration words, ledger_role_name() for display.
#pragma once

#include <stdint.h>

typedef uint8_t LedgerRole;

enum : uint8_t {
  LEDGER_ROLE_DENIED = 0,
  LEDGER_ROLE_READ_ONLY = 1,
  LEDGER_ROLE_EXPORTER = 2,
  LEDGER_ROLE_LEDGER_OPERATOR = 3,
  LEDGER_ROLE_CLUSTER_ADMIN = 4,
};

// Constant name of a role; "unknown" for any other value.
const char* ledger_role_name(uint32_t role);
// 0 with *out set when text is a role alias (any letter case; the empty text is denied); -1 otherwise, out untouched.
int ledger_role_parse(const char* text, LedgerRole* out);
