#include "dnq_common/image_processing/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

namespace dnq_common::image_processing {
namespace {

constexpr double kLobes = 3.0;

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

// Output rows row_begin .. row_end - 1 of the vertical pass: each a weighted sum of whole
// source rows. Columns go in blocks whose sums stay in registers across the taps; the inner
// loops run along contiguous memory and vectorise.
template <typename In, typename Out>
inline void vertical_rows(const In* source, std::uint32_t width, const AxisWeights& axis,
                          std::uint32_t row_begin, std::uint32_t row_end, Out* target) {
    constexpr std::uint32_t kBlock = 16;
    std::vector<const In*> rows(axis.stride);
    for (std::uint32_t y = row_begin; y < row_end; ++y) {
        const float* weights = &axis.weights[static_cast<std::size_t>(y) * axis.stride];
        const std::uint32_t taps = axis.count[y];
        for (std::uint32_t k = 0; k < taps; ++k) {
            rows[k] = source + static_cast<std::size_t>(axis.first[y] + k) * width;
        }
        Out* out = target + static_cast<std::size_t>(y) * width;
        std::uint32_t x = 0;
        for (; x + kBlock <= width; x += kBlock) {
            float sums[kBlock] = {};
            for (std::uint32_t k = 0; k < taps; ++k) {
                const float w = weights[k];
                const In* row = rows[k] + x;
                for (std::uint32_t j = 0; j < kBlock; ++j)
                    sums[j] += w * static_cast<float>(row[j]);
            }
            store_row(sums, kBlock, out + x);
        }
        for (; x < width; ++x) {
            float sum = 0.0F;
            for (std::uint32_t k = 0; k < taps; ++k) {
                sum += weights[k] * static_cast<float>(rows[k][x]);
            }
            store_row(&sum, 1, out + x);
        }
    }
}

// Rows row_begin .. row_end - 1 of the horizontal pass: one short dot product per output
// sample. Rows go in groups whose samples are interleaved (x-major), so that one tap feeds
// the sums of every row of the group at once and the loop over the group vectorises; each sum
// still adds its taps in order, as one row alone would.
template <typename In, typename Out>
inline void horizontal_rows(const In* source, std::uint32_t source_width, const AxisWeights& axis,
                            std::uint32_t target_width, std::uint32_t row_begin,
                            std::uint32_t row_end, Out* target) {
    constexpr std::uint32_t kGroup = 8;
    std::vector<float> interleaved(static_cast<std::size_t>(source_width) * kGroup);
    std::vector<float> sums(static_cast<std::size_t>(target_width) * kGroup);
    for (std::uint32_t y = row_begin; y < row_end; y += kGroup) {
        const std::uint32_t group = std::min(kGroup, row_end - y);
        if (group < kGroup) std::fill(interleaved.begin(), interleaved.end(), 0.0F);
        for (std::uint32_t r = 0; r < group; ++r) {
            const In* row = source + static_cast<std::size_t>(y + r) * source_width;
            for (std::uint32_t x = 0; x < source_width; ++x) {
                interleaved[static_cast<std::size_t>(x) * kGroup + r] = static_cast<float>(row[x]);
            }
        }
        for (std::uint32_t x = 0; x < target_width; ++x) {
            const float* weights = &axis.weights[static_cast<std::size_t>(x) * axis.stride];
            const float* taps = &interleaved[static_cast<std::size_t>(axis.first[x]) * kGroup];
            float group_sums[kGroup] = {};
            for (std::uint32_t k = 0; k < axis.count[x]; ++k) {
                const float w = weights[k];
                for (std::uint32_t r = 0; r < kGroup; ++r)
                    group_sums[r] += w * taps[k * kGroup + r];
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
                       vertical_rows(source, width, axis, row_begin, row_end, target);
                   });
}

template <typename In, typename Out>
void horizontal_pass(const In* source, std::uint32_t source_width, std::uint32_t rows,
                     const AxisWeights& axis, std::uint32_t target_width, Out* target) {
    for_row_ranges(rows, static_cast<std::size_t>(target_width) * rows,
                   [&](std::uint32_t row_begin, std::uint32_t row_end) {
                       horizontal_rows(source, source_width, axis, target_width, row_begin, row_end,
                                       target);
                   });
}

}  // namespace

double lanczos3(double x) {
    if (std::abs(x) >= kLobes) return 0.0;
    return sinc(x) * sinc(x / kLobes);
}

GrayImage resize_lanczos3(GrayView image, std::uint32_t width, std::uint32_t height) {
    GrayImage result{width, height, {}};
    const std::size_t target_size = static_cast<std::size_t>(width) * height;
    result.pixels.assign(target_size, 0);
    const std::size_t source_size = static_cast<std::size_t>(image.width) * image.height;
    if (target_size == 0 || source_size == 0 || image.pixels.size() < source_size) return result;

    const bool same_width = width == image.width;
    const bool same_height = height == image.height;
    std::uint8_t* out = result.pixels.data();
    const std::uint8_t* in = image.pixels.data();
    if (same_width && same_height) {
        std::copy_n(in, source_size, out);
        return result;
    }
    if (same_width) {
        vertical_pass(in, width, axis_weights(image.height, height), height, out);
        return result;
    }
    if (same_height) {
        horizontal_pass(in, image.width, height, axis_weights(image.width, width), width, out);
        return result;
    }

    const AxisWeights across = axis_weights(image.width, width);
    const AxisWeights down = axis_weights(image.height, height);
    // The vertical pass vectorises better, so it gets the larger share of the work: when
    // rows are added it runs second, over the already narrowed or widened rows.
    if (height > image.height) {
        std::vector<float> between(static_cast<std::size_t>(width) * image.height);
        horizontal_pass(in, image.width, image.height, across, width, between.data());
        vertical_pass(between.data(), width, down, height, out);
    } else {
        std::vector<float> between(static_cast<std::size_t>(image.width) * height);
        vertical_pass(in, image.width, down, height, between.data());
        horizontal_pass(between.data(), image.width, height, across, width, out);
    }
    return result;
}

}  // namespace dnq_common::image_processing
