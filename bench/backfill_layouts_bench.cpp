// How often the backfill gives exactly one ROI per lane on seeded random lane layouts: 2 to 24
// lanes, pitch 30 to 200 px varying by up to 5% from lane to lane, bands 50 to 85% of the
// pitch, detected edges 2 px inside the band give or take 2 px, the reference drawn 2 px
// outside the first band, a fifth of the other lanes empty; run once without and once with a
// speck (4 x 4) in the space after a random lane of every layout. A layout counts when the
// list after the backfill, specks left out, holds one ROI per lane up to the last band, each
// centred within a quarter pitch of its lane. Failures are split by how many pairs of adjacent
// bands the layout shows (without one, the pitch cannot be seen).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "dnq_common/models/region.hpp"

namespace {

using dnq_common::models::Region;

struct Tally {
    int layouts = 0;
    int exact = 0;
    std::array<int, 4> failures_by_adjacent_pairs{};  // 0, 1, 2, 3 or more
};

Region box(double left, double width) {
    Region region;
    region.x = static_cast<std::uint32_t>(std::lround(left));
    region.width = static_cast<std::uint32_t>(std::lround(width));
    region.y = 50;
    region.height = 20;
    return region;
}

Tally run(bool with_speck, int count) {
    std::mt19937 random(7);
    Tally tally;
    constexpr std::uint32_t kSpeckWidth = 4;
    for (int layout = 0; layout < count; ++layout) {
        const int lanes = std::uniform_int_distribution<int>(2, 24)(random);
        const double pitch = std::uniform_real_distribution<double>(30, 200)(random);
        const double band = pitch * std::uniform_real_distribution<double>(0.5, 0.85)(random);
        std::uniform_real_distribution<double> variation(-0.05, 0.05);
        std::uniform_int_distribution<int> jitter(-2, 2);
        std::bernoulli_distribution empty(0.2);

        std::vector<double> centres;
        double centre = 100;
        for (int i = 0; i < lanes; ++i) {
            centres.push_back(centre);
            centre += pitch * (1 + variation(random));
        }
        std::vector<bool> present(static_cast<std::size_t>(lanes), true);
        for (int i = 1; i < lanes; ++i) present[static_cast<std::size_t>(i)] = !empty(random);

        std::vector<Region> regions = {box(centres[0] - band / 2 - 2, band + 4)};
        int last = 0;
        for (int i = 1; i < lanes; ++i) {
            if (!present[static_cast<std::size_t>(i)]) continue;
            const int left = jitter(random);
            const int right = jitter(random);
            regions.push_back(box(centres[static_cast<std::size_t>(i)] - band / 2 + 2 + left,
                                  band - 4 + right - left));
            last = i;
        }
        if (with_speck && last >= 2) {
            const auto after =
                static_cast<std::size_t>(std::uniform_int_distribution<int>(0, last - 1)(random));
            const double from = band / 2 + 3;
            const double to = pitch - band / 2 - 3 - kSpeckWidth;
            if (to > from) {
                const Region speck =
                    box(centres[after] + std::uniform_real_distribution<double>(from, to)(random),
                        kSpeckWidth);
                const auto at = std::ranges::find_if(
                    regions, [&](const Region& region) { return region.x > speck.x; });
                regions.insert(at, speck);
            }
        }

        Region::interpolate(regions);
        std::erase_if(regions, [](const Region& region) { return region.width == kSpeckWidth; });
        bool exact = static_cast<int>(regions.size()) == last + 1;
        for (std::size_t i = 0; exact && i < regions.size(); ++i) {
            const double found = regions[i].x + regions[i].width / 2.0;
            exact = std::abs(found - centres[i]) <= pitch / 4;
        }
        ++tally.layouts;
        if (exact) {
            ++tally.exact;
        } else {
            int adjacent = 0;
            for (int i = 1; i <= last; ++i) {
                adjacent += present[static_cast<std::size_t>(i)] &&
                            present[static_cast<std::size_t>(i - 1)];
            }
            ++tally.failures_by_adjacent_pairs[static_cast<std::size_t>(std::min(adjacent, 3))];
        }
    }
    return tally;
}

}  // namespace

int main() {
    constexpr int kLayouts = 20000;
    for (const bool with_speck : {false, true}) {
        const Tally tally = run(with_speck, kLayouts);
        std::printf(
            "%s: one ROI per lane in %d of %d layouts (%.2f%%); failures with 0 / 1 / 2 / 3+ "
            "adjacent band pairs: %d / %d / %d / %d\n",
            with_speck ? "with a speck" : "no speck   ", tally.exact, tally.layouts,
            100.0 * tally.exact / tally.layouts, tally.failures_by_adjacent_pairs[0],
            tally.failures_by_adjacent_pairs[1], tally.failures_by_adjacent_pairs[2],
            tally.failures_by_adjacent_pairs[3]);
    }
    return 0;
}
