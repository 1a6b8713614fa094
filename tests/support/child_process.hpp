#pragma once
// Running a piece of a test in a child process under a time bound, for code that might hang or
// eat memory, or that must meet another process through the system (a lock).
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace dnq_test {

struct ChildOutcome {
    /// The child ended by itself within the bound, with status 0.
    bool finished = false;
    /// What the body returned, as the child wrote it.
    std::string output;
};

/// Runs `body` in a forked child and collects the text it returns. A child still running after
/// `bound` is killed and reported as not finished. Outside the address sanitizer the child may
/// use at most `memory_limit_bytes` of address space, so a runaway read fails instead of
/// filling the machine.
inline ChildOutcome run_in_child(const std::function<std::string()>& body,
                                 std::chrono::milliseconds bound,
                                 rlim_t memory_limit_bytes = rlim_t{4} << 30) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const rlimit limit{memory_limit_bytes, memory_limit_bytes};
        ::setrlimit(RLIMIT_AS, &limit);
#else
        (void)memory_limit_bytes;
#endif
        const std::string text = body();
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
            if (n <= 0) ::_exit(2);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fds[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0) continue;
        if (polled == 0) break;
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            ended = true;
        } else {
            outcome.output.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fds[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

}  // namespace dnq_test
