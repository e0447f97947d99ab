// Fuzzes the command-line value parsers obrictl reads operator text with: 128-, 64- and 32-bit numbers, signed
// numbers, transfer ids in both text forms, transaction-id length and amounts at every currency scale. Byte 0 picks
// the parser (and the scale); the rest is the text. What parses must print back to the same value.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/kavrin_client.h"
#include "harness_support.h"
#include "programs/obrictl/obrictl_values.h"

namespace {

constexpr int PARSERS = 7;

bool write_seeds(const std::string& dir) {
  // Each seed is the selector byte, then text the program itself prints for that kind of value.
  char text[80];
  KavrinU128 max = {UINT64_MAX, UINT64_MAX};
  obrictl::u128_to_dec(max, text);
  bool ok = fuzz::save_seed(dir, "u128_max", std::string(1, '\0') + text);
  ok &= fuzz::save_seed(dir, "u128_hex", std::string(1, '\0') + "0X1f");
  ok &= fuzz::save_seed(dir, "u64", std::string(1, '\1') + "18446744073709551615");
  ok &= fuzz::save_seed(dir, "u32", std::string(1, '\2') + "4294967295");
  ok &= fuzz::save_seed(dir, "i64", std::string(1, '\3') + "-9223372036854775808");
  uint8_t id[KAVRIN_TRANSFER_ID_BYTES] = {};
  for (uint32_t i = 0; i < 26; i++)
    id[i] = uint8_t(i * 7 + 1);
  unsetenv("USE_ISO20022_REF_SIZE");
  obrictl::transfer_id_to_string(id, text);
  ok &= fuzz::save_seed(dir, "id_base62", std::string(1, '\4') + text);
  setenv("USE_ISO20022_REF_SIZE", "off", 1);
  obrictl::transfer_id_to_string(id, text);
  ok &= fuzz::save_seed(dir, "id_hex", std::string(1, '\4' + PARSERS) + text);
  unsetenv("USE_ISO20022_REF_SIZE");
  ok &= fuzz::save_seed(dir, "txn", std::string(1, '\5') + std::string(36, 'T'));
  obrictl::format_scaled_amount(123456789, 2, text);
  ok &= fuzz::save_seed(dir, "amount", std::string(1, char(6 + PARSERS * 2)) + text);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  std::string text = fuzz::as_text(data + 1, size - 1);
  const char* t = text.c_str();
  char back[80];
  switch (selector % PARSERS) {
    case 0: {
      KavrinU128 v;
      if (obrictl::parse_u128(t, &v) == 0) {
        obrictl::u128_to_dec(v, back);
        KavrinU128 again;
        if (obrictl::parse_u128(back, &again) != 0 || again.high != v.high || again.low != v.low) abort();
      }
      break;
    }
    case 1: {
      uint64_t v;
      if (obrictl::parse_u64(t, &v) == 0) {
        snprintf(back, sizeof back, "%llu", (unsigned long long)v);
        uint64_t again;
        if (obrictl::parse_u64(back, &again) != 0 || again != v) abort();
      }
      break;
    }
    case 2: {
      uint32_t v;
      (void)obrictl::parse_u32(t, &v);
      break;
    }
    case 3: {
      int64_t v;
      if (obrictl::parse_i64(t, &v) == 0) {
        snprintf(back, sizeof back, "%lld", (long long)v);
        int64_t again;
        if (obrictl::parse_i64(back, &again) != 0 || again != v) abort();
      }
      break;
    }
    case 4: {
      // The form follows the environment, as in the program; the selector's higher bits choose it.
      if ((selector / PARSERS) % 2 == 0) {
        unsetenv("USE_ISO20022_REF_SIZE");
      } else {
        setenv("USE_ISO20022_REF_SIZE", "off", 1);
      }
      uint8_t id[KAVRIN_TRANSFER_ID_BYTES];
      if (obrictl::parse_transfer_id_public(t, id) == 0) {
        obrictl::transfer_id_to_string(id, back);
        uint8_t again[KAVRIN_TRANSFER_ID_BYTES];
        if (obrictl::parse_transfer_id_public(back, again) != 0 || memcmp(again, id, sizeof id) != 0) abort();
      }
      unsetenv("USE_ISO20022_REF_SIZE");
      break;
    }
    case 5: {
      if (obrictl::check_txn_arg("--txn", t) && strlen(t) > KAVRIN_TXN_ID_MAX) abort();
      break;
    }
    default: {
      uint32_t scale = (selector / PARSERS) % (KAVRIN_AMOUNT_SCALE_MAX + 2);  // one past the largest: refused
      int64_t minor = 0;
      if (kavrin_amount_parse(t, scale, &minor) == KAVRIN_AMOUNT_OK && scale <= KAVRIN_AMOUNT_SCALE_MAX) {
        obrictl::format_scaled_amount(minor, scale, back);
        int64_t again = 0;
        if (kavrin_amount_parse(back, scale, &again) != KAVRIN_AMOUNT_OK || again != minor) abort();
      }
      break;
    }
  }
  return 0;
}
