// For the tests: a fresh folder per test, and paths between UTF-8 and
// std::filesystem (whose narrow strings are in the ANSI code page on Windows,
// not UTF-8).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/utf16.h"

namespace qk::platform {

inline std::filesystem::path FsPath(const std::string& utf8) { return std::filesystem::path(Utf16(utf8).value()); }
inline std::string Utf8Path(const std::filesystem::path& p) { return Utf8(p.wstring()).value(); }

class TestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (L"qk-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + Utf16(info->name()).value());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A path in the folder, as UTF-8.
  std::string At(const std::string& name) const { return Utf8Path(dir_) + "\\" + name; }
  std::filesystem::path dir_;
};

}  // namespace qk::platform
