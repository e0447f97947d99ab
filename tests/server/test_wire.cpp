// The wire frame: header bytes, CRC, acceptance, names, the reply builders, the version refusal and the
// rate-limited refusal warning.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ledger_status.h"
#include "foundation/ledger_wire.h"
#include "server/ledger_server_reply.h"
#include "support/apply_test_support.h"

namespace {

using applytest::LogCapture;

// Plain bitwise IEEE CRC-32, to check the frame CRC against something that is not the code under test.
uint32_t reference_crc(const std::vector<uint8_t>& bytes) {
  // The register starts at all ones, takes bits low end first and is inverted on return. This is
  // the common CRC-32 form, whose check value for the text "123456789" is 0xCBF43926.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    c ^= b;
    // A round shifts out one low bit. 0u - (c & 1) is 0xFFFFFFFF when that bit was set and 0 when
    // it was clear, so the polynomial is mixed in without a branch.
    for (int k = 0; k < 8; k++)
      c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// The defaults give a header that wire_hdr_valid accepts, so a test can change one field and know
// that this field alone caused a different answer. The crc is left at 0, which the CRC test below
// relies on.
WireHeader header(uint8_t type = MSG_PING, uint32_t len = 0) {
  return WireHeader{WIRE_MAGIC, WIRE_VERSION, type, 0, len, 0, 0, 0};
}

// The bytes are widened before the shift. Left as int, a top byte of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A reply's header decoded, with its CRC checked and its payload.
struct Reply {
  WireHeader h;
  bool crc_ok;
  std::vector<uint8_t> payload;
};
// The frame must hold at least WIRE_HEADER_SIZE bytes. A shorter len would put the end of the
// payload range before its start and wrap the subtraction below.
Reply parse(const uint8_t* frame, uint32_t len) {
  Reply r{};
  wire_header_decode(frame, &r.h);
  r.payload.assign(frame + WIRE_HEADER_SIZE, frame + len);
  // The length is compared first, and && stops there on a mismatch. A header that claims more
  // payload than arrived therefore never makes wire_crc32 read past the frame; it just gives
  // crc_ok false.
  r.crc_ok = r.h.payload_len == len - WIRE_HEADER_SIZE &&
             wire_crc32(frame, frame + WIRE_HEADER_SIZE, r.h.payload_len) == r.h.crc;
  return r;
}

TEST(WireFrame, HeaderBytesAreLittleEndianAndRoundTrip) {
  // The multi-byte values have differing bytes, so a wrong byte order shows: flags 0x0125 must
  // come out as 0x25, then 0x01.
  WireHeader h{WIRE_MAGIC, 4, MSG_TRANSFER_BATCH, 0x0125, 0x01020304, 0xA1B2C3D4, 77, 0};
  uint8_t b[WIRE_HEADER_SIZE];
  wire_header_encode(&h, b);
  const uint8_t magic[4] = {0x47, 0x44, 0x45, 0x4C};
  EXPECT_EQ(memcmp(b, magic, 4), 0);
  EXPECT_EQ(b[4], 4);
  EXPECT_EQ(b[5], 21);
  EXPECT_EQ(b[6], 0x25);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(le32(b + 8), 0x01020304u);
  EXPECT_EQ(le32(b + 12), 0xA1B2C3D4u);
  EXPECT_EQ(le32(b + 16), 77u);
  WireHeader back{};
  wire_header_decode(b, &back);
  // Comparing the whole struct also covers the last header word, which the offset checks above do
  // not read.
  EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);
}

TEST(WireFrame, CrcCoversTheHeaderWithoutItsCrcFieldThenThePayload) {
  const std::string payload = "123456789";
  WireHeader h = header(MSG_TRANSFER_BATCH, uint32_t(payload.size()));
  uint8_t b[WIRE_HEADER_SIZE];
  wire_header_encode(&h, b);
  std::vector<uint8_t> all(b, b + WIRE_HEADER_SIZE);
  all.insert(all.end(), payload.begin(), payload.end());
  uint32_t crc = wire_crc32(b, reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()));
  // The reference runs over the whole encoded header, including the four crc bytes, which are 0
  // here. A match means that the field is counted as zeros, not skipped; a CRC that left those
  // bytes out would differ.
  EXPECT_EQ(crc, reference_crc(all));
  // Whatever the crc field holds, the CRC is the same.
  h.crc = 0xDEADBEEF;
  wire_header_encode(&h, b);
  EXPECT_EQ(wire_crc32(b, reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size())), crc);
  // deadline_ms and reserved are inside the checked range; an absent payload of length 0 is the header alone.
  for (uint32_t WireHeader::*field : {&WireHeader::deadline_ms, &WireHeader::reserved}) {
    // A fresh header on each pass keeps the change to one field, so a field left out of the CRC
    // cannot hide behind the other.
    WireHeader g = header(MSG_TRANSFER_BATCH, uint32_t(payload.size()));
    g.*field = 1;
    wire_header_encode(&g, b);
    EXPECT_NE(wire_crc32(b, reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size())), crc);
  }
  WireHeader empty = header();
  wire_header_encode(&empty, b);
  EXPECT_EQ(wire_crc32(b, nullptr, 0), reference_crc(std::vector<uint8_t>(b, b + WIRE_HEADER_SIZE)));
}

TEST(WireFrame, HeaderAcceptance) {
  // The table fixes the borders of acceptance. WIRE_MAX_PAYLOAD itself passes, versions on both
  // sides of 4 fail, and of the flag bits only the compressed one matters. An unknown message type
  // passes, so whoever dispatches on the type must handle it.
  struct {
    const char* what;
    void (*change)(WireHeader&);
    int valid;
  } cases[] = {
      {"a plain header", [](WireHeader&) {}, 1},
      {"the largest payload", [](WireHeader& h) { h.payload_len = WIRE_MAX_PAYLOAD; }, 1},
      {"one byte more", [](WireHeader& h) { h.payload_len = WIRE_MAX_PAYLOAD + 1; }, 0},
      {"bad magic", [](WireHeader& h) { h.magic = 0x4C454448; }, 0},
      {"version 3", [](WireHeader& h) { h.version = 3; }, 0},
      {"version 5", [](WireHeader& h) { h.version = 5; }, 0},
      {"compressed", [](WireHeader& h) { h.flags = WIRE_FLAG_COMPRESSED; }, 0},
      {"other flags", [](WireHeader& h) { h.flags = 0xFF & ~WIRE_FLAG_COMPRESSED; }, 1},
      {"any message type", [](WireHeader& h) { h.msg_type = 0xFF; }, 1},
  };
  for (auto& c : cases) {
    WireHeader h = header();
    c.change(h);
    EXPECT_EQ(wire_hdr_valid(&h), c.valid) << c.what;
  }
}

TEST(WireFrame, MessageNames) {
  // Only the low byte of the id is looked up: 0x170 gives 0x70, which is 112, "auth". The mask
  // keeps the top bit of that byte, since 0x81 is unknown and not read as 1.
  struct {
    uint32_t id;
    const char* name;
  } cases[] = {{1, "create_account"},  {21, "transfer_batch"}, {65, "create_account_batch"},
               {84, "unknown"},        {87, "unknown"},        {99, "unknown"},
               {0, "unknown"},         {112, "auth"},          {0x170, "auth"},
               {118, "digest_at_cut"}, {119, "unknown"},       {0x81, "unknown"}};
  for (auto& c : cases)
    EXPECT_STREQ(wire_msg_type_name(c.id), c.name) << c.id;
  // Retired types keep their names: 1 is still "create_account" in the table above. The second
  // list holds neighbours such as 12 and 14 around 13, so a range check in place of exact ids
  // would fail.
  for (uint8_t id : {1, 2, 3, 4, 5, 13, 17, 18, 19})
    EXPECT_TRUE(wire_msg_type_retired(id)) << int(id);
  for (uint8_t id : {0, 6, 12, 14, 16, 20, 21})
    EXPECT_FALSE(wire_msg_type_retired(id)) << int(id);
}

TEST(WireReply, ErrorRepliesCarryStatusAndATextOfAtMost200Bytes) {
  std::vector<uint8_t> buf(CONN_REPLY_BUF);
  struct {
    const char* text;
    uint32_t text_len;
  } cases[] = {{nullptr, 0}, {"", 0}, {"CRC mismatch", 12}};
  for (auto& c : cases) {
    uint32_t n = resp_error(buf.data(), ERR_CORRUPTION, c.text);
    // 28 is the 24-byte header plus the 4-byte status, so "CRC mismatch" gives 40. A null text and
    // an empty one produce the same frame.
    EXPECT_EQ(n, 28 + c.text_len);
    Reply r = parse(buf.data(), n);
    EXPECT_TRUE(r.crc_ok);
    EXPECT_EQ(r.h.msg_type, MSG_REPLY_ERROR);
    EXPECT_EQ(r.h.flags, 0);
    EXPECT_EQ(r.h.deadline_ms, 0u);
    EXPECT_EQ(le32(r.payload.data()), uint32_t(ERR_CORRUPTION));
    EXPECT_EQ(std::string(r.payload.begin() + 4, r.payload.end()), c.text != nullptr ? c.text : "");
  }
  std::string long_text(300, 'x');
  uint32_t n = resp_error(buf.data(), ERR_CONFIG, long_text.c_str());
  Reply r = parse(buf.data(), n);
  // 204 is the 4-byte status plus the 200 bytes kept of the 300 given. The CRC is taken over the
  // shortened text, or crc_ok would be false.
  EXPECT_EQ(r.h.payload_len, 204u);
  EXPECT_TRUE(r.crc_ok);
}

TEST(WireReply, OkRepliesAboveTheirBufferBecomeResponseTooLarge) {
  std::vector<uint8_t> buf(CONN_REPLY_BUF);
  std::vector<uint8_t> payload(CONN_BUF + 1, 0x5A);
  uint32_t n = resp_ok_payload(buf.data(), payload.data(), CONN_BUF);
  EXPECT_EQ(n, 213016u);
  Reply ok = parse(buf.data(), n);
  EXPECT_TRUE(ok.crc_ok);
  EXPECT_EQ(ok.h.msg_type, MSG_REPLY_OK);
  EXPECT_EQ(ok.payload, std::vector<uint8_t>(CONN_BUF, 0x5A));

  n = resp_ok_payload(buf.data(), payload.data(), CONN_BUF + 1);
  // One byte above CONN_BUF replaces the reply with an error frame and does not cut the payload
  // short. 46 is 24 for the header, 4 for the status and 18 for "response too large".
  EXPECT_EQ(n, 46u);
  Reply big = parse(buf.data(), n);
  EXPECT_EQ(big.h.msg_type, MSG_REPLY_ERROR);
  EXPECT_EQ(le32(big.payload.data()), uint32_t(ERR_CAPACITY));
  EXPECT_EQ(std::string(big.payload.begin() + 4, big.payload.end()), "response too large");

  // In place: the payload stays where the caller wrote it; only the capacity given bounds it.
  memset(buf.data() + WIRE_HEADER_SIZE, 7, 100);
  n = resp_ok_payload_inplace_cap(buf.data(), 100, 100);
  Reply in = parse(buf.data(), n);
  EXPECT_TRUE(in.crc_ok);
  EXPECT_EQ(in.payload, std::vector<uint8_t>(100, 7));
  n = resp_ok_payload_inplace_cap(buf.data(), 101, 100);
  EXPECT_EQ(parse(buf.data(), n).h.msg_type, MSG_REPLY_ERROR);
}

// Whatever one end of a socket pair has received, without waiting.
std::vector<uint8_t> received(int fd) {
  std::vector<uint8_t> out(512);
  ssize_t n = recv(fd, out.data(), out.size(), MSG_DONTWAIT);
  // recv gives -1 when nothing is waiting and 0 at end of stream. Both become an empty vector,
  // which callers read as "no answer was sent".
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

TEST(WireFrame, OnlyAForeignVersionWithOurMagicIsAnswered) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  WireHeader v3 = header(MSG_TRANSFER_BATCH, 10);
  v3.version = 3;
  wire_send_version_refusal(sv[0], &v3);
  std::vector<uint8_t> got = received(sv[1]);
  ASSERT_GE(got.size(), 28u);
  Reply r = parse(got.data(), uint32_t(got.size()));
  EXPECT_TRUE(r.crc_ok) << "the CRC is recomputed after the version byte changed";
  EXPECT_EQ(r.h.version, 3);
  EXPECT_EQ(r.h.msg_type, MSG_REPLY_ERROR);
  EXPECT_EQ(le32(r.payload.data()), uint32_t(ERR_WIRE_PARSE));
  EXPECT_EQ(std::string(r.payload.begin() + 4, r.payload.end()),
            "wire_version_unsupported client=3 server_min=4 server_max=4");

  WireHeader foreign = v3;
  foreign.magic = 0x12345678;
  wire_send_version_refusal(sv[0], &foreign);
  WireHeader ours = header();
  ours.flags = WIRE_FLAG_COMPRESSED;  // refused, but our version: no answer either
  wire_send_version_refusal(sv[0], &ours);
  wire_send_version_refusal(-1, &v3);
  // One read covers the three calls above. The first reply was already drained into got, so a byte
  // sent by either call on sv[0] would show up here.
  EXPECT_TRUE(received(sv[1]).empty());
  close(sv[0]);
  close(sv[1]);
}

TEST(WireFrame, RefusalWarningsAreRateLimitedAndNameTheReason) {
  WireHeader compressed = header();
  compressed.flags = WIRE_FLAG_COMPRESSED;
  // The rate-limit window and its count of suppressed refusals outlive a single test. Opening the
  // window and logging once brings the count to 0, and the capture starts only afterwards, so this
  // line is not among those checked.
  wire_hdr_reject_warn_window_reset();
  wire_hdr_reject_warn(-1, "flush", &compressed);  // takes the count refusals of earlier tests left behind
  LogCapture log;
  wire_hdr_reject_warn_window_reset();
  WireHeader bad_magic = header();
  bad_magic.magic = 1;
  wire_hdr_reject_warn(-1, "10.0.0.9:4242", &compressed);
  wire_hdr_reject_warn(-1, nullptr, &bad_magic);  // within the window: counted, not logged
  auto lines = log.of("wire_header_rejected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("closing connection from 10.0.0.9:4242: compressed payload flag (unsupported)"),
            std::string::npos)
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("; 0 more refused"), std::string::npos);

  struct {
    void (*change)(WireHeader&);
    const char* reason;
  } reasons[] = {
      {[](WireHeader& h) { h.magic = 1; }, "not a ObriDB frame (bad magic)"},
      {[](WireHeader& h) { h.version = 9; }, "wire version outside this build's window"},
      {[](WireHeader& h) { h.payload_len = WIRE_MAX_PAYLOAD + 1; }, "payload_len above WIRE_MAX_PAYLOAD"},
  };
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  for (size_t i = 0; i < sizeof reasons / sizeof reasons[0]; i++) {
    // Without a reset, the second and third reasons would fall inside the first one's window and
    // be counted, not logged.
    wire_hdr_reject_warn_window_reset();
    WireHeader h = header();
    reasons[i].change(h);
    wire_hdr_reject_warn(sv[0], "", &h);
    lines = log.of("wire_header_rejected");
    // The capture keeps earlier lines: one from before the loop plus one for each pass so far, so
    // pass 0 expects 2.
    ASSERT_EQ(lines.size(), i + 2);
    const std::string& m = lines.back().message;
    // A socket without an address of its own family names no peer.
    EXPECT_NE(m.find(std::string("from unknown: ") + reasons[i].reason), std::string::npos) << m;
    // The bad_magic refusal that was suppressed above is reported by the next line that gets
    // logged, which is this first pass.
    if (i == 0) {
      EXPECT_NE(m.find("; 1 more refused"), std::string::npos) << m;
    }
  }
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
