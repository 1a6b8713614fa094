#pragma once
// One lane of an image.
#include <cstdint>
#include <optional>
#include <span>

#include "dnq_common/models/region.hpp"
#include "dnq_common/models/settings.hpp"

namespace dnq_common::models {

struct Lane {
    bool is_control = false;
    LaneSettings settings;
    /// Background grey level (0 to 255) last computed for the ROI.
    std::uint32_t background_threshold = 0;
    std::optional<Region> roi;

    bool operator==(const Lane&) const = default;
};

/// The normalised intensity of `lanes[index]`, the one formula behind the lane read-out and
/// the table: with v the lane's adjusted sum and x_i that of control lane i, the mean of the
/// quotients v / x_i, each side times its loading factor when the lane and the control lanes
/// have one (only the control lanes that have one count); without control lanes, v times the
/// lane's loading factor. Taking the quotients (not v times the mean of 1 / x_i) makes a lone
/// control lane exactly 1. Nothing when the lane has no measurement, or there is neither a
/// control lane nor a loading factor. Division by zero gives infinity or not-a-number.
std::optional<double> normalized_intensity(std::span<const Lane> lanes, std::size_t index);
/// The first rule of `normalized_intensity`: the mean of (lane's loading factor x v) /
/// (control's loading factor x x_i) over the control lanes that have a loading factor; nothing
/// when the lane or every control lane lacks one.
std::optional<double> loading_normalized_intensity(std::span<const Lane> lanes, std::size_t index);
/// The second rule: the mean of v / x_i over the control lanes; nothing without them.
std::optional<double> internal_normalized_intensity(std::span<const Lane> lanes, std::size_t index);

}  // namespace dnq_common::models
