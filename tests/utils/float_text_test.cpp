// Float texts. Expected texts are worked by hand from each layout rule: the shortest digits of
// the value (as any shortest-round-trip printer gives them, e.g. 0.1 -> "1", 1/3 -> sixteen 3s)
// placed by the decimal exponent k with value = 0.digits x 10^k.
#include "dnq_common/utils/float_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using dnq_common::utils::csv_float;
using dnq_common::utils::debug_float;
using dnq_common::utils::json_float;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The smallest positive subnormal and the largest finite double, the extremes of the finite range.
constexpr double smallest_subnormal = 4.9406564584124654e-324;
constexpr double largest = 1.7976931348623157e308;

// One table row: a label shown on failure, the input, and the exact text expected.
struct Case {
    const char* label;
    double value;
    const char* expected;
};

// JSON stays positional for k from -4 to 16, uses exponent form outside it, gives whole numbers
// ".0", and writes every non-finite value as null. For example, 1e-5 = 0.1 × 10^-4 has k = -4 and
// gives "0.00001", while 1e-6 has k = -5 and gives "1e-6"; 1e15 = 0.1 × 10^16 has k = 16 and stays
// positional.
TEST(FloatText, JsonLayout) {
    const Case cases[] = {
        {"zero", 0.0, "0.0"},
        {"negative zero keeps its sign", -0.0, "-0.0"},
        {"one", 1.0, "1.0"},
        {"whole with zeros to fill, k=3", 300.0, "300.0"},
        {"point inside the digits", 12.34, "12.34"},
        {"k=0", 0.5, "0.5"},
        {"k=-2", 0.001234, "0.001234"},
        {"k=-3", 0.0001, "0.0001"},
        {"k=-4 is still positional", 1e-5, "0.00001"},
        {"k=-5 is exponent form", 1e-6, "1e-6"},
        {"k=16 is still positional", 1e15, "1000000000000000.0"},
        {"sixteen digits at k=16", 9999999999999998.0, "9999999999999998.0"},
        {"k=17 is exponent form", 1e16, "1e16"},
        {"exponent with more digits", 1.5e-7, "1.5e-7"},
        {"large with two digits", 2.5e20, "2.5e20"},
        {"1e23 is not 99999999999999991611392", 1e23, "1e23"},
        {"negative", -2.5, "-2.5"},
        {"negative small", -1e-7, "-1e-7"},
        {"a third", 1.0 / 3.0, "0.3333333333333333"},
        {"tenth", 0.1, "0.1"},
        {"smallest subnormal", smallest_subnormal, "5e-324"},
        {"largest finite", largest, "1.7976931348623157e308"},
        {"three-digit exponent", 1e100, "1e100"},
        {"positive infinity", inf, "null"},
        {"negative infinity", -inf, "null"},
        {"not a number", nan, "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_float(c.value), c.expected) << c.label;
}

TEST(FloatText, AppendJsonFloatAppends) {
    std::string out = "[";
    // The text is appended after what the string already holds, so callers can build arrays piece
    // by piece.
    dnq_common::utils::append_json_float(out, 0.25);
    out += ",";
    dnq_common::utils::append_json_float(out, inf);
    EXPECT_EQ(out, "[0.25,null");
}

// CSV never uses an exponent and gives whole numbers no point; NaN loses its sign while infinities
// keep theirs.
TEST(FloatText, CsvLayout) {
    const Case cases[] = {
        {"whole has no point", 1.0, "1"},
        {"zero", 0.0, "0"},
        {"negative zero", -0.0, "-0"},
        {"fraction", 0.5, "0.5"},
        {"no exponent for large values", 1e23, "100000000000000000000000"},
        {"no exponent for small values", 1e-7, "0.0000001"},
        {"point inside", 12.34, "12.34"},
        {"whole with zeros", 300.0, "300"},
        {"two digits, large", 2.5e20, "250000000000000000000"},
        {"negative small", -1.5e-7, "-0.00000015"},
        {"a third", 1.0 / 3.0, "0.3333333333333333"},
        {"mixed", 1234.5678, "1234.5678"},
        {"not a number", nan, "NaN"},
        {"negative not a number has no sign", -nan, "NaN"},
        {"positive infinity", inf, "inf"},
        {"negative infinity", -inf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(csv_float(c.value), c.expected) << c.label;

    // Extremes: 323 zeros after the point before the 5; the largest value's 17 digits then
    // 292 zeros.
    EXPECT_EQ(csv_float(smallest_subnormal), "0." + std::string(323, '0') + "5");
    // 1.7976931348623157e308 = 0.17976931348623157 × 10^309, so k = 309 and the 17 digits are
    // followed by 309 - 17 = 292 zeros.
    EXPECT_EQ(csv_float(largest), "17976931348623157" + std::string(292, '0'));
}

// Debug text is positional like CSV but, like JSON, gives whole numbers ".0".
TEST(FloatText, DebugLayout) {
    const Case cases[] = {
        {"whole gets .0", 1.0, "1.0"},
        {"zero", 0.0, "0.0"},
        {"negative zero", -0.0, "-0.0"},
        {"fraction", 0.5, "0.5"},
        {"large stays positional", 1e23, "100000000000000000000000.0"},
        {"small stays positional", 1e-7, "0.0000001"},
        {"negative", -12.34, "-12.34"},
        {"not a number", nan, "NaN"},
        {"positive infinity", inf, "inf"},
        {"negative infinity", -inf, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(debug_float(c.value), c.expected) << c.label;
}

// Fails the test unless from_chars parses the whole text without error.
double read_back(const std::string& text) {
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(result.ec, std::errc{}) << text;
    EXPECT_EQ(result.ptr, text.data() + text.size()) << text;
    return value;
}

// Comparing bits rather than values tells -0.0 from 0.0 and catches any off-by-one-ulp read.
std::uint64_t bits_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Every finite value, of any exponent, reads back bit for bit from each of the three texts, and
// the tables' text never holds an exponent.
TEST(FloatText, RandomValuesReadBackExactly) {
    // The fixed seed makes every run draw the same values.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        // Raw bit patterns cover every exponent, subnormals included; infinity and NaN patterns
        // are skipped.
        const std::uint64_t bits = random();
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string json = json_float(value);
        const std::string csv = csv_float(value);
        const std::string debug = debug_float(value);
        ASSERT_EQ(bits_of(read_back(json)), bits) << json;
        ASSERT_EQ(bits_of(read_back(csv)), bits) << csv;
        ASSERT_EQ(bits_of(read_back(debug)), bits) << debug;
        // Neither "e" nor "E" may appear, since CSV is written without exponents.
        ASSERT_EQ(csv.find_first_of("eE"), std::string::npos) << csv;
        // Debug text must carry a point even for whole values, as "1.0" in the table above shows.
        ASSERT_NE(debug.find('.'), std::string::npos) << debug;
    }
}

}  // namespace
