#include "dnq_common/platform/regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dnq_common/platform/atomic_file.hpp"

namespace dnq_common::platform {

namespace {

// Closes the descriptor when the read ends, whichever way.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

utils::Error too_large(std::uint64_t max_bytes) {
    return utils::Error{utils::ErrorKind::InvalidData,
                        fmt::format("file is larger than the limit of {} bytes", max_bytes)};
}

}  // namespace

std::expected<std::string, utils::Error> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes) {
    // O_NONBLOCK: opening a named pipe or a device must not wait for its other end.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(errno));
    // A folder fails as reading it would.
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(utils::Error{utils::ErrorKind::InvalidInput, "not a regular file"});
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > max_bytes) return std::unexpected(too_large(max_bytes));

    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (got == 0) break;
        if (text.size() + static_cast<std::uint64_t>(got) > max_bytes) {
            return std::unexpected(too_large(max_bytes));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace dnq_common::platform
