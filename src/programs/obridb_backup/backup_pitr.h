// Point-in-time restore: turns a restored snapshot-bearing backup plus the WAL (its restored active copy and the
// per-lane archive with JSON manifests) into a data directory whose boot recovery stops at a chosen position.
// Invariant: every step before activation touches only the staging directory; the WAL kept is a prefix of each
// segment, unchanged, continuous from the snapshot to the target and agreeing with the archive's hash chain.
// Entry points: do_pitr_restore() (backup_cli.h) runs the command; pitr_rebuild_staging() does the WAL work on a
// staged tree; the pieces below are what it is made of.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "programs/obridb_backup/backup_cli.h"

namespace obridb_backup {

constexpr uint32_t PITR_MAX_LANES = 16;
constexpr size_t PITR_PATH_MAX = 4095;
constexpr const char* PITR_ARCHIVE_MANIFEST_FORMAT = "obridb-wal-archive-segment-v1";

// One WAL segment file found by gathering.
struct PitrSegment {
  std::string path;
  uint32_t lane;
  uint64_t segment_id;
  uint64_t activation_seq;
  bool from_archive;
};

// What one scan of one segment found.
struct PitrScanResult {
  uint64_t best_position;
  uint64_t best_term;
  uint64_t next_offset;  // just after the last kept frame
  uint64_t frames_seen;
  uint64_t frames_kept;
  bool encrypted;
  bool beyond_target;  // some frame's time lies after a time target
};

// What materialisation kept.
struct PitrMaterialized {
  uint64_t highest;  // highest kept position
  uint64_t highest_term;
  uint64_t frames_kept;
};

// What the WAL rebuild of a staged tree decided.
struct PitrOutcome {
  uint64_t base_seq;  // the snapshot's position
  uint64_t resolved_target;
  uint64_t frames_kept;
};

// Appends the segments below root's "lane_N" directories (N at most 15); spares (activation seq 0) are left out.
// Archived segments must have a manifest that names them (format, SHA3-256, bytes). A missing root yields
// nothing. 0, or -1 after the message.
int pitr_collect_segments_from_root(const char* root, bool from_archive, std::vector<PitrSegment>* out);
// Orders by lane, segment id, active before archived, path; of equal lane and id only the last stays.
void pitr_sort_segments(std::vector<PitrSegment>* segments);

// Reads the segment's frames from offset 64. A time target (kind 2 or 3) resolves by the transfer times frames
// carry; a batch-seq target keeps positions at or below it. With a limit the scan stops at the first frame past it
// and records every kept frame (positions optional). 0, or -1 (after a message, except for a bad header).
int pitr_scan_segment(const PitrSegment& segment, PitrTargetKind kind, uint64_t target, const uint64_t* limit,
                      std::vector<uint64_t>* positions, PitrScanResult* out);

// Checks that the segments, in order, form each lane's history up to target: lane seqs grow, terms never fall,
// and the hash chain re-derived from the frames agrees with the archive manifests. 0, or -1 after the message.
int pitr_check_continuity(const std::vector<PitrSegment>& segments, uint64_t target);

// Resolves a time target to the highest position at or before it over every segment (a warning when no frame
// lies after it). 0, or -1 after the messages.
int pitr_resolve_time_target(const std::vector<PitrSegment>& segments, PitrTargetKind kind, uint64_t target,
                             uint64_t* resolved);

// Creates dir afresh and copies into dir/lane_NN/ each segment's prefix up to its last frame at or below target,
// then requires the kept positions above base to leave no hole. 0, or -1 (after the gap message).
int pitr_materialize_wal(const std::vector<PitrSegment>& segments, uint64_t target, uint64_t base,
                         const std::string& dir, PitrMaterialized* out);

// Steps after the archive was read into staging_dir: resolve the target, check continuity, rebuild the WAL so it
// ends at the target, drop indexes and history segments, clamp the commit record. wal_archive_dir empty means
// staging_dir/wal_archive. 0, or -1 after the messages (the staging directory is left to the caller to remove).
int pitr_rebuild_staging(const char* staging_dir, const char* wal_archive_dir, PitrTargetKind kind, uint64_t target,
                         PitrOutcome* out);

}  // namespace obridb_backup
