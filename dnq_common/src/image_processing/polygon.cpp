#include "dnq_common/image_processing/polygon.hpp"

#include <cstddef>
#include <cstdint>

namespace dnq_common::image_processing {
namespace {

// The crossing's numerator multiplies two coordinate differences of up to 2^32 each, which
// overflows 64 bits; the quotient itself fits.
__extension__ using Wide = __int128;

bool is_inside(std::span<const Point> vertices, Point point) {
    const std::int64_t px = point.x;
    const std::int64_t py = point.y;
    bool inside = false;
    const std::size_t n = vertices.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point vi = vertices[i];
        const Point vj = vertices[i == 0 ? n - 1 : i - 1];
        const std::int64_t viy = vi.y;
        const std::int64_t vjy = vj.y;
        // The edge straddles the point's row, so vjy != viy and the division is defined.
        if ((py < viy) != (py < vjy)) {
            const std::int64_t vix = vi.x;
            const std::int64_t vjx = vj.x;
            const Wide numerator = static_cast<Wide>(py - viy) * static_cast<Wide>(vjx - vix);
            const std::int64_t crossing =
                vix + static_cast<std::int64_t>(numerator / static_cast<Wide>(vjy - viy));
            if (px < crossing) inside = !inside;
        }
    }
    return inside;
}

}  // namespace

bool Polygon::contains(const Contour& other) const {
    if (vertices_.size() < 3 || other.points.size() < 3) return false;
    for (const Point& point : other.points) {
        if (!is_inside(vertices_, point)) return false;
    }
    return true;
}

}  // namespace dnq_common::image_processing
