/*
 * Makes random version-4 UUIDs through libuuid, parses the usual text forms into 16 bytes and
 * writes the lowercase hyphenated form. parse chooses the form by length alone and passes 32 hex
 * digits, with or without hyphens, to parse_digits.
 */
#include "dnq_common/models/uuid.hpp"

#include <uuid/uuid.h>

namespace dnq_common::models {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 32 hex digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphenated`.
std::expected<Uuid, std::string> parse_digits(std::string_view text, bool hyphenated) {
    Uuid uuid;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Positions count the hyphens themselves, which is why they run 8, 13, 18 and 23.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return std::unexpected(std::string("invalid group separator at position ") + std::to_string(i));
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) return std::unexpected(std::string("invalid character at position ") + std::to_string(i));
        // An even digit fills the byte's high half and an odd one its low half, so "3f" gives
        // 0x3F. parse's length checks leave exactly 32 digits, so digit / 2 stays below 16.
        uuid.bytes[digit / 2] = static_cast<std::uint8_t>(uuid.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    return uuid;
}

}  // namespace

Uuid Uuid::new_v4() {
    uuid_t raw;
    uuid_generate_random(raw);
    Uuid uuid;
    for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = raw[i];
    // libuuid already sets these; set them here too so the version never depends on it.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == 32) return parse_digits(text, false);
    if (text.size() == 36) return parse_digits(text, true);
    // 38 characters are the 36-character form in braces; 45 are the 9-character prefix urn:uuid:
    // followed by those 36.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
    if (text.size() == 45 && text.starts_with(urn)) return parse_digits(text.substr(urn.size()), true);
    return std::unexpected("invalid length: expected 32 digits, the hyphenated form, braces or a urn, found " +
                           std::to_string(text.size()) + " characters");
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace dnq_common::models
