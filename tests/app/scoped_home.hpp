#pragma once
// HOME for one test, restored afterwards: the settings file goes below it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace varnex::test {

// HOME for one test, restored afterwards.
class ScopedHome {
  public:
    explicit ScopedHome(const std::optional<std::string>& home) {
        if (const char* old = std::getenv("HOME")) {
            old_ = old;
        }
        if (home) {
            ::setenv("HOME", home->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    ~ScopedHome() {
        if (old_) {
            ::setenv("HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

  private:
    std::optional<std::string> old_;
};

// A fresh, empty HOME for the running test, named after `prefix`, the process
// and the test; HOME is restored and the directory removed when it goes.
class TestHome {
  public:
    explicit TestHome(const std::string& prefix)
        : path_(std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        home_.emplace(path_.string());
    }
    ~TestHome() {
        home_.reset();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::optional<ScopedHome> home_;
};

}  // namespace varnex::test
