// A temporary directory standing in for /sys/fs/cgroup: version-2 groups directly under it, version-1 hierarchies
// under their controller's subdirectory. Shared by the CPU budget's and the memory limit's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/test_temp_dir.h"

class FakeCgroupMount : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<test_support::TempDir>("obridb-cgroup");
    mount_ = scratch_->path;
  }
  void TearDown() override { scratch_.reset(); }

  void Dir(const std::string& relative) { std::filesystem::create_directories(mount_ + relative); }
  void File(const std::string& relative, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(mount_ + relative).parent_path());
    std::ofstream(mount_ + relative) << text;
  }

  std::unique_ptr<test_support::TempDir> scratch_;
  std::string mount_;
};
