// A fresh directory under the system's temporary directory for each test,
// removed after it: the fixture of the suites that write files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kalvexon-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    /// The path of `name` in the directory.
    std::string path(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;
};
