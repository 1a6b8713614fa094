/*
 * Compares and hashes filesystem paths by their components rather than their exact text, and
 * checks, decodes and escapes UTF-8. path_components_equal walks both paths with Components, which
 * ignores repeated and trailing separators and every "." piece except the leading one of a
 * relative path. feed_path gives a hasher the pieces selected by that same rule.
 * read_utf8_sequence checks one sequence and reports its fault, and both is_valid_utf8 and
 * debug_text step through text with it. debug_text also quotes the text and escapes bytes into a
 * readable form.
 */
#include "dnq_common/utils/path_text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace dnq_common::utils {
namespace {

// The components that decide path equality: a root marker when the path starts with "/",
// then every non-empty piece between separators, where "." counts only as the very first
// piece of a relative path.
class Components {
  public:
    // A leading "/" is a root marker, not a piece, and a "." right after it is skipped like any
    // inner ".".
    explicit Components(std::string_view text) : text_(text) {
        if (!text_.empty() && text_.front() == '/') {
            rooted_ = true;
            at_start_ = false;
        }
    }

    bool rooted() const { return rooted_; }

    // The next component, or false at the end.
    bool next(std::string_view& piece) {
        // find returns npos on the last piece, which is clamped to the size; pos_ then moves past
        // the end and the loop stops. For "./a//." the pieces are "." and "a".
        while (pos_ < text_.size()) {
            const std::size_t end = std::min(text_.find('/', pos_), text_.size());
            const std::string_view candidate = text_.substr(pos_, end - pos_);
            const bool first = at_start_;
            at_start_ = false;
            pos_ = end + 1;
            if (candidate.empty()) continue;
            if (candidate == "." && !first) continue;
            piece = candidate;
            return true;
        }
        return false;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool rooted_ = false;
    bool at_start_ = true;
};

}  // namespace

// For example, "a//b/" equals "a/b" and "/./a" equals "/a", but "./a" differs from "a", and ".."
// is compared as text, never resolved.
bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::string& text_a = a.native();
    const std::string& text_b = b.native();
    // Identical text is equal without any splitting.
    if (text_a == text_b) return true;
    Components left(text_a);
    Components right(text_b);
    if (left.rooted() != right.rooted()) return false;
    std::string_view piece_a;
    std::string_view piece_b;
    for (;;) {
        const bool more_a = left.next(piece_a);
        const bool more_b = right.next(piece_b);
        // If one path runs out first, the two have different numbers of components.
        if (more_a != more_b) return false;
        if (!more_a) return true;
        if (piece_a != piece_b) return false;
    }
}

// Pieces are written without separators, so a running count folds in each piece's length, rotated,
// to tell "ab" from "a/b". "a//b/./c" and "a/b/c" feed the same bytes. The root marker itself is
// not fed.
void feed_path(HashSink& hasher, const std::filesystem::path& path) {
    const std::string& text = path.native();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::uint64_t count = 0;
    std::size_t piece_start = 0;

    const auto feed_piece = [&](std::size_t start, std::size_t end) {
        hasher.write(std::span<const std::uint8_t>(bytes + start, end - start));
        count = std::rotr(count + (end - start), 2);
    };

    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != '/') continue;
        if (i > piece_start) feed_piece(piece_start, i);
        piece_start = i + 1;
        // A "." right after a separator is skipped; at the very start it is fed.
        const std::size_t rest = size - piece_start;
        // Skips the "." in "/./" and in a trailing "/.", but not "..", whose second byte is not a
        // separator.
        if (rest >= 1 && bytes[piece_start] == '.' &&
            (rest == 1 || bytes[piece_start + 1] == '/')) {
            piece_start += 1;
        }
    }
    // The last piece has no separator after it.
    if (piece_start < size) feed_piece(piece_start, size);
    hasher.write_u64(count);
}

// The view must not be empty. length is the sequence length when valid, the offset of the bad byte
// for BadByte (0 for a bad lead), and the number of bytes present for Truncated.
Utf8Sequence read_utf8_sequence(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {Utf8Fault::None, 1};
    std::size_t length = 0;
    // The allowed range of the second byte excludes overlong forms, surrogates and code points
    // above U+10FFFF.
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so they fall
    // through as bad leads.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 would be overlong and ED A0 a surrogate; likewise F0 80 is overlong and F4 90 lies
        // above U+10FFFF.
        if (lead == 0xE0) second_min = 0xA0;
        if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_min = 0x90;
        if (lead == 0xF4) second_max = 0x8F;
    } else {
        return {Utf8Fault::BadByte, 0};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (k == bytes.size()) return {Utf8Fault::Truncated, k};
        const auto c = static_cast<unsigned char>(bytes[k]);
        const unsigned char min = k == 1 ? second_min : 0x80;
        const unsigned char max = k == 1 ? second_max : 0xBF;
        if (c < min || c > max) return {Utf8Fault::BadByte, k};
    }
    return {Utf8Fault::None, length};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Empty text is valid; ASCII bytes are stepped over without the call.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = read_utf8_sequence(text.substr(i));
        if (sequence.fault != Utf8Fault::None) return false;
        i += sequence.length;
    }
    return true;
}

namespace {

// The two-character escapes of the debug form; empty for any other byte.
std::string_view short_escape(unsigned char byte) {
    static constexpr std::pair<unsigned char, std::string_view> kEscapes[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\0', "\\0"}};
    for (const auto& [escaped, escape] : kEscapes) {
        if (byte == escaped) return escape;
    }
    return {};
}

}  // namespace

std::string debug_text(std::string_view text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string out;
    // Only the two quotes are reserved for; escapes grow the string further.
    out.reserve(text.size() + 2);
    out += '"';
    const auto escape_byte = [&](unsigned char byte) {
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            const Utf8Sequence sequence = read_utf8_sequence(text.substr(i));
            if (sequence.fault != Utf8Fault::None) {
                // Only the lead byte is shown escaped: what follows it is read afresh.
                escape_byte(byte);
                ++i;
                continue;
            }
            out.append(text.substr(i, sequence.length));
            i += sequence.length;
            continue;
        }
        if (const std::string_view escape = short_escape(byte); !escape.empty()) {
            out += escape;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u{";
            if (byte >= 0x10) out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
            out += '}';
        } else {
            out += static_cast<char>(byte);
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace dnq_common::utils
