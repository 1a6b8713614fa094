#include "dnq_common/image_processing/otsu.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace dnq_common::image_processing {
namespace {

// Four sub-histograms taken in turn break the store-to-load dependency between neighbouring
// equal pixels (runs of one value are the common case on blots). Their 32-bit bins are folded
// into the 64-bit totals before any of them could reach 2^32.
constexpr std::size_t kChunkBytes = std::size_t{1} << 30;

void count_chunk(const std::uint8_t* data, std::size_t size, Histogram& totals) {
    std::array<std::array<std::uint32_t, 256>, 4> bins{};
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        ++bins[0][word & 0xFF];
        ++bins[1][(word >> 8) & 0xFF];
        ++bins[2][(word >> 16) & 0xFF];
        ++bins[3][(word >> 24) & 0xFF];
        ++bins[0][(word >> 32) & 0xFF];
        ++bins[1][(word >> 40) & 0xFF];
        ++bins[2][(word >> 48) & 0xFF];
        ++bins[3][word >> 56];
    }
    for (; i < size; ++i) ++bins[0][data[i]];
    for (std::size_t v = 0; v < 256; ++v) {
        totals[v] += std::uint64_t{bins[0][v]} + bins[1][v] + bins[2][v] + bins[3][v];
    }
}

}  // namespace

Histogram histogram(const GrayView& image) {
    Histogram totals{};
    const std::size_t size =
        std::min<std::uint64_t>(std::uint64_t{image.width} * image.height, image.pixels.size());
    const std::uint8_t* data = image.pixels.data();
    for (std::size_t start = 0; start < size; start += kChunkBytes) {
        count_chunk(data + start, std::min(kChunkBytes, size - start), totals);
    }
    return totals;
}

std::uint8_t otsu_level(const Histogram& histogram) {
    // Counts and value sums stay exact in 64 bits (at most 2^64 / 255 pixels); only the
    // variance itself is a double.
    std::uint64_t total_count = 0;
    std::uint64_t total_sum = 0;
    for (std::size_t v = 0; v < 256; ++v) {
        total_count += histogram[v];
        total_sum += histogram[v] * v;
    }

    std::uint64_t low_count = 0;
    std::uint64_t low_sum = 0;
    double best_variance = 0.0;
    std::uint8_t best_level = 0;
    for (std::size_t t = 0; t < 256; ++t) {
        low_count += histogram[t];
        low_sum += histogram[t] * t;
        if (low_count == 0) continue;
        const std::uint64_t high_count = total_count - low_count;
        if (high_count == 0) break;
        const std::uint64_t high_sum = total_sum - low_sum;

        const double low_mean = static_cast<double>(low_sum) / static_cast<double>(low_count);
        const double high_mean = static_cast<double>(high_sum) / static_cast<double>(high_count);
        const double difference = high_mean - low_mean;
        // Proportional to w0 w1 (m1 - m0)^2; the constant 1 / total^2 does not move the maximum.
        const double variance = static_cast<double>(low_count) * static_cast<double>(high_count) *
                                difference * difference;
        if (variance > best_variance) {
            best_variance = variance;
            best_level = static_cast<std::uint8_t>(t);
        }
    }
    return best_level;
}

std::uint8_t otsu_level(const GrayView& image) {
    return otsu_level(histogram(image));
}

}  // namespace dnq_common::image_processing
