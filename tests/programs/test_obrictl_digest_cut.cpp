// obrictl digest-at-cut as the real binary: a scripted node that answers one fixed result (golden text and JSON,
// byte for byte), the request frame each option combination sends, the usage errors (found before any connect),
// every reply the command must refuse and its exit code, the bucket and install-gap clamps; in process, the
// receive timeout the command sets for its exchange; and three real nodes cut at one seq, plain and over mutual TLS,
// whose JSON answers agree component by component.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/client_fake_node.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_wire.h"
#include "obrictl_test_support.h"
#include "programs/obrictl/obrictl_cli.h"
#include "server/server_test_support.h"
#include "support/obridbd_bank.h"

namespace {

using ctltest::RunResult;
using Bytes = std::vector<uint8_t>;
using clientfake::error_reply;
using clientfake::reply_frame;

constexpr int SCRIPTED_IO_TIMEOUT_MS = 10000;  // bounds every wait of the scripted node
// The last array ends here: sixteen 8-byte upper gap bounds start at 5424, and 5424 + 16 * 8 =
// 5552. A result frame of another length is refused with exit 3.
constexpr size_t RESULT_BYTES = 5552;

// ---------------------------------------------------------------------------------------------------------------
// Result records, written at the offsets operators' tools have always read them from (not the project's names, so
// a moved field shows).

void put_record(Bytes& r, size_t off, uint64_t count, uint64_t low, uint64_t high) {
  // A record is 24 bytes: count, then the low half of the digest, then the high half. The command
  // prints the high half first, so low 0xa0 and high 0xb0 come out as
  // 00000000000000b000000000000000a0.
  put_u64le(r.data() + off, count);
  put_u64le(r.data() + off + 8, low);
  put_u64le(r.data() + off + 16, high);
}

// Fills the 32-byte head and leaves the rest zero, which is enough for a status other than ok
// because the command then prints nothing past the head. The 2 at offset 28 is what the outputs
// show as version.
Bytes answer_only_result(uint32_t status, uint32_t flags, uint64_t seq, uint64_t applied, uint32_t node) {
  Bytes r(RESULT_BYTES, 0);
  put_u32le(r.data(), status);
  put_u32le(r.data() + 4, flags);
  put_u64le(r.data() + 8, seq);
  put_u64le(r.data() + 16, applied);
  put_u32le(r.data() + 24, node);
  put_u32le(r.data() + 28, 2);
  return r;
}

// The captured result the golden outputs below print.
Bytes fixed_result() {
  // 0x243 is 0x200 + 0x40 + 0x2 + 0x1, so four flag names are expected in both outputs, and JSON
  // prints the same number in decimal as 579.
  Bytes r = answer_only_result(0, 0x243, 42, 42, 3);
  put_u64le(r.data() + 32, 1500);
  put_u64le(r.data() + 40, 2500);
  put_u64le(r.data() + 48, 7);
  put_u64le(r.data() + 56, 9);
  put_u32le(r.data() + 64, 4);  // bucket shift
  put_u32le(r.data() + 68, 2);  // bucket count
  // Bucket numbers are relative to this value: record k of a set prints as bucket 2 + k, so the
  // two records here are buckets 2 and 3.
  put_u64le(r.data() + 72, 2);  // first bucket
  for (uint32_t i = 0; i < 32; i++)
    r[80 + i] = uint8_t(0xa0 + i);
  // Every word gets its own value, so two swapped or shifted fields change the printed output
  // instead of passing unnoticed.
  for (uint32_t i = 0; i < 4; i++) {
    put_u64le(r.data() + 112 + 8 * i, 0x1111111111111111ull * (i + 1));
    put_u64le(r.data() + 144 + 8 * i, 0x0102030405060708ull + i);
  }
  // These five counters and the gap count at 216 differ from one another for the same reason, and
  // so do the two at 5280 and 5288 further down, which appear in the JSON but not in the text.
  put_u64le(r.data() + 176, 12);
  put_u64le(r.data() + 184, 4);
  put_u64le(r.data() + 192, 5);
  put_u64le(r.data() + 200, 6);
  put_u64le(r.data() + 208, 11);
  put_u32le(r.data() + 216, 2);
  // Fourteen records from 288 end at 288 + 14 * 24 = 624. The first count does not fit in 32 bits
  // and has twelve digits, which fills the text column exactly; the others show the padding.
  for (uint32_t c = 0; c < 14; c++)
    put_record(r, 288 + 24 * c, c == 0 ? 123456789012ull : c * 1000 + 1, 0xa0 + c, 0xb0 + c);
  // The three bucket sets start at 672, 2208 and 3744, each with room for 64 records (64 * 24 =
  // 1536). Two records are filled in each, with counts 1 and 2, 11 and 12, 21 and 22.
  for (uint32_t set = 0; set < 3; set++) {
    for (uint32_t k = 0; k < 2; k++)
      put_record(r, 672 + 1536 * set + 24 * k, 10 * set + k + 1, 0x100 * set + k, 0xf00 + 0x10 * set + k);
  }
  put_u64le(r.data() + 5280, 21);
  put_u64le(r.data() + 5288, 22);
  // Each pair is one gap, but the result keeps lower and upper bounds in separate arrays at 5296
  // and 5424. The pairs must print as (3, 5] and (8, 13], the lower bound excluded.
  const uint64_t gaps[2][2] = {{3, 5}, {8, 13}};
  for (uint32_t i = 0; i < 2; i++) {
    put_u64le(r.data() + 5296 + 8 * i, gaps[i][0]);
    put_u64le(r.data() + 5424 + 8 * i, gaps[i][1]);
  }
  return r;
}

// Compared as one string, so column widths, order and the final newline are all part of the
// expectation. The text gives a single summary line for the buckets and points to --json for their
// digests.
const char* GOLDEN_TEXT =
    "digest-at-cut seq=42 node=3 version=2 status=ok applied_seq=42 flags=0x243 by_apply chain_valid install_gap "
    "idem_all_valid\n"
    "  capture_ns=1500 history_ns=2500 history_floor=7 resident_floor=9\n"
    "  chain_head=a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\n"
    "  accounts=12\n"
    "  state_digest static=1111111111111111 posted=2222222222222222 pending=3333333333333333 seq=4444444444444444\n"
    "  state_fp     static=0102030405060708 posted=0102030405060709 pending=010203040506070a seq=010203040506070b\n"
    "  tier_sums       count=123456789012 digest=00000000000000b000000000000000a0\n"
    "  holds           count=1001         digest=00000000000000b100000000000000a1\n"
    "  stage           count=2001         digest=00000000000000b200000000000000a2\n"
    "  idem            count=3001         digest=00000000000000b300000000000000a3\n"
    "  identity        count=4001         digest=00000000000000b400000000000000a4\n"
    "  history         count=5001         digest=00000000000000b500000000000000a5\n"
    "  ledgers         count=6001         digest=00000000000000b600000000000000a6\n"
    "  ledger_sources  count=7001         digest=00000000000000b700000000000000a7\n"
    "  currencies      count=8001         digest=00000000000000b800000000000000a8\n"
    "  sources         count=9001         digest=00000000000000b900000000000000a9\n"
    "  features        count=10001        digest=00000000000000ba00000000000000aa\n"
    "  cluster_config  count=11001        digest=00000000000000bb00000000000000ab\n"
    "  retention       count=12001        digest=00000000000000bc00000000000000ac\n"
    "  idem_all        count=13001        digest=00000000000000bd00000000000000ad\n"
    "  identity_pending=4 identity_expired=5 holds_without_entry=6 history_rows_read=11\n"
    "  install_gap (3, 5]\n"
    "  install_gap (8, 13]\n"
    "  buckets shift=4 first=2 count=2 (use --json for the per-bucket digests)\n";
// Also compared byte for byte, so key order and spacing count, which a parsed comparison would
// ignore. Digests are quoted hex strings, while counts and sequence numbers are plain numbers.
const char* GOLDEN_JSON =
    "{\n"
    "  \"status\": \"ok\",\n"
    "  \"status_code\": 0,\n"
    "  \"seq\": 42,\n"
    "  \"applied_seq\": 42,\n"
    "  \"node_id\": 3,\n"
    "  \"version\": 2,\n"
    "  \"flags\": 579,\n"
    "  \"flag_names\": [\"by_apply\", \"chain_valid\", \"install_gap\", \"idem_all_valid\"],\n"
    "  \"capture_ns\": 1500,\n"
    "  \"history_ns\": 2500,\n"
    "  \"history_floor\": 7,\n"
    "  \"resident_floor\": 9,\n"
    "  \"chain_head\": \"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\",\n"
    "  \"balances\": {\n"
    "    \"accounts\": 12,\n"
    "    \"state_digest_static\": \"1111111111111111\",\n"
    "    \"state_digest_posted\": \"2222222222222222\",\n"
    "    \"state_digest_pending\": \"3333333333333333\",\n"
    "    \"state_digest_seq\": \"4444444444444444\",\n"
    "    \"state_fp_static\": \"0102030405060708\",\n"
    "    \"state_fp_posted\": \"0102030405060709\",\n"
    "    \"state_fp_pending\": \"010203040506070a\",\n"
    "    \"state_fp_seq\": \"010203040506070b\"\n"
    "  },\n"
    "  \"components\": {\n"
    "    \"tier_sums\": {\"count\": 123456789012, \"digest\": \"00000000000000b000000000000000a0\"},\n"
    "    \"holds\": {\"count\": 1001, \"digest\": \"00000000000000b100000000000000a1\"},\n"
    "    \"stage\": {\"count\": 2001, \"digest\": \"00000000000000b200000000000000a2\"},\n"
    "    \"idem\": {\"count\": 3001, \"digest\": \"00000000000000b300000000000000a3\"},\n"
    "    \"identity\": {\"count\": 4001, \"digest\": \"00000000000000b400000000000000a4\"},\n"
    "    \"history\": {\"count\": 5001, \"digest\": \"00000000000000b500000000000000a5\"},\n"
    "    \"ledgers\": {\"count\": 6001, \"digest\": \"00000000000000b600000000000000a6\"},\n"
    "    \"ledger_sources\": {\"count\": 7001, \"digest\": \"00000000000000b700000000000000a7\"},\n"
    "    \"currencies\": {\"count\": 8001, \"digest\": \"00000000000000b800000000000000a8\"},\n"
    "    \"sources\": {\"count\": 9001, \"digest\": \"00000000000000b900000000000000a9\"},\n"
    "    \"features\": {\"count\": 10001, \"digest\": \"00000000000000ba00000000000000aa\"},\n"
    "    \"cluster_config\": {\"count\": 11001, \"digest\": \"00000000000000bb00000000000000ab\"},\n"
    "    \"retention\": {\"count\": 12001, \"digest\": \"00000000000000bc00000000000000ac\"},\n"
    "    \"idem_all\": {\"count\": 13001, \"digest\": \"00000000000000bd00000000000000ad\"}\n"
    "  },\n"
    "  \"identity_pending\": 4,\n"
    "  \"identity_expired\": 5,\n"
    "  \"holds_without_entry\": 6,\n"
    "  \"history_rows_read\": 11,\n"
    "  \"idem_all_cold_read\": 21,\n"
    "  \"idem_all_overlap\": 22,\n"
    "  \"install_gap_count\": 2,\n"
    "  \"install_gaps\": [{\"lo\": 3, \"hi\": 5}, {\"lo\": 8, \"hi\": 13}],\n"
    "  \"buckets\": {\n"
    "    \"shift\": 4,\n"
    "    \"first\": 2,\n"
    "    \"count\": 2,\n"
    "    \"identity\": [{\"bucket\": 2, \"count\": 1, \"digest\": \"0000000000000f000000000000000000\"}, {\"bucket\": "
    "3, \"count\": 2, \"digest\": \"0000000000000f010000000000000001\"}],\n"
    "    \"history\": [{\"bucket\": 2, \"count\": 11, \"digest\": \"0000000000000f100000000000000100\"}, {\"bucket\": "
    "3, \"count\": 12, \"digest\": \"0000000000000f110000000000000101\"}],\n"
    "    \"idem_all\": [{\"bucket\": 2, \"count\": 21, \"digest\": \"0000000000000f200000000000000200\"}, {\"bucket\": "
    "3, \"count\": 22, \"digest\": \"0000000000000f210000000000000201\"}]\n"
    "  }\n"
    "}\n";

// A reply frame whose CRC no longer matches.
Bytes spoiled(Bytes frame) {
  // Byte 12 lies in the header just after the 4-byte length at offset 8. The announced length
  // therefore stays right and the command reads the whole frame before it compares the CRC.
  frame[12] ^= 0x10;
  return frame;
}
// A header alone that announces len payload bytes, then only `sent` of them.
Bytes announcing(uint32_t magic, uint32_t len, uint32_t sent) {
  // The CRC field stays 0, since the cases built with this are refused earlier: for the magic, for
  // the announced length, or because the payload ends too soon.
  WireHeader h{magic, WIRE_VERSION, MSG_REPLY_OK, 0, len, 0, 0, 0};
  Bytes out(WIRE_HEADER_SIZE + sent, 0);
  wire_header_encode(&h, out.data());
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// A scripted node on 127.0.0.1: each connection gets one request read, then the reply of the moment, then a close.

struct ScriptedCutNode {
  // Owned by this object and polled by its thread, so it is closed only after the thread has been
  // joined.
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  // Counted at accept, before any byte is read, so even a client that connects and sends nothing
  // shows up here.
  std::atomic<int> connections{0};
  // Guards reply and requests, which the test's thread and the node's thread both use. It does not
  // cover on_request, which has to be set before the first client connects.
  std::mutex mu;
  Bytes reply;                             // empty: close without answering
  std::vector<Bytes> requests;             // whole request frames, in order
  std::function<void(int fd)> on_request;  // runs once a request is read, before the reply
  std::thread thread;

  // Sets up the listening socket first and starts the thread last, because run() reads listen_fd
  // at once. A client that connects before the first accept waits in the kernel's backlog.
  ScriptedCutNode() {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname below reads it back. A
    // fixed port could collide with another process on the machine.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(listen_fd, 8), 0);
    socklen_t len = sizeof(a);
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~ScriptedCutNode() {
    // The order matters: stop ends the loop, join waits for a connection still being served, and
    // only then is the descriptor closed. Closed earlier, its number could be reused while run()
    // still polls it.
    stop = true;
    thread.join();
    close(listen_fd);
  }
  // Takes effect from the next request that is read, because serve() copies the reply under the
  // same lock. One node can thus play many cases in turn.
  void answer(Bytes bytes) {
    std::lock_guard<std::mutex> g(mu);
    reply = std::move(bytes);
  }
  // Returns a copy, empty if nothing was read yet. serve() stores a request before it answers, so
  // once a command has printed the node's answer its own request is the last one here.
  Bytes last_request() {
    std::lock_guard<std::mutex> g(mu);
    return requests.empty() ? Bytes() : requests.back();
  }
  // Collects exactly n bytes, since TCP may deliver a frame in pieces. The timeout starts anew
  // with each piece; a timeout, an error or a close by the peer returns false, and the connection
  // is then dropped unanswered.
  static bool read_exact(int fd, uint8_t* out, size_t n) {
    for (size_t got = 0; got < n;) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, SCRIPTED_IO_TIMEOUT_MS) <= 0) return false;
      ssize_t r = recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  void serve(int fd) {
    Bytes request(WIRE_HEADER_SIZE);
    if (!read_exact(fd, request.data(), WIRE_HEADER_SIZE)) return;
    // The payload length sits at offset 8 of the header. The limit keeps a garbled header from
    // causing a huge allocation or a long wait; the request under test has 32 payload bytes.
    uint32_t len = get_u32le(request.data() + 8);
    if (len > 4096) return;
    request.resize(WIRE_HEADER_SIZE + len);
    if (len > 0 && !read_exact(fd, request.data() + WIRE_HEADER_SIZE, len)) return;
    Bytes out;
    {
      // The lock covers just the bookkeeping. The hook and the send run after it is released, so
      // neither can hold up answer() or last_request().
      std::lock_guard<std::mutex> g(mu);
      requests.push_back(request);
      out = reply;
    }
    // The client has sent its request and has no reply yet, so it is waiting in its receive while
    // the hook looks at the connection.
    if (on_request) on_request(fd);
    // MSG_NOSIGNAL turns a write to a client that has already gone into an error return; otherwise
    // SIGPIPE would end the whole test process.
    if (!out.empty()) send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  void run() {
    // Bounded: each poll waits at most 50 ms and the owner sets stop before joining.
    while (!stop) {
      pollfd p = {listen_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      // Close-on-exec keeps the connection out of child processes started meanwhile. A copy held
      // there would keep the connection open after close(fd), and the client would not see it end.
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections++;
      serve(fd);
      close(fd);
    }
  }
  RunResult ctl(std::vector<std::string> args) {
    // The port is an option of obrictl itself and goes before the subcommand; the caller's
    // arguments follow the subcommand.
    args.insert(args.begin(), {"--port", std::to_string(port), "digest-at-cut"});
    return ctltest::run_obrictl(args);
  }
};

}  // namespace

TEST(ObrictlDigestAtCut, AFixedResultPrintsTheGoldenTextAndJson) {
  ScriptedCutNode node;
  node.answer(reply_frame(MSG_REPLY_OK, fixed_result()));
  RunResult text = node.ctl({"--seq", "42"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, GOLDEN_TEXT);
  EXPECT_EQ(text.err, "");
  RunResult json = node.ctl({"--json", "--seq", "42"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, GOLDEN_JSON);
  EXPECT_EQ(json.err, "");
  // The string comparison shows that the output matches the golden text, and this shows that the
  // text is well-formed JSON at all.
  EXPECT_TRUE(nlohmann::json::accept(json.out));
}

// What each combination of options puts in the 56-byte request, and the notices it prints.
TEST(ObrictlDigestAtCut, TheRequestCarriesTheOptionsAsParsed) {
  struct Case {
    std::vector<std::string> args;
    uint64_t seq;
    uint32_t wait_ms, flags, budget_ms;
    std::string err;
  };
  // The flags column shows the bits: 1 for --no-cold, 2 for --no-identities, 3 for both, and a
  // repeated --no-cold leaves it at 3. Values equal to the limits, 120000 and 600000, pass without
  // a notice; larger ones are lowered and reported. The last case also sends the largest 64-bit
  // seq, 18446744073709551615.
  const Case cases[] = {
      {{"--seq", "7"}, 7, 0, 0, 0, ""},
      {{"--seq", "7", "--timeout-ms", "500000"},
       7,
       120000,
       0,
       0,
       "digest-at-cut: --timeout-ms 500000 clamped to 120000 (the node's maximum wait for S)\n"},
      {{"--walk-budget-ms", "999999", "--seq", "7"},
       7,
       0,
       0,
       600000,
       "digest-at-cut: --walk-budget-ms 999999 clamped to 600000\n"},
      {{"--seq", "9", "--timeout-ms", "120000", "--walk-budget-ms", "600000"}, 9, 120000, 0, 600000, ""},
      {{"--no-cold", "--seq", "9"}, 9, 0, 1, 0, ""},
      {{"--no-identities", "--seq", "9"}, 9, 0, 2, 0, ""},
      {{"--no-cold", "--no-identities", "--seq", "9", "--no-cold"}, 9, 0, 3, 0, ""},
      // Repeated options: the last value wins.
      {{"--seq", "5", "--timeout-ms", "100", "--seq", "18446744073709551615", "--timeout-ms", "0"},
       18446744073709551615ull,
       0,
       0,
       0,
       ""},
  };
  ScriptedCutNode node;
  // Status 1 is too_late, so each run ends with exit 4 and a short answer, and stderr holds
  // nothing but the clamp notice, if there is one. The answer names seq 7 whatever the case asked
  // for.
  node.answer(reply_frame(MSG_REPLY_OK, answer_only_result(1, 0, 7, 50, 2)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = node.ctl(c.args);
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.err, c.err);
    Bytes req = node.last_request();
    // An assertion that stops the test, because the lines below read at fixed offsets. 56 is the
    // 24-byte header plus the 32-byte payload.
    ASSERT_EQ(req.size(), 56u);
    WireHeader h;
    wire_header_decode(req.data(), &h);
    EXPECT_EQ(h.magic, WIRE_MAGIC);
    // Version and message type are written as plain numbers, so changing the project's constants
    // fails here instead of moving the expectation along with them.
    EXPECT_EQ(h.version, 4);
    EXPECT_EQ(h.msg_type, 118);
    EXPECT_EQ(h.flags, 0);
    EXPECT_EQ(h.payload_len, 32u);
    // The header's deadline stays 0 even when --timeout-ms is given; that wait travels in the
    // payload at offset 8.
    EXPECT_EQ(h.deadline_ms, 0u);
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_EQ(h.crc, wire_crc32(req.data(), req.data() + 24, 32));
    // Payload layout: seq at 0, wait at 8, flags at 12, walk budget at 16, then twelve bytes that
    // must be zero.
    const uint8_t* p = req.data() + 24;
    EXPECT_EQ(get_u64le(p), c.seq);
    EXPECT_EQ(get_u32le(p + 8), c.wait_ms);
    EXPECT_EQ(get_u32le(p + 12), c.flags);
    EXPECT_EQ(get_u32le(p + 16), c.budget_ms);
    EXPECT_EQ(Bytes(p + 20, p + 32), Bytes(12, 0));
  }
}

// Usage errors: exit 2 with the one line, and nothing connects.
TEST(ObrictlDigestAtCut, UsageErrorsAreFoundBeforeAnyConnect) {
  const std::string usage =
      "usage: digest-at-cut --seq S [--timeout-ms N] [--walk-budget-ms N] [--no-cold] [--no-identities] [--json]\n";
  const std::string seq_line = "digest-at-cut: --seq must be a positive integer\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Without --seq the usage line is printed, while a --seq with a bad value gets its own line.
  // 18446744073709551616 is one more than 64 bits hold and must be refused, not wrapped to 0. An
  // option that ends the line without its value is reported as an unknown argument.
  const Case cases[] = {
      {{}, usage},
      {{"--json", "--no-cold"}, usage},
      {{"--seq", "0"}, seq_line},
      {{"--seq", "12x"}, seq_line},
      {{"--seq", "-1"}, seq_line},
      {{"--seq", "+5"}, seq_line},
      {{"--seq", ""}, seq_line},
      {{"--seq", "18446744073709551616"}, seq_line},
      {{"--seq"}, "digest-at-cut: unknown argument '--seq'\n"},
      {{"--seq", "5", "--timeout-ms"}, "digest-at-cut: unknown argument '--timeout-ms'\n"},
      {{"--seq", "5", "--walk-budget-ms"}, "digest-at-cut: unknown argument '--walk-budget-ms'\n"},
      {{"--seq", "5", "--verbose"}, "digest-at-cut: unknown argument '--verbose'\n"},
      {{"5"}, "digest-at-cut: unknown argument '5'\n"},
      {{"--seq", "5", "--timeout-ms", "x"}, "digest-at-cut: --timeout-ms must be a non-negative integer\n"},
      {{"--seq", "5", "--timeout-ms", "-3"}, "digest-at-cut: --timeout-ms must be a non-negative integer\n"},
      {{"--seq", "5", "--walk-budget-ms", "1.5"}, "digest-at-cut: --walk-budget-ms must be a non-negative integer\n"},
      {{"--seq", "5", "--walk-budget-ms", "99999999999999999999"},
       "digest-at-cut: --walk-budget-ms must be a non-negative integer\n"},
  };
  // The node would answer with a complete, valid result, so a command that did connect would print
  // output and exit 0, and would be caught by the checks below as well as by the connection count.
  ScriptedCutNode node;
  node.answer(reply_frame(MSG_REPLY_OK, fixed_result()));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = node.ctl(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(node.connections.load(), 0);
}

// Each reply the node may give, and what the command makes of it.
TEST(ObrictlDigestAtCut, EachReplyHasItsExitCode) {
  // The exit codes tell three failures apart: 4 when the node answered with a status other than
  // ok, 1 when it sent an error reply, 3 when no usable reply arrived. Arguments in extra go after
  // --seq 42.
  struct Case {
    const char* name;
    Bytes reply;
    std::vector<std::string> extra;
    int code;
    std::string out;
    std::string err;
  };
  // One byte less than a full result, 5551, to show that the length must match exactly.
  Bytes short_result = fixed_result();
  short_result.pop_back();
  // Some cases fix the order of the checks. A spoiled error reply is reported as a CRC mismatch,
  // not as a refusal, so the CRC is compared before the type. An announced 1048577 bytes is a
  // malformed header, while 1048576 is accepted and then fails as a short response. An error
  // payload of two bytes is too small for a status, so status 0 is shown and both bytes become the
  // message.
  const Case cases[] = {
      {"too late",
       reply_frame(MSG_REPLY_OK, answer_only_result(1, 0, 42, 50, 2)),
       {},
       4,
       "digest-at-cut seq=42 node=2 version=2 status=too_late applied_seq=50 flags=0x0\n",
       ""},
      {"too late as JSON",
       reply_frame(MSG_REPLY_OK, answer_only_result(1, 0x80, 42, 50, 2)),
       {"--json"},
       4,
       "{\n  \"status\": \"too_late\",\n  \"status_code\": 1,\n  \"seq\": 42,\n  \"applied_seq\": 50,\n"
       "  \"node_id\": 2,\n  \"version\": 2,\n  \"flags\": 128,\n  \"flag_names\": [\"transient\"],\n"
       "  \"components\": null\n}\n",
       ""},
      {"every status name",
       reply_frame(MSG_REPLY_OK, answer_only_result(5, 0x30000, 9, 8, 1)),
       {},
       4,
       "digest-at-cut seq=9 node=1 version=2 status=unavailable applied_seq=8 flags=0x30000 install_gaps_truncated "
       "identities_skipped\n",
       ""},
      {"a status this build does not know",
       reply_frame(MSG_REPLY_OK, answer_only_result(6, 0, 9, 8, 1)),
       {"--json"},
       4,
       "{\n  \"status\": \"unknown\",\n  \"status_code\": 6,\n  \"seq\": 9,\n  \"applied_seq\": 8,\n"
       "  \"node_id\": 1,\n  \"version\": 2,\n  \"flags\": 0,\n  \"flag_names\": [],\n  \"components\": null\n}\n",
       ""},
      {"a node without the request",
       error_reply(19, "unknown message type 118"),
       {},
       1,
       "",
       "digest-at-cut refused: status 19 (ERR_CONFIG): unknown message type 118\n"},
      {"an error reply shorter than a status",
       reply_frame(MSG_REPLY_ERROR, {'n', 'o'}),
       {},
       1,
       "",
       "digest-at-cut refused: status 0 (OK): no\n"},
      {"an OK of another length",
       reply_frame(MSG_REPLY_OK, short_result),
       {},
       3,
       "",
       "digest-at-cut: unexpected response (type 0x81, 5551 bytes; want 5552) -- a daemon without "
       "MSG_DIGEST_AT_CUT?\n"},
      {"another reply type",
       reply_frame(0x83, fixed_result()),
       {},
       3,
       "",
       "digest-at-cut: unexpected response (type 0x83, 5552 bytes; want 5552) -- a daemon without "
       "MSG_DIGEST_AT_CUT?\n"},
      {"a bad CRC",
       spoiled(reply_frame(MSG_REPLY_OK, fixed_result())),
       {},
       3,
       "",
       "digest-at-cut: response CRC mismatch\n"},
      {"a bad CRC on an error reply",
       spoiled(error_reply(19, "x")),
       {},
       3,
       "",
       "digest-at-cut: response CRC mismatch\n"},
      {"another magic", announcing(0x4C454448, 0, 0), {}, 3, "", "digest-at-cut: malformed response header\n"},
      {"more than 1 MiB announced",
       announcing(WIRE_MAGIC, 1048577, 0),
       {},
       3,
       "",
       "digest-at-cut: malformed response header\n"},
      {"the payload cut short", announcing(WIRE_MAGIC, 1048576, 100), {}, 3, "", "digest-at-cut: short response\n"},
      {"closed without a reply", {}, {}, 3, "", "digest-at-cut: no response (Connection reset by peer)\n"},
  };
  ScriptedCutNode node;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node.answer(c.reply);
    std::vector<std::string> args = {"--seq", "42"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = node.ctl(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing listens on this port, so the connect itself fails, with the same exit code as an
  // unusable reply. Just the start of the message is compared because the port differs from run to
  // run.
  RunResult unreachable =
      ctltest::run_obrictl({"--port", std::to_string(ctltest::closed_port()), "digest-at-cut", "--seq", "1"});
  EXPECT_EQ(unreachable.code, 3);
  EXPECT_TRUE(ctltest::contains(unreachable.err, "Cannot connect to 127.0.0.1:")) << unreachable.err;
}

// A result announcing 100 buckets prints 64 per array; 20 install gaps print 16; 0 buckets give empty arrays.
TEST(ObrictlDigestAtCut, BucketAndInstallGapListsAreClamped) {
  // The announced counts exceed what the result has room for, 64 records per set and 16 gaps.
  // Every slot is filled, so a list that ran past its end would print values of the next array.
  Bytes many = fixed_result();
  put_u32le(many.data() + 68, 100);
  put_u64le(many.data() + 72, 1000);
  put_u32le(many.data() + 216, 20);
  for (uint32_t set = 0; set < 3; set++) {
    for (uint32_t k = 0; k < 64; k++)
      put_record(many, 672 + 1536 * set + 24 * k, 100 * set + k, k, set);
  }
  // Gap i is (10i, 10i + 5], so the last one that fits, i = 15, is (150, 155].
  for (uint32_t i = 0; i < 16; i++) {
    put_u64le(many.data() + 5296 + 8 * i, 10 * i);
    put_u64le(many.data() + 5424 + 8 * i, 10 * i + 5);
  }
  ScriptedCutNode node;
  node.answer(reply_frame(MSG_REPLY_OK, many));
  RunResult json = node.ctl({"--seq", "42", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  // The count is printed as the node announced it, 100, and just the arrays are cut to 64. The gap
  // count of 20 below is treated the same way.
  EXPECT_EQ(doc["buckets"]["count"], 100);
  // The names stand in the order in which the sets lie in the result, so the index also gives the
  // expected counts and digests.
  const char* sets[] = {"identity", "history", "idem_all"};
  for (uint32_t set = 0; set < 3; set++) {
    const nlohmann::json& arr = doc["buckets"][sets[set]];
    ASSERT_EQ(arr.size(), 64u) << sets[set];
    for (uint32_t k = 0; k < 64; k++) {
      // Bucket numbers continue from the first bucket, here 1000, so the last one printed is 1063.
      EXPECT_EQ(arr[k]["bucket"], 1000 + k);
      EXPECT_EQ(arr[k]["count"], 100 * set + k);
      char digest[33];
      // The set was stored as the high half and k as the low half, and the high half prints first:
      // set 2, k 5 gives 16 digits ending in 2 and then 16 ending in 5.
      snprintf(digest, sizeof digest, "%016x%016x", set, k);
      EXPECT_EQ(arr[k]["digest"], digest);
    }
  }
  EXPECT_EQ(doc["install_gap_count"], 20);
  ASSERT_EQ(doc["install_gaps"].size(), 16u);
  EXPECT_EQ(doc["install_gaps"][15]["lo"], 150);
  EXPECT_EQ(doc["install_gaps"][15]["hi"], 155);
  RunResult text = node.ctl({"--seq", "42"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(obridbd_cluster::count_text(text.out, "  install_gap ("), 16u);
  // The sixteenth gap must be followed directly by the bucket line, which leaves no place for a
  // seventeenth.
  EXPECT_TRUE(ctltest::contains(text.out, "  install_gap (150, 155]\n  buckets shift=4 first=1000 count=100 (use"))
      << text.out;

  // Only the two counts are set to 0; the records, the gaps and the install_gap flag stay in the
  // result. The lists must come out empty, so it is the counts that decide what is printed.
  Bytes none = fixed_result();
  put_u32le(none.data() + 68, 0);
  put_u32le(none.data() + 216, 0);
  node.answer(reply_frame(MSG_REPLY_OK, none));
  json = node.ctl({"--seq", "42", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(ctltest::contains(json.out, "  \"install_gaps\": [],\n")) << json.out;
  EXPECT_TRUE(ctltest::contains(json.out, "    \"identity\": [],\n    \"history\": [],\n    \"idem_all\": []\n"))
      << json.out;
}

// ---------------------------------------------------------------------------------------------------------------
// The receive timeout of the exchange, read off the command's own socket while it waits (the command runs in
// process, so the scripted node can find that socket: its local address is the accepted connection's peer).

namespace {

// Looks through the process's own descriptors for the socket whose local address is the peer of
// the accepted connection. Returns its SO_RCVTIMEO in seconds, -1 if the socket or the option
// cannot be read, and -2 if the timeout has a fraction of a second.
long receive_timeout_of_peer(int accepted_fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  if (getpeername(accepted_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  for (int fd = 0; fd < 4096; fd++) {
    sockaddr_in local{};
    // getsockname overwrites the length with the size it found, so it is set again for each
    // descriptor. Numbers that are closed or are not sockets make the call fail and are skipped.
    len = sizeof(local);
    if (fd == accepted_fd || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || local.sin_port != peer.sin_port || local.sin_addr.s_addr != peer.sin_addr.s_addr)
      continue;
    timeval tv{};
    len = sizeof(tv);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
    return tv.tv_usec == 0 ? long(tv.tv_sec) : -2;  // whole seconds only
  }
  return -1;
}

// Runs the command's main function in this process. The reset comes first because successive runs
// share the process and must not inherit each other's options.
int run_in_process(std::vector<std::string> args) {
  obrictl::obrictl_reset_for_tests();
  args.insert(args.begin(), "obrictl-test");
  // The pointers refer to the strings inside args, so args must not change from here until the
  // command returns.
  std::vector<char*> argv;
  for (std::string& s : args)
    argv.push_back(s.data());
  // A C argument vector ends with a null pointer that is not counted, which is why the count
  // passed on is args.size().
  argv.push_back(nullptr);
  return obrictl::obrictl_main(int(args.size()), argv.data());
}

}  // namespace

TEST(ObrictlDigestAtCutInProcess, TheReceiveTimeoutLeavesTheNodeAMinuteBeyondItsWaitAndWalk) {
  struct Case {
    std::vector<std::string> args;
    long seconds;
  };
  // Wait, walk budget and 60000 are added after clamping and then divided by 1000, rounding down.
  // 500000 becomes 120000, giving 120000 + 120000 + 60000 = 300 s; 999999 becomes 600000, giving
  // 690 s. The last case shows that the sum is divided, not its parts: 1999 + 1 + 60000 = 62000
  // gives 62, where separate divisions would give 61.
  const Case cases[] = {
      {{}, 210},  // the node's defaults: (30000 + 120000 + 60000) / 1000
      {{"--timeout-ms", "500000"}, 300},
      {{"--walk-budget-ms", "999999"}, 690},
      {{"--timeout-ms", "1", "--walk-budget-ms", "1"}, 60},
      {{"--timeout-ms", "1999", "--walk-budget-ms", "1"}, 62},
  };
  ScriptedCutNode node;
  std::atomic<long> seen{-1};
  // Runs on the node's thread while the command waits on the test's thread, hence the atomic. The
  // value is stored before the reply is sent, so it is final once the command has returned.
  node.on_request = [&](int fd) { seen = receive_timeout_of_peer(fd); };
  node.answer(error_reply(19, "scripted"));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A general --timeout of 5 is given as well. None of the expected values is 5, so the test
    // also shows that this option does not set the timeout of the exchange.
    std::vector<std::string> args = {"--timeout",     "5",     "--port", std::to_string(node.port),
                                     "digest-at-cut", "--seq", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Cleared for each case, so a run that did not reach the hook cannot pass with the value of
    // the one before.
    seen = -1;
    programtest::StderrCapture err;
    EXPECT_EQ(run_in_process(args), 1);
    EXPECT_EQ(seen.load(), c.seconds);
    EXPECT_TRUE(ctltest::contains(err.text(), "digest-at-cut refused: status 19 (ERR_CONFIG): scripted\n"))
        << err.text();
  }
  obrictl::obrictl_reset_for_tests();
}

// ---------------------------------------------------------------------------------------------------------------
// Three real nodes asked through obrictl at one seq.

namespace {

using obridbd_cluster::poll_until;

// start() brings up and funds three nodes, cut_everywhere() gets each node's answer at one shared
// seq, and expect_agreement() compares the answers with the leader's. The nodes are asked through
// ctl(), the real binary; armed() uses a raw client connection instead, to see when a node is
// ready for the cut.
class ObrictlDigestAtCutCluster : public obridbd_bank::BankTest {
 public:
  // Node ids start at 1, so 0 means no leader is known.
  uint32_t lead = 0;
  // Stays null in a plain cluster, and ctl() adds the TLS options just when it is set.
  std::unique_ptr<test_support::TestIdentity> client_cert;  // under mutual TLS: obrictl's certificate

  void start(bool mtls) {
    obridbd_cluster::ClusterOptions options;
    options.mtls = mtls;
    // The digest at cut asks for cluster-admin; under mutual TLS the certificate's principal gets the default role.
    options.common = "unauthenticated_role = \"cluster-admin\"\ndefault_role = \"cluster-admin\"\n";
    // The certificate is issued by the cluster's own authority, so the cluster object has to exist
    // first. The nodes themselves are started afterwards, and accounts are created once a leader
    // is known.
    start_cluster(options);
    if (mtls) {
      test_support::TestCertSpec identity;
      identity.common_name = "obrictl test operator";
      client_cert = std::make_unique<test_support::TestIdentity>(cluster->ca()->issue("obrictl", identity));
    }
    ASSERT_TRUE(cluster->start_all()) << cluster->dump();
    lead = leader();
    ASSERT_NE(lead, 0u);
    create_and_fund();
  }

  // obrictl digest-at-cut against node id's client port.
  RunResult ctl(uint32_t id, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--host", cluster->host(id), "--port",
                                    std::to_string(cluster->node(id).client_port)};
    if (client_cert) {
      all.insert(all.end(), {"--tls-ca-file", cluster->ca()->cert_path(), "--tls-cert-file", client_cert->cert_path,
                             "--tls-key-file", client_cert->key_path});
    }
    all.push_back("digest-at-cut");
    all.insert(all.end(), args.begin(), args.end());
    return ctltest::run_obrictl(all);
  }

  // Whether a cut is armed on node id: a request for a seq long applied then meets it busy.
  bool armed(uint32_t id) {
    // Sends a raw request for seq 1 with a wait of 1 ms and looks for status 3, busy, in the
    // answer. A failed connection, a failed exchange or a reply of another size counts as not
    // armed, and the caller simply polls again.
    KavrinClientHandle h;
    if (!cluster->connect(id, &h, 0, 2000)) return false;
    Bytes request(32, 0);
    put_u64le(request.data(), 1);
    put_u32le(request.data() + 8, 1);
    Bytes frame = servertest::frame(MSG_DIGEST_AT_CUT, request);
    Bytes payload(RESULT_BYTES);
    KavrinRawReply reply;
    int stage = kavrin_client_raw_exchange(&h, frame.data(), frame.size(), 5000, payload.data(), RESULT_BYTES, &reply);
    kavrin_client_close(&h);
    return stage == KAVRIN_RAW_OK && reply.payload_length == RESULT_BYTES && get_u32le(payload.data()) == 3;
  }

  // Asks each node for seq 1, which the funding has long passed. A node beyond it answers too
  // late, exit 4, and names the seq it has applied. Exit 0 means it could still capture at seq 1
  // and is therefore behind. Any other exit code is a test failure and leaves the probe
  // unanswered.
  uint64_t settled_applied_seq() {
    return obridbd_cluster::settled_applied_seq(cluster->size(), [&](uint32_t id) {
      obridbd_cluster::AppliedProbe p;
      RunResult probe = ctl(id, {"--seq", "1", "--timeout-ms", "10", "--json"});
      if (probe.code == 0) {
        p.answered = p.catching_up = true;
      } else if (probe.code == 4) {
        p.answered = true;
        p.applied = nlohmann::json::parse(probe.out)["applied_seq"].get<uint64_t>();
      } else {
        ADD_FAILURE() << "probe of node " << id << ": exit " << probe.code << "\n" << probe.out << probe.err;
      }
      return p;
    });
  }

  // Every node's JSON answer at the seq after the one they all applied, armed on all three before the one transfer
  // that makes it. An attempt another frame got in front of is tried again (bounded).
  std::vector<nlohmann::json> cut_everywhere() {
    std::string misses;
    for (int attempt = 0; attempt < 5; attempt++) {
      uint64_t applied = settled_applied_seq();
      // No common seq was found. The empty list makes the size check in expect_agreement() fail.
      if (applied == 0) return {};
      uint64_t s = applied + 1;
      // Both vectors get their full size before any thread starts and are not resized, so each
      // thread can write its own slot without a lock. A thread stores its result first and sets
      // its flag after it.
      std::vector<RunResult> runs(cluster->size());
      std::vector<std::atomic<bool>> done(cluster->size());
      std::vector<std::thread> waiters;
      for (uint32_t id = 1; id <= cluster->size(); id++) {
        // id and s are captured by value because the loop moves on while the threads run. runs and
        // done are captured by reference and outlive the threads, which are joined within this
        // attempt.
        waiters.emplace_back([this, id, s, &runs, &done] {
          runs[id - 1] = ctl(id, {"--json", "--seq", std::to_string(s), "--timeout-ms", "15000"});
          done[id - 1] = true;
        });
      }
      // The transfer must not be sent before every node holds its cut, or a node could pass s
      // unprepared. A command that has already ended will not arm its node any more, so done also
      // ends the wait.
      for (uint32_t id = 1; id <= cluster->size(); id++)
        poll_until(10000, [&] { return done[id - 1].load() || armed(id); });
      obridbd_bank::Smart smart(*cluster);
      // The attempt number gives each try its own transfer name, cut-0, cut-1 and so on, so a
      // retry does not repeat the transfer of the try before.
      KavrinTransfer t = obridbd_bank::transfer_of("cut-" + std::to_string(attempt), obridbd_bank::FIRST_FUNDED,
                                                   obridbd_bank::FIRST_FUNDED + 1, 1);
      // A failure here is recorded but does not leave the function: the waiters must still be
      // joined, since destroying a running std::thread terminates the process.
      EXPECT_EQ(obridbd_bank::post_until_settled(smart, t, nullptr, obridbd_bank::SETTLE_MS),
                obridbd_bank::Outcome::IN);
      for (std::thread& w : waiters)
        w.join();
      // One node that missed the cut discards the whole attempt, because the answers can be
      // compared only if they all stand at the same seq.
      bool all_ok = true;
      for (const RunResult& r : runs)
        all_ok = all_ok && r.code == 0;
      if (all_ok) {
        std::vector<nlohmann::json> docs;
        for (const RunResult& r : runs)
          docs.push_back(nlohmann::json::parse(r.out));
        return docs;
      }
      // Collected for the failure message and shown only if all five attempts miss; 200 characters
      // of output are enough to see the status line.
      for (uint32_t id = 1; id <= cluster->size(); id++)
        misses += "attempt " + std::to_string(attempt) + " at " + std::to_string(s) + ", node " + std::to_string(id) +
                  ": exit " + std::to_string(runs[id - 1].code) + " " + runs[id - 1].out.substr(0, 200) +
                  runs[id - 1].err + "\n";
    }
    ADD_FAILURE() << "no attempt captured on every node\n" << misses << cluster->dump();
    return {};
  }

  void expect_agreement() {
    std::vector<nlohmann::json> docs = cut_everywhere();
    ASSERT_EQ(docs.size(), 3u);
    // The leader's answer is the reference. Answers are stored by id - 1, so node 1 is at index 0.
    const nlohmann::json& a = docs[lead - 1];
    for (uint32_t id = 1; id <= 3; id++) {
      const nlohmann::json& b = docs[id - 1];
      SCOPED_TRACE("node " + std::to_string(id));
      EXPECT_EQ(b["status"], "ok");
      EXPECT_EQ(b["node_id"], id);
      EXPECT_EQ(b["seq"], a["seq"]);
      // The node must have captured exactly at the cut: with a cut at 500, an answer taken at 501
      // would be wrong even if all three nodes agreed on it.
      EXPECT_EQ(b["applied_seq"], a["seq"]);
      // The loop below walks the leader's components and would not notice an extra one on another
      // node; the count does.
      EXPECT_EQ(b["components"].size(), 14u);
      for (const auto& [name, component] : a["components"].items())
        EXPECT_EQ(b["components"][name], component) << name;
      // Whole sub-objects are compared, so every balance digest and every bucket record must
      // match. Values such as capture_ns, which a node measures for itself, are left out.
      EXPECT_EQ(b["balances"], a["balances"]);
      EXPECT_EQ(b["chain_head"], a["chain_head"]);
      EXPECT_EQ(b["buckets"], a["buckets"]);
      // Guards against an agreement that means nothing, such as three nodes that all report an
      // empty state.
      EXPECT_GE(b["balances"]["accounts"].get<uint64_t>(), uint64_t(obridbd_bank::FUNDED));
    }
  }
};

}  // namespace

TEST_F(ObrictlDigestAtCutCluster, ThreeNodesAgreeAtOneSeq) {
  start(false);
  expect_agreement();
}

// The same comparison with a client certificate on every obrictl call, so it also shows that the
// TLS options reach the digest-at-cut exchange.
TEST_F(ObrictlDigestAtCutCluster, ThreeNodesAgreeAtOneSeqOverMutualTls) {
  start(true);
  expect_agreement();
}
