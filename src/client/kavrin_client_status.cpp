// Status names and classes on the client side: the library's own copy of the LedgerStatus names (it links no
// engine code) and the accepted / duplicate / final / retryable / ambiguous classes callers decide retries by.
// Invariant: the names and numbers match the server's status table exactly; codes never change meaning.
// Callers: the typed requests, the batching and leader-following clients and obrictl.
#include <stdio.h>

#include <initializer_list>

#include "kavrin_client_internal.h"

namespace {

constexpr const char* STATUS_NAMES[] = {
    "OK",
    "OK_DUPLICATE",
    "ERR_LIMIT",
    "ERR_TIER",
    "ERR_CAPACITY",
    "ERR_CURRENCY_MISMATCH",
    "ERR_CONTROL_FORBIDDEN",
    "ERR_CONTROL_NOT_REG",
    "ERR_INVALID_TXN_ID",
    "ERR_NOT_FOUND",
    "ERR_WRONG_PHASE",
    "ERR_ACCOUNT_CLOSED",
    "ERR_QUORUM_TIMEOUT",
    "ERR_WAL_TIMEOUT",
    "ERR_PARTITION_FULL",
    "ERR_UNKNOWN_LEDGER",
    "ERR_INVARIANT_VIOLATED",
    "ERR_CORRUPTION",
    "ERR_DISK_WRITE",
    "ERR_CONFIG",
    "ERR_INSUFFICIENT_CTRL_BAL",
    "ERR_QUERY_UNAVAILABLE",
    "ERR_CONTROL_DUPLICATE",
    "ERR_UNKNOWN_CURRENCY",
    "ERR_SOURCE_UNKNOWN",
    "ERR_SOURCE_INACTIVE",
    "ERR_DEBIT_ACCOUNT_INACTIVE",
    "ERR_CREDIT_ACCOUNT_INACTIVE",
    "ERR_DR_POSITION_INACTIVE",
    "ERR_CR_POSITION_INACTIVE",
    "ERR_DR_SETTLEMENT_INACTIVE",
    "ERR_CR_SETTLEMENT_INACTIVE",
    "ERR_DEBIT_NOT_ALLOWED",
    "ERR_CREDIT_NOT_ALLOWED",
    "ERR_CURRENCY_INACTIVE",
    "ERR_PERMISSION",
    "ERR_WIRE_PARSE",
    "ERR_WRONG_MODE",
    "ERR_DEADLINE_EXCEEDED",
    "ERR_RESERVE_EXPIRED",
    "ERR_EXPORT_RANGE_RECLAIMED",
    "ERR_UPSTREAM_REJECTED",
    "ERR_AMOUNT_EXCEEDS_MAX",
    "ERR_HISTORY_PURGED",
    "ERR_ACCOUNT_CONFLICT",
    "RESERVED_45",
    "RESERVED_46",
    "ERR_EXPORT_GROUP_CONFLICT",
    "ERR_RECONFIG_NO_QUORUM",
};
constexpr int32_t STATUS_NAME_COUNT = int32_t(sizeof(STATUS_NAMES) / sizeof(STATUS_NAMES[0]));
static_assert(STATUS_NAME_COUNT == 49);

// Bit n set: code n is in the class.
// Final: 1, 2, 3, 5, 6, 7, 8, 11, 22, 35, 36, 41, 42, 44.
constexpr uint64_t FINAL_MASK = 0x1618004009EEull;
constexpr int32_t FINAL_MAX = 44;
// Retryable: 4, 10, 13, 14, 18, 21, 38, 48 (12 is ambiguous instead: the write may have been applied).
constexpr uint64_t RETRYABLE_MASK = 0x1004000246410ull;
constexpr int32_t RETRYABLE_MAX = 48;
constexpr int32_t AMBIGUOUS_CODE = 12;

constexpr uint64_t mask_of(std::initializer_list<int> codes) {
  uint64_t m = 0;
  for (int c : codes)
    m |= 1ull << c;
  return m;
}
static_assert(FINAL_MASK == mask_of({1, 2, 3, 5, 6, 7, 8, 11, 22, 35, 36, 41, 42, 44}));
static_assert(RETRYABLE_MASK == mask_of({4, 10, 13, 14, 18, 21, 38, 48}));

bool in_mask(int32_t code, uint64_t mask, int32_t max) { return code >= 0 && code <= max && ((mask >> code) & 1u); }

}  // namespace

extern "C" {

const char* kavrin_status_name(int32_t code) {
  if (code >= 0 && code < STATUS_NAME_COUNT) return STATUS_NAMES[code];
  thread_local char unknown[24];  // per thread: the returned name outlives the call
  snprintf(unknown, sizeof(unknown), "ERR_%d", int(code));
  return unknown;
}

int kavrin_status_is_accepted(int32_t code) { return code == 0 ? 1 : 0; }
int kavrin_status_is_duplicate(int32_t code) { return code == 1 ? 1 : 0; }
int kavrin_status_is_final(int32_t code) { return in_mask(code, FINAL_MASK, FINAL_MAX) ? 1 : 0; }
int kavrin_status_is_retryable(int32_t code) { return in_mask(code, RETRYABLE_MASK, RETRYABLE_MAX) ? 1 : 0; }
int kavrin_status_is_ambiguous(int32_t code) { return code == AMBIGUOUS_CODE ? 1 : 0; }

void kavrin_classify_status(int32_t code, KavrinStatusClass* out) {
  if (out == nullptr) return;
  out->code = code;
  out->name = kavrin_status_name(code);
  out->duplicate = uint8_t(kavrin_status_is_duplicate(code));
  out->accepted = uint8_t(kavrin_status_is_accepted(code));
}

void kavrin_classify_transfer_result(const KavrinTransferResult* result, KavrinStatusClass* out) {
  kavrin_classify_status(result != nullptr ? result->status : -1, out);
}

int kavrin_require_accepted(KavrinClientHandle* handle, const KavrinTransferResult* result, int allow_duplicate) {
  if (result == nullptr) {
    client_set_error(handle, "result is required");
    return -1;
  }
  int32_t status = result->status;
  if (status == 0 || (allow_duplicate && status == 1)) return 0;
  client_set_error(handle, "kavrin transaction status=%d %s", int(status), kavrin_status_name(status));
  if (handle != nullptr) handle->last_status = status;
  return -1;
}

}  // extern "C"

void client_set_item_error(KavrinClientHandle* handle, int32_t status) {
  client_set_error(handle, "server error %u: %s", uint32_t(status), kavrin_status_name(status));
  handle->last_status = status;
}
