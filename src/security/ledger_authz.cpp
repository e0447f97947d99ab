// Authorisation over the roles of foundation/ledger_role.h.
// TODO: the required-role table and principal resolution land with the security work.
#include "security/ledger_authz.h"
