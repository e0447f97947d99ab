// Device autotune: the block device under a directory, the layout and hardware fingerprint, the bounded disk probe,
// the durable record autotune.json and its pending marker, freshness of data and WAL directories, calibrate-run
// ratings and what "auto" settings resolve to. Invariant: the record is replaced whole and atomically, never over a
// newer version, and both readers (record, calibrate file) treat every byte as hostile.
// Called by the daemon at start and in its autotune modes, and by the configuration loader (freshness).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct AutotuneDevice {
  char path[256];
  char fs_type[32];
  char mount_opts[160];
  char model[64];
  char serial[96];
  char serial_src[8];  // "udev", "sysfs" or empty
  uint32_t rotational;  // 1 rotating, 0 not, 2 unknown
  uint32_t logical_block;
  uint64_t size_bytes;
  uint32_t dev_major, dev_minor;
  uint32_t disk_major, disk_minor;
  uint32_t tmpfs;
  uint32_t overlay;
};
static_assert(sizeof(AutotuneDevice) == 656);

constexpr int32_t AUTOTUNE_LAYOUT_UNDETERMINED = 0;
constexpr int32_t AUTOTUNE_LAYOUT_SHARED = 1;
constexpr int32_t AUTOTUNE_LAYOUT_SEPARATE = 2;

struct AutotuneFingerprint {
  AutotuneDevice wal;
  AutotuneDevice data;
  char wal_io_mode[16];
  char kernel[96];
  char cpu_model[128];
};
// The fingerprint's canonical byte form (fields in order, integers little-endian) is what the record CRC covers.
constexpr size_t AUTOTUNE_FINGERPRINT_BYTES = 1552;

struct AutotuneProbeLimits {
  uint64_t max_bytes;
  uint64_t max_ns;
  uint64_t reserve_bytes;
  int32_t direct_io;
};

struct AutotuneDirProbe {
  uint32_t samples;
  uint64_t fsync_p50_ns;
  uint64_t fsync_p99_ns;
  uint64_t fsync_max_ns;
  double seq_mib_s;
  uint32_t direct_io;
};

struct AutotuneProbe {
  int32_t ran;
  char skipped_why[160];
  AutotuneDirProbe wal;
  AutotuneDirProbe data;
  uint64_t wal_p99_under_data_ns;
  uint64_t elapsed_ns;
  uint64_t bytes_written;
};

struct AutotuneRating {
  uint32_t runs;
  uint32_t passed;
  uint32_t slo_ms;
  uint32_t batch_size;
  char op[16];
  uint64_t tps;  // rated throughput, 0 = unrated
  uint64_t sustained_min;
  uint64_t sustained_max;
  uint64_t imported_unix;
  char why[160];
  uint32_t wal_bytes_per_transfer;
  uint32_t wal_bytes_per_batch;
};

struct AutotuneRecord {
  uint32_t version;
  uint64_t created_unix;
  char source[16];
  AutotuneDevice wal;
  AutotuneDevice data;
  char wal_io_mode[16];
  char kernel[96];
  char cpu_model[128];
  int32_t layout;
  int32_t probe_ran;
  char probe_skipped_why[160];
  AutotuneDirProbe probe_wal;
  AutotuneDirProbe probe_data;
  uint64_t probe_wal_fsync_p99_under_data_ns;
  uint64_t probe_elapsed_ns;
  uint64_t probe_bytes_written;
  AutotuneRating rating;  // present when rating.runs != 0
};

constexpr uint32_t AUTOTUNE_RECORD_VERSION = 1;
constexpr size_t AUTOTUNE_RECORD_MAX_BYTES = 16383;  // a record file this long or longer is refused
constexpr const char* AUTOTUNE_PENDING_NAME = "autotune.pending";
constexpr const char* AUTOTUNE_PROBE_FILE = ".autotune-probe.tmp";
constexpr const char* AUTOTUNE_PROBE_BG_FILE = ".autotune-probe-bg.tmp";

struct CalibrateRun {
  double slo_ms;
  uint32_t batch_size;
  char op[16];
  uint64_t sustained_tps;
  char verdict[160];
  char target[64];
  uint32_t wal_bytes_per_transfer;  // 0 = unknown
  uint32_t wal_bytes_per_batch;     // 0 = unknown
};

constexpr uint32_t AUTOTUNE_RATE_RUNS_MIN = 3;
constexpr uint32_t AUTOTUNE_RATE_RUNS_MAX = 16;
constexpr size_t AUTOTUNE_CALIBRATE_MAX_BYTES = 1048576;  // a calibrate file this long or longer is refused

enum WalDeviceClass : uint32_t {
  WAL_CLASS_UNKNOWN = 0,
  WAL_CLASS_TMPFS = 1,
  WAL_CLASS_ROTATIONAL = 2,
  WAL_CLASS_LOCAL_FLASH = 3,
  WAL_CLASS_NETWORK_BLOCK = 4,
};

struct AutotuneResolution {
  int32_t has_flush;
  uint64_t flush_ns;
  char flush_why[200];
  int32_t has_slo;
  uint32_t slo_ms;
  char slo_why[200];
};

struct AutotuneRingResolution {
  int32_t has_segment_bytes;
  uint64_t segment_bytes;
  uint64_t need_bytes;
  uint64_t half_volume;
  uint64_t shortfall;
  char why[240];
};

struct AutotuneProposal {
  uint64_t flush_ns;
  uint32_t wal_class;
  uint32_t shared_warn;
};

// The report line for a WAL sharing a device with the data directory (the autotune report and the daemon's).
constexpr const char* AUTOTUNE_SHARED_WARN_LINE =
    "autotune: WARN the WAL shares a device with data_dir; put wal_dir on its own volume. On a 2-vCPU cloud VM a "
    "shared WAL/data disk could not hold ~8K TPS at p99 <= 70 ms for 5 min; the WAL on its own volume held 7.7-9.4K "
    "with no 10 s interval over\n";

// Devices, layout and fingerprint.
int autotune_device(const char* dir, AutotuneDevice* out);
int32_t autotune_layout(const char* wal_dir, const char* data_dir, AutotuneDevice* wal_out, AutotuneDevice* data_out);
const char* autotune_layout_name(int32_t layout);
void autotune_fingerprint(const char* wal_dir, const char* data_dir, const char* wal_io_mode, AutotuneFingerprint* out);
int autotune_fingerprint_changed(const AutotuneFingerprint* old_fp, const AutotuneFingerprint* now, char* list,
                                 size_t list_size);
int autotune_fingerprint_unverifiable(const AutotuneFingerprint* fp);
// The fingerprint held in a record, and the record's fingerprint put back (the rest of the record untouched).
void autotune_record_fingerprint(const AutotuneRecord* record, AutotuneFingerprint* out);
void autotune_record_set_fingerprint(AutotuneRecord* record, const AutotuneFingerprint* fp);
void autotune_fingerprint_encode(const AutotuneFingerprint* fp, uint8_t out[AUTOTUNE_FINGERPRINT_BYTES]);

// The probe.
void autotune_probe_limits_default(AutotuneProbeLimits* out);
void autotune_probe_run(const char* wal_dir, const char* data_dir, const AutotuneProbeLimits* limits,
                        AutotuneProbe* out);
void autotune_probe_cleanup(const char* wal_dir, const char* data_dir);
// Copies the probe's fields into the record (probe_ran, the reason, both directories and the totals).
void autotune_record_set_probe(AutotuneRecord* record, const AutotuneProbe* probe);

// The record file. Write: 0, or -1 with a message. Read: 0 valid, -1 no file, -2 unreadable, corrupt or out of
// bounds, -3 newer version (out->version holds it).
int autotune_record_write(const char* path, const AutotuneRecord* record, char* err, size_t err_size);
int autotune_record_read(const char* path, AutotuneRecord* out);
// The record's text as the writer puts it in the file (the length it needs; at most size - 1 bytes written).
size_t autotune_record_format(const AutotuneRecord* record, char* buf, size_t size);
// Parses a record text of len bytes (no terminator needed), with the read's answers 0, -2 and -3.
int autotune_record_parse(const char* text, size_t len, AutotuneRecord* out);

// The pending marker in the data directory.
int autotune_pending_mark(const char* data_dir);
int autotune_pending_present(const char* data_dir);
void autotune_pending_clear(const char* data_dir);

// 1 when the data directory is missing or holds no store files, 0 when it holds a store, -1 when unreadable.
int autotune_data_dir_fresh(const char* path);
// 1 when the WAL directory is missing or holds nothing but lost+found and probe leftovers, 0 otherwise, -1 unreadable.
int autotune_wal_dir_fresh(const char* path);
int autotune_want_probe(int reprobe_requested, int record_lacks_probe, int data_dir_fresh, int record_status,
                        int pending_present);

// Calibrate runs and the rating.
int autotune_calibrate_read(const char* path, CalibrateRun* out, char* err, size_t err_size);
// Parses a calibrate text of len bytes (len below 1 MiB), naming path in its messages: 0 or -1.
int autotune_calibrate_parse(const char* path, const char* text, size_t len, CalibrateRun* out, char* err,
                             size_t err_size);
int autotune_rate(const CalibrateRun* runs, uint32_t n, uint64_t imported_unix, AutotuneRating* out, char* err,
                  size_t err_size);

// Resolution, proposal and report.
uint32_t autotune_wal_class(const AutotuneRecord* record);
const char* autotune_device_class_name(uint32_t wal_class);
uint64_t autotune_flush_for_class(uint32_t wal_class);
void autotune_resolve(const AutotuneRecord* record, int stale, int64_t effective_cpus, AutotuneResolution* out);
void autotune_resolve_ring(const AutotuneRecord* record, int stale, uint64_t snapshot_interval_batches,
                           uint32_t wal_segment_count, AutotuneRingResolution* out);
void autotune_propose(const AutotuneRecord* record, AutotuneProposal* out);
size_t autotune_explain(const AutotuneRecord* record, const AutotuneProposal* proposal, int stale, char* buf,
                        size_t size);
