#include "dnq_common/platform/logging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace dnq_common::platform::logging {

namespace {

// Formats each message itself and ignores spdlog's patterns, so no caller can change the
// line format.
class LineSink : public spdlog::sinks::sink {
  public:
    void log(const spdlog::details::log_msg& msg) final {
        const std::string line =
            format_line(msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                        std::string_view(msg.payload.data(), msg.payload.size()));
        std::lock_guard lock(mutex_);
        write_line(line);
    }
    void flush() final {}
    void set_pattern(const std::string&) final {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) final {}

  protected:
    // Called with the sink's lock held, one whole line at a time.
    virtual void write_line(std::string_view line) = 0;

    mutable std::mutex mutex_;
};

std::string current_file_name(std::string_view base_name) {
    return fmt::format("{}_rCURRENT.log", base_name);
}

std::string rotated_file_name(std::string_view base_name, std::uint64_t number) {
    return fmt::format("{}_r{:05}.log", base_name, number);
}

// The number of a rotated file's name (`<base>_r<digits>.log`, at least five digits).
std::optional<std::uint64_t> rotated_number(std::string_view file_name,
                                            std::string_view base_name) {
    constexpr std::string_view kSuffix = ".log";
    if (file_name.size() < base_name.size() + 2 + kSuffix.size()) return std::nullopt;
    if (!file_name.starts_with(base_name)) return std::nullopt;
    file_name.remove_prefix(base_name.size());
    if (!file_name.starts_with("_r") || !file_name.ends_with(kSuffix)) return std::nullopt;
    file_name.remove_prefix(2);
    file_name.remove_suffix(kSuffix.size());
    if (file_name.size() < 5 ||
        !std::ranges::all_of(file_name, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    const auto [end, error] =
        std::from_chars(file_name.data(), file_name.data() + file_name.size(), number);
    if (error != std::errc{} || end != file_name.data() + file_name.size()) return std::nullopt;
    return number;
}

// The numbers of the rotated files in `dir`, highest first.
std::vector<std::uint64_t> rotated_numbers(const std::filesystem::path& dir,
                                           std::string_view base_name) {
    std::vector<std::uint64_t> numbers;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        if (auto number = rotated_number(it->path().filename().native(), base_name)) {
            numbers.push_back(*number);
        }
    }
    std::ranges::sort(numbers, std::greater{});
    return numbers;
}

class FileSink final : public LineSink {
  public:
    FileSink(std::filesystem::path dir, std::string_view base_name,
             std::uint64_t rotation_limit_bytes)
        : dir_(std::move(dir)),
          base_name_(base_name),
          current_path_(dir_ / current_file_name(base_name)),
          rotation_limit_bytes_(rotation_limit_bytes) {}

    ~FileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }

    /// Makes the current file now instead of at the first line; 0, or the error that kept it.
    int open_now() {
        std::lock_guard lock(mutex_);
        if (state_ == State::NotOpened) {
            const int error = try_open();
            if (error != 0) return error;
        }
        return state_ == State::Open ? 0 : EPERM;
    }

  private:
    enum class State { NotOpened, Open, Disabled };

    void write_line(std::string_view line) override {
        if (state_ == State::NotOpened) open_at_start();
        if (state_ == State::Open && size_ > rotation_limit_bytes_) rotate();
        if (state_ == State::Open) write_all(line);
    }

    // Whatever is left at the current name is moved on, so every run starts a fresh current
    // file: an earlier run's file, and equally a link (moved itself, never followed), a folder
    // or anything else someone put there, which would otherwise keep every later run from
    // logging.
    void open_at_start() {
        if (const int error = try_open(); error != 0) disable(error);
    }

    // 0 once the current file is open, else the error that kept it (the state is unchanged).
    int try_open() {
        // A name taken again between the move and the creation (another instance starting at
        // the same moment) is moved on once more.
        constexpr int kAttempts = 16;
        int error = 0;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            struct stat existing {};
            if (::lstat(current_path_.c_str(), &existing) == 0) {
                error = move_current_to_next_number();
                if (error != 0) break;
                delete_old_rotated_files();
            }
            fd_ = open_fresh_current();
            if (fd_ >= 0) {
                state_ = State::Open;
                size_ = 0;
                return 0;
            }
            error = errno;
            if (error != EEXIST) break;
        }
        return error;
    }

    void rotate() {
        int fresh = -1;
        if (current_name_is_ours()) {
            // When the move fails the old file stays in use and the next line tries again.
            if (move_current_to_next_number() != 0) return;
            fresh = open_fresh_current();
        } else {
            // A later start of the program moved this file on and writes the current one now:
            // that file is left alone, and this one goes on in a file under the next number
            // (the one after, when another instance takes that number at the same moment).
            constexpr int kAttempts = 16;
            for (int attempt = 0; attempt < kAttempts && fresh < 0; ++attempt) {
                fresh = open_fresh(dir_ / rotated_file_name(base_name_, next_number()));
                if (fresh < 0 && errno != EEXIST) break;
            }
        }
        const int error = errno;
        ::close(fd_);
        fd_ = fresh;
        size_ = 0;
        if (fd_ < 0) disable(error);
        delete_old_rotated_files();
    }

    // True when the entry at the current name is the file this sink writes.
    bool current_name_is_ours() const {
        struct stat at_name {};
        struct stat written {};
        return ::lstat(current_path_.c_str(), &at_name) == 0 && ::fstat(fd_, &written) == 0 &&
               at_name.st_dev == written.st_dev && at_name.st_ino == written.st_ino;
    }

    // From here on lines are dropped. Said once on standard error, since the log itself is
    // gone: the user learns why there is no log file to send.
    void disable(int error) {
        state_ = State::Disabled;
        const std::string notice =
            fmt::format("Densitra runs without a log file: {} cannot be created ({}).\n",
                        current_path_.string(), std::generic_category().message(error));
        std::size_t written = 0;
        while (written < notice.size()) {
            const ssize_t n =
                ::write(STDERR_FILENO, notice.data() + written, notice.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    }

    // Renames the entry at the current name, whatever its type (a link is moved, not
    // followed), to a rotated name no file holds; 0, or the error that kept it. Instances
    // starting together pick the same number: the rename never replaces what is there (a
    // file another instance writes), it takes the next number instead. An entry already
    // moved by another instance leaves nothing to do.
    int move_current_to_next_number() {
        constexpr int kAttempts = 64;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const auto target = dir_ / rotated_file_name(base_name_, next_number());
            const int error = rename_without_replacing(current_path_, target);
            if (error == ENOENT) return 0;
            if (error != EEXIST) return error;
        }
        return EEXIST;
    }

    // 0, or the error; EEXIST when `to` is taken.
    static int rename_without_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system without the exclusive rename: a new name that fails when taken, then
        // the old one dropped. Leftovers at the current name are links, folders and files
        // alike; only a file can take a second name.
        if (::link(from.c_str(), to.c_str()) != 0) {
            return errno == EPERM ? (std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno)
                                  : errno;
        }
        return ::unlink(from.c_str()) == 0 ? 0 : errno;
    }

    std::uint64_t next_number() const {
        const auto numbers = rotated_numbers(dir_, base_name_);
        return numbers.empty() ? 0 : numbers.front() + 1;
    }

    // Keeps the newest rotated files, and any file a running instance of the program still
    // writes: each holds a lock on its own file for as long as it writes it.
    void delete_old_rotated_files() {
        const auto numbers = rotated_numbers(dir_, base_name_);
        for (std::size_t i = kRotatedFilesKept; i < numbers.size(); ++i) {
            const auto path = dir_ / rotated_file_name(base_name_, numbers[i]);
            const int fd =
                ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                // A link is removed itself, never its target; what cannot be opened otherwise
                // (another user's file) is not ours to remove.
                if (errno == ELOOP) ::unlink(path.c_str());
                continue;
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
            ::close(fd);
        }
    }

    // Creates the current file anew; fails with EEXIST when something holds the name.
    int open_fresh_current() const { return open_fresh(current_path_); }

    // Creates a log file anew at `path`, locked for as long as this sink writes it. The file is
    // made and locked under a name of its own, and only then takes `path` (never replacing
    // what is there): under its log name it is locked from the first moment, so the clean-up
    // of another instance starting at the same time can never take it for a file nobody
    // writes. O_EXCL and O_NOFOLLOW make a link or file planted at the name fail the open
    // instead of being written through.
    int open_fresh(const std::filesystem::path& path) const {
        static std::atomic<unsigned> made{0};
        const auto staging =
            dir_ / fmt::format("{}_new_{}_{}.tmp", base_name_, ::getpid(), made.fetch_add(1));
        const int fd =
            ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                   S_IRUSR | S_IWUSR);
        if (fd < 0) return -1;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
            ::close(fd);
            errno = EPERM;
            return -1;
        }
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        if (const int error = rename_without_replacing(staging, path); error != 0) {
            ::unlink(staging.c_str());
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }

    void write_all(std::string_view line) {
        while (!line.empty()) {
            const ssize_t written = ::write(fd_, line.data(), line.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return;  // A full disk loses the line; logging must never stop the program.
            }
            size_ += static_cast<std::uint64_t>(written);
            line.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    const std::filesystem::path dir_;
    const std::string base_name_;
    const std::filesystem::path current_path_;
    const std::uint64_t rotation_limit_bytes_;
    State state_ = State::NotOpened;
    int fd_ = -1;
    std::uint64_t size_ = 0;  // bytes in the current file
};

struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// The process's loggers and the one sink they all write to. Never destroyed, so lines logged
// from other objects' destructors at exit still find it.
struct Registry {
    Registry() : shared_sink(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        // spdlog's own default logger goes through the same sinks, as a line without a target.
        auto unnamed = create("");
        loggers.emplace("", unnamed);
        spdlog::set_default_logger(std::move(unnamed));
    }

    std::shared_ptr<spdlog::logger> create(std::string_view target) {
        auto created = std::make_shared<spdlog::logger>(std::string(target), shared_sink);
        created->set_level(spdlog::level::info);
        return created;
    }

    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>, TransparentHash,
                       std::equal_to<>>
        loggers;
    // Serialises the lines of every logger: it holds its lock while handing a line on.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink;
    std::shared_ptr<spdlog::sinks::sink> file_sink;
};

Registry& registry() {
    static Registry* const instance = new Registry();
    return *instance;
}

const char* level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::warn:
            return "WARN";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::off:
        case spdlog::level::n_levels:
            break;
    }
    return "INFO";
}

}  // namespace

spdlog::logger& logger(std::string_view target) {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    auto found = state.loggers.find(target);
    if (found == state.loggers.end()) {
        found = state.loggers.emplace(std::string(target), state.create(target)).first;
    }
    return *found->second;
}

std::string format_line(spdlog::level::level_enum level, std::string_view target,
                        std::string_view message) {
    const std::string_view shown_target = target.empty() ? "<unnamed>" : target;
    std::string line;
    line.reserve(8 + shown_target.size() + message.size());
    line += level_text(level);
    line += " [";
    line += shown_target;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

std::expected<std::shared_ptr<spdlog::sinks::sink>, utils::Error> make_file_sink(
    const std::filesystem::path& dir, std::string_view base_name,
    std::uint64_t rotation_limit_bytes) {
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error)) {
        return std::unexpected(utils::Error{utils::ErrorKind::NotFound,
                                            fmt::format("not a folder: {}", dir.string())});
    }
    return std::make_shared<FileSink>(dir, base_name, rotation_limit_bytes);
}

std::expected<void, utils::Error> init_file_logger(const std::filesystem::path& dir,
                                                   std::string_view base_name,
                                                   std::uint64_t rotation_limit_bytes) {
    auto sink = make_file_sink(dir, base_name, rotation_limit_bytes);
    if (!sink) return std::unexpected(std::move(sink.error()));
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    if (state.file_sink) state.shared_sink->remove_sink(state.file_sink);
    state.file_sink = std::move(*sink);
    state.shared_sink->add_sink(state.file_sink);
    return {};
}

std::expected<std::filesystem::path, utils::Error> init_file_logger_in(
    std::span<const std::filesystem::path> dirs, std::string_view base_name,
    std::uint64_t rotation_limit_bytes) {
    utils::Error last{utils::ErrorKind::NotFound, "no folder for the log file"};
    for (const std::filesystem::path& dir : dirs) {
        std::error_code error;
        if (!std::filesystem::is_directory(dir, error)) {
            last = utils::Error{utils::ErrorKind::NotFound,
                                fmt::format("not a folder: {}", dir.string())};
            continue;
        }
        auto sink = std::make_shared<FileSink>(dir, base_name, rotation_limit_bytes);
        if (const int failed = sink->open_now(); failed != 0) {
            last = utils::os_error(failed);
            last.message =
                fmt::format("{}: {}", (dir / current_file_name(base_name)).string(), last.message);
            continue;
        }
        Registry& state = registry();
        std::lock_guard lock(state.mutex);
        if (state.file_sink) state.shared_sink->remove_sink(state.file_sink);
        state.file_sink = std::move(sink);
        state.shared_sink->add_sink(state.file_sink);
        return dir;
    }
    return std::unexpected(std::move(last));
}

class CaptureLog::Sink final : public LineSink {
  public:
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    void write_line(std::string_view line) override {
        line.remove_suffix(1);  // every formatted line ends in '\n'
        lines_.emplace_back(line);
    }

    std::vector<std::string> lines_;
};

CaptureLog::CaptureLog() : sink_(std::make_shared<Sink>()) {
    registry().shared_sink->add_sink(sink_);
}

CaptureLog::~CaptureLog() {
    registry().shared_sink->remove_sink(sink_);
}

std::vector<std::string> CaptureLog::lines() const {
    return sink_->lines();
}

std::string CaptureLog::text() const {
    std::string text;
    for (const auto& line : sink_->lines()) {
        text += line;
        text += '\n';
    }
    return text;
}

void CaptureLog::clear() {
    sink_->clear();
}

}  // namespace dnq_common::platform::logging
