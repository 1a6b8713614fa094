#pragma once
// Which tab and which image the experiment view shows.
#include <cstdint>
#include <string_view>

namespace dnq_common::models {

enum class TabCategory : std::uint8_t { Metadata = 0, Design = 1, Data = 2, Analysis = 3, Settings = 4 };

std::string_view enum_name(TabCategory value);

struct TabState {
    std::uint64_t ind = 0;
    TabCategory category = TabCategory::Metadata;
    std::uint64_t last_ind = 0;
    TabCategory last_category = TabCategory::Metadata;

    bool operator==(const TabState&) const = default;
};

}  // namespace dnq_common::models
