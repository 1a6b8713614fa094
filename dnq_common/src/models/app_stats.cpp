/*
 * Keeps per-year usage figures and a short window of recent frame times for one app session.
 * Construction stamps the session start and the current UTC year. on_load clears the frame window;
 * when the year has moved past the stored one, it also zeroes the yearly counts and runtime. It
 * then takes runtime_hrs as the base to which year_runtime_hrs adds the session's elapsed hours.
 * Counters saturate at their maximum instead of wrapping.
 */
#include "dnq_common/models/app_stats.hpp"

#include "dnq_common/utils/saturating.hpp"

namespace dnq_common::models {

namespace {

constexpr std::size_t kMaxFrameTimes = 10;

}  // namespace

// Floors to whole days before taking the calendar date, so an instant just before midnight, or
// before the epoch, stays in its own day and year.
std::int32_t utc_year(std::chrono::system_clock::time_point time) {
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
    return static_cast<std::int32_t>(static_cast<int>(date.year()));
}

AppStats::AppStats() : AppStats(std::chrono::system_clock::now()) {}

AppStats::AppStats(TimePoint now)
    : last_start_year(utc_year(now)), max_frame_times(kMaxFrameTimes), session_start(now) {
    frame_times.reserve(kMaxFrameTimes);
}

void AppStats::on_load() {
    on_load(std::chrono::system_clock::now());
}

void AppStats::on_load(TimePoint now) {
    frame_times = std::vector<double>();
    frame_times.reserve(kMaxFrameTimes);
    max_frame_times = kMaxFrameTimes;

    const std::int32_t year = utc_year(now);
    double base = runtime_hrs;
    // Only a later year resets; a stored year ahead of the clock (clock set back) keeps all.
    if (last_start_year < year) {
        runtime_hrs = 0.0;
        new_experiment_count = 0;
        new_image_count = 0;
        opened_experiment_count = 0;
        opened_image_count = 0;
        base = 0.0;
    }
    last_start_year = year;
    runtime_base_hrs = base;
}

double AppStats::session_runtime() const {
    return session_runtime(std::chrono::system_clock::now());
}

double AppStats::session_runtime(TimePoint now) const {
    // duration_cast truncates toward zero: -1.5 s gives -1 s.
    const auto whole_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - session_start);
    // Whole seconds over 3600: 5400 s since session_start gives 1.5 hours.
    return static_cast<double>(whole_seconds.count()) / 3600.0;
}

double AppStats::year_runtime_hrs(TimePoint now) const {
    return runtime_base_hrs + session_runtime(now);
}

void AppStats::count_new_experiment(std::uint64_t image_count) {
    new_experiment_count = utils::sat_add<std::uint64_t>(new_experiment_count, 1);
    new_image_count = utils::sat_add(new_image_count, image_count);
}

void AppStats::count_opened_experiment(std::uint64_t image_count) {
    opened_experiment_count = utils::sat_add<std::uint64_t>(opened_experiment_count, 1);
    opened_image_count = utils::sat_add(opened_image_count, image_count);
}

void AppStats::add_frame_time(std::chrono::nanoseconds duration) {
    // Nanoseconds in 64 bits always fit as microseconds, so no duration is recorded as 0.0 here.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration);
    const double millis = static_cast<double>(micros.count()) * 0.001;
    // A zero cap stores nothing. Otherwise the oldest entries are erased from the front until one
    // slot is free: with a cap of 10 and 10 entries, one is erased and the new one appended, so
    // the size stays 10.
    if (max_frame_times == 0) return;
    while (frame_times.size() >= max_frame_times) frame_times.erase(frame_times.begin());
    frame_times.push_back(millis);
}

}  // namespace dnq_common::models
