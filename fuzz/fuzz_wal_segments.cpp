// Fuzzes a whole WAL directory as a stopped node leaves it: the segment files of lane 0, chain_base.dat and
// synced_through.dat, packed in the container. Every input is walked read-only by the offline chain verifier,
// then booted as the node does it: open, chain seeding, replay (which cuts torn tails), shutdown.
// Byte 0 holds the options: whether to boot, clustered or single node, the chain mode, the storage seal, one write
// after replay.
// Invariant: replay hands out only frames whose header decodes, in rising seq order. Seeds: a WAL this build wrote.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ledger_config.h"
#include "foundation/ledger_crc32.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_endian.h"
#include "harness_support.h"
#include "wal/wal.h"

namespace {

// The container's slots, as file names under the WAL directory.
const char* const SLOT_FILES[] = {
    "lane_00/0000000000000001.wal",
    "lane_00/0000000000000002.wal",
    "lane_00/0000000000000003.wal",
    "lane_00/0000000000000004.wal",
    "chain_base.dat",
    "synced_through.dat",
};
constexpr uint32_t SLOT_COUNT = sizeof(SLOT_FILES) / sizeof(SLOT_FILES[0]);

// Options in byte 0.
constexpr uint8_t OPT_CLUSTERED = 0x01;
constexpr uint8_t OPT_SEALED = 0x02;
constexpr uint8_t OPT_WRITE_AFTER = 0x04;
constexpr uint32_t OPT_CHAIN_SHIFT = 3;  // two bits: chain mode 0, 1 or 2 (3 reads as 0)
// The boot costs a writer thread and a few megabytes of tables per input (tens of inputs a second, against
// hundreds for the walk alone), so it runs only for inputs that ask for it.
constexpr uint8_t OPT_BOOT = 0x20;
// Mutated bytes almost never keep a CRC right, so most inputs would stop at the first check. With this bit the
// harness first puts back every CRC the writers would have written (segment headers, frames, the two records),
// and the checks behind the CRCs get the mutated values.
constexpr uint8_t OPT_FIX_CRCS = 0x40;

// A fixed storage key for the sealed variant (the seed writer seals with the same one).
constexpr const char* STORAGE_KEY_HEX = "5f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

constexpr uint32_t FRAME_PAYLOAD_MAX = 1024;

struct Options {
  bool clustered;
  bool sealed;
  bool write_after;
  uint32_t chain_mode;
  bool boot;
  bool fix_crcs;
};

Options options_of(uint8_t byte) {
  Options o;
  o.clustered = (byte & OPT_CLUSTERED) != 0;
  o.sealed = (byte & OPT_SEALED) != 0;
  o.write_after = (byte & OPT_WRITE_AFTER) != 0;
  o.chain_mode = (byte >> OPT_CHAIN_SHIFT) & 3;
  if (o.chain_mode == 3) o.chain_mode = 0;
  o.boot = (byte & OPT_BOOT) != 0;
  o.fix_crcs = (byte & OPT_FIX_CRCS) != 0;
  return o;
}

uint8_t options_byte(const Options& o) {
  return uint8_t((o.clustered ? OPT_CLUSTERED : 0) | (o.sealed ? OPT_SEALED : 0) |
                 (o.write_after ? OPT_WRITE_AFTER : 0) | (o.chain_mode << OPT_CHAIN_SHIFT) | (o.boot ? OPT_BOOT : 0) |
                 (o.fix_crcs ? OPT_FIX_CRCS : 0));
}

// The node configuration of a small test node: the defaults, one lane, small segments, the blocking back end, no
// linger, no archive. The seed writer and the harness use the same one, so seeds open as they were written.
std::unique_ptr<NodeConfig> node_config(const std::string& data_dir, const Options& o) {
  std::unique_ptr<NodeConfig> config(new NodeConfig());
  NodeConfig& c = *config;
  ledger_config_defaults(&c);
  snprintf(c.data_dir, sizeof(c.data_dir), "%s", data_dir.c_str());
  c.wal_dir[0] = 0;
  c.wal_lane_count = 1;
  c.wal_segment_bytes = 8192;
  c.wal_segment_count = 8;
  c.pinned_wal_segments = 2;
  c.wal_max_payload_bytes = FRAME_PAYLOAD_MAX;
  c.max_inflight_batches = 16;
  c.wal_group_flush_ns = 0;
  c.async_flush = 0;
  c.wal_archive_enabled = 0;
  c.wal_write_timeout_us = 5000000;
  c.replica_count = o.clustered ? 1 : 0;
  c.wal_chain_mode = o.chain_mode;
  snprintf(c.wal_backend, sizeof(c.wal_backend), "%s", "sync");
  snprintf(c.wal_direct_io, sizeof(c.wal_direct_io), "%s", "off");
  c.storage_encryption_enabled = o.sealed ? 1 : 0;
  snprintf(c.storage_encryption_key_hex, sizeof(c.storage_encryption_key_hex), "%s", o.sealed ? STORAGE_KEY_HEX : "");
  return config;
}

WalState* open_wal(const NodeConfig* config) {
  WalSettings settings;
  wal_settings_from_config(config, &settings);
  WalState* wal = wal_state_alloc();
  if (wal == nullptr) return nullptr;
  if (wal_open(wal, &settings) != 0) {
    wal_state_free(wal);
    return nullptr;
  }
  return wal;
}

void close_wal(WalState* wal) {
  wal_shutdown(wal);
  wal_state_free(wal);
}

// Submits one data frame of len deterministic bytes and waits: the seq, or 0.
uint64_t append_frame(WalState* wal, uint32_t len, uint64_t index) {
  WalSubmitBatch* b = wal_batch_alloc(wal, len);
  if (b == nullptr) return 0;
  b->lane = 0;
  b->frame_type = WAL_FRAME_TYPE_DATA;
  b->ledger_id = 7;
  b->count = 1;
  b->payload_len = len;
  uint64_t x = index * 0x9E3779B97F4A7C15ULL + 0x1234567ULL;
  for (uint32_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b->payload[i] = uint8_t(x);
  }
  uint64_t seq = wal_submit_and_wait(wal, b);
  wal_batch_free(wal, b);
  return seq;
}

// ---------------------------------------------------------------------------------------------------------
// Seeds.

std::string pack_wal_dir(const std::string& wal_dir, const Options& o) {
  std::vector<fuzz::ContainerPart> parts(SLOT_COUNT);
  for (uint32_t s = 0; s < SLOT_COUNT; s++) {
    std::string path = wal_dir + "/" + SLOT_FILES[s];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    parts[s] = fuzz::part_of(fuzz::read_file(path));
  }
  return std::string(1, char(options_byte(o))) + fuzz::container_pack(parts);
}

// Writes `frames` frames (and a metadata frame in the middle) single-node in the options' chain mode and seal;
// a chain base at `base_seq` when non-zero; then, clustered, opens once more so the synced-through record is
// seeded from the frames. Returns the packed directory, or "" when a step failed.
std::string write_wal(const Options& o, uint32_t frames, uint64_t base_seq) {
  std::string data_dir = fuzz::fresh_dir("seed_node");
  Options single = o;
  single.clustered = false;
  std::unique_ptr<NodeConfig> config = node_config(data_dir, single);
  WalState* wal = open_wal(config.get());
  bool ok = wal != nullptr;
  for (uint32_t i = 1; ok && i <= frames; i++) {
    ok = append_frame(wal, 200 + 37 * (i % 7), i) != 0;
    if (ok && i == frames / 2) {
      const char body[] = "seed-metadata";
      ok = wal_metadata_submit_and_wait(wal, 2, 1, body, sizeof body) != 0;
    }
  }
  if (ok && base_seq != 0) ok = wal_chain_base_persist(wal, &base_seq, 1) == 0;
  if (wal != nullptr) close_wal(wal);
  if (ok && o.clustered) {
    config = node_config(data_dir, o);
    wal = open_wal(config.get());
    ok = wal != nullptr;
    if (wal != nullptr) close_wal(wal);
  }
  std::string packed = ok ? pack_wal_dir(data_dir + "/wal", o) : std::string();
  fuzz::remove_tree(data_dir);
  return packed;
}

bool write_seeds(const std::string& dir) {
  fuzz::quiet_logs();
  struct Seed {
    const char* name;
    Options options;
    uint32_t frames;
    uint64_t base_seq;
  };
  const Seed seeds[] = {
      {"single_plain", {false, false, false, 0, true, false}, 14, 0},
      {"single_chain1_base", {false, false, true, 1, true, false}, 20, 9},
      {"clustered_chain2_base", {true, false, false, 2, true, false}, 16, 12},
      {"clustered_plain", {true, false, false, 0, true, true}, 6, 0},
      {"single_sealed_chain1", {false, true, true, 1, true, false}, 12, 0},
      {"single_chain2_fixed", {false, false, true, 2, true, true}, 18, 0},
      {"single_empty", {false, false, true, 0, true, false}, 0, 0},
  };
  bool ok = true;
  std::string torn_source;
  for (const Seed& s : seeds) {
    std::string packed = write_wal(s.options, s.frames, s.base_seq);
    ok &= !packed.empty() && fuzz::save_seed(dir, s.name, packed);
    if (strcmp(s.name, "single_plain") == 0) torn_source = packed;
  }
  // A torn tail: the plain WAL with its last 300 bytes cut (the last segment record is last in the container, so
  // the cut falls inside its last frame or the spare behind it).
  if (torn_source.size() > 400) {
    std::vector<fuzz::ContainerPart> parts = fuzz::container_split(
        reinterpret_cast<const uint8_t*>(torn_source.data()) + 1, torn_source.size() - 1, SLOT_COUNT);
    for (int s = 3; s >= 0; s--) {
      if (parts[s].present && parts[s].bytes.size() > WAL_SEGMENT_HEADER_SIZE + 300) {
        parts[s].bytes.resize(parts[s].bytes.size() - 300);
        break;
      }
    }
    ok &= fuzz::save_seed(dir, "single_torn_tail", torn_source.substr(0, 1) + fuzz::container_pack(parts));
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------------------
// CRC repair (OPT_FIX_CRCS), with the CRC functions the writers use.

void fix_segment_crcs(std::vector<uint8_t>* file) {
  uint8_t* b = file->data();
  size_t size = file->size();
  if (size < WAL_SEGMENT_HEADER_SIZE || get_u32le(b + WAL_SEG_OFF_MAGIC) != WAL_SEGMENT_MAGIC) return;
  fuzz::put_crc_zeroed(b, WAL_SEGMENT_HEADER_SIZE, WAL_SEG_OFF_CRC);
  uint32_t tag_len = (b[WAL_SEG_OFF_FLAGS] & WAL_SEGMENT_FLAG_SEALED) ? WAL_SEAL_TAG_BYTES : 0;
  uint64_t off = WAL_SEGMENT_HEADER_SIZE;
  while (off + WAL_FRAME_HEADER_SIZE <= size) {
    uint8_t* h = b + off;
    if (get_u32le(h + WAL_FRAME_OFF_MAGIC) != WAL_FRAME_MAGIC) {
      off += WAL_FRAME_ALIGN;
      continue;
    }
    uint32_t payload_len = get_u32le(h + WAL_FRAME_OFF_PAYLOAD_LEN);
    uint64_t end = off + WAL_FRAME_HEADER_SIZE + uint64_t(payload_len) + tag_len;
    if (end > size) break;
    const uint8_t* payload = h + WAL_FRAME_HEADER_SIZE;
    put_u32le(h + WAL_FRAME_OFF_CRC, crc32_frame_bytes(h, payload, payload_len, payload + payload_len, tag_len));
    off += wal_frame_aligned_size(payload_len, tag_len);
  }
}

void fix_synced_crc(std::vector<uint8_t>* file) {
  if (file->size() != WAL_SYNCED_RECORD_BYTES) return;
  put_u32le(file->data() + 12, wal_synced_record_crc(file->data()));
}

void fix_chain_base_crc(std::vector<uint8_t>* file) {
  if (file->size() < WAL_CHAIN_BASE_FILE_HEAD) return;
  uint8_t* b = file->data();
  uint64_t covered = uint64_t(get_u32le(b + 8)) * get_u32le(b + 16) * WAL_CHAIN_BASE_BYTES + 8;
  if (covered > file->size() - 16) covered = file->size() - 16;
  put_u32le(b + 12, wal_crc32(b + 16, size_t(covered)));
}

// ---------------------------------------------------------------------------------------------------------
// One input.

struct ReplayCheck {
  uint64_t frames = 0;
  uint64_t last_seq = 0;
};

void on_frame(const WalFrameHeader* header, const uint8_t* payload, uint32_t payload_len, void* ctx) {
  ReplayCheck* check = static_cast<ReplayCheck*>(ctx);
  if (header == nullptr || header->magic != WAL_FRAME_MAGIC || header->version != WAL_FORMAT_VERSION) abort();
  if (header->payload_len != payload_len || (payload_len > 0 && payload == nullptr)) abort();
  // Seqs rise along the lane (the lane field itself is not checked by the reader: a frame is placed by its file).
  if (header->batch_seq <= check->last_seq) abort();
  // Touch every byte, so ASan sees a payload that is shorter than it claims.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < payload_len; i++)
    sink = uint8_t(sink ^ payload[i]);
  (void)sink;
  check->last_seq = header->batch_seq;
  check->frames++;
}

std::string g_data_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::seed_mode(write_seeds);
  fuzz::quiet_logs();
  g_data_dir = fuzz::scratch_dir() + "/node";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Options o = options_of(data[0]);
  std::vector<fuzz::ContainerPart> parts = fuzz::container_split(data + 1, size - 1, SLOT_COUNT);
  fuzz::remove_tree(g_data_dir);
  std::string wal_dir = g_data_dir + "/wal";
  if (fuzz::fresh_dir("node/wal/lane_00") != wal_dir + "/lane_00") abort();
  if (o.fix_crcs) {
    for (uint32_t s = 0; s < SLOT_COUNT; s++) {
      if (!parts[s].present) continue;
      if (strcmp(SLOT_FILES[s], "chain_base.dat") == 0) {
        fix_chain_base_crc(&parts[s].bytes);
      } else if (strcmp(SLOT_FILES[s], "synced_through.dat") == 0) {
        fix_synced_crc(&parts[s].bytes);
      } else {
        fix_segment_crcs(&parts[s].bytes);
      }
    }
  }
  for (uint32_t s = 0; s < SLOT_COUNT; s++) {
    if (parts[s].present &&
        !fuzz::write_file(wal_dir + "/" + SLOT_FILES[s], parts[s].bytes.data(), parts[s].bytes.size())) {
      abort();
    }
  }

  // The operator's offline walk: read-only, whatever the directory holds.
  std::unique_ptr<WalChainVerifyReport> report(new WalChainVerifyReport());
  int verified = wal_chain_offline_verify(wal_dir.c_str(), o.chain_mode, o.sealed ? STORAGE_KEY_HEX : nullptr, nullptr,
                                          report.get());
  if (verified == 0 && report->lane_count != 1) abort();

  // The boot.
  if (!o.boot) return 0;
  std::unique_ptr<NodeConfig> config = node_config(g_data_dir, o);
  WalState* wal = open_wal(config.get());
  if (wal != nullptr) {
    wal_chain_base_seed(wal, nullptr, WAL_MAX_LANES, 0);
    ReplayCheck check;
    uint64_t last_good = wal_replay(wal, on_frame, &check);
    (void)last_good;
    uint32_t status = 0;
    char reason[256];
    bool latched = wal_health_fault(wal, &status, reason, sizeof reason) == 1;
    if (o.write_after && !o.clustered && !latched) {
      // A node that booted clean takes writes: the first one lands right after what replay kept.
      uint64_t seq = append_frame(wal, 100, 1);
      if (seq != 0 && seq <= check.last_seq) abort();
    }
    close_wal(wal);
  }
  return 0;
}
