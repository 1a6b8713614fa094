/*
 * Starts an outside launcher program with one address as its only argument, without waiting for it
 * on the calling thread. open spawns the launcher and hands its process id to a detached thread.
 * That thread reaps it and, unless it ended with exit status 0, appends a message to a
 * LateFailures list. The browser and every reaping thread share that list through a shared
 * pointer, so a late thread still writes to live memory. take_late_failures empties the list,
 * handing each failure over once.
 */
#include "dnq_common/platform/gui/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace dnq_common::platform {

namespace {

// Failures seen by the reaping threads, shared with them: a thread may outlive the browser.
struct LateFailures {
    std::mutex mutex;
    std::vector<utils::Error> errors;
};

// Turns a waitpid status into text: a normal exit with code 3 reads "<launcher> ended with exit
// status 3", an end by signal gives the signal number, and anything else gives the raw status.
std::string exit_text(const std::string& launcher, int status) {
    if (WIFEXITED(status)) {
        return launcher + " ended with exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return launcher + " was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return launcher + " ended with wait status " + std::to_string(status);
}

class LauncherBrowser final : public Browser {
  public:
    explicit LauncherBrowser(std::string launcher) : launcher_(std::move(launcher)) {}

    std::expected<void, utils::Error> open(std::string_view url) override {
        // An empty address, or one starting with '-' that the launcher could read as an option, is
        // refused before anything is started.
        if (url.empty() || url.front() == '-') {
            return std::unexpected(utils::Error{utils::ErrorKind::InvalidInput,
                                                "the address is empty or starts with \"-\""});
        }
        std::string program = launcher_;
        std::string argument(url);
        char* argv[] = {program.data(), argument.data(), nullptr};
        pid_t pid = 0;
        if (const int error =
                ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
            error != 0) {
            return std::unexpected(
                utils::Error{error == ENOENT ? utils::ErrorKind::NotFound : utils::ErrorKind::Other,
                             "failed to start " + launcher_ + ": " + std::strerror(error)});
        }
        // The launcher may stay until the browser it started exits, so it is waited for off the
        // frame; an unsuccessful end is kept for the frame to report.
        std::thread([pid, launcher = launcher_, failures = failures_] {
            int status = 0;
            // Repeats only when a signal interrupts the wait; the wait also reaps the child.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
            std::lock_guard lock(failures->mutex);
            failures->errors.push_back(
                utils::Error{utils::ErrorKind::Other, exit_text(launcher, status)});
        }).detach();
        return {};
    }

    std::vector<utils::Error> take_late_failures() override {
        std::lock_guard lock(failures_->mutex);
        return std::exchange(failures_->errors, {});
    }

  private:
    std::string launcher_;
    std::shared_ptr<LateFailures> failures_ = std::make_shared<LateFailures>();
};

}  // namespace

std::unique_ptr<Browser> make_system_browser(std::string launcher) {
    return std::make_unique<LauncherBrowser>(std::move(launcher));
}

}  // namespace dnq_common::platform
