// obrictl's value functions: strict parsers of command-line numbers, 128-bit ids and transfer ids as text, amounts
// with a currency's scale and the run's scale cache, the node's whole account list, transaction-id fields, JSON
// escaping and the one-line description of a failed client call. Parsers never print; callers report bad_value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "client/kavrin_client.h"

namespace obrictl {

int parse_u128(const char* text, KavrinU128* out);  // 0, or -1 when invalid
int parse_u32(const char* text, uint32_t* out);
int parse_i64(const char* text, int64_t* out);
int parse_u64(const char* text, uint64_t* out);  // the whole text as one unsigned 64-bit decimal

void need_value(const char* option);  // "missing value for %s\n"
// The value after the option at argv[*index], advancing past it; null after need_value when the option is last.
const char* take_option_value(int argc, char** argv, int* index);
void bad_value(const char* option, const char* text);  // "invalid value for %s: '%s'\n"
// A --txn value longer than 36 characters would share an idempotency key with its prefix: bad_value and false.
bool check_txn_arg(const char* option, const char* text);

int env_bool(const char* name, int default_value);
void u128_to_dec(KavrinU128 value, char* out);  // out holds at least 40 bytes

bool use_iso20022_ref_size();
int parse_transfer_id_public(const char* text, uint8_t out[KAVRIN_TRANSFER_ID_BYTES]);
void transfer_id_to_string(const uint8_t id[KAVRIN_TRANSFER_ID_BYTES], char* out);  // out holds 65 bytes

void format_scaled_amount(int64_t amount, uint32_t scale, char out[64]);
// Scale 0..8 of a currency (code not 0); error_out (optional) set to 1 when the lookup failed.
uint32_t lookup_currency_scale_ex(KavrinClientHandle* handle, uint32_t code, int* error_out);
void currency_scale_cache_reset();

// Every account of the node, of every ledger. The caller frees rows with free().
struct AccountArray {
  KavrinAccountRecord* rows = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};
int load_all_accounts(KavrinClientHandle* handle, AccountArray* out);
inline uint32_t account_row_ledger(const KavrinAccountRecord& r) { return static_cast<uint32_t>(r.ledger_currency); }
inline uint32_t account_row_currency(const KavrinAccountRecord& r) {
  return static_cast<uint32_t>(r.ledger_currency >> 32);
}

void fill_txn_id(char field[KAVRIN_TXN_ID_MAX + 1], const char* text);

void json_escape(const char* text, char* out, size_t capacity);
const char* json_escape128(const char* text, char out[128]);  // fixed 128-byte form; returns out

void describe_client_error(const KavrinClientHandle* handle, char out[320]);

}  // namespace obrictl
