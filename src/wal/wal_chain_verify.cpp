// Offline verification of a stopped node's WAL: every lane's hash chain is recomputed from its newest chain
// base (or from genesis), frame by frame, through the replay cursor over read-only descriptors.
// Invariant: every segment file of every lane is walked, in id order, in windows of the ring's size; nothing
// is written; a seq that does not follow the previous one ends the lane with a message naming both seqs.
// Callers: operator tools only (nothing in the daemon calls it).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "foundation/ledger_crypto.h"
#include "foundation/ledger_durable.h"
#include "wal/wal_internal.h"

namespace {

// Checks the lanes of a stopped log and reports for each whether its hash chain holds. The entry
// point refuses directories it cannot read, builds a private WalState with no open segments,
// counts the lane directories and loads the stored chain bases. It then runs the lane walk, which
// lists segment files, opens them window by window into the lane's slots and lets the replay
// cursor hand back frames from those slots. Window code and cursor share the slots, so the cursor
// is repositioned after a window change. Return code 0 means the walk ran; the verdicts are in the
// report.
bool segment_file_id(const char* name, uint64_t* id) {
  if (strlen(name) != 20 || strcmp(name + 16, ".wal") != 0) return false;
  uint64_t v = 0;
  for (int i = 0; i < 16; i++) {
    if (name[i] < '0' || name[i] > '9') return false;
    // Sixteen decimal digits stay below 10^16, so this cannot overflow 64 bits;
    // "0000000000000042.wal" gives 42.
    v = v * 10 + uint64_t(name[i] - '0');
  }
  *id = v;
  return true;
}

// Leaves the lane with no open segments, so it can run before a first window, between windows and
// at the end of the walk.
void close_window(WalLane* lane) {
  for (uint32_t s = 0; s < lane->seg_count; s++) {
    if (lane->slots[s].fd >= 0) close(lane->slots[s].fd);
    lane->slots[s].fd = -1;
  }
  lane->seg_count = 0;
}

// Opens up to WAL_MAX_SEGMENTS usable segments from ids[*next] on into the lane's slots.
void open_window(const char* lane_dir, WalLane* lane, const std::vector<uint64_t>& ids, size_t* next,
                 WalChainVerifyLane* rep, bool* open_failed, char* open_msg, size_t open_msg_size) {
  // The old window is closed first, which keeps a lane at no more than WAL_MAX_SEGMENTS open
  // files. *next lives in the caller and also moves past files that are skipped, so the following
  // call carries on where this one stopped.
  close_window(lane);
  while (*next < ids.size() && lane->seg_count < WAL_MAX_SEGMENTS) {
    uint64_t id = ids[(*next)++];
    char path[WAL_PATH_MAX];
    snprintf(path, sizeof(path), "%s/%016llu.wal", lane_dir, (unsigned long long)id);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // The first failure keeps its message and the walk goes on with later files; the flag makes
      // verify_lane fail the lane at the end.
      if (!*open_failed) {
        snprintf(open_msg, open_msg_size, "cannot open segment %016llu: %s", (unsigned long long)id, strerror(errno));
      }
      *open_failed = true;
      continue;
    }
    struct stat st;
    uint8_t hb[WAL_SEGMENT_HEADER_SIZE];
    WalSegmentHeader h{};
    // The tests run left to right, so st and h are used further down only once the stat, the full
    // header read and the decode have all succeeded.
    bool keep = fstat(fd, &st) == 0 && ledger_pread_full(fd, hb, sizeof(hb), 0) == (ssize_t)sizeof(hb) &&
                wal_segment_header_decode(hb, sizeof(hb), &h) == WAL_SEGHDR_VALID;
    if (keep) {
      uint64_t size = uint64_t(st.st_size);
      if (size > WAL_SEGMENT_HEADER_SIZE) {
        keep = seg_frames_compatible_at(fd, size, nullptr, nullptr) == 1;
      } else {
        keep = h.first_seq != 0;  // a header-only file with first seq 0 is a spare
      }
    }
    if (!keep) {
      close(fd);
      continue;
    }
    // From here the slot owns the descriptor, and close_window is what closes it.
    WalSegmentSlot& slot = lane->slots[lane->seg_count++];
    memset(&slot, 0, sizeof(slot));
    slot.fd = fd;
    slot.segment_id = id;
    slot.first_seq = h.first_seq;
    slot.sealed_frames = (h.flags & WAL_SEGMENT_FLAG_SEALED) ? 1 : 0;
    // No writer is active, so the whole file size counts as written.
    slot.write_offset = uint64_t(st.st_size);
    snprintf(slot.path, sizeof(slot.path), "%s", path);
    rep->has_segments = 1;
    rep->segments_walked++;
  }
}

// Folds the frames into a running head: head and prev describe the last accepted frame, and a new
// frame must carry prev + 1. The verdict is formed after the loop from the open failure, the gap
// and the cursor's own failure.
void verify_lane(WalState* wal, uint32_t l, uint32_t mode, const WalChainBaseSet* bases, bool bases_usable,
                 WalChainVerifyLane* rep) {
  char lane_dir[WAL_DIR_MAX + 16];
  snprintf(lane_dir, sizeof(lane_dir), "%s/lane_%02u", wal->dir, l);
  std::vector<uint64_t> ids;
  if (DIR* d = opendir(lane_dir)) {
    while (struct dirent* e = readdir(d)) {
      uint64_t id = 0;
      if (segment_file_id(e->d_name, &id)) ids.push_back(id);
    }
    closedir(d);
  }
  // readdir returns names in no promised order, while the chain can be recomputed only in segment
  // order.
  std::sort(ids.begin(), ids.end());
  rep->segments_found = uint32_t(ids.size());
  // A zero head with prev 0 is the genesis start, so the first frame must then have seq 1. With a
  // base at seq 500, hashing starts from its head and the first accepted frame is 501.
  uint8_t head[WAL_CHAIN_HEAD_BYTES] = {0};
  uint64_t prev = 0;
  if (bases_usable && l < bases->lane_count && bases->count[l] > 0) {
    const WalChainBase& b = bases->bases[l][0];
    memcpy(head, b.head, sizeof(head));
    prev = b.seq;
    rep->base_found = 1;
    rep->base_seq = b.seq;
  }
  WalLane* lane = &wal->lanes[l];
  size_t next = 0;
  bool open_failed = false;
  char open_msg[128] = {0};
  bool gap = false;
  WalReplayCursor c;
  replay_cursor_init(wal, &c, l, 0, prev);
  c.single_node = 1;  // damage before the tail is never taken for a torn tail here
  uint64_t segments_skipped = 0, frames_skipped = 0, last_skipped = 0;
  open_window(lane_dir, lane, ids, &next, rep, &open_failed, open_msg, sizeof(open_msg));
  for (;;) {
    int r = replay_cursor_peek(wal, &c, &segments_skipped, &frames_skipped, &last_skipped);
    if (r == 1) {
      WalFrameHeader h;
      wal_frame_header_decode(c.ready_header, WAL_FRAME_HEADER_SIZE, &h);
      // With prev 41, frame 43 ends the walk, and so does a second frame 41; only 42 may extend
      // the head.
      if (h.batch_seq != prev + 1) {
        snprintf(rep->message, sizeof(rep->message), "sequence gap: frame %llu follows head %llu",
                 (unsigned long long)h.batch_seq, (unsigned long long)prev);
        gap = true;
        break;
      }
      // The step reads the old head as input, so its result goes to a separate buffer and is
      // copied back afterwards.
      uint8_t next_head[WAL_CHAIN_HEAD_BYTES];
      wal_chain_step(mode, head, &h, c.payload, c.ready_len, next_head);
      memcpy(head, next_head, sizeof(head));
      prev = h.batch_seq;
      rep->frames_hashed++;
      c.ready = 0;
      continue;
    }
    if (c.failed) break;
    // A torn frame with more segments behind it is not the tail: walk on, and a lost frame shows as a gap.
    bool more_here = c.torn && c.torn_slot + 1 < lane->seg_count;
    // No frame was ready, so the walk needs another slot. With torn_slot 2 and five slots it
    // resumes at slot 3; from the last slot it needs another window, and without remaining ids it
    // ends.
    if (!more_here && next >= ids.size()) break;
    if (more_here) {
      c.slot = c.torn_slot + 1;
    } else {
      open_window(lane_dir, lane, ids, &next, rep, &open_failed, open_msg, sizeof(open_msg));
      c.slot = 0;
    }
    // Any descriptor the cursor remembers may have been closed by open_window, and the system can
    // give the same number to another file. It is therefore forgotten along with the torn and
    // exhausted marks.
    c.torn = 0;
    c.exhausted = 0;
    c.fd = -1;
    c.owns_fd = 0;
    c.size_fd = -1;
  }
  rep->frames_skipped = frames_skipped;
  // An open failure outranks a gap, which outranks a cursor failure, so one unopened file fails
  // the lane even if the remaining frames chained well.
  if (open_failed) {
    snprintf(rep->message, sizeof(rep->message), "%s", open_msg);  // an unreadable segment explains a gap too
    rep->verified = 0;
  } else if (gap) {
    rep->verified = 0;
  } else if (c.failed) {
    snprintf(rep->message, sizeof(rep->message), "%s", c.reason[0] != 0 ? c.reason : "WAL walk hard stop");
  } else {
    // Verified means that no open failure, gap or hard stop was met. It does not say that frames
    // were hashed; frames_hashed tells that. A torn tail is reported without failing the lane.
    rep->verified = 1;
    rep->torn_tail_met = c.torn ? 1 : 0;
    rep->message[0] = 0;
  }
  // Filled in on failure too: these give the last frame that still fitted the chain.
  rep->final_seq = prev;
  memcpy(rep->final_head, head, sizeof(head));
  replay_cursor_release(&c);
  close_window(lane);
}

}  // namespace

int wal_chain_offline_verify(const char* wal_dir, uint32_t chain_mode, const char* key_hex, const char* key_file,
                             WalChainVerifyReport* out) {
  if (out != nullptr) memset(out, 0, sizeof(*out));
  // The length limit also lets the lane paths fit their buffers: "/lane_07" adds 8 characters,
  // within the 16 extra bytes.
  if (wal_dir == nullptr || out == nullptr || strlen(wal_dir) >= WAL_DIR_MAX) return -1;
  if (wal_dir[0] != 0) {
    char path[WAL_PATH_MAX];
    uint64_t offset = 0;
    if (wal_dir_probe_damaged_first_frame(wal_dir, path, sizeof(path), &offset) == 1) {
      WAL_LOG(LOG_LEVEL_ERROR, "wal_first_frame_damaged",
              "[WAL] %s: its first frame is damaged and frame data is present at offset %llu -- not verifying a log "
              "with a hole in it",
              path, (unsigned long long)offset);
      return -1;
    }
    uint32_t version = 0;
    int is_frame = 0;
    if (wal_dir_probe_unsupported(wal_dir, path, sizeof(path), &version, &is_frame) == 1) {
      WAL_LOG(LOG_LEVEL_ERROR, "wal_version_refused",
              "[WAL] %s holds WAL %s version %u; this build reads version %u only -- not verifying a log it cannot "
              "read",
              path, is_frame ? "frames of" : "segment", version, unsigned(WAL_FORMAT_VERSION));
      return -1;
    }
  }
  uint32_t mode = chain_mode == 0 ? 1 : chain_mode;
  WalState* wal = new (std::nothrow) WalState();
  if (wal == nullptr) return -1;
  snprintf(wal->dir, sizeof(wal->dir), "%s", wal_dir);
  wal->single_node = 1;
  wal->chain_mode = mode;
  for (uint32_t l = 0; l < WAL_MAX_LANES; l++) {
    wal->lanes[l].wal = wal;
    wal->lanes[l].index = l;
    // 0 is a valid descriptor number, so an unused slot must hold -1.
    for (uint32_t s = 0; s < WAL_MAX_SEGMENTS; s++) wal->lanes[l].slots[s].fd = -1;
  }
  if ((key_hex != nullptr && key_hex[0] != 0) || (key_file != nullptr && key_file[0] != 0)) {
    char err[256] = {0};
    if (ledger_storage_seal_load(&wal->seal, 1, key_hex, key_file, err, sizeof(err)) == 0) {
      wal->encryption = 1;
    } else {
      WAL_LOG(LOG_LEVEL_ERROR, "config_error", "[WAL] chain verification: storage key not loaded: %s", err);
    }
  }
  uint32_t lanes = 0;
  // Counting stops at the first missing number: lane_00, lane_01 and lane_03 give a count of 2.
  for (; lanes < WAL_MAX_LANES; lanes++) {
    char lane_dir[WAL_DIR_MAX + 16];
    snprintf(lane_dir, sizeof(lane_dir), "%s/lane_%02u", wal_dir, lanes);
    struct stat st;
    if (stat(lane_dir, &st) != 0 || !S_ISDIR(st.st_mode)) break;
  }
  if (lanes == 0) {
    wal_state_free(wal);
    return -1;
  }
  wal->lane_count = lanes;
  out->lane_count = lanes;
  WalChainBaseSet* bases = new (std::nothrow) WalChainBaseSet();
  if (bases == nullptr) {
    wal_state_free(wal);
    return -1;
  }
  // A stored head can be continued only under the mode that produced it; with another mode, or no
  // loadable bases, the lanes start from genesis.
  bool usable = wal_chain_base_load(wal_dir, bases, nullptr) == 0 && bases->mode == mode;
  for (uint32_t l = 0; l < lanes; l++) verify_lane(wal, l, mode, bases, usable, &out->lanes[l]);
  delete bases;
  wal_state_free(wal);
  return 0;
}
