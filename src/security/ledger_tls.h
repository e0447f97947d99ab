// TLS contexts and certificates.
// Entry points: ledger_tls_available(), asked by configuration validation before TLS settings are accepted.
#pragma once

// 1: TLS support (OpenSSL 3) is always built in.
int ledger_tls_available(void);
