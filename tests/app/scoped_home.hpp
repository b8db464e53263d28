#pragma once
// HOME for one test, restored afterwards: the settings file goes below it.

#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace varnex::test
