// The export-position registry's two files: history_export_pins.dat (the whole registry, versions 1..8 read, 7 and
// 8 written atomically) and history_export_readto.dat (the served-through overlay, rewritten in place), with the
// lazy load, the merge, registration and the operator's waiver.
// Invariant: a corrupt registry file is never overwritten; a persisted file is always the old or the new image.
// Callers: the other history retention units, with the retention mutex held.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "engine/ledger_engine.h"
#include "engine/ledger_engine_watermark.h"
#include "foundation/ledger_clock.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_endian.h"
#include "foundation/ledger_hlc.h"
#include "foundation/ledger_log.h"
#include "query/ledger_history_retention_internal.h"
#include "query/ledger_history_retention_state.h"
#include "store/ledger_segment.h"

namespace {

constexpr const char* PINS_FILE = "history_export_pins.dat";
constexpr const char* READTO_FILE = "history_export_readto.dat";
constexpr uint32_t PINS_PATH_MAX = 320;
constexpr uint32_t OFF_ENTRIES = 16;
constexpr uint32_t OFF_WAIVED = 8208;
constexpr uint32_t OFF_GROUP_COUNT = 8216;
constexpr uint32_t OFF_GROUPS = 8224;
constexpr uint32_t OFF_FORGET = 8608;
constexpr uint32_t LEGACY_MAX_ENTRIES = 16;
constexpr uint64_t READTO_SYNC_SPACING_MS = 1000;
static_assert(OFF_ENTRIES + EXPORT_PIN_SLOTS * EXPORT_PIN_ENTRY_SIZE == OFF_WAIVED);
static_assert(OFF_GROUPS + EXPORT_GROUP_SLOTS * EXPORT_GROUP_ENTRY_SIZE == OFF_FORGET);
static_assert(OFF_FORGET + EXPORT_PIN_SLOTS * EXPORT_FORGET_RECORD_SIZE + 8 == EXPORT_PINS_V8_SIZE);
static_assert(OFF_FORGET + 8 == EXPORT_PINS_V7_SIZE);
static_assert(8 + EXPORT_PIN_SLOTS * EXPORT_READTO_ENTRY_SIZE + 8 == EXPORT_READTO_SIZE);

// Versions 1..6: entry size, exact file size (0 = at least min_size), CRC offset, waiver offset (0 = none).
struct LegacyLayout {
  uint32_t entry_size, min_size, exact_size, crc_at, waived_at;
};
constexpr LegacyLayout LEGACY[7] = {
    {0, 0, 0, 0, 0},        {24, 408, 0, 400, 0},         {40, 664, 0, 656, 0},          {48, 792, 0, 784, 0},
    {56, 920, 920, 912, 0}, {72, 1184, 1184, 1176, 1168}, {112, 1824, 1824, 1816, 1808},
};

void entry_encode(const ExportPinEntry& e, uint8_t* p) {
  put_u64le(p + 0, e.pipeline_id);
  put_u64le(p + 8, e.credit);
  put_u64le(p + 16, e.renewed_ms);
  put_u64le(p + 24, e.acked_ms);
  put_u32le(p + 32, e.flags);
  put_u32le(p + 36, e.shared_stamp);
  put_u64le(p + 40, e.last_ack);
  put_u64le(p + 48, e.registration_stamp);
  put_u64le(p + 56, e.first_seen);
  put_u64le(p + 64, e.served_through);
  put_u64le(p + 72, e.vouched_from);
  put_u64le(p + 80, e.vouched_through);
  put_u64le(p + 88, e.inherited_serve_bound);
  put_u64le(p + 96, e.owner_hash);
  put_u64le(p + 104, e.generation);
  put_u64le(p + 112, e.group_id);
  put_u32le(p + 120, e.member_index);
  put_u32le(p + 124, e.member_count);
}

ExportPinEntry entry_decode(const uint8_t* p) {
  ExportPinEntry e{};
  e.pipeline_id = get_u64le(p + 0);
  e.credit = get_u64le(p + 8);
  e.renewed_ms = get_u64le(p + 16);
  e.acked_ms = get_u64le(p + 24);
  e.flags = get_u32le(p + 32);
  e.shared_stamp = get_u32le(p + 36);
  e.last_ack = get_u64le(p + 40);
  e.registration_stamp = get_u64le(p + 48);
  e.first_seen = get_u64le(p + 56);
  e.served_through = get_u64le(p + 64);
  e.vouched_from = get_u64le(p + 72);
  e.vouched_through = get_u64le(p + 80);
  e.inherited_serve_bound = get_u64le(p + 88);
  e.owner_hash = get_u64le(p + 96);
  e.generation = get_u64le(p + 104);
  e.group_id = get_u64le(p + 112);
  e.member_index = get_u32le(p + 120);
  e.member_count = get_u32le(p + 124);
  return e;
}

void group_encode(const ExportGroupEntry& g, uint8_t* p) {
  put_u64le(p + 0, g.group_id);
  put_u32le(p + 8, g.member_count);
  put_u32le(p + 12, g.generation);
  memset(p + 16, 0, 16);
  put_u64le(p + 32, g.owner_hash);
  put_u32le(p + 40, g.flags);
  put_u32le(p + 44, g.plan_epoch);
}

ExportGroupEntry group_decode(const uint8_t* p) {
  ExportGroupEntry g{};
  g.group_id = get_u64le(p + 0);
  g.member_count = get_u32le(p + 8);
  g.generation = get_u32le(p + 12);
  g.owner_hash = get_u64le(p + 32);
  g.flags = get_u32le(p + 40);
  g.plan_epoch = get_u32le(p + 44);
  return g;
}

uint64_t max_stamp(const ExportPinRegistry& reg) {
  uint64_t stamp = 0;
  for (uint32_t i = 0; i < reg.count; ++i) {
    const ExportPinEntry& e = reg.pins[i];
    uint64_t own = e.registration_stamp > e.shared_stamp ? e.registration_stamp : e.shared_stamp;
    if (own > stamp) stamp = own;
  }
  return stamp;
}

bool crc_ok(const uint8_t* bytes, uint32_t crc_at) { return get_u32le(bytes + crc_at) == wal_crc32(bytes, crc_at); }

int decode_legacy(const uint8_t* bytes, uint32_t length, uint32_t version, ExportPinRegistry* reg) {
  const LegacyLayout& layout = LEGACY[version];
  if (layout.exact_size != 0 ? length != layout.exact_size : length < layout.min_size) return -1;
  uint32_t count = get_u32le(bytes + 8);
  if (count > LEGACY_MAX_ENTRIES || !crc_ok(bytes, layout.crc_at)) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t slot[EXPORT_PIN_ENTRY_SIZE] = {};
    memcpy(slot, bytes + OFF_ENTRIES + i * layout.entry_size, layout.entry_size);
    if (version == 1) memset(slot + 8, 0, 8);  // a fetch cursor, never an export position
    if (version == 2) memset(slot + 36, 0, 4);
    ExportPinEntry e = entry_decode(slot);
    if (version == 2) e.last_ack = e.credit;
    if (version == 4) {
      e.first_seen = 0;
      e.served_through = EXPORT_SERVED_UNKNOWN;
    }
    reg->pins[i] = e;
  }
  reg->count = count;
  if (layout.waived_at != 0) reg->waived_through = get_u64le(bytes + layout.waived_at);
  reg->dirty = true;  // rewritten in the current format at the next persist
  return 0;
}

int decode_current(const uint8_t* bytes, uint32_t length, uint32_t version, ExportPinRegistry* reg) {
  uint32_t size = version == 8 ? EXPORT_PINS_V8_SIZE : EXPORT_PINS_V7_SIZE;
  if (length != size) return -1;
  uint32_t count = get_u32le(bytes + 8), group_count = get_u32le(bytes + OFF_GROUP_COUNT);
  if (count > EXPORT_PIN_SLOTS || group_count > EXPORT_GROUP_SLOTS || !crc_ok(bytes, size - 8)) return -1;
  for (uint32_t i = 0; i < EXPORT_PIN_SLOTS; ++i)
    reg->pins[i] = entry_decode(bytes + OFF_ENTRIES + i * 128);
  for (uint32_t i = 0; i < EXPORT_GROUP_SLOTS; ++i)
    reg->groups[i] = group_decode(bytes + OFF_GROUPS + i * 48);
  reg->count = count;
  reg->group_count = group_count;
  reg->waived_through = get_u64le(bytes + OFF_WAIVED);
  if (version == 8) {
    for (uint32_t i = 0; i < EXPORT_PIN_SLOTS; ++i) {
      const uint8_t* p = bytes + OFF_FORGET + i * EXPORT_FORGET_RECORD_SIZE;
      ExportForgetRecord f{get_u64le(p), get_u32le(p + 8), get_u16le(p + 12), get_u16le(p + 14)};
      bool stray = i >= count || f.state > EXPORT_FORGET_PROPOSED ||
                   (f.flags & ~(EXPORT_FORGET_ANNOUNCED | EXPORT_FORGET_FINAL)) != 0 ||
                   (reg->pins[i].flags & EXPORT_PIN_FORGOTTEN) != 0;
      reg->forget[i] = stray ? ExportForgetRecord{} : f;
    }
  }
  return 0;
}

void log_corrupt(const char* path) {
  ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_pins_corrupt",
                     "[history] %s is unreadable or fails its CRC; export-gated history purge is BLOCKED (a lapsed "
                     "pipeline's position may be in it). Inspect it, or delete it with the node stopped: pipelines "
                     "then have to renew and durably ack again before anything is purged",
                     path);
}

// The directory part of a path: up to the last '/'; "/" when that is the first character, "." without one.
void dir_of(const char* path, char* out, size_t capacity) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    snprintf(out, capacity, ".");
  } else if (slash == path) {
    snprintf(out, capacity, "/");
  } else {
    snprintf(out, capacity, "%.*s", int(slash - path), path);
  }
}

// Temp file, one write, fsync, rename, fsync of the directory; every sync passes the observer.
int write_atomically(const char* path, const uint8_t* image, uint32_t length) {
  char tmp[PINS_PATH_MAX + 8];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t wrote = write(fd, image, length);
  int failed = wrote != ssize_t(length) ? (wrote < 0 ? errno : EIO) : 0;
  if (failed == 0 && ledger_sync_fd(fd, LEDGER_SYNC_FSYNC) != 0) failed = errno;
  if (close(fd) != 0 && failed == 0) failed = errno;
  if (failed == 0 && rename(tmp, path) != 0) failed = errno;
  if (failed == 0) {
    char dir[PINS_PATH_MAX];
    dir_of(path, dir, sizeof dir);
    if (ledger_fsync_dir(dir) != 0) failed = errno;
  }
  if (failed != 0) {
    unlink(tmp);
    errno = failed;
    return -1;
  }
  return 0;
}

}  // namespace

HrClock hr_clock(LedgerEngine* engine) {
  HistoryRetention* hr = engine->retention;
  if (hr != nullptr && hr->registry.virtual_now_ms != 0) {
    uint64_t now = hr->registry.virtual_now_ms;
    return HrClock{now, now, now};
  }
  HrClock clock{};
  clock.cluster_ms = ledger_now_ms();
  clock.wall_ms = ledger_wall_now_ms();
  clock.hlc_ms = ledger_hlc_physical_ms(engine_hlc_now(engine));
  return clock;
}

int hr_pins_decode(const uint8_t* bytes, uint32_t length, ExportPinRegistry* reg, uint32_t* out_version) {
  if (bytes == nullptr || length < 8 || get_u32le(bytes) != EXPORT_PINS_MAGIC) return -1;
  uint32_t version = get_u32le(bytes + 4);
  int rc = -1;
  if (version >= 1 && version <= 6) rc = decode_legacy(bytes, length, version, reg);
  if (version == 7) rc = decode_current(bytes, length, 7, reg);
  if (rc != 0) {  // any other combination is tried as version 8
    version = 8;
    rc = decode_current(bytes, length, 8, reg);
  }
  if (rc != 0) return -1;
  if (version >= 4) reg->stamp_high_water = uint32_t(max_stamp(*reg));
  if (out_version != nullptr) *out_version = version;
  return 0;
}

uint32_t hr_pins_encode(const ExportPinRegistry* reg, uint8_t* out) {
  uint32_t version = 7;
  for (uint32_t i = 0; i < reg->count; ++i) {
    if (reg->forget[i].state != EXPORT_FORGET_NONE) version = 8;
  }
  uint32_t size = version == 8 ? EXPORT_PINS_V8_SIZE : EXPORT_PINS_V7_SIZE;
  memset(out, 0, size);
  put_u32le(out, EXPORT_PINS_MAGIC);
  put_u32le(out + 4, version);
  put_u32le(out + 8, reg->count);
  put_u32le(out + 12, uint32_t(max_stamp(*reg)));
  for (uint32_t i = 0; i < EXPORT_PIN_SLOTS; ++i)
    entry_encode(reg->pins[i], out + OFF_ENTRIES + i * 128);
  put_u64le(out + OFF_WAIVED, reg->waived_through);
  put_u32le(out + OFF_GROUP_COUNT, reg->group_count);
  for (uint32_t i = 0; i < EXPORT_GROUP_SLOTS; ++i)
    group_encode(reg->groups[i], out + OFF_GROUPS + i * 48);
  if (version == 8) {
    for (uint32_t i = 0; i < EXPORT_PIN_SLOTS; ++i) {
      uint8_t* p = out + OFF_FORGET + i * EXPORT_FORGET_RECORD_SIZE;
      put_u64le(p, reg->forget[i].forget_point);
      put_u32le(p + 8, reg->forget[i].drop_time);
      put_u16le(p + 12, reg->forget[i].state);
      put_u16le(p + 14, reg->forget[i].flags);
    }
  }
  put_u32le(out + size - 8, wal_crc32(out, size - 8));
  return size;
}

int hr_registry_path(LedgerEngine* engine, const char* name, char* out, uint32_t capacity) {
  if (engine->segments == nullptr || engine->segments->path[0] == '\0') return -1;
  int n = snprintf(out, capacity, "%s/%s", engine->segments->path, name);
  return n > 0 && uint32_t(n) < capacity ? 0 : -1;
}

void hr_pins_load_file_locked(LedgerEngine* engine) {
  HistoryRetention* hr = engine->retention;
  ExportPinRegistry& reg = hr->registry;
  reg.loaded = true;
  reg.count = 0;
  memset(reg.forget, 0, sizeof reg.forget);
  memset(hr->autoforget.slots, 0, sizeof hr->autoforget.slots);
  char path[PINS_PATH_MAX];
  if (hr_registry_path(engine, PINS_FILE, path, sizeof path) != 0) return;  // no segments directory: nothing kept
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    reg.corrupt = true;
    ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_pins_unreadable",
                       "[history] %s cannot be opened (%s); export-gated history purge is BLOCKED", path,
                       strerror(errno));
    return;
  }
  static thread_local uint8_t image[EXPORT_PINS_V8_SIZE];  // per thread: ~10 KB kept off the stack
  ssize_t got = ledger_pread_full(fd, image, sizeof image, 0);
  close(fd);
  uint32_t version = 0;
  ExportPinRegistry* decoded = new ExportPinRegistry();  // ~10 KB: kept off the stack
  if (got < 0 || hr_pins_decode(image, uint32_t(got), decoded, &version) != 0) {
    delete decoded;
    reg.corrupt = true;
    log_corrupt(path);
    return;
  }
  reg.count = decoded->count;
  memcpy(reg.pins, decoded->pins, sizeof reg.pins);
  memcpy(reg.forget, decoded->forget, sizeof reg.forget);
  memcpy(reg.groups, decoded->groups, sizeof reg.groups);
  reg.group_count = decoded->group_count;
  reg.waived_through = decoded->waived_through;
  if (version >= 4) reg.stamp_high_water = decoded->stamp_high_water;
  if (decoded->dirty) reg.dirty = true;
  delete decoded;
  if (version == 1) {
    ledger_log_message(LOG_LEVEL_WARN, "history", "history_export_pins_v1_upgraded",
                       "[history] %s was written by a build that recorded fetch cursors as export positions; its %u "
                       "pipeline(s) are kept but must durably ack again before history is purged",
                       path, reg.count);
  }
}

void hr_readto_merge_locked(LedgerEngine* engine) {
  ExportPinRegistry& reg = engine->retention->registry;
  char path[PINS_PATH_MAX];
  if (hr_registry_path(engine, READTO_FILE, path, sizeof path) != 0) return;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  uint8_t image[EXPORT_READTO_SIZE];
  ssize_t got = ledger_pread_full(fd, image, sizeof image, 0);
  close(fd);
  if (got != ssize_t(sizeof image) || get_u32le(image) != EXPORT_READTO_MAGIC) return;
  uint32_t count = get_u32le(image + 4);
  if (count > EXPORT_PIN_SLOTS || !crc_ok(image, EXPORT_READTO_SIZE - 8)) return;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = image + 8 + i * EXPORT_READTO_ENTRY_SIZE;
    uint64_t id = get_u64le(p), first_seen = get_u64le(p + 8), served = get_u64le(p + 16), gen = get_u64le(p + 24);
    for (uint32_t s = 0; s < reg.count; ++s) {
      ExportPinEntry& e = reg.pins[s];
      if (e.pipeline_id != id || e.first_seen != first_seen || e.generation != gen) continue;
      if (e.served_through != EXPORT_SERVED_UNKNOWN && served != EXPORT_SERVED_UNKNOWN && served > e.served_through) {
        e.served_through = served;
      }
    }
  }
}

int hr_pins_persist_locked(LedgerEngine* engine) {
  ExportPinRegistry& reg = engine->retention->registry;
  char path[PINS_PATH_MAX];
  if (hr_registry_path(engine, PINS_FILE, path, sizeof path) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (reg.corrupt) {
    if (!reg.not_overwritten_logged) {
      reg.not_overwritten_logged = true;
      ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_pins_not_overwritten",
                         "[history] %s is corrupt and is NOT being overwritten; export positions are held in memory "
                         "only and export-gated purge stays blocked. To clear: stop the node, move the file aside, "
                         "restart (every pipeline then renews and durably acks again)",
                         path);
    }
    errno = EROFS;
    return -1;
  }
  static thread_local uint8_t image[EXPORT_PINS_V8_SIZE];  // per thread: ~10 KB kept off the stack
  uint32_t length = hr_pins_encode(&reg, image);
  if (write_atomically(path, image, length) != 0) return -1;
  reg.dirty = false;
  return 0;
}

void hr_readto_write_locked(LedgerEngine* engine) {
  ExportPinRegistry& reg = engine->retention->registry;
  if (!reg.readto_open_tried) {
    reg.readto_open_tried = true;
    char path[PINS_PATH_MAX];
    if (hr_registry_path(engine, READTO_FILE, path, sizeof path) == 0) {
      reg.readto_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
  }
  if (reg.readto_fd < 0) return;
  uint8_t image[EXPORT_READTO_SIZE] = {};
  put_u32le(image, EXPORT_READTO_MAGIC);
  put_u32le(image + 4, reg.count);
  for (uint32_t i = 0; i < reg.count; ++i) {
    uint8_t* p = image + 8 + i * EXPORT_READTO_ENTRY_SIZE;
    put_u64le(p, reg.pins[i].pipeline_id);
    put_u64le(p + 8, reg.pins[i].first_seen);
    put_u64le(p + 16, reg.pins[i].served_through);
    put_u64le(p + 24, reg.pins[i].generation);
  }
  put_u32le(image + EXPORT_READTO_SIZE - 8, wal_crc32(image, EXPORT_READTO_SIZE - 8));
  if (pwrite(reg.readto_fd, image, sizeof image, 0) != ssize_t(sizeof image)) return;
  uint64_t now = hr_clock(engine).cluster_ms;
  uint64_t last = reg.last_readto_sync_ms;
  if (last != 0 && last <= now && now - last < READTO_SYNC_SPACING_MS) return;
  reg.last_readto_sync_ms = now != 0 ? now : 1;
  (void)ledger_sync_fd(reg.readto_fd, LEDGER_SYNC_FDATASYNC);  // best effort: a lost sync only loses raises
}

void hr_readto_close_locked(LedgerEngine* engine) {
  ExportPinRegistry& reg = engine->retention->registry;
  if (reg.readto_fd >= 0) close(reg.readto_fd);
  reg.readto_fd = -1;
  reg.readto_open_tried = false;  // the next write reopens it
}

int hr_pin_find_or_add_locked(LedgerEngine* engine, uint64_t pipeline, uint64_t renewed_ms, uint64_t first_seen,
                              uint32_t flags, int* out_slot) {
  HistoryRetention* hr = engine->retention;
  ExportPinRegistry& reg = hr->registry;
  *out_slot = -1;
  for (uint32_t i = 0; i < reg.count; ++i) {
    if (reg.pins[i].pipeline_id == pipeline) {
      *out_slot = int(i);
      return 0;
    }
  }
  int slot = -1;
  if (reg.count < EXPORT_PIN_SLOTS) {
    slot = int(reg.count);
  } else {
    for (uint32_t i = 0; i < EXPORT_PIN_SLOTS && slot < 0; ++i) {
      if ((reg.pins[i].flags & EXPORT_PIN_FORGOTTEN) != 0) slot = int(i);
    }
  }
  if (slot < 0) {
    if (!reg.full) {
      ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_pins_full",
                         "[history] export-position registry is full (%u pipelines); pipeline 0x%016llx cannot be "
                         "recorded, so export-gated history purge is BLOCKED. Forget a dead pipeline "
                         "(history_export_forget_pipelines) to free a slot",
                         EXPORT_PIN_SLOTS, (unsigned long long)pipeline);
    }
    reg.full = true;
    return -1;
  }
  ExportPinEntry& e = reg.pins[slot];
  e = ExportPinEntry{};
  reg.forget[slot] = ExportForgetRecord{};
  hr->autoforget.slots[slot] = ExportAfSlot{};
  reg.ack_term[slot] = 0;
  reg.last_seen_ms[slot] = hr_clock(engine).cluster_ms;
  e.pipeline_id = pipeline;
  e.renewed_ms = renewed_ms;
  e.first_seen = first_seen;
  e.served_through = first_seen != 0 ? first_seen - 1 : 0;
  e.flags = flags;
  if (uint32_t(slot) == reg.count) reg.count++;
  uint64_t stamp = max_stamp(reg) + 1;
  e.registration_stamp = stamp;
  reg.stamp_high_water = uint32_t(stamp);
  *out_slot = slot;
  if (hr_pins_persist_logged_locked(engine, pipeline, nullptr) != 0) return -1;
  if ((flags & EXPORT_PIN_UNSEEN) != 0) {
    ledger_log_message(LOG_LEVEL_INFO, "history", "history_export_pipeline_registered",
                       "[history] export pipeline 0x%016llx registered before it was seen reading; it holds ALL "
                       "history on this node until it durably acks an export position (WIRE_EXPORT_REQ_DURABLE_ACK)",
                       (unsigned long long)pipeline);
  } else {
    ledger_log_message(LOG_LEVEL_INFO, "history", "history_export_pipeline_registered",
                       "[history] export pipeline 0x%016llx registered, first seen reading from seq %llu; it holds "
                       "history from there until it durably acks (WIRE_EXPORT_REQ_DURABLE_ACK), and vouches for "
                       "nothing below it: older history is purged only when another pipeline covers it",
                       (unsigned long long)pipeline, (unsigned long long)first_seen);
  }
  return 0;
}

void hr_adopt_waiver_locked(LedgerEngine* engine) {
  ExportPinRegistry& reg = engine->retention->registry;
  if (reg.waiver_adopted) return;
  reg.waiver_adopted = true;
  uint64_t configured = engine->config.history_export_waive_uncovered_through;
  uint64_t committed = engine_export_committed_global_seq(engine);
  uint64_t clamped = configured < committed ? configured : committed;
  if (reg.waived_through >= clamped) return;  // never lowered; a setting of 0 does nothing
  reg.waived_through = clamped;
  reg.dirty = true;
  ledger_log_message_audit(
      LOG_LEVEL_ERROR, "history", "history_export_uncovered_waived",
      "[history] AUDIT: history_export_waive_uncovered_through=%llu (clamped to the committed seq: %llu) -- history "
      "at or below it is treated as exported although no pipeline this node knows was seen reading it; every "
      "pipeline's own hold still applies. Recorded in the registry (it never goes back down); remove the setting",
      (unsigned long long)configured, (unsigned long long)clamped);
  (void)hr_pins_persist_logged_locked(engine, 0, nullptr);
}

void hr_group_encode(const ExportGroupEntry& group, uint8_t* out) { group_encode(group, out); }
ExportGroupEntry hr_group_decode(const uint8_t* bytes) { return group_decode(bytes); }

void hr_lazy_load_locked(LedgerEngine* engine) {
  ExportPinRegistry& reg = engine->retention->registry;
  if (reg.loaded) return;
  hr_pins_load_file_locked(engine);
  if (!reg.corrupt) hr_readto_merge_locked(engine);
  uint64_t now = hr_clock(engine).cluster_ms;
  for (uint64_t& seen : reg.last_seen_ms)
    seen = now;
}

int hr_pins_persist_logged_locked(LedgerEngine* engine, uint64_t pipeline, const char* held) {
  if (hr_pins_persist_locked(engine) == 0) return 0;
  int err = errno;
  engine->retention->registry.dirty = true;
  char tail[96] = "";
  if (pipeline != 0) {
    snprintf(tail, sizeof(tail), "; pipeline 0x%016llx is held in memory only", (unsigned long long)pipeline);
  } else if (held != nullptr) {
    snprintf(tail, sizeof(tail), "; %s", held);
  }
  ledger_log_message(LOG_LEVEL_ERROR, "history", "history_export_pins_persist_failed",
                     "[history] could not persist the export-position registry (%s)%s", strerror(err), tail);
  errno = err;
  return -1;
}
