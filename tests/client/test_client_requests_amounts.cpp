// Decimal amounts and the currency-scale cache of the client library: parsing and formatting at scales 0..8, the
// diagnostics, misses remembered for their time-to-live, known scales never overwritten, and the server-backed
// cache that refuses an amount beyond the currency's scale without asking the server again.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "client_node_support.h"

namespace {

using namespace clienttest;

TEST(ClientAmounts, ParseTable) {
  struct Case {
    const char* text;
    uint32_t scale;
    int code;
    int64_t minor;
  } cases[] = {
      {"12.5", 2, KAVRIN_AMOUNT_OK, 1250},
      {"12", 0, KAVRIN_AMOUNT_OK, 12},
      {"007", 0, KAVRIN_AMOUNT_OK, 7},
      {"0.05", 2, KAVRIN_AMOUNT_OK, 5},
      {"0.001", 2, KAVRIN_AMOUNT_TOO_MANY_DECIMALS, 0},
      {"1.5", 0, KAVRIN_AMOUNT_TOO_MANY_DECIMALS, 0},
      {"9223372036854775807", 0, KAVRIN_AMOUNT_OK, INT64_MAX},
      {"9223372036854775808", 0, KAVRIN_AMOUNT_OVERFLOW, 0},
      {"92233720368547758.07", 2, KAVRIN_AMOUNT_OK, INT64_MAX},
      {"92233720368547758.07", 3, KAVRIN_AMOUNT_OVERFLOW, 0},
      {"1.2.3", 2, KAVRIN_AMOUNT_INVALID, 0},
      {"-1", 2, KAVRIN_AMOUNT_INVALID, 0},
      {"+1", 2, KAVRIN_AMOUNT_INVALID, 0},
      {" 1", 2, KAVRIN_AMOUNT_INVALID, 0},
      {"1 ", 2, KAVRIN_AMOUNT_INVALID, 0},
      {"", 2, KAVRIN_AMOUNT_INVALID, 0},
      {".5", 2, KAVRIN_AMOUNT_INVALID, 0},
      {"1.", 2, KAVRIN_AMOUNT_INVALID, 0},
      {nullptr, 2, KAVRIN_AMOUNT_INVALID, 0},
      {"1", 9, KAVRIN_AMOUNT_BAD_SCALE, 0},
      {nullptr, 9, KAVRIN_AMOUNT_BAD_SCALE, 0},  // the scale is checked before the text
  };
  for (const Case& c : cases) {
    int64_t minor = 12345;
    std::string name = c.text != nullptr ? c.text : "(null)";
    EXPECT_EQ(kavrin_amount_parse(c.text, c.scale, &minor), c.code) << name << " @" << c.scale;
    EXPECT_EQ(minor, c.minor) << name << " @" << c.scale;  // zeroed first, set only when parsed
  }
  const char* names[] = {"ok", "invalid", "too_many_decimals", "overflow", "bad_scale", "unknown", "unknown"};
  for (int code = 0; code < 6; code++)
    EXPECT_STREQ(kavrin_amount_status_name(code), names[code]) << code;
  EXPECT_STREQ(kavrin_amount_status_name(-1), "unknown");
}

TEST(ClientAmounts, DiagnosticsNameTheAmountAndScale) {
  struct Case {
    const char* text;
    uint32_t scale;
    const char* message;
  } cases[] = {
      {"1", 9, "bad_scale: scale 9 out of range [0,8]"},
      {"0.001", 2, "too_many_decimals: amount \"0.001\" has more fractional digits than scale 2"},
      {"99999999999999999999", 0, "overflow: amount \"99999999999999999999\" at scale 0 overflows int64"},
      {"abc", 2, "invalid: amount \"abc\" is not digits[.digits]"},
      {nullptr, 2, "invalid: amount \"(null)\" is not digits[.digits]"},
  };
  for (const Case& c : cases) {
    char message[128];
    int64_t minor = 0;
    EXPECT_EQ(kavrin_amount_decimal_to_int(c.text, c.scale, &minor, message, sizeof(message)), -1) << c.message;
    EXPECT_STREQ(message, c.message);
  }
  int64_t minor = 0;
  EXPECT_EQ(kavrin_amount_decimal_to_int("3.1", 2, &minor, nullptr, 0), 0);
  EXPECT_EQ(minor, 310);
  char tiny[8];
  EXPECT_EQ(kavrin_amount_decimal_to_int("x", 2, &minor, tiny, sizeof(tiny)), -1);
  EXPECT_EQ(strlen(tiny), 7u);  // cut to the buffer
}

TEST(ClientAmounts, FormatTable) {
  struct Case {
    int64_t minor;
    uint32_t scale;
    const char* text;
  } cases[] = {
      {5, 2, "0.05"},
      {-150, 2, "-1.50"},
      {0, 0, "0"},
      {1, 8, "0.00000001"},
      {123456, 0, "123456"},
      {INT64_MIN, 0, "-9223372036854775808"},
      {INT64_MIN, 8, "-92233720368.54775808"},
      {INT64_MAX, 2, "92233720368547758.07"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    ASSERT_EQ(kavrin_amount_int_to_decimal(c.minor, c.scale, buffer, sizeof(buffer)), 0) << c.text;
    EXPECT_STREQ(buffer, c.text);
    // Round trip for the non-negative values.
    if (c.minor >= 0) {
      int64_t back = -1;
      EXPECT_EQ(kavrin_amount_parse(buffer, c.scale, &back), KAVRIN_AMOUNT_OK) << c.text;
      EXPECT_EQ(back, c.minor) << c.text;
    }
  }
  char exact[11], short_buffer[10];
  EXPECT_EQ(kavrin_amount_int_to_decimal(1, 8, exact, sizeof(exact)), 0);  // "0.00000001" and its NUL
  EXPECT_STREQ(exact, "0.00000001");
  EXPECT_EQ(kavrin_amount_int_to_decimal(1, 8, short_buffer, sizeof(short_buffer)), -1);
  EXPECT_STREQ(short_buffer, "");
  EXPECT_EQ(kavrin_amount_int_to_decimal(1, 9, exact, sizeof(exact)), -1);
  EXPECT_EQ(kavrin_amount_int_to_decimal(1, 2, nullptr, 4), -1);
  EXPECT_EQ(kavrin_amount_int_to_decimal(1, 2, exact, 0), -1);
}

// A caller's lookup with a counter and a clock the test moves.
struct FakeLookup {
  int calls = 0;
  int answer = 1;  // not found
  uint8_t scale = 2;
  static int fn(void* user_data, uint32_t code, uint8_t* record) {
    FakeLookup* self = static_cast<FakeLookup*>(user_data);
    self->calls++;
    if (self->answer == 0) {
      put_u32le(record, code);
      record[8] = self->scale;
    }
    return self->answer;
  }
};
uint64_t g_fake_now_ns = 0;
uint64_t fake_clock() { return g_fake_now_ns; }

TEST(ClientAmounts, ScaleCacheRemembersMissesForTheirTimeToLive) {
  FakeLookup lookup;
  KavrinScaleCache* cache = kavrin_currency_scales_new_lookup(FakeLookup::fn, &lookup);
  ASSERT_NE(cache, nullptr);
  g_fake_now_ns = 1000;
  kavrin_currency_scales_set_miss_ttl(cache, 5, fake_clock);  // 5 ms
  uint8_t scale = 99;
  EXPECT_EQ(kavrin_currency_scales_get(cache, 978, &scale), -2);
  EXPECT_EQ(kavrin_currency_scales_get(cache, 978, &scale), -2);
  EXPECT_EQ(lookup.calls, 1);    // the miss is remembered
  g_fake_now_ns += 5000000 - 1;  // just inside the time-to-live: still remembered
  EXPECT_EQ(kavrin_currency_scales_get(cache, 978, &scale), -2);
  EXPECT_EQ(lookup.calls, 1);
  g_fake_now_ns += 1;  // the retry time is reached: asked again
  lookup.answer = 0;
  lookup.scale = 3;
  EXPECT_EQ(kavrin_currency_scales_get(cache, 978, &scale), 0);
  EXPECT_EQ(scale, 3);
  EXPECT_EQ(lookup.calls, 2);
  EXPECT_EQ(kavrin_currency_scales_get(cache, 978, &scale), 0);  // known: answered at once
  EXPECT_EQ(lookup.calls, 2);
  // A known scale is never overwritten; a new one is remembered without asking.
  EXPECT_EQ(kavrin_currency_scales_remember(cache, 978, 2), 0);
  EXPECT_EQ(kavrin_currency_scales_get(cache, 978, &scale), 0);
  EXPECT_EQ(scale, 3);
  EXPECT_EQ(kavrin_currency_scales_remember(cache, 392, 0), 0);
  EXPECT_EQ(kavrin_currency_scales_remember(cache, 393, 9), -1);
  EXPECT_EQ(kavrin_currency_scales_remember(nullptr, 393, 1), -1);
  int64_t minor = 0;
  EXPECT_EQ(kavrin_currency_scales_to_minor(cache, 392, "15", &minor), KAVRIN_AMOUNT_OK);
  EXPECT_EQ(minor, 15);
  EXPECT_EQ(kavrin_currency_scales_to_minor(cache, 392, "1.5", &minor), KAVRIN_AMOUNT_TOO_MANY_DECIMALS);
  char text[32];
  EXPECT_EQ(kavrin_currency_scales_format(cache, 978, 1234, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "1.234");
  EXPECT_EQ(kavrin_currency_scales_format(cache, 978, 1234, text, 3), -3);
  EXPECT_EQ(lookup.calls, 2);
  // Many entries: the array grows past its first 16.
  for (uint32_t code = 1; code <= 40; code++)
    EXPECT_EQ(kavrin_currency_scales_remember(cache, code, 1), 0);
  EXPECT_EQ(kavrin_currency_scales_get(cache, 40, &scale), 0);
  EXPECT_EQ(scale, 1);
  // A lookup failure and a record with a scale above 8 answer -1.
  lookup.answer = 7;
  EXPECT_EQ(kavrin_currency_scales_get(cache, 555, &scale), -1);
  EXPECT_EQ(kavrin_currency_scales_to_minor(cache, 555, "1", &minor), -1);
  lookup.answer = 0;
  lookup.scale = 9;
  EXPECT_EQ(kavrin_currency_scales_get(cache, 556, &scale), -1);
  kavrin_currency_scales_free(cache);
  kavrin_currency_scales_free(nullptr);
  EXPECT_EQ(kavrin_currency_scales_new_lookup(nullptr, nullptr), nullptr);
  EXPECT_EQ(kavrin_currency_scales_new(nullptr), nullptr);
}

TEST(ClientAmounts, ServerBackedCacheAsksOnceAndRefusesExtraDecimalsLocally) {
  SeededNode n;
  KavrinClientHandle* h = n.h();
  KavrinScaleCache* cache = kavrin_currency_scales_new(h);
  ASSERT_NE(cache, nullptr);
  uint64_t before = n.node.requests();
  int64_t minor = 0;
  EXPECT_EQ(kavrin_currency_scales_to_minor(cache, CURRENCY, "12.34", &minor), KAVRIN_AMOUNT_OK);
  EXPECT_EQ(minor, 1234);
  EXPECT_EQ(n.node.requests() - before, 1u);  // one currency_get
  // Beyond the currency's scale: refused here, nothing sent.
  EXPECT_EQ(kavrin_currency_scales_to_minor(cache, CURRENCY, "12.345", &minor), KAVRIN_AMOUNT_TOO_MANY_DECIMALS);
  EXPECT_EQ(minor, 0);
  char text[16];
  EXPECT_EQ(kavrin_currency_scales_format(cache, CURRENCY, -5, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "-0.05");
  EXPECT_EQ(n.node.requests() - before, 1u);
  // An unknown currency: asked once, then remembered as unknown.
  uint8_t scale = 0;
  EXPECT_EQ(kavrin_currency_scales_get(cache, 999, &scale), -2);
  EXPECT_EQ(kavrin_currency_scales_get(cache, 999, &scale), -2);
  EXPECT_EQ(n.node.requests() - before, 2u);
  // Created through the cache: its scale is cached from the server's record.
  CurrencyRecord jpy{};
  jpy.numeric = 392;
  memcpy(jpy.alpha, "JPY", 3);
  jpy.scale = 0;
  jpy.active = 1;
  uint8_t record[CURRENCY_RECORD_SIZE], out[CURRENCY_RECORD_SIZE];
  currency_record_encode(&jpy, record);
  ASSERT_EQ(kavrin_currency_scales_create(cache, record, out), 0) << kavrin_client_last_error(h);
  EXPECT_EQ(get_u32le(out), 392u);
  EXPECT_EQ(kavrin_currency_scales_to_minor(cache, 392, "0.5", &minor), KAVRIN_AMOUNT_TOO_MANY_DECIMALS);
  EXPECT_EQ(n.node.requests() - before, 3u);  // only the create
  EXPECT_EQ(kavrin_currency_scales_create(cache, nullptr, out), -1);
  kavrin_currency_scales_free(cache);
  KavrinScaleCache* lookup_only = kavrin_currency_scales_new_lookup(FakeLookup::fn, nullptr);
  EXPECT_EQ(kavrin_currency_scales_create(lookup_only, record, out), -1);  // no client handle
  kavrin_currency_scales_free(lookup_only);
}

}  // namespace
