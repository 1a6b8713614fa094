#pragma once
// One measurement of a ROI.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dnq_common/models/record_fields.hpp"

namespace dnq_common::models {

struct Intensity {
    std::uint32_t raw_summed = 0;
    std::uint32_t background = 0;
    std::uint32_t pixel_count = 0;
    std::optional<double> loading_factor;
    std::vector<double> internal_factors;
    std::vector<double> loading_adjusted_internal_factors;

    /// Floats compare by value: NaN differs from itself, 0.0 equals -0.0.
    bool operator==(const Intensity& other) const;

    static constexpr auto fields() {
        return std::tuple{
            field<&Intensity::raw_summed>,
            field<&Intensity::background>,
            field<&Intensity::pixel_count>,
            field<&Intensity::loading_factor, FieldUse::All, AbsentFeed::NegativeInfinity>,
            field<&Intensity::internal_factors>,
            field<&Intensity::loading_adjusted_internal_factors>,
        };
    }

    /// Loading-control factors for the values of the control image's lanes, same length and order.
    static std::vector<std::optional<double>> calc_loading_control_factors(
        const std::vector<std::optional<std::uint32_t>>& values);
};
static_assert(lists_every_field<Intensity>());
inline bool Intensity::operator==(const Intensity& other) const {
    return own_fields_equal(*this, other);
}

/// The mean the tables take of a factor list: its sum, added in list order from zero, divided by
/// its length (not-a-number for an empty list).
double factor_mean(const std::vector<double>& factors);

/// Debug text for log lines: every field in order.
std::string debug_text(const Intensity& intensity);

}  // namespace dnq_common::models
