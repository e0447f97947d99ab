// Client transport tests: request and reply framing against a scripted peer on loopback (plaintext and TLS with a
// throw-away certificate), connect refusals, options and their environment overrides, authentication, reconnect
// with saved options, the per-handle I/O lock, and one exchange with a real node's client port.
// Invariant under test: a failure either keeps a usable connection (whole frame consumed) or drops it, as stated.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "client/kavrin_client.h"
#include "client/kavrin_client_internal.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_role.h"
#include "foundation/ledger_wire.h"
#include "server/server_test_support.h"
#include "support/test_certs.h"
#include "support/test_temp_dir.h"

namespace {

// Besides the peer's waits, loopback_options gives this value to the client as its connect, read
// and write time-outs. Socket options are built from it by whole-second division (10000 / 1000 =
// 10 s, 0 microseconds), and the raw exchange test compares against that same quotient, so keep it
// a multiple of 1000: the sub-second part of 10500 would be lost.
constexpr int PEER_IO_TIMEOUT_MS = 10000;  // bounds every wait of the scripted peer

// ---------------------------------------------------------------------------------------------------------------
// A scripted peer: accepts connections one after another on 127.0.0.1 and runs one script per connection.

struct PeerConn {
  // Neither member is released by this struct; the accept loop in ScriptedPeer frees the session
  // and closes the descriptor once the script returns. A null ssl selects plain recv and send, so
  // one script can run over both transports.
  int fd = -1;
  SSL* ssl = nullptr;
  // Loops because a stream read may return fewer bytes than asked. End of stream, an error and the
  // receive time-out all give r <= 0 and the same false result, and bytes read up to then stay in
  // out without being reported. With n = 0 it succeeds without touching the socket.
  bool read_exact(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ssl ? SSL_read(ssl, out + got, int(n - got)) : recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  bool write_all(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a connection the client has already closed into an ordinary
      // error return. Without it the plaintext branch would raise SIGPIPE, whose default action
      // ends the whole test process.
      ssize_t w = ssl ? SSL_write(ssl, bytes.data() + off, int(bytes.size() - off))
                      : send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += size_t(w);
    }
    return true;
  }
  // True when the client closed without sending anything more.
  bool sees_end_of_stream() {
    uint8_t b;
    // Blocks until the read ends one way or the other. A single further byte from the client gives
    // false, which is how the authentication tests show that nothing was sent.
    return !read_exact(&b, 1);
  }
};

struct Request {
  // Set once the frame has been read in full. It says nothing about the header checks, which are
  // reported through EXPECT and do not stop a script.
  bool ok = false;
  // The undecoded bytes are kept because the checksum is computed over the encoded header, not
  // over the decoded struct.
  uint8_t header[WIRE_HEADER_SIZE] = {};
  WireHeader h{};
  std::vector<uint8_t> payload;
};

// One request frame, with every header field the client must write checked.
Request read_request(PeerConn& c) {
  // Runs on the peer's thread, so a failed EXPECT marks the test as failed but lets the script go
  // on. The early returns leave ok false, which scripts take as the sign that the client has gone
  // away.
  Request r;
  if (!c.read_exact(r.header, WIRE_HEADER_SIZE)) return r;
  wire_header_decode(r.header, &r.h);
  EXPECT_EQ(r.h.magic, WIRE_MAGIC);
  EXPECT_EQ(r.h.version, 4);
  EXPECT_EQ(r.h.deadline_ms, 0u);
  EXPECT_EQ(r.h.reserved, 0u);
  EXPECT_LE(r.h.payload_len, WIRE_MAX_PAYLOAD);
  r.payload.resize(r.h.payload_len);
  if (r.h.payload_len > 0 && !c.read_exact(r.payload.data(), r.h.payload_len)) return r;
  // The header passed here still has its crc field filled in, while reply_frame computes with that
  // field at zero. The CRC mismatch test depends on both ways giving the same number, so
  // wire_crc32 must not let the stored crc influence its result.
  EXPECT_EQ(r.h.crc, wire_crc32(r.header, r.payload.data(), r.h.payload_len));
  r.ok = true;
  return r;
}

// The defaults describe a well-formed frame, and a test spoils one property at a time so that an
// error can be traced to that property.
struct FrameShape {
  uint32_t magic = WIRE_MAGIC;
  uint8_t version = 4;
  bool bad_crc = false;
  bool header_only = false;    // announce payload_len but send no payload
  uint32_t announced_len = 0;  // with header_only
};

std::vector<uint8_t> reply_frame(uint8_t type, const std::vector<uint8_t>& payload, FrameShape shape = {}) {
  // With header_only the length in the header is a bare claim: announced_len = 9 yields a frame
  // that promises 9 bytes and carries none.
  uint32_t len = shape.header_only ? shape.announced_len : uint32_t(payload.size());
  WireHeader h{shape.magic, shape.version, type, 0, len, 0, 0, 0};
  std::vector<uint8_t> out(WIRE_HEADER_SIZE);
  // The header is encoded twice because the checksum covers the encoded header. The first pass,
  // with crc at zero, produces the bytes to sum; the second stores the result.
  wire_header_encode(&h, out.data());
  // A header-only frame is summed with length 0, since len then exceeds the payload actually held
  // and would read past it. XOR with 1 flips the lowest checksum bit: the frame keeps its length
  // and alignment, so the checksum is the sole thing wrong with it.
  h.crc = wire_crc32(out.data(), payload.data(), shape.header_only ? 0 : len) ^ (shape.bad_crc ? 1u : 0u);
  wire_header_encode(&h, out.data());
  if (!shape.header_only) out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> error_payload(uint32_t status, const std::string& text) {
  // Layout of an error reply: a 4-byte little-endian status, then the text with no terminator.
  // Status 19 with the 16 characters of "unknown msg_type" therefore takes 20 bytes, the length
  // the framing test expects to be reported.
  std::vector<uint8_t> p(4);
  put_u32le(p.data(), status);
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

using Script = std::function<void(PeerConn&)>;

// One thread plays the scripts in order, one accepted connection per script, so the number of
// scripts is the number of connections the test should make. The destructor waits for that thread.
// Most tests therefore declare the client handle after the peer: the handle is destroyed first,
// its close ends the script's read, and the join returns promptly.
struct ScriptedPeer {
  int listen_fd = -1;
  uint16_t port = 0;
  SSL_CTX* tls = nullptr;  // borrowed; TLS handshake on every accepted connection when set
  std::thread thread;
  // Incremented on the peer's thread and read by the test while that thread may still be running,
  // hence atomic.
  std::atomic<int> accepted{0};

  // The socket is listening before the thread starts and before the constructor returns. A client
  // may connect at once, and the kernel queues the connection until the thread reaches accept4.
  explicit ScriptedPeer(std::vector<Script> scripts, SSL_CTX* tls_ctx = nullptr) : tls(tls_ctx) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(listen_fd, 8), 0);
    // The address was bound with port 0, so the kernel chose a free port and getsockname is what
    // reveals it. Tests can then run side by side without agreeing on port numbers.
    socklen_t alen = sizeof(a);
    getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&a), &alen);
    port = ntohs(a.sin_port);
    thread = std::thread([this, scripts = std::move(scripts)] {
      for (const Script& script : scripts) {
        struct pollfd p = {listen_fd, POLLIN, 0};
        // If no client arrives in time the thread gives up and the remaining scripts are not run.
        // This bounds the join in the destructor when a test fails before it connects.
        if (poll(&p, 1, PEER_IO_TIMEOUT_MS) <= 0) return;
        PeerConn c;
        c.fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c.fd < 0) return;
        accepted++;
        // Time-outs on the accepted socket keep a silent or stuck client from blocking the script,
        // and with it the destructor, for good.
        struct timeval tv = {PEER_IO_TIMEOUT_MS / 1000, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        // Stays true for plaintext. A failed TLS handshake, which the certificate tests provoke on
        // purpose, skips the script but still goes through the clean-up below.
        bool ready = true;
        if (tls != nullptr) {
          c.ssl = SSL_new(tls);
          SSL_set_fd(c.ssl, c.fd);
          ready = SSL_accept(c.ssl) == 1;
        }
        if (ready) script(c);
        if (c.ssl != nullptr) {
          // The closing alert belongs to an established session, so it is sent just after a
          // completed handshake; a session that failed its handshake is simply freed.
          if (ready) SSL_shutdown(c.ssl);
          SSL_free(c.ssl);
        }
        // OpenSSL keeps a per-thread error queue. Emptying it stops a failure on this connection
        // from colouring the result of a call made for the next one on the same thread.
        ERR_clear_error();
        close(c.fd);
      }
    });
  }
  ~ScriptedPeer() {
    // Join before close: the thread still polls and accepts on listen_fd, and closing it first
    // would pull the descriptor away while in use.
    thread.join();
    close(listen_fd);
  }
};

// Answers each request with the reply the function builds, until the client goes away.
Script serve(std::function<std::vector<uint8_t>(const Request&)> answer) {
  // The answer function is captured by value because the script runs on the peer's thread long
  // after serve has returned. What that function itself captures by reference must outlive the
  // peer, so tests declare such variables before it.
  return [answer](PeerConn& c) {
    // The bound keeps the loop finite. It must stay above the number of requests a test sends on
    // one connection; the shared-handle test is the largest here, with 2 threads times 200
    // requests = 400.
    for (int i = 0; i < 1000; i++) {
      Request r = read_request(c);
      if (!r.ok) return;
      if (!c.write_all(answer(r))) return;
    }
  };
}
std::vector<uint8_t> ok_reply(const Request&) { return reply_frame(MSG_REPLY_OK, {}); }

// ---------------------------------------------------------------------------------------------------------------
// Client side helpers.

struct LogCapture {
  // Guards lines, because the callback may run on whichever thread is using the client while the
  // test reads the captured text.
  std::mutex mu;
  std::vector<std::pair<int, std::string>> lines;
  // A static function fits the plain callback pointer in the options; the object travels through
  // log_user_data. The capture must outlive the handle that logs into it, so tests declare it
  // first.
  static void fn(void* user, int level, const char* text) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> g(self->mu);
    self->lines.emplace_back(level, text);
  }
  bool has(int level, const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : lines) {
      // Matches the level and the whole text, so a reworded message fails the test. The search
      // below ignores the level and accepts a fragment, which suits proving that a credential
      // appears nowhere.
      if (l.first == level && l.second == text) return true;
    }
    return false;
  }
  bool any_contains(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : lines) {
      if (l.second.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

KavrinClientOptions loopback_options(uint16_t port, LogCapture* log = nullptr) {
  KavrinClientOptions o;
  // Defaults come first, so a test changes just the options it is about and the rest hold the
  // values checked in the defaults test.
  kavrin_client_options_defaults(&o);
  o.port = port;
  o.connect_timeout_ms = PEER_IO_TIMEOUT_MS;
  o.read_timeout_ms = PEER_IO_TIMEOUT_MS;
  o.write_timeout_ms = PEER_IO_TIMEOUT_MS;
  if (log != nullptr) {
    o.log_fn = LogCapture::fn;
    o.log_user_data = log;
  }
  return o;
}

// Ties close to scope. An ASSERT that leaves a test early still closes the socket, which in turn
// lets the peer's script and its thread finish.
struct Handle {
  KavrinClientHandle h;
  Handle() { kavrin_client_init(&h); }
  ~Handle() { kavrin_client_close(&h); }
  std::string error() const { return kavrin_client_last_error(&h); }
};

// The text expected after a dropped transport. Its clause about an earlier I/O failure tells a
// drop apart from a deliberate close, whose text lacks it, so the two wordings must stay distinct.
const std::string DROPPED_TEXT =
    "not connected: the connection was closed after an earlier I/O failure; reconnect (kavrin_client_reconnect) "
    "before retrying";

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Framing.

TEST(ClientFraming, RequestHeaderCarriesFlagsLengthAndCrcAndTheReplyIsCopied) {
  // These are written on the peer's thread without a lock. The order holds because they are set
  // before the reply is sent, and the test reads them after client_send_recv has received that
  // reply.
  std::vector<uint8_t> seen_payload;
  uint16_t seen_flags = 0;
  uint8_t seen_type = 0;
  ScriptedPeer peer({serve([&](const Request& r) {
    seen_payload = r.payload;
    seen_flags = r.h.flags;
    seen_type = r.h.msg_type;
    return reply_frame(MSG_REPLY_OK, bytes_of("pong!"));
  })});
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port);
  ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
  // -1 means that no server status is on record. Connecting does not produce one, and local
  // failures are expected to leave -1 as well.
  EXPECT_EQ(kavrin_client_last_status(&c.h), -1);
  kavrin_client_set_default_flags(&c.h, 0x40);
  EXPECT_EQ(kavrin_client_get_default_flags(&c.h), 0x40);
  uint8_t reply[16] = {};
  uint32_t n = 0;
  std::vector<uint8_t> payload = bytes_of("hello, node");
  ASSERT_EQ(client_send_recv(&c.h, MSG_VERSION, payload.data(), uint32_t(payload.size()), reply, sizeof(reply), &n), 0)
      << c.error();
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), n), "pong!");
  EXPECT_EQ(seen_payload, payload);
  EXPECT_EQ(seen_flags, 0x40);
  EXPECT_EQ(seen_type, MSG_VERSION);
}

TEST(ClientFraming, ReplyAnnouncingMoreThan4MiBIsRefusedAndTheTransportDropped) {
  // Declared outside the inner block and read after it: leaving the block destroys the handle and
  // joins the peer's thread, so the value is final by then.
  std::atomic<bool> client_closed{false};
  {
    ScriptedPeer peer({[&](PeerConn& c) {
      if (!read_request(c).ok) return;
      FrameShape shape;
      shape.header_only = true;
      // One byte over the limit: 4 * 1024 * 1024 = 4194304, plus 1. Since the header goes out
      // alone, the client has to refuse on the announced length, without waiting for a payload.
      shape.announced_len = 4194305;
      c.write_all(reply_frame(MSG_REPLY_OK, {}, shape));
      client_closed = c.sees_end_of_stream();
    }});
    Handle c;
    KavrinClientOptions o = loopback_options(peer.port);
    ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
    std::vector<uint8_t> reply(64);
    EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, reply.data(), uint32_t(reply.size()), nullptr), -1);
    EXPECT_EQ(c.error(), "response payload_len 4194305 exceeds max 4194304 \xE2\x80\x94 closing session");
    EXPECT_EQ(c.h.sock, -1);
    EXPECT_EQ(c.h.saved.valid, 1u);  // a drop keeps the saved options for reconnect
    // The next request fails at once, without touching the network.
    errno = 0;
    EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(c.error(), DROPPED_TEXT);
    EXPECT_EQ(kavrin_client_last_status(&c.h), -1);
  }
  EXPECT_TRUE(client_closed.load());
}

TEST(ClientFraming, ReplyOfExactly4MiBIsRead) {
  // The boundary value itself has to be accepted; together with the previous test this fixes the
  // limit at exactly 4194304.
  std::vector<uint8_t> big(4194304);
  // Neighbouring bytes differ by 7 modulo 256 (3, 10, 17, ... 255, then 6), so a piece copied to
  // the wrong offset shows up unless the shift is a multiple of 256.
  for (size_t i = 0; i < big.size(); i++)
    big[i] = uint8_t(i * 7 + 3);
  ScriptedPeer peer({serve([&](const Request&) { return reply_frame(MSG_REPLY_OK, big); })});
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port);
  ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
  std::vector<uint8_t> reply(big.size());
  uint32_t n = 0;
  ASSERT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, reply.data(), uint32_t(reply.size()), &n), 0) << c.error();
  EXPECT_EQ(n, big.size());
  EXPECT_TRUE(reply == big);
}

// Replies that fail but are consumed whole leave a usable connection: the next request on it works.
TEST(ClientFraming, FailuresThatConsumeTheWholeFrameKeepTheConnection) {
  // Each case sends a failing reply first and a good one second. reported_len is the reply length
  // the caller sees afterwards; 12345 is the value n is given before the call and means that the
  // client left it untouched.
  struct Case {
    const char* name;
    std::vector<uint8_t> first_reply;
    uint32_t capacity;
    std::string error;
    int32_t last_status;
    uint32_t reported_len;
  };
  // A repeating alphabet instead of one letter, so a text cut or started at the wrong place does
  // not compare equal.
  std::string text300(300, 'x');
  for (size_t i = 0; i < text300.size(); i++)
    text300[i] = char('a' + i % 26);
  std::vector<uint8_t> err300 = error_payload(9, text300);
  FrameShape bad_crc;
  bad_crc.bad_crc = true;
  std::vector<uint8_t> ok_1000(1000, 0x5A);
  // The value the client should compute for the damaged frame. That frame stores it with the
  // lowest bit flipped, which gives the got and expected halves of the message.
  uint32_t good_crc =
      wire_crc32(reply_frame(MSG_REPLY_OK, bytes_of("abc")).data(), reinterpret_cast<const uint8_t*>("abc"), 3);
  char crc_text[128];
  snprintf(crc_text, sizeof(crc_text), "response CRC mismatch: got=0x%08x expected=0x%08x", good_crc ^ 1u, good_crc);
  // Two limits shape the 300-character error. With capacity 0 or 100 the text is cut to 200
  // characters. With 256, the 304-byte payload is cut to 256, leaving 252 text bytes; the
  // 16-character prefix makes 268, and the 255-character error buffer then keeps 239 of the text.
  // The reported length is the smaller of payload and capacity: 0, 100, 256, and 20 for the short
  // error.
  std::vector<Case> cases = {
      {"ok reply longer than capacity", reply_frame(MSG_REPLY_OK, ok_1000), 100,
       "response payload too large: 1000 > 100", -1, 12345},
      {"error 9 with 300 text bytes, capacity 0", reply_frame(MSG_REPLY_ERROR, err300), 0,
       "server error 9: " + text300.substr(0, 200), 9, 0},
      {"error 9 with 300 text bytes, capacity 100", reply_frame(MSG_REPLY_ERROR, err300), 100,
       "server error 9: " + text300.substr(0, 200), 9, 100},
      {"error 9 with 300 text bytes, capacity 256", reply_frame(MSG_REPLY_ERROR, err300), 256,
       ("server error 9: " + text300).substr(0, 255), 9, 256},
      {"error that fits the buffer", reply_frame(MSG_REPLY_ERROR, error_payload(19, "unknown msg_type")), 256,
       "server error 19: unknown msg_type", 19, 20},
      {"crc mismatch", reply_frame(MSG_REPLY_OK, bytes_of("abc"), bad_crc), 64, crc_text, -1, 12345},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Touched just by the peer's thread. It is declared before the peer so that it still exists
    // while the destructor waits for the script.
    int served = 0;
    ScriptedPeer peer({serve(
        [&](const Request&) { return served++ == 0 ? tc.first_reply : reply_frame(MSG_REPLY_OK, bytes_of("fine")); })});
    Handle c;
    KavrinClientOptions o = loopback_options(peer.port);
    ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
    // One byte more than the client is told about, filled with 0xEE. If that last byte changes,
    // the client wrote past the capacity.
    std::vector<uint8_t> reply(tc.capacity + 1, 0xEE);
    uint32_t n = 12345;
    EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, tc.capacity ? reply.data() : nullptr, tc.capacity, &n), -1);
    EXPECT_EQ(c.error(), tc.error);
    EXPECT_EQ(kavrin_client_last_status(&c.h), tc.last_status);
    EXPECT_EQ(n, tc.reported_len);
    EXPECT_EQ(reply[tc.capacity], 0xEE) << "nothing written past the capacity";
    EXPECT_GE(c.h.sock, 0);
    // The decisive check: had the failed reply left unread bytes in the stream, this request would
    // read them as a header and fail instead of returning "fine".
    uint8_t next[8];
    ASSERT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, next, sizeof(next), &n), 0) << c.error();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(next), n), "fine");
  }
}

// Framing and protocol failures that leave the stream in an unknown place drop the transport.
TEST(ClientFraming, MalformedRepliesDropTheTransport) {
  // There is no status column because no case carries a full 4-byte status, and the expected last
  // status is -1 throughout. Error replies of 2 or 3 bytes are expected to surface their raw
  // payload as the error text.
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    uint32_t capacity;
    std::string error;
  };
  FrameShape bad_magic;
  bad_magic.magic = 0x12345678;
  FrameShape bad_version;
  bad_version.version = 3;
  std::vector<Case> cases = {
      {"bad magic", reply_frame(MSG_REPLY_OK, {}, bad_magic), 64, "bad wire magic: 0x12345678"},
      {"bad version", reply_frame(MSG_REPLY_OK, {}, bad_version), 64, "bad wire version: 3"},
      {"unexpected reply type", reply_frame(MSG_REPLY_APPEND_ENTRIES, {}), 64,
       "protocol error: obridb returned msg_type=138"},
      {"empty error reply with a buffer", reply_frame(MSG_REPLY_ERROR, {}), 64,
       "protocol error: obridb returned msg_type=130"},
      {"error reply shorter than a status, no buffer", reply_frame(MSG_REPLY_ERROR, bytes_of("ab")), 0, "ab"},
      {"error reply shorter than a status, buffer", reply_frame(MSG_REPLY_ERROR, bytes_of("xyz")), 64, "xyz"},
      {"stream ends inside the payload", std::vector<uint8_t>(), 64, "recv payload failed: Connection reset by peer"},
  };
  {
    // The last case: a header announcing 10 bytes and only 4 of them.
    std::vector<uint8_t> full = reply_frame(MSG_REPLY_OK, std::vector<uint8_t>(10, 1));
    // The header promises 10 payload bytes and 4 follow. The script then returns and the
    // connection closes in an orderly way, yet the expected text is that of a reset: the client is
    // meant to report an end of stream in mid-frame like a lost connection.
    cases.back().reply.assign(full.begin(), full.begin() + WIRE_HEADER_SIZE + 4);
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer peer({[&](PeerConn& c) {
      if (read_request(c).ok) c.write_all(tc.reply);
    }});
    Handle c;
    KavrinClientOptions o = loopback_options(peer.port);
    ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
    std::vector<uint8_t> reply(64);
    EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, tc.capacity ? reply.data() : nullptr, tc.capacity, nullptr),
              -1);
    EXPECT_EQ(c.error(), tc.error);
    EXPECT_EQ(kavrin_client_last_status(&c.h), -1);
    EXPECT_EQ(c.h.sock, -1);
    // Cleared so that ENOTCONN below can only come from this call and not from the failure before
    // it.
    errno = 0;
    EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(c.error(), DROPPED_TEXT);
  }
}

TEST(ClientFraming, AfterCloseTheNotConnectedTextHasNoFailureClause) {
  ScriptedPeer peer({serve(ok_reply)});
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port);
  ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
  ASSERT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), 0) << c.error();
  kavrin_client_close(&c.h);
  EXPECT_EQ(c.h.sock, -1);
  // A deliberate close discards the saved options, whereas a drop keeps them. That is why the
  // reconnect further down is refused here but succeeds after a drop.
  EXPECT_EQ(c.h.saved.valid, 0u);
  errno = 0;
  EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(c.error(), "not connected: the connection was closed; reconnect (kavrin_client_reconnect) before retrying");
  EXPECT_EQ(kavrin_client_reconnect(&c.h), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(c.error(),
            "cannot reconnect: no saved connect options (never connected, closed with kavrin_client_close or "
            "kavrin_client_wipe_saved, or an option string was too long to keep)");
}

TEST(ClientFraming, ReconnectAfterADropUsesTheSavedOptions) {
  // Two scripts for two connections. The first answers a ping with reply type 0x8a, decimal 138,
  // which the client rejects as a protocol error and answers by dropping the transport; the second
  // serves the reconnect.
  ScriptedPeer peer({[](PeerConn& c) {
                       if (read_request(c).ok) c.write_all(reply_frame(0x8a, {}));
                     },
                     serve(ok_reply)});
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port);
  ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
  EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(c.h.sock, -1);
  ASSERT_EQ(kavrin_client_reconnect(&c.h), 0) << c.error();
  // A successful reconnect is expected to clear the text left by the failure, so a stale error is
  // not mistaken for a current one.
  EXPECT_EQ(c.error(), "no error");
  EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), 0) << c.error();
  EXPECT_EQ(peer.accepted.load(), 2);
}

// Two threads share one handle: the pool mutex keeps each request and its reply together.
TEST(ClientFraming, ThreadsSharingAHandleNeverSeeEachOthersReplies) {
  // The peer echoes the payload, so each reply identifies the request it belongs to.
  ScriptedPeer peer({serve([](const Request& r) { return reply_frame(MSG_REPLY_OK, r.payload); })});
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port);
  ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
  std::atomic<int> mismatches{0};
  auto worker = [&](char tag) {
    for (int i = 0; i < 200; i++) {
      // Tag, length and number all vary: i = 0 gives "a0", and i = 41 gives "aa41". A reply
      // delivered to the wrong thread or misaligned by a byte differs from what was sent. The
      // longest text is 40 letters and 3 digits, 43 bytes, which fits the 64-byte reply buffer.
      std::string mine = std::string(1 + i % 40, tag) + std::to_string(i);
      uint8_t reply[64];
      uint32_t n = 0;
      if (client_send_recv(&c.h, MSG_PING, mine.data(), uint32_t(mine.size()), reply, sizeof(reply), &n) != 0 ||
          std::string(reinterpret_cast<char*>(reply), n) != mine) {
        mismatches++;
      }
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Slot 0 marks a handle that has no lock yet; real slots run from 1 to KAVRIN_IO_LOCK_COUNT. The
// first request for the lock assigns the slot and later ones return the same mutex, without which
// two threads on one handle could hold different locks. The last check covers the wrap: if the
// count were 8, slot 3 would be followed by 4 and slot 8 by 1. It compares relative slots because
// earlier tests may have advanced the counter.
TEST(ClientIoLock, SlotIsAssignedOnceAndHandlesShareThePoolRoundRobin) {
  KavrinClientHandle a, b;
  kavrin_client_init(&a);
  kavrin_client_init(&b);
  EXPECT_EQ(a.io_lock_slot, 0u);
  std::mutex& first = client_io_lock_for(&a);
  EXPECT_GE(a.io_lock_slot, 1u);
  EXPECT_LE(a.io_lock_slot, KAVRIN_IO_LOCK_COUNT);
  EXPECT_EQ(&client_io_lock_for(&a), &first);
  client_io_lock_for(&b);
  EXPECT_EQ(b.io_lock_slot, a.io_lock_slot % KAVRIN_IO_LOCK_COUNT + 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Connect.

TEST(ClientConnect, PlaintextToANonLoopbackHostIsRefusedBeforeAnySocket) {
  LogCapture log;
  Handle c;
  KavrinClientOptions o = loopback_options(7700, &log);
  o.host = "10.0.0.1";
  o.connect_timeout_ms = 600000;          // an attempted connect would hang far longer than this test runs
  o.tls_ca_file = "/nonexistent/ca.pem";  // a CA path alone does not lift the rule
  EXPECT_EQ(kavrin_client_connect(&c.h, &o), -1);
  // The error text holds 255 characters: the advice's tail is cut there.
  EXPECT_EQ(
      c.error(),
      std::string("refusing to send plaintext ledger traffic to non-loopback host 10.0.0.1: account ids, balances and "
                  "money-moving frames would go out in the clear, and the wire CRC detects corruption, not tampering. "
                  "Enable TLS (tls_enabled / OBRIDB_CLIENT_TLS_ENABLED), use a loopback address, or accept the risk "
                  "explicitly via allow_plaintext / OBRIDB_CLIENT_ALLOW_PLAINTEXT=1")
          .substr(0, 255));
  EXPECT_TRUE(log.has(3, "refusing plaintext ledger traffic to non-loopback host 10.0.0.1"));
  EXPECT_EQ(log.lines.size(), 1u) << "no connect attempt was logged";
  EXPECT_EQ(c.h.sock, -1);
  EXPECT_EQ(kavrin_client_last_status(&c.h), -1);
}

TEST(ClientConnect, LoopbackNamesAndAddressesAreAllowedInPlaintext) {
  // The host's own configuration decides what "localhost" means, so the test asks the resolver
  // first and leaves the name out if any address it gives is not loopback. The numeric address is
  // tested regardless.
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  bool localhost_is_loopback = getaddrinfo("localhost", "1", &hints, &list) == 0;
  for (struct addrinfo* ai = list; localhost_is_loopback && ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      localhost_is_loopback = (ntohl(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    } else if (ai->ai_family == AF_INET6) {
      localhost_is_loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    }
  }
  if (list != nullptr) freeaddrinfo(list);
  std::vector<const char*> hosts = {"127.0.0.1"};
  if (localhost_is_loopback) hosts.push_back("localhost");
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    ScriptedPeer peer({serve(ok_reply)});
    Handle c;
    KavrinClientOptions o = loopback_options(peer.port);
    o.host = host;  // "localhost" may also give ::1 first: that address is refused and the next one tried
    ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
    EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), 0) << c.error();
  }
}

TEST(ClientConnect, RefusedConnectionReportsTheSystemError) {
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t alen = sizeof(a);
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &alen);
  close(probe);  // bound, never listened: the port now refuses
  Handle c;
  KavrinClientOptions o = loopback_options(ntohs(a.sin_port));
  EXPECT_EQ(kavrin_client_connect(&c.h, &o), -1);
  EXPECT_EQ(c.error(), "connect failed: Connection refused");
  EXPECT_EQ(c.h.sock, -1);
}

TEST(ClientConnect, CertificateWithoutKeyIsRefused) {
  // The script is empty: the peer accepts one connection and closes it. If the client refuses
  // before it connects, the thread ends when its poll times out.
  ScriptedPeer peer({[](PeerConn&) {}});
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port);
  o.tls_enabled = 1;
  // With verification skipped, the absent CA file cannot be the cause of the refusal. The
  // certificate path does not exist either, so the expected text also shows that the missing key
  // is noticed before the file matters.
  o.tls_insecure_skip_verify = 1;
  o.tls_cert_file = "/nonexistent/client.pem";
  EXPECT_EQ(kavrin_client_connect(&c.h, &o), -1);
  EXPECT_EQ(c.error(), "TLS client certificate and key must be configured together");
  EXPECT_EQ(c.h.sock, -1);
}

// ---------------------------------------------------------------------------------------------------------------
// Options and environment.

struct EnvGuard {
  std::vector<std::pair<std::string, std::string>> saved;  // name, value ("\x01" = unset)
  static constexpr const char* NAMES[] = {
      "OBRIDB_CLIENT_TLS_CA_FILE",
      "OBRIDB_CLIENT_TLS_CERT_FILE",
      "OBRIDB_CLIENT_TLS_KEY_FILE",
      "OBRIDB_CLIENT_TLS_SERVER_NAME",
      "KAVRIN_CLIENT_TLS_ENABLED",
      "OBRIDB_CLIENT_TLS_ENABLED",
      "KAVRIN_CLIENT_TLS_VERIFY",
      "OBRIDB_CLIENT_TLS_VERIFY",
      "KAVRIN_CLIENT_TLS_INSECURE_SKIP_VERIFY",
      "OBRIDB_CLIENT_TLS_INSECURE_SKIP_VERIFY",
      "OBRIDB_CLIENT_TCP_KEEPALIVE",
      "KAVRIN_CLIENT_AUTH_ALLOW_INSECURE",
      "OBRIDB_CLIENT_AUTH_ALLOW_INSECURE",
      "OBRIDB_CLIENT_ALLOW_PLAINTEXT",
  };
  EnvGuard() {
    for (const char* n : NAMES) {
      const char* v = getenv(n);
      // The value is copied into a string before unsetenv, which may invalidate the pointer from
      // getenv. The marker keeps an unset variable apart from one set to the empty string, and the
      // destructor restores the two differently.
      saved.emplace_back(n, v ? v : "\x01");
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved) {
      if (v == "\x01") {
        unsetenv(n.c_str());
      } else {
        setenv(n.c_str(), v.c_str(), 1);
      }
    }
  }
};

TEST(ClientOptions, DefaultsAreTheDocumentedOnes) {
  KavrinClientOptions o;
  // Filled with a non-zero pattern so that a field the defaults function forgets to write shows up
  // as garbage instead of passing as zero. The handle further down gets the same treatment.
  memset(&o, 0xAB, sizeof(o));
  kavrin_client_options_defaults(&o);
  EXPECT_STREQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 7700);
  EXPECT_EQ(o.connect_timeout_ms, 30000);
  EXPECT_EQ(o.read_timeout_ms, 30000);
  EXPECT_EQ(o.write_timeout_ms, 30000);
  EXPECT_EQ(o.tcp_nodelay, 1);
  EXPECT_EQ(o.tcp_keepalive, 1);
  EXPECT_EQ(o.tls_enabled, 0);
  EXPECT_EQ(o.tls_verify, 1);
  EXPECT_EQ(o.tls_insecure_skip_verify, 0);
  EXPECT_EQ(o.tls_ca_file, nullptr);
  EXPECT_EQ(o.tls_cert_file, nullptr);
  EXPECT_EQ(o.tls_key_file, nullptr);
  EXPECT_EQ(o.tls_server_name, nullptr);
  EXPECT_EQ(o.auth_type, 0u);
  EXPECT_EQ(o.auth_credential, nullptr);
  EXPECT_EQ(o.auth_allow_insecure, 0);
  EXPECT_EQ(o.allow_plaintext, 0);
  EXPECT_EQ(o.log_fn, nullptr);
  EXPECT_EQ(o.log_user_data, nullptr);

  KavrinClientHandle h;
  memset(&h, 0x5C, sizeof(h));
  EXPECT_EQ(kavrin_client_init(&h), 0);
  EXPECT_EQ(h.sock, -1);
  EXPECT_EQ(h.tls, nullptr);
  EXPECT_EQ(kavrin_client_last_status(&h), -1);
  EXPECT_STREQ(kavrin_client_last_error(&h), "no error");
  EXPECT_EQ(h.saved.valid, 0u);
  EXPECT_EQ(h.io_lock_slot, 0u);
  // From here on, null arguments: calls that return a result must give their failure or neutral
  // value, and those that return nothing must simply come back.
  EXPECT_EQ(kavrin_client_init(nullptr), -1);
  EXPECT_STREQ(kavrin_client_last_error(nullptr), "no error");
  EXPECT_EQ(kavrin_client_last_status(nullptr), -1);
  EXPECT_EQ(kavrin_client_get_default_flags(nullptr), 0);
  kavrin_client_options_apply_env(nullptr);
  kavrin_client_close(nullptr);
  kavrin_client_wipe_saved(nullptr);
  EXPECT_EQ(kavrin_client_connect(nullptr, &o), -1);
  EXPECT_EQ(kavrin_client_reconnect(nullptr), -1);
}

TEST(ClientOptions, EnvironmentOverrides) {
  struct Expect {
    // The cases fill this by position, so the order matters: {0, 1, 0, 1, 0, 0} reads as
    // verification and keepalive on, everything else off.
    int32_t tls_enabled, tls_verify, skip_verify, keepalive, auth_insecure, plaintext;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    Expect expect;
  };
  const Expect defaults = {0, 1, 0, 1, 0, 0};
  // Two rules explain most rows. The KAVRIN_ name applies first and the OBRIDB_ name second, but
  // an empty or unrecognised value changes nothing: "1" then "maybe" stays 1, while "yes" then
  // "OFF" ends at 0. A non-empty CA or key path turns TLS on whatever the switch says, so an
  // explicit "0" together with a CA path gives 1.
  std::vector<Case> cases = {
      {"nothing set", {}, defaults},
      {"CA file turns TLS on even after an explicit off",
       {{"OBRIDB_CLIENT_TLS_ENABLED", "0"}, {"OBRIDB_CLIENT_TLS_CA_FILE", "/etc/ca.pem"}},
       {1, 1, 0, 1, 0, 0}},
      {"key file alone turns TLS on", {{"OBRIDB_CLIENT_TLS_KEY_FILE", "/k.pem"}}, {1, 1, 0, 1, 0, 0}},
      {"empty CA path is not set", {{"OBRIDB_CLIENT_TLS_CA_FILE", ""}}, defaults},
      {"unrecognised new value keeps the legacy result",
       {{"KAVRIN_CLIENT_TLS_ENABLED", "1"}, {"OBRIDB_CLIENT_TLS_ENABLED", "maybe"}},
       {1, 1, 0, 1, 0, 0}},
      {"new name wins over legacy",
       {{"KAVRIN_CLIENT_TLS_ENABLED", "yes"}, {"OBRIDB_CLIENT_TLS_ENABLED", "OFF"}},
       defaults},
      {"booleans in any case",
       {{"OBRIDB_CLIENT_TLS_VERIFY", "No"},
        {"KAVRIN_CLIENT_TLS_INSECURE_SKIP_VERIFY", "TRUE"},
        {"OBRIDB_CLIENT_TCP_KEEPALIVE", "off"},
        {"OBRIDB_CLIENT_ALLOW_PLAINTEXT", "On"}},
       {0, 0, 1, 0, 0, 1}},
      {"legacy verify then new verify",
       {{"KAVRIN_CLIENT_TLS_VERIFY", "0"}, {"OBRIDB_CLIENT_TLS_VERIFY", "1"}},
       defaults},
      {"auth allow insecure: legacy kept when the new one is empty",
       {{"KAVRIN_CLIENT_AUTH_ALLOW_INSECURE", "yes"}, {"OBRIDB_CLIENT_AUTH_ALLOW_INSECURE", ""}},
       {0, 1, 0, 1, 1, 0}},
      {"auth allow insecure: new name off wins",
       {{"KAVRIN_CLIENT_AUTH_ALLOW_INSECURE", "1"}, {"OBRIDB_CLIENT_AUTH_ALLOW_INSECURE", "false"}},
       defaults},
      {"garbage keeps every value",
       {{"OBRIDB_CLIENT_TCP_KEEPALIVE", "2"}, {"OBRIDB_CLIENT_ALLOW_PLAINTEXT", "y"}},
       defaults},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Created afresh for each case: its destructor removes the variables set below, so one row
    // cannot affect the next.
    EnvGuard guard;
    for (auto& [n, v] : tc.env)
      setenv(n, v, 1);
    KavrinClientOptions o;
    kavrin_client_options_defaults(&o);
    kavrin_client_options_apply_env(&o);
    EXPECT_EQ(o.tls_enabled, tc.expect.tls_enabled);
    EXPECT_EQ(o.tls_verify, tc.expect.tls_verify);
    EXPECT_EQ(o.tls_insecure_skip_verify, tc.expect.skip_verify);
    EXPECT_EQ(o.tcp_keepalive, tc.expect.keepalive);
    EXPECT_EQ(o.auth_allow_insecure, tc.expect.auth_insecure);
    EXPECT_EQ(o.allow_plaintext, tc.expect.plaintext);
    EXPECT_STREQ(o.host, "127.0.0.1");  // host, port and time-outs are not the library's to read
    EXPECT_EQ(o.port, 7700);
  }
}

TEST(ClientOptions, PathOptionsPointAtTheEnvironmentText) {
  EnvGuard guard;
  setenv("OBRIDB_CLIENT_TLS_CA_FILE", "/ca.pem", 1);
  setenv("OBRIDB_CLIENT_TLS_CERT_FILE", "/cert.pem", 1);
  setenv("OBRIDB_CLIENT_TLS_KEY_FILE", "/key.pem", 1);
  setenv("OBRIDB_CLIENT_TLS_SERVER_NAME", "node-1.example", 1);
  KavrinClientOptions o;
  kavrin_client_options_defaults(&o);
  // Set beforehand to show that a variable which is present replaces a value the program chose
  // itself.
  o.tls_server_name = "kept-unless-overridden";
  kavrin_client_options_apply_env(&o);
  // Read while the guard is still alive, because its destructor changes the environment these
  // option pointers are meant to refer to.
  EXPECT_STREQ(o.tls_ca_file, "/ca.pem");
  EXPECT_STREQ(o.tls_cert_file, "/cert.pem");
  EXPECT_STREQ(o.tls_key_file, "/key.pem");
  EXPECT_STREQ(o.tls_server_name, "node-1.example");
  EXPECT_EQ(o.tls_enabled, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// TLS: a throw-away authority and the node certificate it issues for IP 127.0.0.1 (the shared helper), served by
// a bare library context so the client's own TLS code is what is under test.

struct TestCertificate {
  // Declaration order is initialisation order and matters here: the authority writes into the
  // directory, the node certificate is issued by the authority, and ca_path refers to a string the
  // authority holds. Destruction runs the other way, so the directory outlives its users.
  test_support::TempDir dir{"kavrin-tls"};
  test_support::TestCa ca{dir.path, "client-test-ca"};
  test_support::TestIdentity node = ca.issue("node");
  const std::string& ca_path = ca.cert_path();
  // Owned here and lent to ScriptedPeer, so a test has to declare the certificate before the peer.
  SSL_CTX* server_ctx = nullptr;

  TestCertificate() {
    server_ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate(server_ctx, node.cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(server_ctx, node.key), 1);
  }
  ~TestCertificate() { SSL_CTX_free(server_ctx); }
};

TEST(ClientTls, VerificationAgainstTheCaFileTheSystemStoreAndSkipped) {
  TestCertificate cert;
  struct Case {
    const char* name;
    bool ca_file;
    bool skip_verify;
    const char* server_name;
    bool connects;
    const char* error_prefix;
  };
  std::vector<Case> cases = {
      {"CA file and IP SAN", true, false, nullptr, true, ""},
      {"system store does not know the certificate", false, false, nullptr, false, "TLS connect failed: "},
      {"skip verify", false, true, nullptr, true, ""},
      {"name that the certificate lacks", true, false, "node-9.example", false, "TLS connect failed: "},
      {"skip verify ignores the name", false, true, "node-9.example", true, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer peer({serve([](const Request& r) { return reply_frame(MSG_REPLY_OK, r.payload); })}, cert.server_ctx);
    Handle c;
    KavrinClientOptions o = loopback_options(peer.port);
    o.tls_enabled = 1;
    o.tls_ca_file = tc.ca_file ? cert.ca_path.c_str() : nullptr;
    o.tls_insecure_skip_verify = tc.skip_verify;
    o.tls_server_name = tc.server_name;
    if (!tc.connects) {
      EXPECT_EQ(kavrin_client_connect(&c.h, &o), -1);
      // rfind with start position 0 can match just at the beginning, so a result of 0 means
      // "starts with". The part after the prefix comes from OpenSSL and is checked by fragment,
      // not by its full wording.
      EXPECT_EQ(c.error().rfind(tc.error_prefix, 0), 0u) << c.error();
      EXPECT_NE(c.error().find("certificate verify failed"), std::string::npos) << c.error();
      EXPECT_EQ(c.h.sock, -1);
      EXPECT_EQ(c.h.tls, nullptr);
      continue;
    }
    ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
    ASSERT_NE(c.h.tls, nullptr);
    EXPECT_STREQ(SSL_get_version(static_cast<SSL*>(c.h.tls)), "TLSv1.3");
    uint8_t reply[16];
    uint32_t n = 0;
    ASSERT_EQ(client_send_recv(&c.h, MSG_PING, "tls!", 4, reply, sizeof(reply), &n), 0) << c.error();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), n), "tls!");
  }
}

TEST(ClientTls, AuthMessageOverTlsCarriesTypeLengthAndCredential) {
  TestCertificate cert;
  const std::string credential = "api-key-7f3a9c";
  std::vector<uint8_t> auth_payload;
  uint8_t auth_type_seen = 0;
  ScriptedPeer peer({serve([&](const Request& r) {
                      if (r.h.msg_type == MSG_AUTH) {
                        auth_type_seen = r.h.msg_type;
                        auth_payload = r.payload;
                        // The type says OK, so the refusal rests on the size alone: 300 bytes
                        // against the 256 the client has room for. It makes the authentication
                        // step fail after the credential was sent, which allows the message and
                        // the failure path to be checked in one connection.
                        return reply_frame(MSG_REPLY_OK, std::vector<uint8_t>(300, 7));  // more than 256: refused
                      }
                      return reply_frame(MSG_REPLY_OK, {});
                    })},
                    cert.server_ctx);
  LogCapture log;
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port, &log);
  o.tls_ca_file = cert.ca_path.c_str();  // a CA path alone asks for TLS
  o.auth_type = KAVRIN_AUTH_API_KEY;
  o.auth_credential = credential.c_str();
  EXPECT_EQ(kavrin_client_connect(&c.h, &o), -1);  // the auth reply was larger than the 256 bytes read
  EXPECT_EQ(auth_type_seen, MSG_AUTH);
  // The expected message is two little-endian 32-bit numbers, the type and the credential length,
  // then the credential without a terminator. Here that is type 2, length 14 and 14 bytes, 22 in
  // all.
  std::vector<uint8_t> expected(8);
  put_u32le(expected.data(), 2);
  put_u32le(expected.data() + 4, uint32_t(credential.size()));
  expected.insert(expected.end(), credential.begin(), credential.end());
  EXPECT_EQ(auth_payload, expected);
  EXPECT_EQ(c.error(), "response payload too large: 300 > 256");
  EXPECT_TRUE(log.has(3, "auth handshake failed: response payload too large: 300 > 256"));
  EXPECT_FALSE(log.any_contains(credential));
  EXPECT_EQ(c.h.sock, -1);
  EXPECT_EQ(c.h.saved.valid, 0u);  // a failed first connect wipes the saved options
}

TEST(ClientTls, AnOptionTooLongToKeepConnectsButDisablesReconnect) {
  TestCertificate cert;
  ScriptedPeer peer({serve(ok_reply)}, cert.server_ctx);
  // A CA path of more than 1023 characters: with verification skipped it is never opened, yet it asks for TLS.
  std::string long_path = cert.dir.path;
  // Adds 101 characters per round and stops above 1100, so the path exceeds 1023 characters
  // whatever the length of the temporary directory.
  while (long_path.size() <= 1100)
    long_path += "/" + std::string(100, 'd');
  long_path += "/ca.pem";
  LogCapture log;
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port, &log);
  o.tls_insecure_skip_verify = 1;
  o.tls_ca_file = long_path.c_str();
  ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
  EXPECT_TRUE(log.has(2,
                      "connected, but reconnect is disabled: an option string (host, TLS server name, CA/cert/key "
                      "path or auth credential) is longer than the client can keep for reconnect"));
  // A string that cannot be kept whole disables reconnect instead of being cut short, since a
  // shortened path or host would name something else. The live connection is unaffected, as the
  // ping shows.
  EXPECT_EQ(c.h.saved.valid, 0u);
  EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), 0) << c.error();
  EXPECT_EQ(kavrin_client_reconnect(&c.h), -1);
  EXPECT_EQ(errno, ENOTCONN);
  EXPECT_EQ(c.error().rfind("cannot reconnect: no saved connect options", 0), 0u) << c.error();
}

// ---------------------------------------------------------------------------------------------------------------
// Authentication.

// ---------------------------------------------------------------------------------------------------------------
// The raw exchange.

namespace {

struct timeval receive_timeout_of(int sock) {
  // Starts at -1, a value the option does not report, so a failed getsockopt is not mistaken for a
  // time-out of zero.
  struct timeval tv = {-1, -1};
  socklen_t len = sizeof(tv);
  getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  return tv;
}

}  // namespace

// The frame goes out byte for byte, the reply comes back whole (its CRC unjudged), the per-call receive timeout is
// in force while the reply is awaited and the handle's own is back afterwards; the connection stays usable.
TEST(ClientRawExchange, OneFrameOutOneFrameBackUnderItsOwnReceiveTimeout) {
  TestCertificate cert;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plaintext");
    const std::vector<uint8_t> frame = servertest::frame(118, std::vector<uint8_t>(32, 0x5a));
    FrameShape bad_crc;
    bad_crc.bad_crc = true;
    // The checksum is wrong on purpose. client_send_recv would reject this reply, while the raw
    // exchange must hand over header and payload as received and leave the judgement to its
    // caller.
    const std::vector<uint8_t> reply = reply_frame(MSG_REPLY_OK, bytes_of("digest bytes"), bad_crc);
    // Unlike in the other tests, the handle comes before the peer, because the script reads
    // c.h.sock and the handle must outlive the peer's thread. The join still ends, since the
    // script returns after its second request.
    Handle c;
    std::vector<uint8_t> seen(frame.size());
    struct timeval during = {-1, -1};
    ScriptedPeer peer({[&](PeerConn& p) {
                        if (!p.read_exact(seen.data(), seen.size())) return;
                        // Taken between reading the request and sending the reply, while the
                        // client is waiting. Client and peer share the process, so the peer's
                        // thread can query the client's own socket.
                        during = receive_timeout_of(c.h.sock);
                        if (!p.write_all(reply)) return;
                        Request next = read_request(p);
                        if (next.ok) p.write_all(ok_reply(next));
                      }},
                      tls ? cert.server_ctx : nullptr);
    KavrinClientOptions o = loopback_options(peer.port);
    o.tls_enabled = tls;
    o.tls_ca_file = tls ? cert.ca_path.c_str() : nullptr;
    ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
    uint8_t payload[64] = {};
    KavrinRawReply raw;
    ASSERT_EQ(kavrin_client_raw_exchange(&c.h, frame.data(), frame.size(), 210500, payload, sizeof(payload), &raw),
              KAVRIN_RAW_OK)
        << c.error();
    EXPECT_EQ(seen, frame);
    // 210500 ms splits into 210 s and 500 ms, that is 500000 microseconds. The odd half second
    // shows that the fraction is not rounded away.
    EXPECT_EQ(during.tv_sec, 210);
    EXPECT_EQ(during.tv_usec, 500000);
    EXPECT_EQ(std::vector<uint8_t>(raw.header, raw.header + WIRE_HEADER_SIZE),
              std::vector<uint8_t>(reply.begin(), reply.begin() + WIRE_HEADER_SIZE));
    EXPECT_EQ(raw.payload_length, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(payload), raw.payload_length), "digest bytes");
    EXPECT_EQ(raw.sys_errno, 0);
    // Back to the 10 s configured at connect. If the per-call value stayed behind, later requests
    // on this handle would wait 210.5 s for a lost reply.
    struct timeval after = receive_timeout_of(c.h.sock);
    EXPECT_EQ(after.tv_sec, PEER_IO_TIMEOUT_MS / 1000);
    EXPECT_EQ(after.tv_usec, 0);
    EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), 0) << c.error();
  }
}

// Every stage that fails leaves the stream out of step: the stage and the system error are reported and the
// connection is dropped, its saved options kept.
TEST(ClientRawExchange, EachFailedStageIsNamedAndDropsTheConnection) {
  // stage is the code the exchange returns, and sys_errno the system error behind it. It is 0 for
  // the malformed headers, where the bytes arrived properly and no system call failed.
  struct Case {
    const char* name;
    Script script;
    uint32_t recv_timeout_ms;
    uint32_t capacity;
    int stage;
    int sys_errno;
    std::string error_prefix;
  };
  // Builds a script that reads one request, sends the given bytes and then keeps the connection
  // open. An empty list makes the peer fall silent, so the client runs into its time-out instead
  // of seeing an end of stream. The bytes are captured by value because the script outlives this
  // call.
  auto after_request = [](std::vector<uint8_t> bytes) {
    return Script([bytes](PeerConn& p) {
      if (!read_request(p).ok) return;
      p.write_all(bytes);
      p.sees_end_of_stream();  // holds the connection until the client gives up on it
    });
  };
  FrameShape bad_magic;
  bad_magic.magic = 0x47474747;
  FrameShape announces_9;
  announces_9.header_only = true;
  announces_9.announced_len = 9;
  std::vector<uint8_t> cut = reply_frame(MSG_REPLY_OK, std::vector<uint8_t>(10, 1));
  // The header still announces 10 bytes but 4 remain. As the peer holds the connection open, the
  // expected error is ETIMEDOUT, not the ECONNRESET seen when the peer closes.
  cut.resize(WIRE_HEADER_SIZE + 4);
  // The two cases that wait for bytes which do not come use a 200 ms time-out, so the test does
  // not sit through the handle's 10 s. The announced 9 bytes against room for 8 test the size
  // limit one byte over.
  const Case cases[] = {
      {"closed before the reply", Script([](PeerConn& p) { read_request(p); }), 0, 8, KAVRIN_RAW_NO_REPLY, ECONNRESET,
       "recv header failed: "},
      {"silent past the receive timeout", after_request({}), 200, 8, KAVRIN_RAW_NO_REPLY, ETIMEDOUT,
       "recv header failed: "},
      {"wrong magic", after_request(reply_frame(MSG_REPLY_OK, {}, bad_magic)), 0, 8, KAVRIN_RAW_BAD_HEADER, 0,
       "malformed reply header: magic 0x47474747, payload 0 bytes, room for 8"},
      {"announces more than the room", after_request(reply_frame(MSG_REPLY_OK, {}, announces_9)), 0, 8,
       KAVRIN_RAW_BAD_HEADER, 0, "malformed reply header: magic 0x4c454447, payload 9 bytes, room for 8"},
      {"payload cut short", after_request(cut), 200, 64, KAVRIN_RAW_SHORT_REPLY, ETIMEDOUT, "recv payload failed: "},
  };
  const std::vector<uint8_t> frame = servertest::frame(MSG_PING);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedPeer peer({tc.script});
    Handle c;
    KavrinClientOptions o = loopback_options(peer.port);
    ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
    std::vector<uint8_t> payload(tc.capacity);
    KavrinRawReply raw;
    EXPECT_EQ(kavrin_client_raw_exchange(&c.h, frame.data(), frame.size(), tc.recv_timeout_ms, payload.data(),
                                         tc.capacity, &raw),
              tc.stage);
    EXPECT_EQ(raw.sys_errno, tc.sys_errno);
    EXPECT_EQ(c.error().rfind(tc.error_prefix, 0), 0u) << c.error();
    EXPECT_EQ(kavrin_client_last_status(&c.h), -1);
    EXPECT_EQ(c.h.sock, -1);
    EXPECT_EQ(c.h.saved.valid, 1u);
    // Dropped: the next exchange fails at once without touching the network.
    EXPECT_EQ(kavrin_client_raw_exchange(&c.h, frame.data(), frame.size(), 0, nullptr, 0, &raw),
              KAVRIN_RAW_SEND_FAILED);
    EXPECT_EQ(raw.sys_errno, ENOTCONN);
  }
  KavrinRawReply raw;
  EXPECT_EQ(kavrin_client_raw_exchange(nullptr, frame.data(), frame.size(), 0, nullptr, 0, &raw), -1);
}

TEST(ClientAuth, ArgumentsAreCheckedBeforeAnythingIsSent) {
  // Turns true if the peer reaches the end of the stream without receiving a single byte. It is
  // read after the inner block, when closing the handle has ended that wait and the peer's thread
  // has been joined.
  std::atomic<bool> nothing_sent{false};
  // One character over the 8192 limit, to hit the boundary exactly.
  std::string long_credential(8193, 'k');
  {
    ScriptedPeer peer({[&](PeerConn& c) { nothing_sent = c.sees_end_of_stream(); }});
    Handle c;
    KavrinClientOptions o = loopback_options(peer.port);
    ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
    struct Case {
      uint32_t type;
      const char* credential;
      int32_t allow_insecure;
      std::string error;
    };
    std::vector<Case> cases = {
        {0, "tok", 1, "invalid auth_type 0"},
        {3, "tok", 1, "invalid auth_type 3"},
        {1, "", 1, "empty auth credential"},
        {1, nullptr, 1, "empty auth credential"},
        {1, "secret-token", 0,
         "refusing to send auth credential over a non-TLS connection (enable TLS, or set auth_allow_insecure / "
         "OBRIDB_CLIENT_AUTH_ALLOW_INSECURE for a trusted transport)"},
        {2, long_credential.c_str(), 1, "auth credential too long (8193 > 8192)"},
    };
    for (const Case& tc : cases) {
      // Set on the handle directly, so one connection can serve every row. Rows about other errors
      // allow insecure sending, which keeps the plaintext refusal from hiding the error they test.
      c.h.auth_allow_insecure = tc.allow_insecure;
      EXPECT_EQ(kavrin_client_authenticate(&c.h, tc.type, tc.credential), -1);
      EXPECT_EQ(c.error(), tc.error);
      EXPECT_EQ(kavrin_client_last_status(&c.h), -1);
      // The refusal comes before any I/O, so the stream is still in step and the connection must
      // survive.
      EXPECT_GE(c.h.sock, 0);
    }
  }
  EXPECT_TRUE(nothing_sent.load());
}

TEST(ClientAuth, PlaintextAuthWithoutAllowInsecureFailsTheFirstConnect) {
  std::atomic<bool> nothing_sent{false};
  {
    ScriptedPeer peer({[&](PeerConn& c) { nothing_sent = c.sees_end_of_stream(); }});
    LogCapture log;
    Handle c;
    KavrinClientOptions o = loopback_options(peer.port, &log);
    o.auth_type = KAVRIN_AUTH_BEARER_TOKEN;
    o.auth_credential = "eyJhbGciOiJIUzI1NiJ9.secret";
    // auth_allow_insecure keeps its default of 0. The socket does get connected, but the
    // credential is held back, and the failed authentication makes the whole connect fail, closes
    // the socket and wipes the saved options.
    EXPECT_EQ(kavrin_client_connect(&c.h, &o), -1);
    EXPECT_EQ(c.error().rfind("refusing to send auth credential over a non-TLS connection", 0), 0u) << c.error();
    EXPECT_EQ(c.h.sock, -1);
    EXPECT_EQ(c.h.saved.valid, 0u);
    EXPECT_FALSE(log.any_contains("secret"));
  }
  EXPECT_TRUE(nothing_sent.load());
}

// A failed authentication during reconnect keeps the saved options (a later reconnect can succeed); the
// credential never appears in a text.
TEST(ClientAuth, FailedAuthDuringReconnectKeepsTheSavedOptions) {
  const std::string credential = "k-0123456789-secret";
  // Makes one script that checks the credential and accepts or denies it. accept is captured by
  // value because the script runs after this call has returned; credential may be a reference
  // because it is declared before the peer and outlives it.
  auto auth_then = [&](bool accept) {
    return serve([&credential, accept](const Request& r) {
      if (r.h.msg_type == MSG_AUTH) {
        // The credential starts after 8 bytes: 4 for the type and 4 for the length.
        EXPECT_EQ(std::string(r.payload.begin() + 8, r.payload.end()), credential);
        return accept ? reply_frame(MSG_REPLY_OK, {}) : reply_frame(MSG_REPLY_ERROR, error_payload(35, "denied"));
      }
      return reply_frame(MSG_REPLY_OK, {});
    });
  };
  // Connections in order: the first connect succeeds, the first reconnect is denied, the second
  // reconnect succeeds.
  ScriptedPeer peer({auth_then(true), auth_then(false), auth_then(true)});
  LogCapture log;
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port, &log);
  o.auth_type = KAVRIN_AUTH_API_KEY;
  o.auth_credential = credential.c_str();
  o.auth_allow_insecure = 1;
  ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
  EXPECT_EQ(c.h.saved.valid, 1u);
  // A bit mask of the strings that were kept. Just two are set in these options, the default host
  // and the credential, hence two bits: 1 | 32 = 33.
  EXPECT_EQ(c.h.saved.present, 1u | 32u);
  EXPECT_STREQ(c.h.saved.auth_credential, credential.c_str());
  // The credential lives in the handle's own buffer, and the saved options hold no pointer to the
  // caller's string, which may be gone by the time of a reconnect.
  EXPECT_EQ(c.h.saved.options.auth_credential, nullptr);

  EXPECT_EQ(kavrin_client_reconnect(&c.h), -1);
  EXPECT_EQ(c.error(), "server error 35: denied");
  EXPECT_EQ(kavrin_client_last_status(&c.h), 35);
  EXPECT_TRUE(log.has(3, "auth handshake failed: server error 35: denied"));
  EXPECT_EQ(c.h.sock, -1);
  // Contrast with a first connect, where the same denial wipes the options. Here they have worked
  // before, so a passing refusal must not take away the ability to try again.
  EXPECT_EQ(c.h.saved.valid, 1u);

  ASSERT_EQ(kavrin_client_reconnect(&c.h), 0) << c.error();
  EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), 0) << c.error();
  EXPECT_FALSE(log.any_contains(credential));
  EXPECT_EQ(c.error().find(credential), std::string::npos);

  kavrin_client_wipe_saved(&c.h);
  EXPECT_EQ(c.h.saved.valid, 0u);
  // Clearing the valid flag is not enough: the stored credential itself has to be erased, and an
  // empty first byte is the visible sign of it.
  EXPECT_EQ(c.h.saved.auth_credential[0], 0);
  EXPECT_GE(c.h.sock, 0);  // wiping keeps the connection
  EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), 0) << c.error();
}

TEST(ClientAuth, FailedAuthDuringFirstConnectWipesTheSavedOptions) {
  // The peer denies every request, so the very first authentication fails. With no earlier success
  // behind them the options are not worth keeping, and the reconnect below is refused for lack of
  // them.
  ScriptedPeer peer({serve([](const Request&) { return reply_frame(MSG_REPLY_ERROR, error_payload(35, "no")); })});
  Handle c;
  KavrinClientOptions o = loopback_options(peer.port);
  o.auth_type = KAVRIN_AUTH_BEARER_TOKEN;
  o.auth_credential = "token";
  o.auth_allow_insecure = 1;
  EXPECT_EQ(kavrin_client_connect(&c.h, &o), -1);
  EXPECT_EQ(c.error(), "server error 35: no");
  EXPECT_EQ(c.h.sock, -1);
  EXPECT_EQ(c.h.saved.valid, 0u);
  EXPECT_EQ(kavrin_client_reconnect(&c.h), -1);
  EXPECT_EQ(c.error().rfind("cannot reconnect: no saved connect options", 0), 0u) << c.error();
}

// ---------------------------------------------------------------------------------------------------------------
// A real node.

TEST(ClientRealNode, PingVersionAndAnUnknownMessageOverTheClientPort) {
  // The test does not authenticate, so the node is configured to give unauthenticated connections
  // a role. Declaration order matters again: the server uses the engine and the handle uses the
  // server, and they are destroyed in reverse.
  servertest::EngineUnderTest node{[](NodeConfig& c) { c.unauthenticated_role = LEDGER_ROLE_CLUSTER_ADMIN; }};
  servertest::ServerUnderTest server{node.e(), SERVER_MODE_CLIENT};
  Handle c;
  KavrinClientOptions o = loopback_options(server.port());
  ASSERT_EQ(kavrin_client_connect(&c.h, &o), 0) << c.error();
  EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), 0) << c.error();
  char version[256];
  uint32_t n = 0;
  ASSERT_EQ(client_send_recv(&c.h, MSG_VERSION, nullptr, 0, version, sizeof(version), &n), 0) << c.error();
  // Built from the reported length, since the reply is not relied on to be terminated. Just the
  // program name is compared, so a new release number does not break the test.
  EXPECT_EQ(std::string(version, n).rfind("obridbd ", 0), 0u);
  // A retired single-item write: refused with a status, and the connection stays.
  EXPECT_EQ(client_send_recv(&c.h, MSG_TRANSFER, nullptr, 0, nullptr, 0, nullptr), -1);
  // The same status and text as the scripted error case in the framing tests, now produced by a
  // real server, which ties that scripted reply to actual behaviour.
  EXPECT_EQ(kavrin_client_last_status(&c.h), 19);
  EXPECT_EQ(c.error(), "server error 19: unknown msg_type");
  EXPECT_GE(c.h.sock, 0);
  EXPECT_EQ(client_send_recv(&c.h, MSG_PING, nullptr, 0, nullptr, 0, nullptr), 0) << c.error();
}
