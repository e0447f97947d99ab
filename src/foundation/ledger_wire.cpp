// The wire frame (see ledger_wire.h).
#include "foundation/ledger_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "foundation/ledger_crc32.h"
#include "foundation/ledger_log.h"
#include "foundation/ledger_status.h"

namespace {

// Ten seconds in nanoseconds, the unit of ledger_mono_ns().
constexpr uint64_t REJECT_WARN_INTERVAL_NS = 10000000000ULL;

// Per process: the rejected-header warning is rate limited for the process, as the log it writes to is.
std::atomic<uint64_t> g_reject_last_ns{0};
// Refusals counted but not logged since the last warning; the next warning reports the number and
// clears it.
std::atomic<uint64_t> g_reject_suppressed{0};

// Least significant byte first, built with shifts, so the result depends on neither the host's
// byte order nor the alignment of p: 300 (0x12C) becomes 2C 01 00 00.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = uint8_t(v >> (8 * i));
}
// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct NamedType {
  uint8_t id;
  const char* name;
};

// Retired identifiers keep their names here, so a log line can still name an old request. An
// identifier without a row, such as 84 or any reply, reads as "unknown".
constexpr NamedType MSG_NAMES[] = {
    {1, "create_account"},
    {2, "transfer"},
    {3, "reserve"},
    {4, "commit"},
    {5, "rollback"},
    {6, "get_balance"},
    {7, "get_transaction"},
    {8, "get_history"},
    {9, "ping"},
    {10, "append_entries"},
    {11, "install_snapshot"},
    {12, "cluster_status"},
    {13, "tiered_transfer"},
    {14, "list_accounts"},
    {15, "list_transfers"},
    {16, "list_pending"},
    {17, "tiered_reserve"},
    {18, "tiered_commit"},
    {19, "tiered_rollback"},
    {20, "list_rejected"},
    {21, "transfer_batch"},
    {22, "search_accounts"},
    {23, "search_transfers"},
    {24, "reserve_batch"},
    {25, "commit_batch"},
    {26, "rollback_batch"},
    {27, "tiered_transfer_batch"},
    {28, "tiered_reserve_batch"},
    {29, "tiered_commit_batch"},
    {30, "tiered_rollback_batch"},
    {31, "update_account"},
    {32, "get_account_history"},
    {33, "ledger_create"},
    {34, "ledger_list"},
    {35, "ledger_get"},
    {36, "ledger_add_source"},
    {37, "ledger_remove_source"},
    {38, "ledger_list_sources"},
    {39, "ledger_set_expiry"},
    {40, "ledger_set_max_amount"},
    {44, "list_account_balances"},
    {48, "source_create"},
    {49, "source_list"},
    {50, "source_get"},
    {51, "source_set_active"},
    {64, "account_set_active"},
    {65, "create_account_batch"},
    {80, "currency_create"},
    {81, "currency_list"},
    {82, "currency_get"},
    {83, "currency_set_active"},
    {96, "cluster_reconfig"},
    {97, "transfer_leadership"},
    {98, "cluster_promote_standby"},
    {112, "auth"},
    {113, "version"},
    {114, "export_cursor"},
    {115, "chain_lookup"},
    {116, "chain_repair"},
    {117, "export_bootstrap"},
    {118, "digest_at_cut"},
};

// Names the first failed check, for a header wire_hdr_valid has refused. The last return tests
// nothing: it relies on payload_len being the one cause left, so a new check there needs its own
// line here.
const char* reject_reason(const WireHeader* h) {
  if (h->magic != WIRE_MAGIC) return "not a ObriDB frame (bad magic)";
  if (h->version != WIRE_VERSION) return "wire version outside this build's window";
  if ((h->flags & WIRE_FLAG_COMPRESSED) != 0) return "compressed payload flag (unsupported)";
  return "payload_len above WIRE_MAX_PAYLOAD";
}

// "unknown" is written first, so each early return (no socket, no peer address, another address
// family) still leaves printable text in out.
void socket_peer_text(int sock, char* out, size_t size) {
  snprintf(out, size, "unknown");
  if (sock < 0) return;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (addr.ss_family == AF_INET) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&addr);
    if (inet_ntop(AF_INET, &a->sin_addr, host, sizeof host) == nullptr) return;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host) == nullptr) return;
    port = ntohs(a->sin6_port);
  } else {
    return;
  }
  snprintf(out, size, "%s:%u", host, port);
}

}  // namespace

bool wire_msg_type_retired(uint8_t msg_type) {
  return (msg_type >= 1 && msg_type <= 5) || msg_type == 13 || (msg_type >= 17 && msg_type <= 19);
}

// The crc is stored as h holds it, not computed. wire_crc32 works on encoded bytes and ignores
// that field, so a sender can encode first, then compute the CRC and fill it in.
void wire_header_encode(const WireHeader* h, uint8_t out[WIRE_HEADER_SIZE]) {
  put32(out + WIRE_OFF_MAGIC, h->magic);
  out[WIRE_OFF_VERSION] = h->version;
  out[WIRE_OFF_MSG_TYPE] = h->msg_type;
  out[WIRE_OFF_FLAGS] = uint8_t(h->flags);
  out[WIRE_OFF_FLAGS + 1] = uint8_t(h->flags >> 8);
  put32(out + WIRE_OFF_PAYLOAD_LEN, h->payload_len);
  put32(out + WIRE_OFF_CRC, h->crc);
  put32(out + WIRE_OFF_DEADLINE_MS, h->deadline_ms);
  put32(out + WIRE_OFF_RESERVED, h->reserved);
}

// Copies fields without judging them; any 24 bytes decode, so wire_hdr_valid has to run before
// payload_len is relied on.
void wire_header_decode(const uint8_t in[WIRE_HEADER_SIZE], WireHeader* h) {
  h->magic = get32(in + WIRE_OFF_MAGIC);
  h->version = in[WIRE_OFF_VERSION];
  h->msg_type = in[WIRE_OFF_MSG_TYPE];
  h->flags = uint16_t(in[WIRE_OFF_FLAGS] | in[WIRE_OFF_FLAGS + 1] << 8);
  h->payload_len = get32(in + WIRE_OFF_PAYLOAD_LEN);
  h->crc = get32(in + WIRE_OFF_CRC);
  h->deadline_ms = get32(in + WIRE_OFF_DEADLINE_MS);
  h->reserved = get32(in + WIRE_OFF_RESERVED);
}

uint32_t wire_crc32(const uint8_t header[WIRE_HEADER_SIZE], const uint8_t* payload, uint32_t payload_len) {
  uint8_t copy[WIRE_HEADER_SIZE];
  // The crc field is zeroed in a copy, which leaves the caller's header bytes untouched and gives
  // sender and receiver the same input whatever the field holds.
  memcpy(copy, header, WIRE_HEADER_SIZE);
  memset(copy + WIRE_OFF_CRC, 0, 4);
  // The running state starts at all ones, passes unfinished from header to payload, and is
  // inverted once at the end.
  uint32_t state = wal_crc32_continue(0xFFFFFFFFu, copy, WIRE_HEADER_SIZE);
  if (payload_len > 0 && payload != nullptr) state = wal_crc32_continue(state, payload, payload_len);
  return ~state;
}

int wire_hdr_valid(const WireHeader* h) {
  if (h == nullptr || (h->flags & WIRE_FLAG_COMPRESSED) != 0) return 0;
  if (h->magic != WIRE_MAGIC || h->version != WIRE_VERSION) return 0;
  // The limit is inclusive: 4194304 passes and 4194305 is refused.
  return h->payload_len <= WIRE_MAX_PAYLOAD ? 1 : 0;
}

const char* wire_msg_type_name(uint32_t msg_type) {
  // Higher bits are dropped before the lookup, so 0x109 is looked up as 9 and gives "ping".
  uint8_t id = uint8_t(msg_type);
  for (const NamedType& t : MSG_NAMES)
    if (t.id == id) return t.name;
  return "unknown";
}

void wire_hdr_reject_warn(int sock, const char* peer, const WireHeader* h) {
  if (h == nullptr) return;
  uint64_t now = ledger_mono_ns();
  uint64_t last = g_reject_last_ns.load();
  // A last of 0 means the window is open. When threads arrive together, the exchange lets one of
  // them log and the others count as suppressed. With a warning at 50 s, refusals at 53 s and 58 s
  // are only counted, and one at 61 s logs "2 more refused".
  if ((last != 0 && now - last < REJECT_WARN_INTERVAL_NS) || !g_reject_last_ns.compare_exchange_strong(last, now)) {
    g_reject_suppressed.fetch_add(1);
    return;
  }
  // Read and cleared in one atomic step, so a refusal counted meanwhile goes into this total or
  // the next one and is not lost.
  uint64_t suppressed = g_reject_suppressed.exchange(0);
  char from[96];
  if (peer != nullptr && peer[0] != 0) {
    // A peer text longer than 95 characters is cut to fit.
    snprintf(from, sizeof from, "%s", peer);
  } else {
    socket_peer_text(sock, from, sizeof from);
  }
  // This only logs; closing the connection is left to the caller. WIRE_VERSION fills both ends of
  // the printed window because one version is accepted.
  ledger_log_message(LOG_LEVEL_WARN, "server", "wire_header_rejected",
                     "[conn] closing connection from %s: %s -- magic=0x%08x version=%u accepted versions=%u..%u "
                     "msg_type=0x%02x flags=0x%04x payload_len=%u. The frame was not executed. Clients, SDKs and "
                     "cluster members must speak a version in this build's window (one release back at most); %llu "
                     "more refused since the last warning\n",
                     from, reject_reason(h), h->magic, unsigned(h->version), unsigned(WIRE_VERSION),
                     unsigned(WIRE_VERSION), unsigned(h->msg_type), unsigned(h->flags), h->payload_len,
                     (unsigned long long)suppressed);
}

// The suppressed count is kept, so the next warning still reports refusals from before the reset.
void wire_hdr_reject_warn_window_reset(void) { g_reject_last_ns.store(0); }

