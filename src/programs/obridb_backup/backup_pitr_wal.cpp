// Point-in-time restore, WAL side: gathers segments of the restored WAL and the archive, scans frames, checks the
// per-lane history and hash chain, and rebuilds the staged WAL as unchanged segment prefixes ending at the target.
// Invariant: nothing outside the staging directory is written; a kept segment is a byte prefix of its source.
// Called by do_pitr_restore() through pitr_rebuild_staging(); the tests drive the pieces one by one.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_durable.h"
#include "foundation/ledger_hlc.h"
#include "programs/obridb_backup/backup_fs.h"
#include "programs/obridb_backup/backup_pitr.h"
#include "store/snapshot_store.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace obridb_backup {

namespace {

// Owns one descriptor and closes it on every way out of a scope, which the scan and check loops
// rely on for their many early returns. A negative value, as a failed open gives, is held without
// being closed.
struct PitrFd {
  int fd = -1;
  explicit PitrFd(int value) : fd(value) {}
  ~PitrFd() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor number twice, and the second close could hit a file
  // opened in between.
  PitrFd(const PitrFd&) = delete;
  PitrFd& operator=(const PitrFd&) = delete;
};

// What pitr_check_continuity carries from one segment of a lane to the next. last_seq and
// last_term mean something only once seen is set; chain_mode, chain_seq and chain_head only while
// chain_known is set.
struct PitrLaneState {
  bool seen;
  uint64_t last_seq;
  uint64_t last_term;
  // True while chain_head is the head just after lane seq chain_seq. It is cleared when the chain
  // can't be followed and set again from the next manifest that offers a point.
  bool chain_known;
  uint32_t chain_mode;
  uint64_t chain_seq;
  uint8_t chain_head[WAL_CHAIN_HEAD_BYTES];
  // Set at the lane's first frame past the target; the lane's later segments are then skipped
  // unread.
  bool stopped;
};

// A segment's chain points as its archive manifest offers them.
struct PitrChainPoints {
  // has_start and has_end stay false when the mode is 0 or absent, or when a point has only one of
  // its two members, so a seq is never used without its head.
  uint32_t mode;
  bool has_start;
  uint64_t start_seq;
  uint8_t start_head[WAL_CHAIN_HEAD_BYTES];
  bool has_end;
  uint64_t end_seq;
  uint8_t end_head[WAL_CHAIN_HEAD_BYTES];
};

// The number that targets, limits and the gap check compare. A frame with global_seq 0 falls back
// to its lane's batch_seq: global 57 with batch 12 gives 57, global 0 with batch 12 gives 12.
uint64_t frame_position(const WalFrameHeader& header) {
  return header.global_seq != 0 ? header.global_seq : header.batch_seq;
}

// Moves the malloc'd text of read_text_file into a string and frees it. On failure nothing was
// handed over, and out keeps its old content.
bool read_small_file(const char* path, std::string* out) {
  char* text = nullptr;
  size_t len = 0;
  if (read_text_file(path, &text, &len) != 0) return false;
  out->assign(text, len);
  free(text);
  return true;
}

// Reads and checks a segment header (magic, version 4, CRC-32).
bool read_segment_header(int fd, WalSegmentHeader* header) {
  uint8_t bytes[WAL_SEGMENT_HEADER_SIZE];
  if (ledger_pread_full(fd, bytes, sizeof(bytes), 0) != ssize_t(sizeof(bytes))) return false;
  return wal_segment_header_decode(bytes, sizeof(bytes), header) == WAL_SEGHDR_VALID;
}

bool segment_encrypted(const WalSegmentHeader& header) { return (header.flags & WAL_SEGMENT_FLAG_SEALED) != 0; }

// The archived copy must be the one its manifest names: the format, its digest and its size.
bool archive_manifest_names_segment(const char* segment_path) {
  // Hashes the whole segment and compares the result with the manifest beside it, so a truncated
  // or altered copy is refused before its frames are read.
  std::string manifest_path = std::string(segment_path) + ".manifest";
  std::string text;
  if (!read_small_file(manifest_path.c_str(), &text)) return false;
  uint64_t size = 0;
  char hex[65];
  bool ok = sha3_file(segment_path, &size, hex) == 0;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // test rejects.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (ok && !doc.is_discarded() && doc.is_object()) {
    auto format = doc.find("format");
    auto digest = doc.find("sha3_256");
    auto bytes = doc.find("bytes");
    // Each member is checked for presence and type before it is read. The unsigned test also turns
    // away negative and fractional sizes, so the conversion to uint64_t loses nothing.
    ok = format != doc.end() && format->is_string() && *format == PITR_ARCHIVE_MANIFEST_FORMAT && digest != doc.end() &&
         digest->is_string() && *digest == std::string(hex) && bytes != doc.end() && bytes->is_number_unsigned() &&
         bytes->get<uint64_t>() == size;
  } else {
    ok = false;
  }
  if (!ok) fprintf(stderr, "archive manifest mismatch for %s\n", segment_path);
  return ok;
}

// lane_N with N decimal, nothing after it, at most 15.
bool parse_lane_name(const char* name, uint32_t* lane) {
  unsigned value = 0;
  char extra = 0;
  // The %c catches trailing text: sscanf gives 1 for "lane_07" but 2 for "lane_7x". "lane_16"
  // parses and then fails the range test, which keeps lane usable as an index into arrays of
  // PITR_MAX_LANES.
  if (sscanf(name, "lane_%u%c", &value, &extra) != 1 || value >= PITR_MAX_LANES) return false;
  *lane = value;
  return true;
}

bool ends_with(const char* name, const char* suffix) {
  size_t n = strlen(name), s = strlen(suffix);
  // The length test must come first; for a name shorter than the suffix the pointer would start
  // before the name.
  return n >= s && strcmp(name + n - s, suffix) == 0;
}

// Lists the names first and closes the directory, then opens each segment. One bad header or
// manifest fails the whole gathering rather than leaving a segment out.
int collect_lane(const std::string& lane_dir, uint32_t lane, bool from_archive, std::vector<PitrSegment>* out) {
  DIR* dir = opendir(lane_dir.c_str());
  if (dir == nullptr) return -1;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    // Matching the end of the name leaves out the manifests, which are named after the segment
    // with ".manifest" added.
    if (ends_with(entry->d_name, ".wal")) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    std::string path = lane_dir + "/" + name;
    WalSegmentHeader header;
    PitrFd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (path.size() > PITR_PATH_MAX || f.fd < 0 || !read_segment_header(f.fd, &header)) {
      fprintf(stderr, "invalid WAL segment header: %s\n", path.c_str());
      return -1;
    }
    if (header.first_seq == 0) continue;  // an unused spare
    // Checked after the spare test, so an unused spare in the archive needs no manifest.
    if (from_archive && !archive_manifest_names_segment(path.c_str())) return -1;
    out->push_back(PitrSegment{path, lane, header.segment_id, header.first_seq, from_archive});
  }
  return 0;
}

// 64 hex digits of either case.
bool hex_head(std::string text, uint8_t out[WAL_CHAIN_HEAD_BYTES]) {
  // text is passed by value, so lowering its case leaves the caller's string alone; sha3_hex
  // writes lower case, and manifests may use either.
  for (char& c : text)
    c = char(tolower((unsigned char)c));
  return text.size() == 2 * WAL_CHAIN_HEAD_BYTES && sha3_unhex(text.c_str(), out) == 0;
}

// Reads the chain members of an archived segment's manifest. A member that is present must be well formed.
bool read_chain_points(const char* segment_path, PitrChainPoints* points) {
  *points = PitrChainPoints{};
  std::string text;
  if (!read_small_file((std::string(segment_path) + ".manifest").c_str(), &text)) return false;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  bool has_mode = false, has_prev_seq = false, has_prev_head = false, has_end_seq = false, has_end_head = false;
  // Both helpers return true for an absent member and leave present false; false means the member
  // is there but malformed, which makes the whole manifest unreadable.
  auto number = [&](const char* key, uint64_t* value, bool* present) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_number_unsigned()) return false;
    *value = it->get<uint64_t>();
    *present = true;
    return true;
  };
  auto head = [&](const char* key, uint8_t out[WAL_CHAIN_HEAD_BYTES], bool* present) {
    auto it = doc.find(key);
    if (it == doc.end()) return true;
    if (!it->is_string() || !hex_head(it->get<std::string>(), out)) return false;
    *present = true;
    return true;
  };
  uint64_t mode = 0;
  // The range test on mode runs before the narrowing to 32 bits below, so a large value can't wrap
  // into a different mode.
  if (!number("chain_mode", &mode, &has_mode) || mode > UINT32_MAX ||
      !number("chain_prev_seq", &points->start_seq, &has_prev_seq) ||
      !head("chain_prev_head", points->start_head, &has_prev_head) ||
      !number("chain_end_seq", &points->end_seq, &has_end_seq) ||
      !head("chain_end_head", points->end_head, &has_end_head)) {
    return false;
  }
  points->mode = uint32_t(mode);
  // A point needs both its members: chain_prev_seq 41 without chain_prev_head leaves has_start
  // false, and the segment is then followed without a starting point.
  if (has_mode && mode != 0) {
    points->has_start = has_prev_seq && has_prev_head;
    points->has_end = has_end_seq && has_end_head;
  }
  return true;
}

// Prints the first 8 bytes as 16 hex digits, enough to tell two heads apart in a message.
void print_head8(const uint8_t head[WAL_CHAIN_HEAD_BYTES]) {
  for (size_t i = 0; i < 8; i++)
    fprintf(stderr, "%02x", head[i]);
}

// Reads the frame header at off into bytes and header: 1 a frame, 0 end of file, -1 after the invalid-frame message.
int read_frame_header(int fd, const char* path, uint64_t off, WalFrameHeader* header,
                      uint8_t bytes[WAL_FRAME_HEADER_SIZE]) {
  ssize_t got = ledger_pread_full(fd, bytes, WAL_FRAME_HEADER_SIZE, off);
  // Zero bytes means the file ends exactly on a frame boundary, the normal end of a segment. A
  // partly present header is an error, not an end.
  if (got == 0) return 0;
  if (got != ssize_t(WAL_FRAME_HEADER_SIZE) || wal_frame_header_decode(bytes, WAL_FRAME_HEADER_SIZE, header) != 0) {
    fprintf(stderr, "invalid WAL frame in %s at offset %llu\n", path, (unsigned long long)off);
    return -1;
  }
  return 1;
}

// The highest transfer time a data frame carries: 1 with a time, 0 a frame that carries none, -1 undecodable.
int frame_time(int32_t kind, const uint8_t* payload, uint32_t len, uint64_t* out) {
  // These two kinds yield no time, so they neither move a time target's best position nor count as
  // lying beyond it.
  if (kind == TRANSFER_FRAME_KIND_NOOP || kind == TRANSFER_FRAME_KIND_RESERVE_EXPIRE) return 0;
  uint64_t best = 0;
  auto record = [&](const uint8_t* bytes, size_t n, int32_t ledger_id) {
    LedgerWalDecoded decoded;
    // A record without a timestamp is treated as undecodable, since skipping it could place its
    // frame on the wrong side of a time target.
    if (ledger_wal_record_decode(bytes, n, ledger_id, &decoded) != OK || !decoded.has_flags_timestamp) return false;
    best = std::max(best, decoded.hlc_timestamp);
    return true;
  };
  // Records each preceded by a u16 length, filling [p, end) exactly; want is the record count required (0: any).
  auto list = [&](const uint8_t* p, const uint8_t* end, size_t want) {
    size_t count = 0;
    while (p < end) {
      if (end - p < 2) return false;
      // The length is little-endian: bytes 2c 01 give 300. A zero length or one running past the
      // end fails the list, so p can't pass end.
      size_t n = size_t(p[0]) | size_t(p[1]) << 8;
      p += 2;
      if (n == 0 || size_t(end - p) < n || !record(p, n, 0)) return false;
      p += n;
      count++;
    }
    // With want 0 an empty list fails, so an empty batch payload is an error, while a tiered pair
    // or a group must hold exactly two records.
    return want == 0 ? count > 0 : count == want;
  };
  const uint8_t* end = payload + len;
  if (kind == TRANSFER_FRAME_KIND_BATCH) {
    if (!list(payload, end, 0)) return -1;
  } else if (kind == TRANSFER_FRAME_KIND_TIERED_PAIR) {
    if (!list(payload, end, 2)) return -1;
  } else if (kind == TRANSFER_FRAME_KIND_GROUPS) {
    if (len == 0) return 0;
    // Two levels of u16 lengths: the outer one bounds a group, and list() walks the records inside
    // it. Bytes left over at either level make the frame undecodable.
    for (const uint8_t* p = payload; p < end;) {
      if (end - p < 2) return -1;
      size_t n = size_t(p[0]) | size_t(p[1]) << 8;
      p += 2;
      if (n == 0 || size_t(end - p) < n || !list(p, p + n, 2)) return -1;
      p += n;
    }
  } else if (!record(payload, len, kind)) {
    return -1;
  }
  *out = best;
  return 1;
}

// Copies the first `bytes` bytes of src into dst (created 0600), synced.
bool copy_prefix(const char* src, const char* dst, uint64_t bytes) {
  PitrFd in(open(src, O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return false;
  PitrFd out(backup_open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return false;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[BACKUP_IO_CHUNK_BYTES]);
  for (uint64_t done = 0; done < bytes;) {
    // A prefix of 2500000 bytes is copied as 1048576, 1048576 and 402848. read_all_fd fails if the
    // source ends early, so a short copy is never reported as done.
    size_t want = size_t(std::min<uint64_t>(BACKUP_IO_CHUNK_BYTES, bytes - done));
    if (read_all_fd(in.fd, buf.get(), want) != 0 || write_all_fd(out.fd, buf.get(), want) != 0) return false;
    done += want;
  }
  if (backup_sync_fd(out.fd) != 0) return false;
  // Taking the descriptor back from the guard lets the result of close be checked and keeps the
  // destructor from closing it a second time.
  int fd = out.fd;
  out.fd = -1;
  return close(fd) == 0;
}

bool path_exists(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a dangling link counts as present. Any lstat error reads as
  // absent.
  return lstat(path.c_str(), &st) == 0;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int pitr_materialize_wal(const std::vector<PitrSegment>& segments, uint64_t target, uint64_t base,
                         const std::string& dir, PitrMaterialized* out) {
  *out = PitrMaterialized{};
  // Starting from an empty directory keeps leftovers of an earlier attempt out of the rebuilt WAL.
  if (remove_tree(dir.c_str()) != 0 || backup_mkdir(dir.c_str(), 0755) != 0) return -1;
  std::vector<uint64_t> positions;
  bool made_lane[PITR_MAX_LANES] = {};
  for (const PitrSegment& segment : segments) {
    PitrScanResult scan;
    // The target is a position by now even when the user gave a time, so the scan uses the
    // batch-seq kind and decodes no transfer times. The same value serves as the limit that ends
    // the kept prefix.
    if (pitr_scan_segment(segment, PitrTargetKind::BATCH_SEQ, target, &target, &positions, &scan) != 0) return -1;
    // A segment whose first frame already lies past the target is left out entirely, and its lane
    // directory is made only if another segment needs it.
    if (scan.frames_kept == 0) continue;
    char lane_name[16];
    snprintf(lane_name, sizeof(lane_name), "lane_%02u", segment.lane);
    std::string lane_dir = dir + "/" + lane_name;
    if (!made_lane[segment.lane] && backup_mkdir(lane_dir.c_str(), 0755) != 0) return -1;
    made_lane[segment.lane] = true;
    std::string copy = lane_dir + "/" + base_name(segment.path);
    // next_offset is the end of the last kept frame, so the copy ends on a frame boundary. The
    // parent sync makes the new name durable as well as the bytes.
    if (!copy_prefix(segment.path.c_str(), copy.c_str(), scan.next_offset) || backup_sync_parent(copy.c_str()) != 0) {
      return -1;
    }
    // Segments come lane by lane, so the last one need not hold the highest position: with lane 0
    // ending at 40 and lane 1 at 38, highest stays 40 together with its term.
    if (scan.best_position >= out->highest) {
      out->highest = scan.best_position;
      out->highest_term = scan.best_term;
    }
    out->frames_kept += scan.frames_kept;
  }
  // Everything kept is already covered by the snapshot, so a hole below it does not matter.
  if (base >= out->highest) return 0;
  // Positions were collected lane by lane; only in sorted order do the lanes join into one
  // sequence that can be checked for holes.
  std::sort(positions.begin(), positions.end());
  uint64_t expected = base + 1;
  for (uint64_t position : positions) {
    // Skips positions the snapshot covers and duplicates. With base 10 and positions 8, 11, 11,
    // 12, 14, the 8 and the second 11 are skipped, 12 moves expected to 13, and 14 reports 13..13
    // as missing.
    if (position < expected) continue;
    if (position > expected) {
      fprintf(stderr,
              "pitr-restore: WAL gap — global_batch_seq %llu..%llu missing between the base snapshot (seq=%llu) and "
              "the materialized target (seq=%llu). The WAL/archive stream is not contiguous: a segment was lost, "
              "pruned by retention, or never archived (wal_archive_fail_closed=false). Refusing to restore a holed "
              "WAL.\n",
              (unsigned long long)expected, (unsigned long long)(position - 1), (unsigned long long)base,
              (unsigned long long)out->highest);
      return -1;
    }
    expected = position + 1;
  }
  return 0;
}

namespace {

// The record may stand in the WAL directory or at the top of the staged tree; either counts.
bool commit_record_exists(const std::string& staging_dir) {
  return path_exists(staging_dir + "/wal/" + CLUSTER_COMMIT_META_FILE) ||
         path_exists(staging_dir + "/" + CLUSTER_COMMIT_META_FILE);
}

int clamp_commit_record(const std::string& staging_dir, uint64_t target, uint64_t term) {
  std::string record = staging_dir + "/wal/" + CLUSTER_COMMIT_META_FILE;
  // The record is written by a cluster function rather than a backup_* wrapper, so the fault point
  // is called here to keep the operation counted.
  if (backup_fault_point() != 0 || cluster_commit_meta_write_at(record.c_str(), target, term) != 0 ||
      backup_sync_parent(record.c_str()) != 0) {
    return -1;
  }
  std::string top = staging_dir + "/" + CLUSTER_COMMIT_META_FILE;
  // The top-level record goes only after the one in wal/ is written and synced, so a stop in
  // between still leaves a record. Two records left standing could disagree about the commit
  // position.
  if (path_exists(top) && (backup_unlink(top.c_str()) != 0 || backup_sync_parent(top.c_str()) != 0)) return -1;
  return 0;
}

}  // namespace

int pitr_resolve_time_target(const std::vector<PitrSegment>& segments, PitrTargetKind kind, uint64_t target,
                             uint64_t* resolved) {
  uint64_t best = 0;
  bool beyond = false;
  for (const PitrSegment& segment : segments) {
    PitrScanResult scan;
    // No limit is passed, so each segment is read to its end: the highest position at or before
    // the time may follow a frame whose time lies after it.
    if (pitr_scan_segment(segment, kind, target, nullptr, nullptr, &scan) != 0) {
      fprintf(stderr, "pitr-restore failed resolving timestamp target from WAL archive\n");
      return -1;
    }
    best = std::max(best, scan.best_position);
    beyond = beyond || scan.beyond_target;
  }
  // Also reached with no segments at all; best is then 0, which pitr_rebuild_staging refuses.
  if (!beyond) {
    fprintf(stderr,
            "pitr-restore: warning — requested time target is at or beyond the latest available WAL record; "
            "restoring to the latest available point (seq=%llu), not an exact point-in-time before the data ends\n",
            (unsigned long long)best);
  }
  *resolved = best;
  return 0;
}

int pitr_collect_segments_from_root(const char* root, bool from_archive, std::vector<PitrSegment>* out) {
  DIR* dir = opendir(root);
  // Only a missing root counts as empty; other errors, such as denied access, fail so that an
  // existing archive isn't taken for an absent one.
  if (dir == nullptr) return errno == ENOENT ? 0 : -1;
  std::vector<std::pair<std::string, uint32_t>> lanes;
  while (struct dirent* entry = readdir(dir)) {
    uint32_t lane = 0;
    if (parse_lane_name(entry->d_name, &lane)) lanes.emplace_back(std::string(root) + "/" + entry->d_name, lane);
  }
  closedir(dir);
  for (const auto& [lane_dir, lane] : lanes) {
    if (collect_lane(lane_dir, lane, from_archive, out) != 0) return -1;
  }
  return 0;
}

void pitr_sort_segments(std::vector<PitrSegment>* segments) {
  // false orders before true, which puts the archived copy after the active one with the same lane
  // and id.
  auto key = [](const PitrSegment& s) { return std::tie(s.lane, s.segment_id, s.from_archive, s.path); };
  std::sort(segments->begin(), segments->end(),
            [&](const PitrSegment& a, const PitrSegment& b) { return key(a) < key(b); });
  // Keep the last of each (lane, segment id) run: the archived copy over the restored active one.
  std::vector<PitrSegment> kept;
  for (size_t i = 0; i < segments->size(); i++) {
    const PitrSegment& s = (*segments)[i];
    bool last =
        i + 1 == segments->size() || (*segments)[i + 1].lane != s.lane || (*segments)[i + 1].segment_id != s.segment_id;
    if (last) kept.push_back(s);
  }
  segments->swap(kept);
}

// Checks each frame's CRC, then updates the best position by kind. Without a limit that is the
// highest match in the file; with one, every kept frame overwrites it, so it ends as the last
// frame of the prefix.
int pitr_scan_segment(const PitrSegment& segment, PitrTargetKind kind, uint64_t target, const uint64_t* limit,
                      std::vector<uint64_t>* positions, PitrScanResult* out) {
  *out = PitrScanResult{};
  // Set before any frame is read, so a segment without frames reports a prefix of just its header.
  out->next_offset = WAL_SEGMENT_HEADER_SIZE;
  const char* path = segment.path.c_str();
  PitrFd f(open(path, O_RDONLY | O_CLOEXEC));
  WalSegmentHeader segment_header;
  if (f.fd < 0 || !read_segment_header(f.fd, &segment_header)) return -1;
  out->encrypted = segment_encrypted(segment_header);
  // A sealed segment has a tag after each payload. It counts in the read size, the CRC and the
  // step to the next frame; leaving it out would misplace every later frame.
  uint32_t tag_len = out->encrypted ? WAL_SEAL_TAG_BYTES : 0;
  bool time_target = kind == PitrTargetKind::HLC || kind == PitrTargetKind::UNIX_MS;
  if (time_target && out->encrypted) {
    fprintf(stderr,
            "timestamp PITR target cannot inspect encrypted WAL segment %s; use --target-batch-seq or restore with "
            "engine-managed decryption support\n",
            path);
    return -1;
  }
  std::vector<uint8_t> body;
  for (uint64_t off = WAL_SEGMENT_HEADER_SIZE;;) {
    WalFrameHeader header;
    uint8_t raw[WAL_FRAME_HEADER_SIZE];
    int got = read_frame_header(f.fd, path, off, &header, raw);
    // Passes on 0 at the end of the file as success and -1 as failure, with the fields gathered so
    // far left in out.
    if (got <= 0) return got;
    body.resize(size_t(header.payload_len) + tag_len);
    if (ledger_pread_full(f.fd, body.data(), body.size(), off + WAL_FRAME_HEADER_SIZE) != ssize_t(body.size()) ||
        crc32_frame_bytes(raw, body.data(), header.payload_len, body.data() + header.payload_len, tag_len) !=
            header.crc) {
      fprintf(stderr, "WAL frame checksum mismatch in %s at offset %llu\n", path, (unsigned long long)off);
      return -1;
    }
    out->frames_seen++;
    uint64_t position = frame_position(header);
    if (kind == PitrTargetKind::BATCH_SEQ) {
      if (position <= target && position > out->best_position) {
        out->best_position = position;
        out->best_term = header.term;
      }
    } else if (header.frame_type == WAL_FRAME_TYPE_DATA) {
      uint64_t when = 0;
      int timed = frame_time(header.ledger_id, body.data(), header.payload_len, &when);
      if (timed < 0) {
        fprintf(stderr, "could not decode timestamp-bearing WAL frame in %s at offset %llu\n", path,
                (unsigned long long)off);
        return -1;
      }
      // Frame times are in HLC form, so a millisecond target needs their physical part before the
      // two can be compared.
      if (kind == PitrTargetKind::UNIX_MS) when = ledger_hlc_physical_ms(when);
      if (timed == 0) {
        // No transfer time: neither before nor after the target.
      } else if (when > target) {
        out->beyond_target = true;
      } else if (position > out->best_position) {
        out->best_position = position;
        out->best_term = header.term;
      }
    }
    uint64_t next = off + wal_frame_aligned_size(header.payload_len, tag_len);
    if (limit != nullptr) {
      // The frame past the limit has already been counted in frames_seen, but not in frames_kept,
      // positions or next_offset.
      if (position > *limit) return 0;
      out->frames_kept++;
      out->next_offset = next;
      out->best_position = position;
      out->best_term = header.term;
      if (positions != nullptr) positions->push_back(position);
    }
    off = next;
  }
}

// Walks the segments once with one state per lane, so they must arrive in pitr_sort_segments
// order; otherwise a sound history would look as if it went backwards.
int pitr_check_continuity(const std::vector<PitrSegment>& segments, uint64_t target) {
  PitrLaneState lanes[PITR_MAX_LANES] = {};
  std::vector<uint8_t> payload;
  for (const PitrSegment& segment : segments) {
    if (segment.lane >= PITR_MAX_LANES) return -1;
    PitrLaneState& lane = lanes[segment.lane];
    if (lane.stopped) continue;
    const char* path = segment.path.c_str();
    PitrChainPoints points{};
    if (segment.from_archive && !read_chain_points(path, &points)) {
      fprintf(stderr, "pitr-restore: unreadable archive manifest for %s\n", path);
      return -1;
    }
    PitrFd f(open(path, O_RDONLY | O_CLOEXEC));
    WalSegmentHeader segment_header;
    if (f.fd < 0 || !read_segment_header(f.fd, &segment_header)) return -1;
    bool encrypted = segment_encrypted(segment_header);
    bool chain_break = false;
    // The chain steps over plain payloads, which a sealed segment doesn't offer here, so the
    // lane's head is dropped. Sequence and term checks go on, and a later manifest can restart the
    // chain.
    if (encrypted) {
      lane.chain_known = false;
    } else if (points.has_start) {
      // Heads can be compared only at the same seq and mode. Otherwise the manifest's start
      // becomes the lane's new anchor, and the frames below are chained from there.
      if (lane.chain_known && lane.chain_seq == points.start_seq && lane.chain_mode == points.mode) {
        chain_break = memcmp(lane.chain_head, points.start_head, WAL_CHAIN_HEAD_BYTES) != 0;
      } else {
        lane.chain_known = true;
        lane.chain_mode = points.mode;
        lane.chain_seq = points.start_seq;
        memcpy(lane.chain_head, points.start_head, WAL_CHAIN_HEAD_BYTES);
      }
    }
    uint32_t tag_len = encrypted ? WAL_SEAL_TAG_BYTES : 0;
    bool reached_end = false;
    for (uint64_t off = WAL_SEGMENT_HEADER_SIZE;;) {
      WalFrameHeader header;
      uint8_t raw[WAL_FRAME_HEADER_SIZE];
      int got = read_frame_header(f.fd, path, off, &header, raw);
      if (got < 0) return -1;
      if (got == 0) {
        reached_end = true;
        break;
      }
      // Frames past the target won't be restored, so their history isn't judged. This comes before
      // the chain_break test, so a mismatching segment that starts past the target doesn't refuse
      // the restore.
      if (frame_position(header) > target) {
        lane.stopped = true;
        break;
      }
      if (chain_break) {
        fprintf(stderr,
                "pitr-restore: WAL hash-chain break at %s seq %llu: the chain head before this segment (seq %llu, %s) "
                "does not match the preceding history (",
                path, (unsigned long long)header.batch_seq, (unsigned long long)points.start_seq, "archive manifest");
        print_head8(points.start_head);
        fprintf(stderr, "... vs ");
        print_head8(lane.chain_head);
        fprintf(stderr,
                "...). One of the copies holds frames the cluster replaced (a stale archive/upload copy). Refusing to "
                "restore.\n");
        return -1;
      }
      // An equal seq is refused too: after seqs 5 and 6, another 6 means two copies overlap. The
      // first frame of a lane has nothing before it and passes.
      if (lane.seen && header.batch_seq <= lane.last_seq) {
        fprintf(stderr,
                "pitr-restore: WAL history goes backwards at %s: lane seq %llu follows %llu (a stale or reused-id "
                "segment copy). Refusing to restore.\n",
                path, (unsigned long long)header.batch_seq, (unsigned long long)lane.last_seq);
        return -1;
      }
      // Equal terms are normal, as one term covers many frames; only a drop is refused.
      if (lane.seen && header.term < lane.last_term) {
        fprintf(stderr,
                "pitr-restore: raft term regresses at %s seq %llu: term %llu after %llu (frames from a replaced "
                "term). Refusing to restore.\n",
                path, (unsigned long long)header.batch_seq, (unsigned long long)header.term,
                (unsigned long long)lane.last_term);
        return -1;
      }
      lane.seen = true;
      lane.last_seq = header.batch_seq;
      lane.last_term = header.term;
      if (lane.chain_known) {
        // The head can advance only by the next seq. With chain_seq 41, frame 42 is hashed in,
        // while frame 44 makes the chain unknown until a manifest gives a new point.
        if (header.batch_seq != lane.chain_seq + 1) {
          lane.chain_known = false;
        } else if (!encrypted) {
          payload.resize(header.payload_len);
          if (ledger_pread_full(f.fd, payload.data(), payload.size(), off + WAL_FRAME_HEADER_SIZE) !=
              ssize_t(payload.size())) {
            fprintf(stderr, "invalid WAL frame in %s at offset %llu\n", path, (unsigned long long)off);
            return -1;
          }
          uint8_t next[WAL_CHAIN_HEAD_BYTES];
          wal_chain_step(lane.chain_mode, lane.chain_head, &header, payload.data(), header.payload_len, next);
          memcpy(lane.chain_head, next, WAL_CHAIN_HEAD_BYTES);
          lane.chain_seq = header.batch_seq;
        }
      }
      off += wal_frame_aligned_size(header.payload_len, tag_len);
    }
    // The manifest's end point describes the whole segment, so it can be used only when every
    // frame was read and none lay past the target.
    if (!reached_end || encrypted || !points.has_end) continue;
    if (lane.chain_known && lane.chain_seq == points.end_seq) {
      if (lane.chain_mode == points.mode && memcmp(lane.chain_head, points.end_head, WAL_CHAIN_HEAD_BYTES) != 0) {
        fprintf(stderr,
                "pitr-restore: WAL hash-chain break in %s at seq %llu: the frames re-derive a head that differs from "
                "the manifest's chain_end_head (",
                path, (unsigned long long)points.end_seq);
        print_head8(lane.chain_head);
        fprintf(stderr, "... vs ");
        print_head8(points.end_head);
        fprintf(stderr, "...). Refusing to restore.\n");
        return -1;
      }
      continue;
    }
    // The frames could not reach the end point themselves, so the manifest's word is taken as the
    // anchor the next segment is compared with or continues from.
    lane.chain_known = true;
    lane.chain_mode = points.mode;
    lane.chain_seq = points.end_seq;
    memcpy(lane.chain_head, points.end_head, WAL_CHAIN_HEAD_BYTES);
  }
  return 0;
}

int pitr_rebuild_staging(const char* staging_dir, const char* wal_archive_dir, PitrTargetKind kind, uint64_t target,
                         PitrOutcome* out) {
  *out = PitrOutcome{};
  std::string staging(staging_dir);
  uint32_t accounts = 0;
  uint64_t base = 0, base_term = 0, snapshot_size = 0;
  // Position 0 counts as having no snapshot: without a base there is nothing to replay the WAL
  // onto.
  if (snapshot_store_read_meta(staging_dir, &accounts, &base, &base_term, &snapshot_size) != 0 || base == 0) {
    fprintf(stderr,
            "pitr-restore requires a backup with durable state_snapshot.dat; take an online-full/cold backup with a "
            "snapshot first\n");
    return -1;
  }
  out->base_seq = base;
  std::vector<PitrSegment> segments;
  std::string wal_dir = staging + "/wal";
  if (pitr_collect_segments_from_root(wal_dir.c_str(), false, &segments) != 0) {
    fprintf(stderr, "pitr-restore failed scanning restored active WAL\n");
    return -1;
  }
  std::string archive =
      wal_archive_dir != nullptr && wal_archive_dir[0] != 0 ? std::string(wal_archive_dir) : staging + "/wal_archive";
  if (pitr_collect_segments_from_root(archive.c_str(), true, &segments) != 0) {
    fprintf(stderr, "pitr-restore failed scanning WAL archive: %s\n", archive.c_str());
    return -1;
  }
  pitr_sort_segments(&segments);

  uint64_t resolved = target;
  if (kind != PitrTargetKind::BATCH_SEQ && pitr_resolve_time_target(segments, kind, target, &resolved) != 0) return -1;
  // Besides a time before every timed frame, this also turns away a batch-seq target of 0.
  if (resolved == 0) {
    fprintf(stderr,
            "pitr-restore target is before the first timestamped WAL frame available; use an older backup or "
            "--target-batch-seq\n");
    return -1;
  }
  // WAL replay only moves forward from the snapshot, so a base of 100 can't give the state at 90.
  // A target equal to the base is accepted.
  if (resolved < base) {
    fprintf(stderr, "pitr-restore base snapshot seq=%llu is newer than target seq=%llu; use an older full backup\n",
            (unsigned long long)base, (unsigned long long)resolved);
    return -1;
  }
  out->resolved_target = resolved;
  if (pitr_check_continuity(segments, resolved) != 0) {
    fprintf(stderr, "pitr-restore failed: the WAL/archive history is not continuous up to the target\n");
    return -1;
  }

  // Must be read before the old WAL directory is removed below, since the record may be inside it.
  bool had_commit_record = commit_record_exists(staging);
  // The new WAL is built beside the old one because the old one is still a source for the copies.
  // It takes the name wal only after every copy and the gap check succeeded.
  std::string new_wal = wal_dir + ".pitr." + std::to_string(long(getpid()));
  PitrMaterialized kept;
  if (pitr_materialize_wal(segments, resolved, base, new_wal, &kept) != 0 || remove_tree(wal_dir.c_str()) != 0 ||
      backup_rename(new_wal.c_str(), wal_dir.c_str()) != 0 || backup_sync_parent(wal_dir.c_str()) != 0) {
    remove_tree(new_wal.c_str());
    fprintf(stderr, "pitr-restore failed materializing target WAL\n");
    return -1;
  }
  out->frames_kept = kept.frames_kept;
  // Only an explicit position can ask for more than the WAL holds: base 100, highest kept 115 and
  // target 120 stop here. A time target was resolved from frames that were found.
  if (kind == PitrTargetKind::BATCH_SEQ && std::max(base, kept.highest) < target) {
    fprintf(stderr, "pitr-restore WAL/archive coverage stops at seq=%llu before requested target seq=%llu\n",
            (unsigned long long)std::max(base, kept.highest), (unsigned long long)target);
    return -1;
  }
  // Query indexes and history segments describe the store past the target; recovery rebuilds what it needs.
  remove_tree((staging + "/indexes").c_str());
  remove_tree((staging + "/segments").c_str());

  // The term comes from the highest kept frame; when no frame was kept or its term is 0, the
  // snapshot's own term stands in.
  uint64_t term = kept.frames_kept != 0 && kept.highest_term != 0 ? kept.highest_term : base_term;
  // When the target is the snapshot itself and the backup had no commit record, none is created.
  // An existing one is rewritten even then, as it could name a position past the target.
  if ((base < resolved || had_commit_record) && clamp_commit_record(staging, resolved, term) != 0) {
    fprintf(stderr, "pitr-restore failed clamping cluster_commit.meta\n");
    return -1;
  }
  return 0;
}

}  // namespace obridb_backup
