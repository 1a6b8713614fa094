#pragma once
// 128-bit identifiers: random version-4 generation, parsing of the standard notations,
// lower-case hyphenated text.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dnq_common::models {

struct Uuid {
    /// The 16 bytes in the order of the text form.
    std::array<std::uint8_t, 16> bytes{};

    /// A new random version-4 UUID.
    static Uuid new_v4();
    /// Reads 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or
    /// "urn:uuid:" followed by it; hex digits in either case. The error says why it failed.
    static std::expected<Uuid, std::string> parse(std::string_view text);
    /// The 36-character lower-case hyphenated text.
    std::string to_string() const;

    bool operator==(const Uuid&) const = default;
};

}  // namespace dnq_common::models
