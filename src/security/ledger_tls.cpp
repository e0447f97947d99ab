// TLS contexts and certificates.
// TODO: server and client contexts, hardening and CRL reload land with the security work.
#include "security/ledger_tls.h"

int ledger_tls_available(void) { return 1; }
