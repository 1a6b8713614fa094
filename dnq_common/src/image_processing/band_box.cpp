// A detected outline is often larger than its band: the model's mask is drawn at its own
// resolution and blurs the band's edges by a few pixels, which is most of a small or faint
// band's height. The box is drawn in again from the grey copy, to where a reader puts the
// band's edges. It never grows: where the selection cut a band out of a taller blob, or a
// threshold cut a faint band short, that is what the lane holds.
#include "dnq_common/image_processing/band_box.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dnq_common::image_processing {
namespace {

// The membrane is read in a ring about the box this share of its height (and width) wide.
constexpr double kRingRows = 0.5;
constexpr double kRingColumns = 0.25;
// A fitted box smaller than this share of the found one along either axis is a band's
// brightest part (a saturated core, one form of a doublet), not the band: that axis stays.
constexpr double kLeastKept = 0.4;
// A band rising fewer grey levels than this over its membrane has no edges to find.
constexpr double kLeastRise = 4.0;
// Fewer membrane pixels about the box than this give no membrane level.
constexpr std::size_t kLeastMembrane = 16;
// The membrane's median reads at most this many pixels along each side of what it spans, a
// row's or a column's median across the band at most kMostAcross: a band hundreds of pixels
// across tells its membrane and its edges as well from a sample, and a detection fits the box
// of every lane it found, each a median per row and per column.
constexpr std::uint32_t kMostSamples = 48;
constexpr std::uint32_t kMostAcross = 15;

// Every how many pixels a stretch of `size` is read, to read at most `most` of them.
std::uint32_t stride_over(std::uint32_t size, std::uint32_t most = kMostSamples) {
    return std::max<std::uint32_t>(1, (size + most - 1) / most);
}

struct Span {
    std::uint32_t low = 0;
    std::uint32_t high = 0;  // inclusive

    std::uint32_t size() const { return high - low + 1; }
    bool holds(std::uint32_t v) const { return low <= v && v <= high; }
};

Span widened(Span span, std::uint32_t by, std::uint32_t limit) {
    return {span.low > by ? span.low - by : 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                   limit - 1, std::uint64_t{span.high} + by))};
}

// The median grey of the pixels in columns `xs` and rows `ys`; -1 with fewer than
// kLeastMembrane of them.
double median_grey(GrayView gray, Span xs, Span ys, std::array<std::size_t, 256>& counts) {
    counts.fill(0);
    if (std::uint64_t{xs.size()} * ys.size() < kLeastMembrane) return -1.0;
    // A grid of at most kMostSamples * kMostSamples pixels over the stretch.
    const std::uint32_t step_x = stride_over(xs.size());
    const std::uint32_t step_y = stride_over(ys.size());
    std::size_t total = 0;
    for (std::uint32_t y = ys.low; y <= ys.high; y += step_y) {
        for (std::uint32_t x = xs.low; x <= xs.high; x += step_x) {
            ++counts[gray.at(x, y)];
            ++total;
        }
    }
    std::size_t seen = 0;
    for (std::size_t level = 0; level < counts.size(); ++level) {
        seen += counts[level];
        if (2 * seen >= total) return static_cast<double>(level);
    }
    return 255.0;
}

// The membrane about the box: the darker of the median above and below it and the median
// left and right of it. Another band of the lane (a doublet's partner, a ladder) lies above
// and below, the neighbouring lanes' bands left and right of a narrow gap; the membrane shows
// on at least one of the two sides. -1 where neither side has pixels enough.
double membrane_level(GrayView gray, Span around_x, Span around_y, Span xs, Span ys) {
    std::array<std::size_t, 256> counts{};
    double level = -1.0;
    const auto darker = [&level](double side) {
        if (side >= 0.0) level = level < 0.0 ? side : std::min(level, side);
    };
    // Above and below, over the box's columns; left and right, over its rows.
    const double above =
        ys.low > around_y.low ? median_grey(gray, xs, {around_y.low, ys.low - 1}, counts) : -1.0;
    const double below = ys.high < around_y.high
                             ? median_grey(gray, xs, {ys.high + 1, around_y.high}, counts)
                             : -1.0;
    const double left =
        xs.low > around_x.low ? median_grey(gray, {around_x.low, xs.low - 1}, ys, counts) : -1.0;
    const double right = xs.high < around_x.high
                             ? median_grey(gray, {xs.high + 1, around_x.high}, ys, counts)
                             : -1.0;
    // Each pair as one side: the mean of the two medians where both have pixels.
    const auto side = [](double a, double b) {
        if (a < 0.0) return b;
        if (b < 0.0) return a;
        return (a + b) / 2.0;
    };
    darker(side(above, below));
    darker(side(left, right));
    return level;
}

// The median of `values` (the upper middle one of an even count), reordering them.
double median_of(std::vector<std::uint8_t>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return static_cast<double>(*middle);
}

// The highest mean of three neighbouring entries (of the two at an end).
double peak_of_means(const std::vector<double>& profile) {
    double peak = 0.0;
    for (std::size_t i = 0; i < profile.size(); ++i) {
        const std::size_t low = i > 0 ? i - 1 : i;
        const std::size_t high = std::min(i + 1, profile.size() - 1);
        double sum = 0.0;
        for (std::size_t k = low; k <= high; ++k) sum += profile[k];
        peak = std::max(peak, sum / static_cast<double>(high - low + 1));
    }
    return peak;
}

// Which entries of a profile are the band's.
enum class Stretch {
    // From the first to the last entry that rises to the band's edge: a dip between them
    // stays in (a band broken by a scratch, or found in two pieces, is still one band).
    Outermost,
    // The entries about the highest one that rise to the edge without a break: the band
    // alone, without another band of its lane that the box reaches into.
    AboutThePeak,
};

// The band's stretch of a profile over a box, the profile's entry 0 at `first`: the entries
// that rise at least kBandEdge of the highest entry's rise over `membrane`, as `how` says.
// The whole profile when the band rises too little.
Span band_stretch(const std::vector<double>& profile, std::uint32_t first, double membrane,
                  Stretch how) {
    // The band's height from the profile's three-entry means: the highest single entry of a
    // faint band is mostly its noise, which would raise the edge and narrow the band.
    const auto peak = std::ranges::max_element(profile);
    const double rise = peak_of_means(profile) - membrane;
    const auto last = first + static_cast<std::uint32_t>(profile.size()) - 1;
    if (rise < kLeastRise) return {first, last};
    const double edge = membrane + kBandEdge * rise;
    std::size_t low = 0;
    std::size_t high = profile.size() - 1;
    if (how == Stretch::Outermost) {
        while (profile[low] < edge) ++low;
        while (profile[high] < edge) --high;
    } else {
        low = static_cast<std::size_t>(peak - profile.begin());
        high = low;
        while (low > 0 && profile[low - 1] >= edge) --low;
        while (high + 1 < profile.size() && profile[high + 1] >= edge) ++high;
    }
    return {first + static_cast<std::uint32_t>(low), first + static_cast<std::uint32_t>(high)};
}

// The box's membrane level and the rows of its band (see band_stretch); nothing where the box
// lies outside the image or has no membrane about it.
struct BandRows {
    Span xs;
    Span ys;
    double membrane = 0.0;
    double rise = 0.0;  // of the brightest row over the membrane
    Span rows;
};

std::optional<BandRows> band_rows(GrayView gray, const models::Region& found, Stretch how) {
    if (gray.width == 0 || gray.height == 0 || found.x >= gray.width || found.y >= gray.height) {
        return std::nullopt;
    }
    // In 64 bits: a box read from outside may reach past the 32-bit range.
    const Span xs{found.x, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                               gray.width - 1, std::uint64_t{found.x} + found.width))};
    const Span ys{found.y, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                               gray.height - 1, std::uint64_t{found.y} + found.height))};
    const auto out_x = static_cast<std::uint32_t>(
        std::max(2.0, std::round(kRingColumns * static_cast<double>(xs.size()))));
    const auto out_y = static_cast<std::uint32_t>(
        std::max(2.0, std::round(kRingRows * static_cast<double>(ys.size()))));
    const double membrane = membrane_level(gray, widened(xs, out_x, gray.width),
                                           widened(ys, out_y, gray.height), xs, ys);
    if (membrane < 0.0) return std::nullopt;

    // Medians over many pixels: a faint band's noise evens out without smoothing, which would
    // move a sharp edge outward, and a speck of dust on the band does not count as its peak.
    // Rows: the middle half of the columns, where a band is at its full height.
    const Span middle{xs.low + xs.size() / 4, xs.high - xs.size() / 4};
    const std::uint32_t across = stride_over(middle.size(), kMostAcross);
    std::vector<double> rows(ys.size(), 0.0);
    std::vector<std::uint8_t> values;
    for (std::uint32_t y = ys.low; y <= ys.high; ++y) {
        values.clear();
        for (std::uint32_t x = middle.low; x <= middle.high; x += across) {
            values.push_back(gray.at(x, y));
        }
        rows[y - ys.low] = median_of(values);
    }
    return BandRows{xs, ys, membrane, peak_of_means(rows) - membrane,
                    band_stretch(rows, ys.low, membrane, how)};
}

// `fitted`, unless it keeps less than kLeastKept of `found`.
Span kept(Span fitted, Span found) {
    return static_cast<double>(fitted.size()) < kLeastKept * static_cast<double>(found.size())
               ? found
               : fitted;
}

}  // namespace

models::Region fit_box_to_band(GrayView gray, models::Region found) {
    const std::optional<BandRows> band = band_rows(gray, found, Stretch::Outermost);
    if (!band) return found;
    const Span xs = band->xs;
    const double membrane = band->membrane;
    const Span band_ys = kept(band->rows, band->ys);

    // Columns: over the band's rows.
    std::vector<double> columns(xs.size(), 0.0);
    std::vector<std::uint8_t> values;
    const std::uint32_t down = stride_over(band_ys.size(), kMostAcross);
    for (std::uint32_t x = xs.low; x <= xs.high; ++x) {
        values.clear();
        for (std::uint32_t y = band_ys.low; y <= band_ys.high; y += down) {
            values.push_back(gray.at(x, y));
        }
        columns[x - xs.low] = median_of(values);
    }
    const Span band_xs = kept(band_stretch(columns, xs.low, membrane, Stretch::Outermost), xs);

    found.x = band_xs.low;
    found.width = band_xs.high - band_xs.low;
    found.y = band_ys.low;
    found.height = band_ys.high - band_ys.low;
    return found;
}

bool shows_a_band(GrayView gray, const models::Region& box) {
    const std::optional<BandRows> band = band_rows(gray, box, Stretch::AboutThePeak);
    return !band || band->rise >= kLeastRise;
}

std::uint32_t band_height(GrayView gray, const models::Region& box) {
    const std::optional<BandRows> band = band_rows(gray, box, Stretch::AboutThePeak);
    if (!band) return box.height;
    return band->rows.high - band->rows.low;
}

}  // namespace dnq_common::image_processing
