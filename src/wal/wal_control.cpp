// Control frames (metadata, cluster configuration, no-op) and the config-frame log that tells the consensus
// layer which configurations are committed and which are still pending on the log.
// Invariant: a metadata body travels with its own length and CRC, so a reader tells damage from a valid body;
// a refused control write never waits; config-log callbacks run under the log's lock and must not write.
// Callers: the engine (metadata), consensus (configuration, no-op, visits), the frame writer (notes).
#include <stdlib.h>

#include "wal/wal_internal.h"
#include "foundation/ledger_endian.h"

// Writes control frames through the ordinary submit path and keeps an in-memory list of
// configuration frames. The submit functions check sizes, fill a batch, block in
// wal_submit_and_wait and return its result, with 0 for failure; the batch is freed after its
// outcome has been read. Metadata gets a small header that the decoder checks before it exposes
// the body. The configuration list is an array guarded by cfglog_mutex and usable while cfglog_on
// is set: notes append, visits retire committed entries, drops cut off a lane's tail, and a
// generation counter follows these changes.
static_assert(WAL_METADATA_HEADER_SIZE == 16);

namespace {

// Takes over the batch and frees it whatever the outcome, so callers must not touch it afterwards.
// The failure message reads the batch's error fields, which is why the free comes last.
uint64_t submit_control(WalState* wal, WalSubmitBatch* b, const char* what, uint64_t term, uint64_t global_seq,
                        bool log_failure) {
  uint64_t got = wal_submit_and_wait(wal, b);
  if (got == 0 && log_failure) {
    WAL_LOG(LOG_LEVEL_WARN, "ctrl_frame_submit_failed",
            "[WAL] %s frame submit failed: error=%d result_code=%u len=%u term=%llu global_seq=%llu (unhealthy=%d)",
            what, int(b->failed), unsigned(b->status), b->payload_len, (unsigned long long)term,
            (unsigned long long)global_seq, int(wal->unhealthy.load()));
  }
  wal_batch_free(wal, b);
  return got;
}

}  // namespace

uint64_t wal_metadata_submit_and_wait_ex(WalState* wal, uint32_t kind, uint64_t term, const void* body,
                                         uint64_t body_len, uint64_t global_seq) {
  // The upper bound keeps the total length within 32 bits: 0xFFFFFFEF plus the 16 header bytes is
  // exactly 0xFFFFFFFF. A null body is accepted only with length 0.
  if (wal == nullptr || (body == nullptr && body_len > 0) || body_len > 0xFFFFFFEFull) return 0;
  if (WAL_METADATA_HEADER_SIZE + body_len > wal->max_payload) return 0;
  uint32_t len = uint32_t(WAL_METADATA_HEADER_SIZE + body_len);
  WalSubmitBatch* b = wal_batch_alloc(wal, len);
  if (b == nullptr) return 0;
  uint8_t* p = b->payload;
  // Clearing the header first leaves bytes 6 and 7 at zero, which wal_metadata_decode insists on.
  // The fixed offsets are the magic at 0, the constant 1 at 4, kind at 5, body length at 8, CRC at
  // 12 and the body at 16.
  memset(p, 0, WAL_METADATA_HEADER_SIZE);
  put_u32le(p, WAL_METADATA_MAGIC);
  p[4] = 1;
  // Just the low 8 bits of kind are stored, so values must stay within 0 to 255 to come back
  // unchanged.
  p[5] = uint8_t(kind);
  put_u32le(p + 8, uint32_t(body_len));
  put_u32le(p + 12, body_len == 0 ? 0 : wal_crc32(body, body_len));
  if (body_len > 0) memcpy(p + WAL_METADATA_HEADER_SIZE, body, body_len);
  b->payload_len = len;
  b->count = 0;
  b->ledger_id = 0;
  b->term = term;
  b->frame_type = WAL_FRAME_TYPE_METADATA;
  b->global_seq = global_seq;
  return submit_control(wal, b, "metadata", term, global_seq, true);
}

uint64_t wal_metadata_submit_and_wait(WalState* wal, uint32_t kind, uint64_t term, const void* body,
                                      uint64_t body_len) {
  return wal_metadata_submit_and_wait_ex(wal, kind, term, body, body_len, 0);
}

uint64_t wal_config_submit_and_wait_ex(WalState* wal, uint64_t term, const void* payload, uint32_t len,
                                       uint64_t global_seq) {
  if (wal == nullptr) return 0;
  // The caller may already hold a global seq for this frame. Refusing the frame leaves that number
  // without a write, so it is counted as wasted; a global_seq of 0 means none was given.
  if (len == 0 || payload == nullptr || len > wal->max_payload) {
    if (global_seq != 0) wal->counters.wasted_global_seqs.fetch_add(1);
    return 0;
  }
  WalSubmitBatch* b = wal_batch_alloc(wal, len);
  if (b == nullptr) return 0;
  memcpy(b->payload, payload, len);
  b->payload_len = len;
  b->frame_type = WAL_FRAME_TYPE_CONFIG;
  b->term = term;
  b->global_seq = global_seq;
  uint64_t got = wal_submit_and_wait(wal, b);
  if (got == 0) {
    WAL_LOG(LOG_LEVEL_WARN, "ctrl_frame_submit_failed",
            "[WAL] config frame submit failed: error=%d result_code=%u len=%u term=%llu global_seq=%llu (unhealthy=%d)",
            int(b->failed), unsigned(b->status), len, (unsigned long long)term, (unsigned long long)global_seq,
            int(wal->unhealthy.load()));
  }
  wal_batch_free(wal, b);
  return got;
}

uint64_t wal_config_submit_and_wait(WalState* wal, uint64_t term, const void* payload, uint32_t len) {
  // Checks the arguments itself and passes global seq 0, so a refusal here does not touch the
  // wasted counter.
  if (wal == nullptr || len == 0 || payload == nullptr || len > wal->max_payload) return 0;
  return wal_config_submit_and_wait_ex(wal, term, payload, len, 0);
}

// The frame has the data type and is told apart by its ledger_id and a count of 0; its payload is
// just the term. Failures are returned without a log line.
uint64_t wal_noop_submit_and_wait(WalState* wal, uint64_t term, uint32_t lane, uint64_t global_seq) {
  if (wal == nullptr || wal->max_payload < WAL_NOOP_PAYLOAD_BYTES) return 0;
  WalSubmitBatch* b = wal_batch_alloc(wal, WAL_NOOP_PAYLOAD_BYTES);
  if (b == nullptr) return 0;
  put_u64le(b->payload, term);
  b->payload_len = WAL_NOOP_PAYLOAD_BYTES;
  b->ledger_id = WAL_BATCH_KIND_NOOP;
  b->count = 0;
  b->frame_type = WAL_FRAME_TYPE_DATA;
  b->term = term;
  // Clamping avoids a silent wrap: lane 70000 becomes 65535, where a bare cast would turn it into
  // lane 4464.
  b->lane = uint16_t(lane > 0xFFFF ? 0xFFFF : lane);
  b->global_seq = global_seq;
  return submit_control(wal, b, "noop", term, global_seq, false);
}

int wal_metadata_decode(const WalFrameHeader* h, const uint8_t* payload, uint32_t payload_len,
                        WalMetadataDecoded* out) {
  if (h == nullptr || out == nullptr) return -1;
  // The output is cleared before the checks, so a rejected frame leaves no fields from an earlier
  // decode.
  memset(out, 0, sizeof(*out));
  if (payload_len < WAL_METADATA_HEADER_SIZE || payload == nullptr || h->frame_type != WAL_FRAME_TYPE_METADATA)
    return -1;
  uint64_t first8 = get_u64le(payload);
  // Reads eight bytes as one little-endian number. The first test demands that bytes 6 and 7 are
  // zero; the 40-bit mask then compares the magic and the constant 1 in byte 4, leaving byte 5,
  // the kind, free to vary.
  if (first8 >= (1ULL << 48) || (first8 & 0xFFFFFFFFFFULL) != (uint64_t(WAL_METADATA_MAGIC) | (1ULL << 32))) return -1;
  uint32_t body_len = get_u32le(payload + 8);
  uint32_t body_crc = get_u32le(payload + 12);
  // The lengths must match exactly, so trailing bytes are refused too: a body length of 4 needs a
  // payload of 20. The 64-bit sum cannot wrap.
  if (uint64_t(payload_len) != uint64_t(WAL_METADATA_HEADER_SIZE) + body_len) return -1;
  if (body_len > 0 && wal_crc32(payload + WAL_METADATA_HEADER_SIZE, body_len) != body_crc) return -1;
  // The writer stores CRC 0 for an empty body, so another value here means damage.
  if (body_len == 0 && body_crc != 0) return -1;
  out->kind = payload[5];
  // Points into the caller's payload without a copy, so it is valid only as long as that buffer.
  out->body = body_len > 0 ? payload + WAL_METADATA_HEADER_SIZE : nullptr;
  out->body_len = body_len;
  return 0;
}

uint64_t wal_cfglog_generation(WalState* wal) {
  if (wal == nullptr) return 0;
  pthread_mutex_lock(&wal->cfglog_mutex);
  uint64_t g = wal->cfglog_generation;
  pthread_mutex_unlock(&wal->cfglog_mutex);
  return g;
}

// Records a configuration frame and first removes entries of the same lane at or after its seq,
// since a rewritten position replaces what stood there. The payload is copied before locking,
// which keeps that allocation out of the critical section.
void wal_cfglog_note(WalState* wal, uint32_t lane, uint64_t seq, uint64_t global_seq, uint64_t term,
                     const uint8_t* payload, uint32_t len) {
  if (wal == nullptr) return;
  uint8_t* copy = nullptr;
  if (len > 0) {
    copy = static_cast<uint8_t*>(malloc(len));
    if (copy == nullptr) {
      WAL_LOG(LOG_LEVEL_ERROR, "cfglog_oom",
              "[WAL] could not record config frame lane=%u seq=%llu in the log-config tracker (OOM): quorum decisions "
              "keep using the previous config until the next config frame",
              lane, (unsigned long long)seq);
      return;
    }
    memcpy(copy, payload, len);
  }
  pthread_mutex_lock(&wal->cfglog_mutex);
  if (!wal->cfglog_on) {
    pthread_mutex_unlock(&wal->cfglog_mutex);
    free(copy);
    return;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < wal->cfglog_count; i++) {
    WalConfigLogEntry& e = wal->cfglog[i];
    if (e.lane == lane && e.seq >= seq) {
      free(e.payload);
      continue;
    }
    // kept is at most i, so packing in place cannot overwrite an entry not yet looked at. The
    // payload pointer moves with the entry.
    wal->cfglog[kept++] = e;
  }
  wal->cfglog_count = kept;
  if (wal->cfglog_count == wal->cfglog_capacity) {
    // Capacity goes 0, 8, 16, 32 and so on. If realloc fails, the old array is still valid and
    // stays in use.
    uint32_t cap = wal->cfglog_capacity == 0 ? 8 : wal->cfglog_capacity * 2;
    void* grown = realloc(wal->cfglog, sizeof(WalConfigLogEntry) * cap);
    if (grown == nullptr) {
      pthread_mutex_unlock(&wal->cfglog_mutex);
      free(copy);
      WAL_LOG(LOG_LEVEL_ERROR, "cfglog_oom",
              "[WAL] could not record config frame lane=%u seq=%llu in the log-config tracker (OOM)", lane,
              (unsigned long long)seq);
      return;
    }
    wal->cfglog = static_cast<WalConfigLogEntry*>(grown);
    wal->cfglog_capacity = cap;
  }
  // Without a global seq the lane's own seq stands in, so wal_cfglog_visit has a number to
  // compare. The list now owns copy.
  wal->cfglog[wal->cfglog_count++] = WalConfigLogEntry{lane, seq, global_seq != 0 ? global_seq : seq, term, len, copy};
  wal->cfglog_generation++;
  pthread_mutex_unlock(&wal->cfglog_mutex);
}

uint64_t wal_cfglog_visit(WalState* wal, uint64_t committed_seq, WalConfigLogFn committed_fn, WalConfigLogFn pending_fn,
                          void* ctx) {
  if (wal == nullptr) return 0;
  pthread_mutex_lock(&wal->cfglog_mutex);
  if (!wal->cfglog_on) {
    pthread_mutex_unlock(&wal->cfglog_mutex);
    return 0;
  }
  // Nothing is committed yet: the entries are shown as pending and the list stays as it is.
  if (committed_seq == 0) {
    if (pending_fn != nullptr)
      for (uint32_t i = 0; i < wal->cfglog_count; i++) pending_fn(ctx, &wal->cfglog[i]);
    uint64_t g = wal->cfglog_generation;
    pthread_mutex_unlock(&wal->cfglog_mutex);
    return g;
  }
  uint32_t kept = 0;
  bool removed = false;
  for (uint32_t i = 0; i < wal->cfglog_count; i++) {
    WalConfigLogEntry& e = wal->cfglog[i];
    // An entry exactly at committed_seq is committed. With committed_seq 10 and entries 8, 10 and
    // 12, the first two are reported and freed and 12 stays. Committed entries are removed even
    // without a callback.
    if (e.global_seq > committed_seq) {
      if (pending_fn != nullptr) pending_fn(ctx, &e);
      wal->cfglog[kept++] = e;
      continue;
    }
    // The callback must copy what it wants to keep, because the payload is freed right after it
    // returns.
    if (committed_fn != nullptr) committed_fn(ctx, &e);
    free(e.payload);
    removed = true;
  }
  wal->cfglog_count = kept;
  if (removed) wal->cfglog_generation++;
  uint64_t g = wal->cfglog_generation;
  pthread_mutex_unlock(&wal->cfglog_mutex);
  return g;
}

// Switching cfglog_on off makes later notes, visits and drops return early. A repeated call finds
// a null array and a count of 0, so it frees nothing twice.
void wal_cfglog_destroy(WalState* wal) {
  if (wal == nullptr) return;
  pthread_mutex_lock(&wal->cfglog_mutex);
  for (uint32_t i = 0; i < wal->cfglog_count; i++) free(wal->cfglog[i].payload);
  free(wal->cfglog);
  wal->cfglog = nullptr;
  wal->cfglog_count = 0;
  wal->cfglog_capacity = 0;
  wal->cfglog_on = 0;
  pthread_mutex_unlock(&wal->cfglog_mutex);
}

void wal_cfglog_drop_from(WalState* wal, uint32_t lane, uint64_t seq) {
  if (wal == nullptr) return;
  pthread_mutex_lock(&wal->cfglog_mutex);
  if (!wal->cfglog_on) {
    pthread_mutex_unlock(&wal->cfglog_mutex);
    return;
  }
  uint32_t kept = 0;
  bool dropped = false;
  for (uint32_t i = 0; i < wal->cfglog_count; i++) {
    WalConfigLogEntry& e = wal->cfglog[i];
    // Compares the lane's own seq, not the global one. Dropping lane 2 from seq 5 removes its
    // entries 5 and 9 but keeps its entry 4 and entry 7 of lane 1.
    if (e.lane == lane && e.seq >= seq) {
      free(e.payload);
      dropped = true;
      continue;
    }
    wal->cfglog[kept++] = e;
  }
  wal->cfglog_count = kept;
  // The generation moves only if something went, so a drop without a match does not look like a
  // change.
  if (dropped) wal->cfglog_generation++;
  pthread_mutex_unlock(&wal->cfglog_mutex);
}
