#include "tests/support/socket_dir.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace varnex::test {

namespace fs = std::filesystem;

namespace {

// Leaves room below the directory ("/varnex-sock-XXXXXX/" is 20 bytes) for
// socket names of up to about 20 bytes.
constexpr std::size_t longest_base = 64;

fs::path short_base() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir == '/' && std::string(tmpdir).size() <= longest_base &&
        ::access(tmpdir, W_OK | X_OK) == 0) {
        return tmpdir;
    }
    return "/tmp";
}

}  // namespace

SocketDir::SocketDir() {
    std::string pattern = (short_base() / "varnex-sock-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " +
                                 std::error_code(errno, std::generic_category()).message());
    }
    dir_ = pattern;
}

SocketDir::~SocketDir() {
    std::error_code ignored;  // a leftover in the temporary directory harms nobody
    fs::remove_all(dir_, ignored);
}

fs::path SocketDir::path(const std::string& name) const {
    fs::path p = dir_ / name;
    if (p.native().size() >= sizeof(sockaddr_un::sun_path)) {
        throw std::logic_error("socket path too long to bind: " + p.string());
    }
    return p;
}

}  // namespace varnex::test
