#pragma once
// A folder of the caller's own under the system temporary folder, for tests and benchmarks (so
// no test framework here).
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace dnq_test {

/// Makes `<temporary folder>/<prefix>XXXXXX` and removes it with its contents on destruction;
/// throws std::system_error when the folder cannot be made.
class TempFolder {
  public:
    explicit TempFolder(std::string_view prefix = "dnq-test-") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace dnq_test
