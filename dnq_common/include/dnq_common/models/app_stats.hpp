#pragma once
// Usage statistics of the current UTC calendar year and the durations of the latest frames.
// Lives on the main thread inside the application state; it has no lock of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dnq_common::models {

struct AppStats {
    using TimePoint = std::chrono::system_clock::time_point;

    // Stored fields, in the order they are written.
    /// UTC calendar year of the latest start.
    std::int32_t last_start_year = 0;
    /// Hours run in that year as last stored; not advanced while the program runs.
    double runtime_hrs = 0.0;
    std::uint64_t new_experiment_count = 0;
    std::uint64_t new_image_count = 0;
    std::uint64_t opened_experiment_count = 0;
    std::uint64_t opened_image_count = 0;

    // Run-time fields, rebuilt whenever a record is made.
    /// Durations of the latest frames in milliseconds, oldest first.
    std::vector<double> frame_times;
    std::size_t max_frame_times = 10;
    /// Hours of the current year before this session; 0 until `on_load` has run.
    double runtime_base_hrs = 0.0;
    TimePoint session_start;

    /// A fresh record whose year and session start are the system clock's now.
    AppStats();
    /// A fresh record whose year and session start are `now`.
    explicit AppStats(TimePoint now);

    bool operator==(const AppStats&) const = default;

    /// Start of session at the system clock's now; see the overload.
    void on_load();
    /// Start of session: empties the frame times and, when the stored year is before the year
    /// of `now`, resets the runtime and the counters; then takes the year of `now`.
    void on_load(TimePoint now);

    /// Hours since `session_start` at the system clock's now, in whole seconds.
    double session_runtime() const;
    /// Hours from `session_start` to `now`, counting whole seconds rounded toward zero.
    double session_runtime(TimePoint now) const;
    /// The year's runtime at `now`: `runtime_base_hrs` plus the session's hours. This is the
    /// value stored as `runtime_hrs` and shown in the status bar.
    double year_runtime_hrs(TimePoint now) const;

    /// A new experiment with `image_count` images was created (saturating).
    void count_new_experiment(std::uint64_t image_count);
    /// An existing experiment holding `image_count` images was opened (saturating).
    void count_opened_experiment(std::uint64_t image_count);

    /// Appends one frame's duration in milliseconds (whole microseconds x 0.001), dropping the
    /// oldest entry once `max_frame_times` are held.
    void add_frame_time(std::chrono::nanoseconds duration);
};

/// The UTC calendar year of `time`.
std::int32_t utc_year(std::chrono::system_clock::time_point time);

}  // namespace dnq_common::models
