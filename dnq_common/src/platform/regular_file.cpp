#include "dnq_common/platform/regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace dnq_common::platform {

namespace {

using utils::os_error;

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

FileReadError too_large(std::uint64_t max_bytes, std::uint64_t seen) {
    return FileReadError{
        utils::Error{utils::ErrorKind::InvalidData,
                     fmt::format("file is larger than the limit of {} bytes", max_bytes)},
        seen};
}

FileReadError failed(utils::Error error) {
    return FileReadError{std::move(error), std::nullopt};
}

// Makes `bytes` `wanted` long, keeping what it holds and leaving the rest unfilled: the read
// overwrites it anyway, and on a large image a fill costs as much as the read.
bool grow(std::string& bytes, std::size_t wanted) noexcept {
    try {
        bytes.resize_and_overwrite(wanted, [](char*, std::size_t size) { return size; });
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

}  // namespace

std::expected<std::string, FileReadError> read_open_file(int fd, std::uint64_t max_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(failed(os_error(errno)));
    if (S_ISDIR(info.st_mode)) return std::unexpected(failed(os_error(EISDIR)));
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(
            failed(utils::Error{utils::ErrorKind::InvalidInput, "not a regular file"}));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
    if (size > max_bytes) return std::unexpected(too_large(max_bytes, size));

    std::string bytes;
    std::size_t held = 0;
    // One byte more than the size, so that the end of the file is seen in the same pass.
    if (!grow(bytes, size > 0 ? static_cast<std::size_t>(size) + 1 : 65536)) {
        return std::unexpected(failed(utils::Error{utils::ErrorKind::Other, "out of memory"}));
    }
    for (;;) {
        if (held == bytes.size()) {
            // The file grew since fstat (or reports no size): keep reading, within the limit.
            if (held > max_bytes) return std::unexpected(too_large(max_bytes, held));
            if (!grow(bytes, bytes.size() * 2)) {
                return std::unexpected(
                    failed(utils::Error{utils::ErrorKind::Other, "out of memory"}));
            }
        }
        const ssize_t got = ::read(fd, bytes.data() + held, bytes.size() - held);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(failed(os_error(errno)));
        }
        if (got == 0) break;
        held += static_cast<std::size_t>(got);
    }
    if (held > max_bytes) return std::unexpected(too_large(max_bytes, held));
    bytes.resize(held);
    return bytes;
}

std::expected<std::string, utils::Error> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t max_bytes) {
    // O_NONBLOCK: opening a named pipe or a device must not wait for its other end.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    auto text = read_open_file(fd.get(), max_bytes);
    if (!text) return std::unexpected(std::move(text.error().error));
    return std::move(*text);
}

}  // namespace dnq_common::platform
