// Client status names and classes: the library's own name table against the server's, the five classes over
// every code and beyond, per-thread names of unknown codes, and the accept-or-fail helper.
// Invariant under test: a code means the same on both sides of the wire.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "client/kavrin_client.h"
#include "foundation/ledger_status.h"

namespace {

// Lets the class tests below write their expected codes as a list right at the check.
bool in(std::initializer_list<int> set, int code) {
  for (int c : set) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

TEST(ClientStatus, NamesMatchTheServerTable) {
  // Walks the server's whole table, so a code added or renamed on one side alone fails here with
  // its number.
  for (int32_t code = 0; code < int32_t(LEDGER_STATUS_COUNT); code++) {
    EXPECT_STREQ(kavrin_status_name(code), ledger_status_str(uint32_t(code))) << code;
  }
  EXPECT_STREQ(kavrin_status_name(0), "OK");
  // A gap inside the table has a name of its own kind; codes past its end or below zero get ERR_
  // and the number.
  EXPECT_STREQ(kavrin_status_name(45), "RESERVED_45");
  EXPECT_STREQ(kavrin_status_name(48), "ERR_RECONFIG_NO_QUORUM");
  EXPECT_STREQ(kavrin_status_name(49), "ERR_49");
  EXPECT_STREQ(kavrin_status_name(-1), "ERR_-1");
  // The smallest value has no positive counterpart, so formatting it by negating first would
  // overflow.
  EXPECT_STREQ(kavrin_status_name(INT32_MIN), "ERR_-2147483648");
}

TEST(ClientStatus, UnknownNamesBelongToTheCallingThread) {
  // Neither thread reads its name until both have asked for one. With a single shared buffer the
  // later name would overwrite the earlier, and one of the two strings would be wrong.
  std::latch both_named(2);
  std::string seen_a, seen_b;
  auto worker = [&](int32_t code, std::string* seen) {
    const char* name = kavrin_status_name(code);
    both_named.arrive_and_wait();  // the other thread has named its own value by now
    *seen = name;
  };
  std::thread a(worker, 1000, &seen_a), b(worker, -7, &seen_b);
  a.join();
  b.join();
  EXPECT_EQ(seen_a, "ERR_1000");
  EXPECT_EQ(seen_b, "ERR_-7");
}

TEST(ClientStatus, ClassesOverEveryCode) {
  // Runs past both ends of the table, so unknown codes are shown to fall into none of the five
  // classes.
  for (int32_t code = -2; code <= 70; code++) {
    SCOPED_TRACE(code);
    EXPECT_EQ(kavrin_status_is_accepted(code), code == 0 ? 1 : 0);
    EXPECT_EQ(kavrin_status_is_duplicate(code), code == 1 ? 1 : 0);
    // The classes overlap: 1 is both a duplicate and final. 0 is accepted and yet not listed as
    // final.
    EXPECT_EQ(kavrin_status_is_final(code), in({1, 2, 3, 5, 6, 7, 8, 11, 22, 35, 36, 41, 42, 44}, code) ? 1 : 0);
    EXPECT_EQ(kavrin_status_is_retryable(code), in({4, 10, 13, 14, 18, 21, 38, 48}, code) ? 1 : 0);
    EXPECT_EQ(kavrin_status_is_ambiguous(code), code == 12 ? 1 : 0);
    KavrinStatusClass k = {};
    kavrin_classify_status(code, &k);
    EXPECT_EQ(k.code, code);
    EXPECT_STREQ(k.name, kavrin_status_name(code));
    EXPECT_EQ(k.accepted, code == 0);
    EXPECT_EQ(k.duplicate, code == 1);
  }
  // 12 may have been applied: never final, never blindly retried.
  EXPECT_EQ(kavrin_status_is_final(12), 0);
  EXPECT_EQ(kavrin_status_is_retryable(12), 0);
  // A null output must be tolerated; there is nothing to check but the return.
  kavrin_classify_status(3, nullptr);
}

TEST(ClientStatus, ClassifyTransferResult) {
  KavrinTransferResult r = {};
  r.status = 1;
  KavrinStatusClass k = {};
  kavrin_classify_transfer_result(&r, &k);
  EXPECT_EQ(k.code, 1);
  EXPECT_STREQ(k.name, "OK_DUPLICATE");
  EXPECT_EQ(k.duplicate, 1);
  EXPECT_EQ(k.accepted, 0);
  // k still holds the duplicate from the call above, so the checks below also show that a missing
  // result overwrites the old class.
  kavrin_classify_transfer_result(nullptr, &k);
  EXPECT_EQ(k.code, -1);
  EXPECT_STREQ(k.name, "ERR_-1");
  EXPECT_EQ(k.duplicate, 0);
  EXPECT_EQ(k.accepted, 0);
  kavrin_classify_transfer_result(&r, nullptr);
}

TEST(ClientStatus, RequireAccepted) {
  struct Case {
    int32_t status;
    int allow_duplicate;
    int rc;
    std::string error;
    int32_t last_status;
  };
  // On success the handle stays as initialised, with "no error" and -1. On refusal it gets the
  // text and the status, and a duplicate is refused only when the caller does not allow it.
  std::vector<Case> cases = {
      {0, 0, 0, "no error", -1},
      {0, 1, 0, "no error", -1},
      {1, 1, 0, "no error", -1},
      {1, 0, -1, "kavrin transaction status=1 OK_DUPLICATE", 1},
      {41, 1, -1, "kavrin transaction status=41 ERR_UPSTREAM_REJECTED", 41},
      {12, 0, -1, "kavrin transaction status=12 ERR_QUORUM_TIMEOUT", 12},
      {77, 0, -1, "kavrin transaction status=77 ERR_77", 77},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    // A new handle for each case, because the last error stays on the handle and would hide a call
    // that sets nothing.
    KavrinClientHandle h;
    kavrin_client_init(&h);
    KavrinTransferResult r = {};
    r.status = tc.status;
    EXPECT_EQ(kavrin_require_accepted(&h, &r, tc.allow_duplicate), tc.rc);
    EXPECT_STREQ(kavrin_client_last_error(&h), tc.error.c_str());
    EXPECT_EQ(kavrin_client_last_status(&h), tc.last_status);
  }
  KavrinClientHandle h;
  kavrin_client_init(&h);
  EXPECT_EQ(kavrin_require_accepted(&h, nullptr, 1), -1);
  EXPECT_STREQ(kavrin_client_last_error(&h), "result is required");
  EXPECT_EQ(kavrin_client_last_status(&h), -1);
  KavrinTransferResult dup = {};
  dup.status = 1;
  // Without a handle there is nowhere to put a text, but the verdict still follows from the status
  // and the flag.
  EXPECT_EQ(kavrin_require_accepted(nullptr, &dup, 0), -1);
  EXPECT_EQ(kavrin_require_accepted(nullptr, &dup, 1), 0);
}
