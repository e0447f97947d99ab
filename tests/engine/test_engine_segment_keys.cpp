// The engine's entry to segment encryption (segment_dir_configure_encryption): it hands the directory the switch,
// the key and the interim-layout setting of the engine's configuration, refuses a missing directory or engine, and
// leaves encryption off when the configured key does not load. The store's own handling of the settings (sealing,
// slot binding) is tested in tests/store/test_history_segments*.cpp.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>

#include "engine/ledger_engine.h"
#include "store/ledger_segment.h"

namespace {

TEST(SegmentKeysEntry, HandsTheConfiguredKeyAndInterimSettingToTheDirectory) {
  auto engine = std::make_unique<LedgerEngine>();
  ledger_config_defaults(&engine->config);
  engine->config.storage_encryption_enabled = 1;
  engine->config.segment_interim_header_plaintext = 1;
  snprintf(engine->config.storage_encryption_key_hex, sizeof engine->config.storage_encryption_key_hex, "%s",
           "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto dir = std::make_unique<SegmentDirectory>();
  char err[256] = {};
  ASSERT_EQ(segment_dir_configure_encryption(dir.get(), engine.get(), err, sizeof err), 0) << err;
  EXPECT_EQ(dir->encryption_on, 1);
  EXPECT_EQ(dir->interim_plaintext, 1);
  for (uint32_t i = 0; i < LEDGER_STORAGE_KEY_BYTES; i++) EXPECT_EQ(dir->key.bytes[i], i) << i;

  engine->config.storage_encryption_enabled = 0;
  engine->config.segment_interim_header_plaintext = 0;
  ASSERT_EQ(segment_dir_configure_encryption(dir.get(), engine.get(), err, sizeof err), 0);
  EXPECT_EQ(dir->encryption_on, 0);
  EXPECT_EQ(dir->interim_plaintext, 0) << "the interim setting is copied with encryption off too";
}

TEST(SegmentKeysEntry, AKeyThatDoesNotLoadLeavesEncryptionOffWithTheReason) {
  auto engine = std::make_unique<LedgerEngine>();
  ledger_config_defaults(&engine->config);
  engine->config.storage_encryption_enabled = 1;
  snprintf(engine->config.storage_encryption_key_hex, sizeof engine->config.storage_encryption_key_hex, "%s", "0102");
  auto dir = std::make_unique<SegmentDirectory>();
  char err[256] = {};
  EXPECT_EQ(segment_dir_configure_encryption(dir.get(), engine.get(), err, sizeof err), -1);
  EXPECT_EQ(dir->encryption_on, 0);
  EXPECT_STREQ(err, "storage encryption key must be 64 hex characters");

  EXPECT_EQ(segment_dir_configure_encryption(nullptr, engine.get(), err, sizeof err), -1);
  EXPECT_EQ(segment_dir_configure_encryption(dir.get(), nullptr, err, sizeof err), -1);
}

}  // namespace
