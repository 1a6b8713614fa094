#include "dnq_common/platform/gui/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "dnq_common/platform/logging.hpp"

extern char** environ;

namespace dnq_common::platform {

namespace {

constexpr std::string_view kTarget = "dnq_common::platform::gui::browser";

class XdgOpenBrowser final : public Browser {
  public:
    std::expected<void, utils::Error> open(std::string_view url) override {
        if (url.empty() || url.front() == '-') {
            return std::unexpected(utils::Error{utils::ErrorKind::InvalidInput,
                                                "the address is empty or starts with \"-\""});
        }
        std::string program = "xdg-open";
        std::string argument(url);
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        if (const int error =
                ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
            error != 0) {
            return std::unexpected(
                utils::Error{error == ENOENT ? utils::ErrorKind::NotFound : utils::ErrorKind::Other,
                             std::string("failed to start xdg-open: ") + std::strerror(error)});
        }
        // xdg-open may stay until the browser it started exits, so it is waited for off the
        // frame; only its exit status is of interest.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                logging::logger(kTarget).warn("xdg-open ended with status {}", status);
            }
        }).detach();
        return {};
    }
};

}  // namespace

std::unique_ptr<Browser> make_system_browser() {
    return std::make_unique<XdgOpenBrowser>();
}

}  // namespace dnq_common::platform
