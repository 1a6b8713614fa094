#include "dnq_common/image_processing/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

namespace dnq_common::image_processing {
namespace {

constexpr double kLobes = 3.0;

// The pass loops get an AVX2 variant chosen at run time where the toolchain can dispatch: eight
// samples per instruction instead of four. Each sum keeps its order of additions and no
// multiply-add is fused, so both variants give the same floats. Not under the thread sanitizer:
// its resolver runs before the sanitizer's runtime starts and crashes the program.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
#define DNQ_PASS_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define DNQ_PASS_LOOP
#endif

// Above this many output samples per pass the rows are shared out between threads; below it
// starting threads costs more than it saves.
constexpr std::size_t kSamplesPerThread = std::size_t{1} << 18;
constexpr unsigned kMaxThreads = 4;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double a = std::numbers::pi * x;
    return std::sin(a) / a;
}

// The taps of every output index along one axis: output i reads source indexes
// first[i] .. first[i] + count[i] - 1 with weights[i * stride + k].
struct AxisWeights {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;
    std::size_t stride = 0;
};

AxisWeights axis_weights(std::uint32_t source, std::uint32_t target) {
    AxisWeights axis;
    const double ratio = static_cast<double>(source) / target;
    const double scale = std::max(ratio, 1.0);  // stretches the kernel when reducing
    const double support = kLobes * scale;
    axis.stride = static_cast<std::size_t>(std::ceil(2.0 * support)) + 2;
    axis.first.resize(target);
    axis.count.resize(target);
    axis.weights.assign(static_cast<std::size_t>(target) * axis.stride, 0.0F);

    std::vector<double> taps(axis.stride);
    for (std::uint32_t i = 0; i < target; ++i) {
        const double centre = (i + 0.5) * ratio;
        const double last_index = static_cast<double>(source) - 1.0;
        const double left = std::clamp(std::floor(centre - support), 0.0, last_index);
        const double right =
            std::clamp(std::ceil(centre + support), left + 1.0, static_cast<double>(source));
        const auto begin = static_cast<std::uint32_t>(left);
        const auto count =
            std::min(static_cast<std::size_t>(right - left), axis.stride);  // bounded by stride
        // Pixel j covers [j, j + 1): its centre sits at j + 0.5.
        const double position = centre - 0.5;
        double sum = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            taps[k] = lanczos3((static_cast<double>(begin + k) - position) / scale);
            sum += taps[k];
        }
        float* row = &axis.weights[static_cast<std::size_t>(i) * axis.stride];
        if (sum == 0.0) {
            // Cannot happen with three lobes inside the window; the nearest pixel keeps the
            // result defined anyway.
            const double nearest = std::clamp(std::floor(centre), left, right - 1.0);
            row[static_cast<std::size_t>(nearest) - begin] = 1.0F;
        } else {
            for (std::size_t k = 0; k < count; ++k) row[k] = static_cast<float>(taps[k] / sum);
        }
        axis.first[i] = begin;
        axis.count[i] = static_cast<std::uint32_t>(count);
    }
    return axis;
}

// Clamps to 0..255 and rounds half away from zero; NaN reads as 0. Written without branches
// and in two steps (to 32-bit integers, then to bytes) so that the loops vectorise.
inline std::int32_t rounded_sample(float v) {
    const float low = v > 0.0F ? v : 0.0F;  // NaN fails the comparison
    const float clamped = low < 255.0F ? low : 255.0F;
    const auto whole = static_cast<std::int32_t>(clamped);
    const float fraction = clamped - static_cast<float>(whole);
    return whole + (fraction >= 0.5F ? 1 : 0);
}

inline void store_row(const float* values, std::size_t n, float* out) {
    std::copy_n(values, n, out);
}
inline void store_row(const float* values, std::size_t n, std::uint8_t* out) {
    constexpr std::size_t kChunk = 64;
    std::int32_t rounded[kChunk];
    for (std::size_t begin = 0; begin < n; begin += kChunk) {
        const std::size_t count = std::min(kChunk, n - begin);
        for (std::size_t i = 0; i < count; ++i) rounded[i] = rounded_sample(values[begin + i]);
        for (std::size_t i = 0; i < count; ++i) {
            out[begin + i] = static_cast<std::uint8_t>(rounded[i]);
        }
    }
}

// Runs body(row_begin, row_end) over 0 .. rows, split between threads when the pass is large.
template <typename Body>
void for_row_ranges(std::uint32_t rows, std::size_t samples, const Body& body) {
    const unsigned hardware = std::max(1U, std::thread::hardware_concurrency());
    const auto wanted = static_cast<unsigned>(
        std::min<std::size_t>({samples / kSamplesPerThread + 1, hardware, kMaxThreads, rows}));
    if (wanted <= 1) {
        body(0U, rows);
        return;
    }
    std::vector<std::jthread> workers;
    workers.reserve(wanted - 1);
    const std::uint32_t share = rows / wanted;
    const std::uint32_t extra = rows % wanted;
    std::uint32_t begin = 0;
    for (unsigned t = 0; t < wanted; ++t) {
        const std::uint32_t end = begin + share + (t < extra ? 1U : 0U);
        if (t + 1 == wanted) {
            body(begin, end);
        } else {
            try {
                workers.emplace_back([&body, begin, end] { body(begin, end); });
            } catch (const std::system_error&) {
                body(begin, end);  // no thread to be had: this one does the share
            }
        }
        begin = end;
    }
}

inline float widened(std::uint8_t v) {
    return static_cast<float>(static_cast<std::int32_t>(v));
}
inline float widened(float v) {
    return v;
}

// Working rows of one thread's share of a pass, kept across the calls of that share.
struct PassScratch {
    std::vector<float> sums;
    std::vector<float> interleaved;
};

// Output rows row_begin .. row_end - 1 of the vertical pass, written from `target` on: each a
// weighted sum of whole source rows, added tap by tap into one row of sums. That row stays in
// the first-level cache for images up to several thousand columns wide, and the loop over it
// is a plain run along contiguous memory that the compiler vectorises whole (bytes widened to
// 32-bit integers first, which it converts a vector at a time).
template <typename In, typename Out>
DNQ_PASS_LOOP void vertical_rows(const In* source, std::uint32_t width, const AxisWeights& axis,
                                 std::uint32_t row_begin, std::uint32_t row_end, Out* target,
                                 PassScratch& scratch) {
    scratch.sums.resize(width);
    float* sum = scratch.sums.data();
    for (std::uint32_t y = row_begin; y < row_end; ++y) {
        const float* weights = &axis.weights[static_cast<std::size_t>(y) * axis.stride];
        std::fill_n(sum, width, 0.0F);
        for (std::uint32_t k = 0; k < axis.count[y]; ++k) {
            const float w = weights[k];
            const In* row = source + static_cast<std::size_t>(axis.first[y] + k) * width;
            for (std::uint32_t x = 0; x < width; ++x) sum[x] += w * widened(row[x]);
        }
        store_row(sum, width, target + static_cast<std::size_t>(y - row_begin) * width);
    }
}

// `rows` rows of the horizontal pass, read from `source` and written from `target` on: one
// short dot product per output sample. Rows go in groups whose samples are interleaved
// (x-major), so that one tap feeds the sums of every row of the group at once and the loop
// over the group vectorises; each sum still adds its taps in order, as one row alone would.
// The sums of one group of rows of the horizontal pass, one lane per row.
constexpr std::uint32_t kGroup = 8;
using GroupLanes = float __attribute__((vector_size(kGroup * sizeof(float))));

template <typename In, typename Out>
DNQ_PASS_LOOP void horizontal_rows(const In* source, std::uint32_t source_width,
                                   const AxisWeights& axis, std::uint32_t target_width,
                                   std::uint32_t rows, Out* target, PassScratch& scratch) {
    scratch.interleaved.resize(static_cast<std::size_t>(source_width) * kGroup);
    scratch.sums.resize(static_cast<std::size_t>(target_width) * kGroup);
    float* interleaved = scratch.interleaved.data();
    float* sums = scratch.sums.data();
    for (std::uint32_t y = 0; y < rows; y += kGroup) {
        const std::uint32_t group = std::min(kGroup, rows - y);
        if (group < kGroup) std::fill_n(interleaved, scratch.interleaved.size(), 0.0F);
        for (std::uint32_t r = 0; r < group; ++r) {
            const In* row = source + static_cast<std::size_t>(y + r) * source_width;
            for (std::uint32_t x = 0; x < source_width; ++x) {
                interleaved[static_cast<std::size_t>(x) * kGroup + r] = static_cast<float>(row[x]);
            }
        }
        for (std::uint32_t x = 0; x < target_width; ++x) {
            const float* weights = &axis.weights[static_cast<std::size_t>(x) * axis.stride];
            const float* taps = &interleaved[static_cast<std::size_t>(axis.first[x]) * kGroup];
            // Spelled as one vector of the group's rows: left to itself the compiler
            // vectorises along the taps instead, with gathers and the adds one by one.
            GroupLanes group_sums = {};
            for (std::uint32_t k = 0; k < axis.count[x]; ++k) {
                GroupLanes tap;
                std::memcpy(&tap, taps + static_cast<std::size_t>(k) * kGroup, sizeof tap);
                group_sums += weights[k] * tap;
            }
            for (std::uint32_t r = 0; r < kGroup; ++r) {
                sums[static_cast<std::size_t>(r) * target_width + x] = group_sums[r];
            }
        }
        for (std::uint32_t r = 0; r < group; ++r) {
            store_row(&sums[static_cast<std::size_t>(r) * target_width], target_width,
                      target + static_cast<std::size_t>(y + r) * target_width);
        }
    }
}

template <typename In, typename Out>
void vertical_pass(const In* source, std::uint32_t width, const AxisWeights& axis,
                   std::uint32_t target_rows, Out* target) {
    for_row_ranges(target_rows, static_cast<std::size_t>(width) * target_rows,
                   [&](std::uint32_t row_begin, std::uint32_t row_end) {
                       PassScratch scratch;
                       vertical_rows(source, width, axis, row_begin, row_end,
                                     target + static_cast<std::size_t>(row_begin) * width, scratch);
                   });
}

template <typename In, typename Out>
void horizontal_pass(const In* source, std::uint32_t source_width, std::uint32_t rows,
                     const AxisWeights& axis, std::uint32_t target_width, Out* target) {
    for_row_ranges(rows, static_cast<std::size_t>(target_width) * rows,
                   [&](std::uint32_t row_begin, std::uint32_t row_end) {
                       PassScratch scratch;
                       horizontal_rows(source + static_cast<std::size_t>(row_begin) * source_width,
                                       source_width, axis, target_width, row_end - row_begin,
                                       target + static_cast<std::size_t>(row_begin) * target_width,
                                       scratch);
                   });
}

// Both passes when rows are removed: the vertical pass first, a band of output rows at a time,
// each band then narrowed or widened while it is still in the cache. The samples are those of
// the vertical pass over the whole image followed by the horizontal pass; only the image
// between the two passes is never built.
void vertical_then_horizontal(const std::uint8_t* source, std::uint32_t source_width,
                              const AxisWeights& down, const AxisWeights& across,
                              std::uint32_t target_width, std::uint32_t target_height,
                              std::uint8_t* target) {
    constexpr std::uint32_t kBand = 8;
    for_row_ranges(target_height, static_cast<std::size_t>(source_width) * target_height,
                   [&](std::uint32_t row_begin, std::uint32_t row_end) {
                       PassScratch vertical;
                       PassScratch horizontal;
                       std::vector<float> band(static_cast<std::size_t>(source_width) * kBand);
                       for (std::uint32_t y = row_begin; y < row_end; y += kBand) {
                           const std::uint32_t end = std::min(row_end, y + kBand);
                           vertical_rows(source, source_width, down, y, end, band.data(), vertical);
                           horizontal_rows(band.data(), source_width, across, target_width, end - y,
                                           target + static_cast<std::size_t>(y) * target_width,
                                           horizontal);
                       }
                   });
}

// How far one output sample can stray outside the range of the source samples it reads: with
// weights summing to 1 along each axis, a sample lies within [lo - spread * (hi - lo),
// hi + spread * (hi - lo)] of its taps' range [lo, hi], where spread = Nx + Ny + 2 Nx Ny and
// N is the largest sum of negative weights of one output index along that axis (the 2-D
// weights are the products of the two axes': their positive ones sum to 1 + spread).
double negative_weight(const AxisWeights& axis) {
    double largest = 0.0;
    for (std::size_t i = 0; i < axis.first.size(); ++i) {
        double negative = 0.0;
        for (std::uint32_t k = 0; k < axis.count[i]; ++k) {
            negative += std::max(0.0, -static_cast<double>(axis.weights[i * axis.stride + k]));
        }
        largest = std::max(largest, negative);
    }
    return largest;
}

// Output tiles of the mask: each is settled from its taps' range or computed sample by sample.
constexpr std::uint32_t kTileRows = 16;
constexpr std::uint32_t kTileColumns = 64;
// Far above the rounding error of two passes of float sums over values up to 255 x 1.3 (below
// 1e-3), so that a tile settled by the bound is settled for the float sums as well.
constexpr double kRoundingMargin = 0.25;

struct Span {
    std::uint32_t begin;
    std::uint32_t end;
};

// The source indexes that output indexes begin .. end - 1 read along one axis.
Span taps_of(const AxisWeights& axis, std::uint32_t begin, std::uint32_t end) {
    Span span{axis.first[begin], 0};
    for (std::uint32_t i = begin; i < end; ++i) {
        span.begin = std::min(span.begin, axis.first[i]);
        span.end = std::max(span.end, axis.first[i] + axis.count[i]);
    }
    return span;
}

// One tile of the two-pass resize, sample by sample, cut at `level`. Each sample is the same
// sum of the same float products, added in the same order, as in the full passes above, so it
// lands on the same side of the cut.
class MaskTile {
  public:
    MaskTile(GrayView source, const AxisWeights& across, const AxisWeights& down, bool rows_first)
        : source_(source), across_(across), down_(down), rows_first_(rows_first) {}

    void compute(std::uint32_t y0, std::uint32_t y1, std::uint32_t x0, std::uint32_t x1,
                 std::uint8_t level, std::uint8_t* mask, std::uint32_t mask_width) {
        if (rows_first_) {
            horizontal_first(y0, y1, x0, x1, level, mask, mask_width);
        } else {
            vertical_first(y0, y1, x0, x1, level, mask, mask_width);
        }
    }

  private:
    // Rows are widened or narrowed first (source rows r of the tile's taps, output columns),
    // then the columns of that intermediate.
    void horizontal_first(std::uint32_t y0, std::uint32_t y1, std::uint32_t x0, std::uint32_t x1,
                          std::uint8_t level, std::uint8_t* mask, std::uint32_t mask_width) {
        const Span rows = taps_of(down_, y0, y1);
        const std::uint32_t columns = x1 - x0;
        between_.resize(std::size_t{rows.end - rows.begin} * columns);
        for (std::uint32_t r = rows.begin; r < rows.end; ++r) {
            const std::uint8_t* row = source_.pixels.data() + std::size_t{r} * source_.width;
            float* out = &between_[std::size_t{r - rows.begin} * columns];
            for (std::uint32_t x = x0; x < x1; ++x) {
                const float* weights = &across_.weights[std::size_t{x} * across_.stride];
                const std::uint8_t* taps = row + across_.first[x];
                float sum = 0.0F;
                for (std::uint32_t k = 0; k < across_.count[x]; ++k) {
                    sum += weights[k] * static_cast<float>(taps[k]);
                }
                out[x - x0] = sum;
            }
        }
        for (std::uint32_t y = y0; y < y1; ++y) {
            const float* weights = &down_.weights[std::size_t{y} * down_.stride];
            const float* first = &between_[std::size_t{down_.first[y] - rows.begin} * columns];
            std::fill(sums_.begin(), sums_.end(), 0.0F);
            for (std::uint32_t k = 0; k < down_.count[y]; ++k) {
                const float w = weights[k];
                const float* row = first + std::size_t{k} * columns;
                for (std::uint32_t j = 0; j < columns; ++j) sums_[j] += w * row[j];
            }
            cut(sums_.data(), columns, level, mask + std::size_t{y} * mask_width + x0);
        }
    }

    // Columns are stretched or shrunk first (output rows, source columns of the tile's taps),
    // then the rows of that intermediate.
    void vertical_first(std::uint32_t y0, std::uint32_t y1, std::uint32_t x0, std::uint32_t x1,
                        std::uint8_t level, std::uint8_t* mask, std::uint32_t mask_width) {
        const Span columns = taps_of(across_, x0, x1);
        const std::uint32_t span = columns.end - columns.begin;
        between_.assign(std::size_t{y1 - y0} * span, 0.0F);
        for (std::uint32_t y = y0; y < y1; ++y) {
            const float* weights = &down_.weights[std::size_t{y} * down_.stride];
            float* out = &between_[std::size_t{y - y0} * span];
            for (std::uint32_t k = 0; k < down_.count[y]; ++k) {
                const float w = weights[k];
                const std::uint8_t* row = source_.pixels.data() +
                                          std::size_t{down_.first[y] + k} * source_.width +
                                          columns.begin;
                for (std::uint32_t j = 0; j < span; ++j) out[j] += w * static_cast<float>(row[j]);
            }
        }
        for (std::uint32_t y = y0; y < y1; ++y) {
            const float* row = &between_[std::size_t{y - y0} * span];
            for (std::uint32_t x = x0; x < x1; ++x) {
                const float* weights = &across_.weights[std::size_t{x} * across_.stride];
                const float* taps = row + (across_.first[x] - columns.begin);
                float sum = 0.0F;
                for (std::uint32_t k = 0; k < across_.count[x]; ++k) sum += weights[k] * taps[k];
                sums_[x - x0] = sum;
            }
            cut(sums_.data(), x1 - x0, level, mask + std::size_t{y} * mask_width + x0);
        }
    }

    static void cut(const float* sums, std::uint32_t count, std::uint8_t level, std::uint8_t* out) {
        for (std::uint32_t j = 0; j < count; ++j) {
            out[j] = rounded_sample(sums[j]) > level ? 255 : 0;
        }
    }

    GrayView source_;
    const AxisWeights& across_;
    const AxisWeights& down_;
    bool rows_first_;
    std::vector<float> between_;
    std::vector<float> sums_ = std::vector<float>(kTileColumns);
};

}  // namespace

double lanczos3(double x) {
    if (std::abs(x) >= kLobes) return 0.0;
    return sinc(x) * sinc(x / kLobes);
}

GrayImage resize_lanczos3(GrayView image, std::uint32_t width, std::uint32_t height) {
    GrayImage result{width, height, {}};
    result.pixels.assign(static_cast<std::size_t>(width) * height, 0);
    resize_lanczos3(image, width, height, result.pixels);
    return result;
}

void resize_lanczos3(GrayView image, std::uint32_t width, std::uint32_t height,
                     std::span<std::uint8_t> target) {
    const std::size_t target_size = static_cast<std::size_t>(width) * height;
    if (target.size() < target_size) return;
    const std::size_t source_size = static_cast<std::size_t>(image.width) * image.height;
    if (target_size == 0 || source_size == 0 || image.pixels.size() < source_size) {
        std::fill_n(target.begin(), target_size, std::uint8_t{0});
        return;
    }

    const bool same_width = width == image.width;
    const bool same_height = height == image.height;
    std::uint8_t* out = target.data();
    const std::uint8_t* in = image.pixels.data();
    if (same_width && same_height) {
        std::copy_n(in, source_size, out);
        return;
    }
    if (same_width) {
        vertical_pass(in, width, axis_weights(image.height, height), height, out);
        return;
    }
    if (same_height) {
        horizontal_pass(in, image.width, height, axis_weights(image.width, width), width, out);
        return;
    }

    const AxisWeights across = axis_weights(image.width, width);
    const AxisWeights down = axis_weights(image.height, height);
    // The vertical pass vectorises better, so it gets the larger share of the work: when
    // rows are added it runs second, over the already narrowed or widened rows.
    if (height > image.height) {
        // Every sample is written before it is read: no need to clear the buffer first.
        const std::unique_ptr<float[]> between(
            new float[static_cast<std::size_t>(width) * image.height]);
        horizontal_pass(in, image.width, image.height, across, width, between.get());
        vertical_pass(between.get(), width, down, height, out);
    } else {
        vertical_then_horizontal(in, image.width, down, across, width, height, out);
    }
}

GrayImage resize_lanczos3_above(GrayView image, std::uint32_t width, std::uint32_t height,
                                std::uint8_t level) {
    GrayImage mask{width, height, {}};
    mask.pixels.assign(static_cast<std::size_t>(width) * height, 0);
    resize_lanczos3_above(image, width, height, level, mask.pixels);
    return mask;
}

void resize_lanczos3_above(GrayView image, std::uint32_t width, std::uint32_t height,
                           std::uint8_t level, std::span<std::uint8_t> mask) {
    const std::size_t target_size = static_cast<std::size_t>(width) * height;
    if (mask.size() < target_size) return;
    const std::size_t source_size = static_cast<std::size_t>(image.width) * image.height;
    // An empty source resizes to zeros, and no sample rounds above 255: nothing passes.
    if (target_size == 0 || source_size == 0 || image.pixels.size() < source_size || level == 255) {
        return;
    }
    if (width == image.width || height == image.height) {
        // One pass or a copy: nothing to gain from tiles.
        const GrayImage resized = resize_lanczos3(image, width, height);
        for (std::size_t i = 0; i < target_size; ++i) {
            mask[i] = resized.pixels[i] > level ? 255 : 0;
        }
        return;
    }

    const AxisWeights across = axis_weights(image.width, width);
    const AxisWeights down = axis_weights(image.height, height);
    const double nx = negative_weight(across);
    const double ny = negative_weight(down);
    const double spread = nx + ny + 2.0 * nx * ny;
    // A sample passes when it rounds above `level`: when it is at least level + 0.5.
    const double cut = static_cast<double>(level) + 0.5;
    const bool rows_first = height > image.height;  // the order resize_lanczos3 takes

    const std::uint32_t tile_rows = (height + kTileRows - 1) / kTileRows;
    for_row_ranges(tile_rows, target_size, [&](std::uint32_t tile_begin, std::uint32_t tile_end) {
        MaskTile exact(image, across, down, rows_first);
        for (std::uint32_t t = tile_begin; t < tile_end; ++t) {
            const std::uint32_t y0 = t * kTileRows;
            const std::uint32_t y1 = std::min(height, y0 + kTileRows);
            const Span rows = taps_of(down, y0, y1);
            for (std::uint32_t x0 = 0; x0 < width; x0 += kTileColumns) {
                const std::uint32_t x1 = std::min(width, x0 + kTileColumns);
                const Span columns = taps_of(across, x0, x1);
                std::uint8_t low = 255;
                std::uint8_t high = 0;
                for (std::uint32_t r = rows.begin; r < rows.end; ++r) {
                    const std::uint8_t* row =
                        image.pixels.data() + std::size_t{r} * image.width + columns.begin;
                    const auto [row_low, row_high] =
                        std::minmax_element(row, row + (columns.end - columns.begin));
                    low = std::min(low, *row_low);
                    high = std::max(high, *row_high);
                }
                const double range = static_cast<double>(high) - static_cast<double>(low);
                if (static_cast<double>(high) + spread * range < cut - kRoundingMargin) continue;
                if (static_cast<double>(low) - spread * range >= cut + kRoundingMargin) {
                    for (std::uint32_t y = y0; y < y1; ++y) {
                        std::fill_n(mask.data() + std::size_t{y} * width + x0, x1 - x0,
                                    std::uint8_t{255});
                    }
                    continue;
                }
                exact.compute(y0, y1, x0, x1, level, mask.data(), width);
            }
        }
    });
}

}  // namespace dnq_common::image_processing
