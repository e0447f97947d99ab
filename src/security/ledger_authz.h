// Authorisation: which role a connection holds and which role each request needs. The role vocabulary itself
// (LedgerRole, its names and aliases) is configuration vocabulary and lives in foundation/ledger_role.h.
// Invariant: roles are ordered; a higher role holds every right of a lower one.
// Entry points: ledger_role_parse() and ledger_role_name() through foundation/ledger_role.h.
#pragma once

#include "foundation/ledger_role.h"
