// WAL segments built by hand for the point-in-time restore tests: frames of every batch kind with transfer times,
// segment files with valid headers and CRCs, and the archive manifests a node writes beside each archived copy.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cluster/ledger_cluster.h"
#include "foundation/ledger_crypto.h"
#include "foundation/ledger_hlc.h"
#include "programs/obridb_backup/backup_cli.h"
#include "wal/ledger_wal_record.h"
#include "wal/wal.h"

namespace pitrtest {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

// One frame before encoding. lane_seq becomes the header's batch_seq and kind goes into its
// ledger_id field. frame_type comes last with a default, so a five-value initializer gives a data
// frame.
struct TestFrame {
  uint64_t lane_seq;
  uint64_t global_seq;
  uint64_t term;
  int32_t kind;
  Bytes payload;
  uint8_t frame_type = WAL_FRAME_TYPE_DATA;
};

// Packs a transfer of 5 from account 1 to account 2 in ledger 1. The id's first byte is the low
// byte of ms and the rest are zero, so times 256 ms apart, such as 1 and 257, get the same id.
inline Bytes record_at(uint64_t ms) {
  TransferRequest request{};
  request.ledger_id = 1;
  request.amount = 5;
  request.debit_account_id[0] = 1;
  request.credit_account_id[0] = 2;
  uint8_t id[32] = {uint8_t(ms)};
  // Room for the packed record, cut below to the length the packer reports.
  Bytes out(200);
  size_t len = 0;
  EXPECT_EQ(ledger_wal_record_pack(&request, 1, 0, ledger_hlc_encode(ms, 3), out.data(), out.size(), id, &len), 0);
  out.resize(len);
  return out;
}

// Elements each preceded by a u16 length.
inline Bytes prefixed(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    // Low byte first: a part of 300 bytes is preceded by 0x2c, 0x01. A part must stay below 65536
    // bytes, or its length no longer fits the prefix.
    out.push_back(uint8_t(part.size()));
    out.push_back(uint8_t(part.size() >> 8));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// A transfer frame of kind -2 holding one record at ms.
inline TestFrame transfer(uint64_t lane_seq, uint64_t global_seq, uint64_t term, uint64_t ms) {
  return TestFrame{lane_seq, global_seq, term, TRANSFER_FRAME_KIND_BATCH, prefixed({record_at(ms)})};
}

// Lays out header, payload, tag and zero padding. With encrypted set, the payload still goes in as
// given and a constant filler stands where the seal tag would be.
inline Bytes encode_frame(const TestFrame& frame, bool encrypted) {
  WalFrameHeader header{};
  header.magic = WAL_FRAME_MAGIC;
  header.version = WAL_FORMAT_VERSION;
  header.frame_type = frame.frame_type;
  header.batch_seq = frame.lane_seq;
  header.ledger_id = frame.kind;
  // Stays 1 however many parts the payload holds.
  header.count = 1;
  header.payload_len = uint32_t(frame.payload.size());
  header.term = frame.term;
  header.global_seq = frame.global_seq;
  uint32_t tag_len = encrypted ? WAL_SEAL_TAG_BYTES : 0;
  Bytes tag(tag_len, 0x5a);
  uint8_t raw[WAL_FRAME_HEADER_SIZE];
  // The header is encoded twice because the checksum is computed from encoded header bytes: first
  // with crc still zero, then again with the result in place.
  wal_frame_header_encode(&header, raw);
  header.crc = crc32_frame_bytes(raw, frame.payload.data(), header.payload_len, tag.data(), tag_len);
  wal_frame_header_encode(&header, raw);
  Bytes out(raw, raw + WAL_FRAME_HEADER_SIZE);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  out.insert(out.end(), tag.begin(), tag.end());
  // Padding comes after the checksum and is not counted in payload_len; it makes the next frame in
  // a segment start at the aligned size.
  out.resize(wal_frame_aligned_size(header.payload_len, tag_len), 0);
  return out;
}

// The one encrypted argument sets both the segment's sealed flag and the frames' tags, so the two
// agree. first_seq is written as given, not derived from frames; with no frames the result is just
// the header.
inline Bytes encode_segment(uint64_t segment_id, uint64_t first_seq, const std::vector<TestFrame>& frames,
                            bool encrypted = false) {
  WalSegmentHeader header{};
  header.magic = WAL_SEGMENT_MAGIC;
  header.version = WAL_FORMAT_VERSION;
  header.segment_id = segment_id;
  header.first_seq = first_seq;
  header.flags = encrypted ? WAL_SEGMENT_FLAG_SEALED : 0;
  Bytes out(WAL_SEGMENT_HEADER_SIZE);
  wal_segment_header_encode(&header, out.data());
  for (const TestFrame& frame : frames) {
    Bytes f = encode_frame(frame, encrypted);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Creates missing parent directories and replaces an existing file. A failed assertion returns
// from this function but does not stop the caller.
inline void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(out.good());
}

inline void write_text(const fs::path& path, const std::string& text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

// A file that cannot be opened reads as empty, the same as a file of zero bytes.
inline Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns 0, or -1 when the bytes do not decode, in which case seq and term are left untouched.
inline int read_commit_record(const fs::path& path, uint64_t* seq, uint64_t* term) {
  Bytes bytes = read_file(path);
  ClusterCommitMeta meta{};
  if (cluster_commit_meta_decode(bytes.data(), bytes.size(), &meta, nullptr) != 0) return -1;
  *seq = meta.seq;
  *term = meta.term;
  return 0;
}

inline std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(two, sizeof(two), "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// A chain value together with the lane_seq of the last frame it covers.
struct ChainHead {
  uint64_t seq;
  uint8_t head[WAL_CHAIN_HEAD_BYTES];
};

// The chain head after stepping over frames, starting from start (mode 2).
inline ChainHead chain_over(const ChainHead& start, const std::vector<TestFrame>& frames) {
  ChainHead out = start;
  for (const TestFrame& frame : frames) {
    // Encoding and decoding again yields the header with its CRC filled in, as a segment would
    // carry it. The frame is encoded unencrypted, so the head matches segments built that way.
    Bytes raw = encode_frame(frame, false);
    WalFrameHeader header;
    EXPECT_EQ(wal_frame_header_decode(raw.data(), WAL_FRAME_HEADER_SIZE, &header), 0);
    // A separate buffer, so the previous head stays intact while the step reads it.
    uint8_t next[WAL_CHAIN_HEAD_BYTES];
    wal_chain_step(2, out.head, &header, frame.payload.data(), uint32_t(frame.payload.size()), next);
    memcpy(out.head, next, sizeof(next));
    out.seq = frame.lane_seq;
  }
  return out;
}

// Borrowed pointers, which must stay valid through the manifest_for call; a null one leaves its
// pair of lines out.
struct ManifestChain {
  const ChainHead* start = nullptr;
  const ChainHead* end = nullptr;
};

// The manifest the archive writes beside a copy, for the file's current bytes.
inline std::string manifest_for(const fs::path& segment, const ManifestChain& chain = {}) {
  // Size and digest are taken at the time of the call, so a segment changed afterwards no longer
  // matches its manifest.
  Bytes bytes = read_file(segment);
  uint8_t digest[LEDGER_SHA3_256_BYTES];
  ledger_sha3_256(bytes.data(), bytes.size(), digest);
  std::string text = "{\n  \"format\": \"obridb-wal-archive-segment-v1\",\n  \"wal_version\": 4,\n";
  text += "  \"bytes\": " + std::to_string(bytes.size()) + ",\n";
  text += "  \"sha3_256\": \"" + hex(digest, sizeof(digest)) + "\",\n";
  // Either end alone is enough for chain mode 2; with neither, the mode is 0.
  text += "  \"encrypted\": 0,\n  \"chain_mode\": " + std::string(chain.start || chain.end ? "2" : "0") + ",\n";
  if (chain.start != nullptr) {
    text += "  \"chain_prev_seq\": " + std::to_string(chain.start->seq) + ",\n";
    text += "  \"chain_prev_head\": \"" + hex(chain.start->head, WAL_CHAIN_HEAD_BYTES) + "\",\n";
  }
  if (chain.end != nullptr) {
    text += "  \"chain_end_seq\": " + std::to_string(chain.end->seq) + ",\n";
    text += "  \"chain_end_head\": \"" + hex(chain.end->head, WAL_CHAIN_HEAD_BYTES) + "\",\n";
  }
  // This closing member is unconditional, so the optional lines above can all end in a comma and
  // the JSON stays well formed.
  text += "  \"archived_unix_seconds\": 1\n}\n";
  return text;
}

// Runs obridb_backup in process (words[0] is the program name) with its standard output and error captured.
inline int run_backup_tool(std::vector<std::string> words, std::string* out = nullptr, std::string* err = nullptr) {
  // The pointers refer to the by-value copies in words, which the tool may modify and which live
  // until this function returns.
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The closing null is not counted: three words make four entries and an argc of 3.
  int rc = obridb_backup::obridb_backup_main(int(argv.size() - 1), argv.data());
  // Both captures are ended even when the caller wants neither text, since GoogleTest allows one
  // active capture per stream and the next run starts its own.
  std::string o = testing::internal::GetCapturedStdout();
  std::string e = testing::internal::GetCapturedStderr();
  if (out != nullptr) *out = o;
  if (err != nullptr) *err = e;
  return rc;
}

}  // namespace pitrtest
