// What obrictl's write and read commands share: option values, the printed names of transfer phases and outcome
// marks, and the parse of a settle or get target (a transfer id, or the key source/ledger/txn/currency).
// Invariant: a target's --txn is never longer than a transaction id may be, so it is never cut on the way out.
// Callers: obrictl_write_cmds.cpp (commit, rollback and their tiered forms) and obrictl_read_cmds.cpp (get).
#pragma once

#include <stdint.h>

#include <string>

#include "client/kavrin_client.h"

namespace obrictl {

bool u128_equal(KavrinU128 a, KavrinU128 b);

// "PENDING" .. "RESERVING"; "UNKNOWN" for any other value.
const char* transfer_phase_name(uint8_t phase);
// "✓" for OK, "↺" for OK_DUPLICATE, "✗" otherwise.
const char* transfer_status_mark(int32_t status);

// A parsed settle or get target. The has_* flags say which options were given at all.
struct PhaseTarget {
  std::string transfer_id;  // --transfer-id text
  std::string positional;   // the first argument that is not an option
  std::string txn;
  uint32_t source = 0;
  uint32_t ledger = 0;
  uint32_t currency = 0;
  bool has_transfer_id = false;
  bool has_positional = false;
  bool has_txn = false;
  bool has_source = false;
  bool has_ledger = false;
  bool has_currency = false;
};

// 0 when parsed; otherwise the message is printed and the command exits with the returned code (2).
int parse_phase_target(int argc, char** argv, PhaseTarget* out);

}  // namespace obrictl
