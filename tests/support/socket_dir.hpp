#pragma once
// A private directory for the Unix sockets of a test or benchmark. A socket's
// path holds at most 107 bytes and a checkout (with its build tree) can be
// anywhere, so sockets never go under the build tree: this directory is made
// under $TMPDIR when that is short, else under /tmp, with mode 0700, and is
// removed with everything in it when the object goes.

#include <filesystem>
#include <string>

namespace varnex::test {

class SocketDir {
  public:
    SocketDir();
    SocketDir(const SocketDir&) = delete;
    SocketDir& operator=(const SocketDir&) = delete;
    ~SocketDir();

    const std::filesystem::path& dir() const { return dir_; }
    // dir()/name; throws std::logic_error when that path could not be bound.
    std::filesystem::path path(const std::string& name) const;

  private:
    std::filesystem::path dir_;
};

}  // namespace varnex::test
