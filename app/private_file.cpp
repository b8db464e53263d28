#include "app/private_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace varnex {

Result<std::optional<std::string>> read_small_regular_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes) {
    const auto unreadable = [] {
        return make_error(std::string("cannot be read: ") + std::strerror(errno));
    };
    // Checked before the open and again on what was opened (the path may
    // change between).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::optional<std::string>();
        }
        return unreadable();
    }
    if (!S_ISREG(st.st_mode)) {
        return make_error("is not a regular file");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return unreadable();
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return make_error("is not a regular file");
    }
    // One byte more than allowed tells a file that is too large, also one
    // that grows while it is read.
    std::string text(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return unreadable();
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) {
        return make_error(fmt::format("is larger than {} KiB", max_bytes / 1024));
    }
    text.resize(got);
    return std::optional<std::string>(std::move(text));
}

Result<void> replace_private_file(const std::filesystem::path& path, std::string_view text) {
    const auto os_error = [](int err) {
        return make_error(std::system_category().message(err) + " (os error " +
                          std::to_string(err) + ")");
    };

    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return os_error(ec.value());
        }
    }

    // The new text goes to a fresh file beside the old one and is renamed over
    // it: the path always names either the old file or the complete new one, a
    // failed write leaves the old file alone, and a secret never sits in a file
    // whose bits were wider than 0600. mkostemp creates with 0600 from the
    // start and a unique name, so overlapping writes never share a file.
    // Built by appending: g++ 12 warns falsely (-Wrestrict) on "." + string.
    std::string name = ".";
    name += path.filename().native();
    name += ".XXXXXX";
    std::string temp = (path.parent_path() / name).native();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return os_error(errno);
    }
    const auto fail = [&](int err, bool still_open) {
        if (still_open) {
            ::close(fd);
        }
        ::unlink(temp.c_str());
        return os_error(err);
    };

    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno, true);
        }
        written += static_cast<std::size_t>(n);
    }
    // Without this the rename may reach the disk before the data, and a crash
    // would leave an empty file in place of the old one.
    if (::fsync(fd) != 0) {
        return fail(errno, true);
    }
    // Linux releases the descriptor even when close reports an error.
    if (::close(fd) != 0) {
        return fail(errno, false);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return fail(errno, false);
    }

    // Makes the rename itself durable. The new file is already in place, so a
    // directory that cannot be opened or synced does not fail the write.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);  // best effort, see above
        ::close(dir_fd);
    }
    return {};
}

}  // namespace varnex
