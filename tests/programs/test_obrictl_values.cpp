// obrictl's value functions in process: the strict parsers, ids and transfer ids as text in both forms, scaled
// amounts, JSON escaping, transaction-id fields, the confirmation prompt, failure descriptions, and the scale cache
// and account listing against a real node. Uses obrictl_test_support.h for the node.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/ledger_registry_records.h"
#include "obrictl_test_support.h"
#include "programs/obrictl/obrictl_cli.h"
#include "programs/obrictl/obrictl_values.h"

namespace {

using namespace obrictl;

// The largest 128-bit value, 2^128 - 1, has 39 decimal digits. The parser test uses it as the last
// accepted decimal, and the formatter test as the longest output.
constexpr const char* U128_MAX_DEC = "340282366920938463463374607431768211455";

// Sets or unsets USE_ISO20022_REF_SIZE for one scope and puts the test's own value back.
struct RefSizeEnv {
  // Empty means the variable was not set at all. The destructor must tell that apart from a
  // variable set to an empty string: the first is restored with unsetenv, the second with setenv.
  std::optional<std::string> saved;
  // getenv returns a pointer into the environment that the setenv or unsetenv below may
  // invalidate, so the old text is copied into a std::string before the change. A null value makes
  // the variable absent for the scope.
  explicit RefSizeEnv(const char* value) {
    if (const char* old = getenv("USE_ISO20022_REF_SIZE")) saved = old;
    if (value == nullptr) {
      unsetenv("USE_ISO20022_REF_SIZE");
    } else {
      setenv("USE_ISO20022_REF_SIZE", value, 1);
    }
  }
  // Runs however the scope is left, including the early return of a failed ASSERT, so a changed
  // transfer id form does not leak into later tests.
  ~RefSizeEnv() {
    if (saved) {
      setenv("USE_ISO20022_REF_SIZE", saved->c_str(), 1);
    } else {
      unsetenv("USE_ISO20022_REF_SIZE");
    }
  }
};

// high counts multiples of 2^64, so 18446744073709551616 must come back as high 1, low 0.
TEST(ObrictlValues, ParseU128AcceptsWholeDecimalOrHexOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t high, low;
  };
  // The maximum plus one, ending in 456, has the same 39 digits as the maximum, so it cannot be
  // refused by length and the overflow itself must be noticed. Hex is bounded by significant
  // digits instead: 32 of them fill 128 bits.
  const Case cases[] = {
      {"0", true, 0, 0},
      {"18446744073709551616", true, 1, 0},
      {U128_MAX_DEC, true, UINT64_MAX, UINT64_MAX},
      {"340282366920938463463374607431768211456", false, 0, 0},
      {"999999999999999999999999999999999999999", false, 0, 0},
      {"0X1f", true, 0, 31},
      {"0xFFFFFFFFFFFFFFFFffffffffffffffff", true, UINT64_MAX, UINT64_MAX},
      {"0x0FFFFFFFFFFFFFFFFffffffffffffffff", true, UINT64_MAX, UINT64_MAX},  // a leading zero is not significant
      {"0x100000000000000000000000000000000", false, 0, 0},                   // 33 significant digits
      {"0x", false, 0, 0},
      {"0xg", false, 0, 0},
      {"", false, 0, 0},
      {"-1", false, 0, 0},
      {"+1", false, 0, 0},
      {" 1", false, 0, 0},
      {"1 ", false, 0, 0},
      {"12a", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting from {7, 7} exposes a parser that reports success without storing anything, even
    // for the text "0", whose expected halves are both zero.
    KavrinU128 v{7, 7};
    EXPECT_EQ(parse_u128(c.text, &v), c.ok ? 0 : -1) << c.text;
    if (c.ok) {
      EXPECT_EQ(v.high, c.high) << c.text;
      EXPECT_EQ(v.low, c.low) << c.text;
    }
  }
  KavrinU128 v{};
  EXPECT_EQ(parse_u128(nullptr, &v), -1);
}

// The same text goes through all three parsers because their limits differ: 4294967296 is 2^32,
// one too many for 32 bits but fine for the other two, and 9223372036854775808 is 2^63, which fits
// unsigned 64 bits but not signed.
TEST(ObrictlValues, NumberParsersTakeTheWholeTextAndRefuseSignsOnUnsigned) {
  struct Case {
    const char* text;
    bool u32_ok, u64_ok, i64_ok;
  };
  // The "-0" row shows that the unsigned parsers refuse the minus sign itself, since the value
  // would fit. A plus sign, a blank at either end and a lone minus are refused by all three.
  const Case cases[] = {
      {"0", true, true, true},
      {"4294967295", true, true, true},
      {"4294967296", false, true, true},
      {"9223372036854775807", false, true, true},
      {"9223372036854775808", false, true, false},
      {"18446744073709551615", false, true, false},
      {"18446744073709551616", false, false, false},
      {"-1", false, false, true},
      {"-9223372036854775808", false, false, true},
      {"-9223372036854775809", false, false, false},
      // strtoul would wrap this negative text to 1.
      {"-18446744073709551615", false, false, false},
      {"-0", false, false, true},
      {"-", false, false, false},
      {"", false, false, false},
      {"+5", false, false, false},
      {" 5", false, false, false},
      {"5 ", false, false, false},
      {"12x", false, false, false},
      {"abc", false, false, false},
  };
  // The loop compares acceptance alone. The stored numbers are checked after it, at an extreme of
  // each type, where a lost bit or a wrong sign would show.
  for (const Case& c : cases) {
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    int64_t i64 = 0;
    EXPECT_EQ(parse_u32(c.text, &u32) == 0, c.u32_ok) << c.text;
    EXPECT_EQ(parse_u64(c.text, &u64) == 0, c.u64_ok) << c.text;
    EXPECT_EQ(parse_i64(c.text, &i64) == 0, c.i64_ok) << c.text;
  }
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  ASSERT_EQ(parse_u32("4294967295", &u32), 0);
  EXPECT_EQ(u32, UINT32_MAX);
  ASSERT_EQ(parse_u64("18446744073709551615", &u64), 0);
  EXPECT_EQ(u64, UINT64_MAX);
  ASSERT_EQ(parse_i64("-9223372036854775808", &i64), 0);
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_EQ(parse_u32(nullptr, &u32), -1);
  EXPECT_EQ(parse_u64(nullptr, &u64), -1);
  EXPECT_EQ(parse_i64(nullptr, &i64), -1);
}

TEST(ObrictlValues, ValueMessagesAndTxnLengthCheck) {
  // text() returns everything captured since construction, and reading it does not clear it. That
  // is why the first two lines are expected again after the accepted ids, and why the last check
  // searches for its message.
  programtest::StderrCapture err;
  need_value("--ledger");
  bad_value("--max", "abc");
  EXPECT_EQ(err.text(), "missing value for --ledger\ninvalid value for --max: 'abc'\n");

  // 36 characters is accepted and 37 refused, which pins the limit from both sides. A null id
  // passes, so this check does not stand in for a missing-value check.
  std::string id36(36, 'a');
  std::string id37(37, 'b');
  EXPECT_TRUE(check_txn_arg("--txn", id36.c_str()));
  EXPECT_TRUE(check_txn_arg("--txn", nullptr));
  EXPECT_EQ(err.text(), "missing value for --ledger\ninvalid value for --max: 'abc'\n");  // accepted ids print nothing
  EXPECT_FALSE(check_txn_arg("--txn", id37.c_str()));
  EXPECT_TRUE(ctltest::contains(err.text(), "invalid value for --txn: '" + id37 + "'\n"));
}

TEST(ObrictlValues, FillTxnIdZeroesTheFieldAndCopiesAtMost36) {
  char field[KAVRIN_TXN_ID_MAX + 1];
  // The 'x' filling keeps any byte that the function fails to write visible.
  memset(field, 'x', sizeof field);
  std::string id36(36, 'q');
  fill_txn_id(field, id36.c_str());
  EXPECT_EQ(std::string(field), id36);
  EXPECT_EQ(field[36], 0);

  // The field still holds 36 q's from the call before, so zeros from index 3 onward prove that a
  // short id clears what a longer one left behind.
  fill_txn_id(field, "t-1");
  EXPECT_STREQ(field, "t-1");
  for (size_t i = 3; i < sizeof field; i++)
    EXPECT_EQ(field[i], 0) << i;

  memset(field, 'x', sizeof field);
  fill_txn_id(field, nullptr);
  for (size_t i = 0; i < sizeof field; i++)
    EXPECT_EQ(field[i], 0) << i;
}

TEST(ObrictlValues, EnvBoolReadsTheWordsAndKeepsTheDefaultOtherwise) {
  const char* name = "OBRICTL_TEST_ENV_BOOL";
  struct Case {
    const char* value;  // null: unset
    int default_value;
    int expected;
  };
  // "maybe" appears with both defaults and returns each in turn, so an unknown word falls back to
  // the default instead of counting as false. Letter case is ignored, but blanks are not trimmed:
  // " 1" with default 0 stays 0.
  const Case cases[] = {
      {nullptr, 1, 1}, {nullptr, 0, 0}, {"", 1, 1},   {"1", 0, 1},   {"TRUE", 0, 1},  {"Yes", 0, 1},   {"on", 0, 1},
      {"0", 1, 0},     {"False", 1, 0}, {"NO", 1, 0}, {"oFF", 1, 0}, {"maybe", 1, 1}, {"maybe", 0, 0}, {" 1", 0, 0},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, c.value, 1);
    }
    EXPECT_EQ(env_bool(name, c.default_value), c.expected) << (c.value ? c.value : "(unset)") << " " << c.default_value;
  }
  unsetenv(name);
}

TEST(ObrictlValues, U128ToDecimal) {
  // 39 digits and the terminator fill these 40 bytes exactly.
  char out[40];
  u128_to_dec(KavrinU128{0, 0}, out);
  EXPECT_STREQ(out, "0");
  u128_to_dec(KavrinU128{0, 42}, out);
  EXPECT_STREQ(out, "42");
  // The two halves form one number: printing them one after the other would give "10" here instead
  // of 2^64.
  u128_to_dec(KavrinU128{1, 0}, out);
  EXPECT_STREQ(out, "18446744073709551616");
  u128_to_dec(KavrinU128{UINT64_MAX, UINT64_MAX}, out);
  EXPECT_STREQ(out, U128_MAX_DEC);
  KavrinU128 back{};
  ASSERT_EQ(parse_u128(out, &back), 0);
  EXPECT_EQ(back.high, UINT64_MAX);
  EXPECT_EQ(back.low, UINT64_MAX);
}

TEST(ObrictlValues, TransferIdFormFollowsTheEnvironment) {
  struct Case {
    const char* value;
    bool base62;
  };
  // Base62 is the default and has to be switched off by a recognised word. "whatever" keeps it, so
  // a misspelt off word does not change the form of the ids.
  const Case cases[] = {{nullptr, true}, {"", true},     {"1", true},      {"yes", true}, {"whatever", true},
                        {"0", false},    {"off", false}, {"FALSE", false}, {"No", false}};
  for (const Case& c : cases) {
    // env lives for one iteration, so the process's own setting is back before the next row
    // changes it.
    RefSizeEnv env(c.value);
    EXPECT_EQ(use_iso20022_ref_size(), c.base62) << (c.value ? c.value : "(unset)");
  }
}

TEST(ObrictlValues, TransferIdsRoundTripInTheChosenFormAndRefuseTheOther) {
  uint8_t compact[KAVRIN_TRANSFER_ID_BYTES], full[KAVRIN_TRANSFER_ID_BYTES];
  // Both derivations take the same fields and differ in the fifth argument. With 1 the last six
  // bytes are zero, so the remaining 26 fit into 35 base62 digits; with 0 the id needs all 64 hex
  // digits.
  ASSERT_EQ(kavrin_derive_transfer_id_ex(1, 2, 840, "t-1", 1, compact), 0);
  ASSERT_EQ(kavrin_derive_transfer_id_ex(1, 2, 840, "t-1", 0, full), 0);
  char compact_text[65], full_text[65];
  ASSERT_EQ(kavrin_transfer_id_to_string_ex(compact, 1, compact_text), 0);
  ASSERT_EQ(kavrin_transfer_id_to_string_ex(full, 0, full_text), 0);
  ASSERT_EQ(strlen(compact_text), 35u);
  ASSERT_EQ(strlen(full_text), 64u);
  uint8_t parsed[KAVRIN_TRANSFER_ID_BYTES];
  char text[65];
  {
    RefSizeEnv env(nullptr);  // unset: base62
    ASSERT_EQ(parse_transfer_id_public(compact_text, parsed), 0);
    EXPECT_EQ(memcmp(parsed, compact, sizeof parsed), 0);
    // There is no fallback between the forms: a valid hex id is refused while base62 is chosen,
    // and the other way round in the second block.
    EXPECT_EQ(parse_transfer_id_public(full_text, parsed), -1);
    transfer_id_to_string(compact, text);
    EXPECT_STREQ(text, compact_text);
    // An id that the chosen form cannot hold becomes a fixed marker rather than shortened text
    // that could pass for a real id.
    transfer_id_to_string(full, text);  // the last six bytes are not zero
    EXPECT_STREQ(text, "<invalid>");

    // 62^35 is slightly above 2^208, so 35 digits can express values too large for 26 bytes, and a
    // correct length does not make an id valid. 35 zeros pass, while 34 or 36 fail on length and
    // '-' fails as a character outside the alphabet.
    EXPECT_EQ(parse_transfer_id_public(std::string(35, 'z').c_str(), parsed), -1);  // needs more than 26 bytes
    EXPECT_EQ(parse_transfer_id_public(std::string(35, '0').c_str(), parsed), 0);
    EXPECT_EQ(parse_transfer_id_public(std::string(34, '0').c_str(), parsed), -1);
    EXPECT_EQ(parse_transfer_id_public(std::string(36, '0').c_str(), parsed), -1);
    EXPECT_EQ(parse_transfer_id_public((std::string(34, '0') + "-").c_str(), parsed), -1);
    EXPECT_EQ(parse_transfer_id_public("", parsed), -1);
    EXPECT_EQ(parse_transfer_id_public(nullptr, parsed), -1);
  }
  {
    RefSizeEnv env("off");
    ASSERT_EQ(parse_transfer_id_public(full_text, parsed), 0);
    EXPECT_EQ(memcmp(parsed, full, sizeof parsed), 0);
    // Hex input may be in either case and must give the same bytes, although the formatter's own
    // output is compared with the library's exact text below.
    std::string upper(full_text);
    for (char& ch : upper)
      ch = static_cast<char>(toupper(ch));
    ASSERT_EQ(parse_transfer_id_public(upper.c_str(), parsed), 0);
    EXPECT_EQ(memcmp(parsed, full, sizeof parsed), 0);
    EXPECT_EQ(parse_transfer_id_public(compact_text, parsed), -1);
    // The length of 64 is right here, so the refusal comes from the 'g'.
    EXPECT_EQ(parse_transfer_id_public((std::string(63, '0') + "g").c_str(), parsed), -1);
    transfer_id_to_string(full, text);
    EXPECT_STREQ(text, full_text);
  }
}

TEST(ObrictlValues, FormatScaledAmount) {
  struct Case {
    int64_t amount;
    uint32_t scale;
    const char* text;
  };
  // -5 at scale 2 has the integer part 0, which cannot carry a sign, so the minus must be written
  // separately and the fraction padded to "05". INT64_MIN has no positive counterpart in int64_t,
  // so its digits cannot come from a plain negation. Scale 19 gives "?" instead of a number.
  const Case cases[] = {
      {-5, 2, "-0.05"},
      {1234, 0, "1234"},
      {100, 3, "0.100"},
      {0, 2, "0.00"},
      {-1234, 0, "-1234"},
      {123456789, 8, "1.23456789"},
      {-100, 2, "-1.00"},
      {INT64_MAX, 2, "92233720368547758.07"},
      {INT64_MIN, 0, "-9223372036854775808"},
      {INT64_MIN, 8, "-92233720368.54775808"},
      {5, 19, "?"},
  };
  for (const Case& c : cases) {
    char out[64];
    format_scaled_amount(c.amount, c.scale, out);
    EXPECT_STREQ(out, c.text) << c.amount << " at " << c.scale;
  }
}

TEST(ObrictlValues, JsonEscape) {
  char out[128];
  // The literal is split after \x01 because a hex escape swallows the hex digits that follow:
  // "\x01f" would be the single byte 0x1f. In the expected text newline and tab get their short
  // escapes, the bytes 0x01 and 0x1f are dropped, and the UTF-8 pair passes unchanged.
  json_escape(
      "a\"b\\c\nd\te\x01"
      "f\x1f\xc3\xa9",
      out, sizeof out);
  EXPECT_STREQ(out, "a\\\"b\\\\c\\nd\\tef\xc3\xa9");

  // Never half an escape: the quote's two bytes do not fit beside "ab" and the terminator.
  json_escape("ab\"cd", out, 4);
  EXPECT_STREQ(out, "ab");
  // The size counts the terminator: 4 leaves room for three characters, and 1 still gives a
  // terminated empty string.
  json_escape("abcdef", out, 4);
  EXPECT_STREQ(out, "abc");
  json_escape("abc", out, 1);
  EXPECT_STREQ(out, "");

  std::string long_text(300, 'x');
  char fixed[128];
  // The return value is the caller's own buffer, so the call can stand directly inside a print
  // argument. Longer text is cut to 127 characters.
  EXPECT_EQ(json_escape128(long_text.c_str(), fixed), fixed);
  EXPECT_EQ(std::string(fixed), std::string(127, 'x'));
}

// Runs the prompt over text as standard input; returns the answer and what was printed.
std::pair<bool, std::string> confirm_with(const char* input, bool yes, bool tty) {
  programtest::StderrCapture err;
  FILE* in = tmpfile();
  fputs(input, in);
  // A stream that was just written must be repositioned before it is read, and the prompt has to
  // start at the first character.
  rewind(in);
  // The input stream and the terminal flag are arguments, so the test can claim a terminal while
  // it feeds text from a file.
  bool answer = confirm_destructive_io("raise the cap", yes, in, tty);
  fclose(in);
  return {answer, err.text()};
}

TEST(ObrictlValues, ConfirmationPrompt) {
  const std::string prompt =
      "WARNING: about to raise the cap.\nThis changes cluster membership/quorum and can affect availability.\n"
      "Continue? [y/N] ";
  struct Case {
    const char* input;
    bool answer;
  };
  // The first character decides: "yes please" is a yes, while " y" is a no because of its leading
  // blank. End of input counts as no, as does an empty line.
  const Case cases[] = {{"Y\n", true}, {"y", true}, {"yes please\n", true}, {"n\n", false},
                        {"\n", false}, {"", false}, {" y\n", false}};
  for (const Case& c : cases) {
    auto [answer, printed] = confirm_with(c.input, false, true);
    EXPECT_EQ(answer, c.answer) << "'" << c.input << "'";
    EXPECT_EQ(printed, prompt) << "'" << c.input << "'";
  }
  // --yes, or no terminal on standard input: proceed without asking.
  auto [yes_answer, yes_printed] = confirm_with("n\n", true, true);
  EXPECT_TRUE(yes_answer);
  EXPECT_EQ(yes_printed, "");
  auto [pipe_answer, pipe_printed] = confirm_with("n\n", false, false);
  EXPECT_TRUE(pipe_answer);
  EXPECT_EQ(pipe_printed, "");
}

TEST(ObrictlValues, DescribeClientErrorAndExitCodes) {
  // This handle is never connected. The test writes last_status and last_error itself to reproduce
  // what a failed call would leave behind.
  KavrinClientHandle h;
  kavrin_client_init(&h);
  char out[320];
  struct Case {
    int32_t status;
    std::string error;
    std::string expected;
  };
  const std::string long_reply(300, 'r');
  // The status name replaces the "server error N: " prefix when N equals last_status and the rest
  // is not already that name. The long row counts on the prefix being 17 characters, so 255 - 17 =
  // 238 r's survive. An empty text gives "unknown error" even with a known status such as 3.
  const Case cases[] = {
      // A refused item: the library's text already names the status.
      {2, "server error 2: ERR_LIMIT", "server error 2: ERR_LIMIT"},
      // An error reply with its own text: the status name in front of the text.
      {15, "server error 15: ledger 7 is not registered", "ERR_UNKNOWN_LEDGER: ledger 7 is not registered"},
      {15, "server error 15: ", "ERR_UNKNOWN_LEDGER"},
      // The handle keeps 255 characters of the reply line, so the whole kept text follows the name.
      {19, "server error 19: " + long_reply, "ERR_CONFIG: " + std::string(255 - 17, 'r')},
      // Status and text disagree, or the status is outside 1..31: the text as it stands.
      {15, "server error 16: something", "server error 16: something"},
      {35, "server error 35: permission denied", "server error 35: permission denied"},
      {-1, "connect failed: Connection refused", "connect failed: Connection refused"},
      {0, "kavrin transaction status=0 OK", "kavrin transaction status=0 OK"},
      {-1, "", "unknown error"},
      {3, "", "unknown error"},
  };
  for (const Case& c : cases) {
    h.last_status = c.status;
    // The size bound cuts the long reply just as the handle would, and "%s" keeps a percent sign
    // in the text from being read as a format.
    snprintf(h.last_error, sizeof h.last_error, "%s", c.error.c_str());
    describe_client_error(&h, out);
    EXPECT_EQ(std::string(out), c.expected) << c.error;
  }
  describe_client_error(nullptr, out);
  EXPECT_STREQ(out, "unknown error");

  h.last_status = 15;
  snprintf(h.last_error, sizeof h.last_error, "server error 15: no such ledger");
  {
    programtest::StderrCapture err;
    print_client_error("ledger-set-max-amount failed", &h);
    EXPECT_EQ(err.text(), "ledger-set-max-amount failed: ERR_UNKNOWN_LEDGER: no such ledger\n");
  }
  // An error the server answered with gives exit code 1, and so does status 0. Status -1 or a
  // missing handle gives 3, the code the node test also expects once its server has stopped.
  EXPECT_EQ(client_failure_code(&h), 1);
  h.last_status = 0;
  EXPECT_EQ(client_failure_code(&h), 1);
  h.last_status = -1;
  EXPECT_EQ(client_failure_code(&h), 3);
  EXPECT_EQ(client_failure_code(nullptr), 3);
}

// A real node: the scale cache (hits, cached misses, transport failures, shared slots), paged account listing and
// an item refusal described as the library left it.
TEST(ObrictlValuesNode, ScaleCacheAccountsAndRefusals) {
  constexpr uint32_t SCALED = 840;              // registered with scale 2
  constexpr uint32_t UNKNOWN = 999;             // never registered
  // Codes 64 apart share a cache slot: 999 and 1063 both leave 39 when divided by 64, just as 840
  // and 904 both leave 8.
  constexpr uint32_t UNKNOWN_SAME_SLOT = 1063;  // 999 + 64
  constexpr uint32_t LEDGER = 3;
  constexpr uint64_t ACCOUNTS = 300;  // more than one page of 256, and several doublings from 64
  // The connection settings in conn and the scale cache are shared by the whole process, so they
  // are reset before and after this test.
  obrictl_reset_for_tests();
  ctltest::TestNode node;
  ASSERT_TRUE(node.start()) << programtest::slurp(node.log);
  // The port has to be in conn before need_client connects, since the handle itself is not told
  // where the node listens.
  conn.port = node.port;
  KavrinClientHandle h;
  kavrin_client_init(&h);
  ASSERT_EQ(need_client(&h), 0);
  ASSERT_EQ(need_client(&h), 0);  // already connected: nothing to do

  CurrencyRecord currency{};
  currency.numeric = SCALED;
  memcpy(currency.alpha, "USD", 3);
  currency.scale = 2;
  currency.active = 1;
  uint8_t record[CURRENCY_RECORD_SIZE];
  currency_record_encode(&currency, record);
  ASSERT_EQ(kavrin_create_currency(&h, record, nullptr), 0) << kavrin_client_last_error(&h);

  int error = 0;
  EXPECT_EQ(lookup_currency_scale_ex(&h, SCALED, &error), 2u);
  // An unknown currency and one with scale 0 both return 0. error stays 0 as well, because the
  // server did answer; it becomes 1 when no answer could be had.
  EXPECT_EQ(lookup_currency_scale_ex(&h, UNKNOWN, &error), 0u);
  EXPECT_EQ(error, 0);

  for (uint64_t n = 1; n <= ACCOUNTS; n++) {
    KavrinAccount a{};
    // The high half is n >> 1, so ids differ in both halves and the listing can check one against
    // the other: n = 300 gives high 150, low 300.
    a.account_id = kavrin_u128(n >> 1, n);
    a.ledger = LEDGER;
    a.currency = SCALED;
    // Account 1 alone may go negative, which makes it different from account 2 in the refused
    // transfer below.
    a.limit_low = n == 1 ? -1000000 : 0;
    a.limit_high = 1000000;
    ASSERT_EQ(kavrin_create_account(&h, &a), 0) << n << ": " << kavrin_client_last_error(&h);
  }
  AccountArray accounts;
  ASSERT_EQ(load_all_accounts(&h, &accounts), 0) << kavrin_client_last_error(&h);
  // The set counts distinct ids, so a row lost where the first page ends would leave fewer than
  // 300. Rows of other ledgers are skipped.
  std::set<uint64_t> seen;
  for (uint32_t i = 0; i < accounts.count; i++) {
    const KavrinAccountRecord& row = accounts.rows[i];
    if (account_row_ledger(row) != LEDGER) continue;
    EXPECT_EQ(account_row_currency(row), SCALED);
    EXPECT_EQ(row.account_id.high, row.account_id.low >> 1);
    seen.insert(row.account_id.low);
  }
  EXPECT_EQ(seen.size(), ACCOUNTS);
  EXPECT_GE(accounts.capacity, accounts.count);
  // The caller owns the rows after a successful load and releases them with free.
  free(accounts.rows);

  // An item the engine refuses: the library's own text stays, and the exit code is 1.
  KavrinTransfer t{};
  t.source_id = 1;
  t.ledger_id = LEDGER;
  t.currency = SCALED;
  // Account 2 has had no credit, so a debit of 500 would take it to -500, below its limit of 0.
  // Account 1 could take the credit, which leaves the debit side as the reason for the refusal.
  t.debit_account_id = kavrin_u128(1, 2);  // limit_low 0: cannot go below zero
  t.credit_account_id = kavrin_u128(0, 1);
  t.amount = 500;
  fill_txn_id(t.txn_id, "refused-1");
  ASSERT_NE(kavrin_transfer(&h, &t, nullptr), 0);
  int32_t status = kavrin_client_last_status(&h);
  ASSERT_GT(status, 1);
  char description[320];
  describe_client_error(&h, description);
  EXPECT_EQ(std::string(description), std::string(kavrin_client_last_error(&h)));
  EXPECT_TRUE(ctltest::contains(description, kavrin_status_name(status))) << description;
  EXPECT_EQ(client_failure_code(&h), 1);

  // A second unknown code in the same slot replaces the first.
  EXPECT_EQ(lookup_currency_scale_ex(&h, UNKNOWN_SAME_SLOT, &error), 0u);
  EXPECT_EQ(error, 0);

  // The node stops while h stays open, so a lookup that needs the server now fails.
  ASSERT_EQ(node.stop(), 0);
  // Cached answers need no server: the registered scale and the remembered unknown.
  EXPECT_EQ(lookup_currency_scale_ex(&h, SCALED, &error), 2u);
  EXPECT_EQ(lookup_currency_scale_ex(&h, UNKNOWN_SAME_SLOT, &error), 0u);
  EXPECT_EQ(error, 0);
  // The code its slot-mate replaced is asked again, and the server is gone.
  EXPECT_EQ(lookup_currency_scale_ex(&h, UNKNOWN, &error), 0u);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(client_failure_code(&h), 3);
  // A transport failure leaves the slot as it was, and the next lookup asks again.
  error = 0;
  EXPECT_EQ(lookup_currency_scale_ex(&h, SCALED + 64, &error), 0u);
  EXPECT_EQ(error, 1);
  error = 0;
  // 840 still answers 2 after the failed lookup of 904 in the same slot. Had the failure been
  // stored there, the registered scale would be lost, or 904 would be remembered as unknown.
  EXPECT_EQ(lookup_currency_scale_ex(&h, SCALED, &error), 2u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(lookup_currency_scale_ex(&h, SCALED + 64, &error), 0u);
  EXPECT_EQ(error, 1);
  // Currency 0 is unscaled and never asked.
  error = 0;
  EXPECT_EQ(lookup_currency_scale_ex(&h, 0, &error), 0u);
  EXPECT_EQ(error, 0);

  AccountArray none;
  // A failed load leaves no rows behind, so there is nothing to free.
  EXPECT_EQ(load_all_accounts(&h, &none), -1);
  EXPECT_EQ(none.rows, nullptr);
  EXPECT_EQ(none.count, 0u);
  kavrin_client_close(&h);
  obrictl_reset_for_tests();
}

}  // namespace
