// Helpers shared by the configuration files (record, loader, validation, reports); private to foundation/.
// Invariant: the heartbeat switches resolve "inherit" one way for validation, warnings and the banner.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "foundation/ledger_config.h"

// The tri-state heartbeat switches (ledger_config_heartbeat_tls_effective and _mtls_effective) are public, in
// ledger_config.h, for the control fabric.

// Copies src into a fixed field, cut to fit; always NUL-terminated.
void ledger_config_copy_text(char* dst, size_t dst_size, const char* src);
