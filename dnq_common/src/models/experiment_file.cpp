// The experiment file: a compact JSON writer with a fixed key order and float layout, and a
// strict reader that accepts the object and array forms of every record.
//
// Nesting. Control copies nest without bound in the records (an image's control copy carries its
// own), and every document the writer produces must read back. So neither side recurses per
// control copy: the writer walks the chain of control copies with a loop, and the reader keeps
// the images being read on an explicit stack. Values under unknown keys are skipped by an
// iterative scanner with its own bracket stack. The only recursion left is the fixed shape of
// the records below an image (lanes, regions, intensities, factor lists), a handful of frames.
// A document nested 100,000 levels deep therefore reads (or fails) without touching the
// native stack's limits.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dnq_common/models/experiment.hpp"
#include "dnq_common/models/settings.hpp"
#include "dnq_common/models/tab.hpp"
#include "dnq_common/utils/float_text.hpp"
#include "dnq_common/utils/integer_text.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {
namespace {

using namespace std::string_view_literals;

// Lower-case hexadecimal digits indexed by a nibble's value, shared by the string escapes and the
// UUID writer.
constexpr char hex_digits[] = "0123456789abcdef";

// The TabCategory values the reader accepts; the unknown-variant message lists them in this order.
constexpr std::array<TabCategory, 5> tab_categories = {TabCategory::Metadata, TabCategory::Design,
                                                       TabCategory::Data, TabCategory::Analysis,
                                                       TabCategory::Settings};
// The BackgroundDetectionMethod values the reader accepts, listed in this order by the
// unknown-variant message.
constexpr std::array<BackgroundDetectionMethod, 3> background_methods = {
    BackgroundDetectionMethod::None, BackgroundDetectionMethod::AutoOtsuImage,
    BackgroundDetectionMethod::MedianPixelsAroundROITopAndBottom};
// With one entry, match_enum words its message as expected followed by that single name instead of
// a list.
constexpr std::array<QuantificationMethod, 1> quantification_methods = {
    QuantificationMethod::ReferenceROIExtrapolation};

// Unlinks a chain of control copies from the bottom up, so dropping a very deep chain does not
// recurse once per level through the destructors.
void release_control_chain(ImageData& image) {
    // Detaches the whole chain from the image first, so the image's own destruction finds no child
    // to recurse into.
    std::unique_ptr<ImageData> next = std::move(image.associated_control_image);
    while (next) {
        std::unique_ptr<ImageData> after = std::move(next->associated_control_image);
        // Assigning to next destroys the node it held, whose child pointer was just moved into
        // after, so each destructor frees a single node.
        next = std::move(after);
    }
}

// Used when a read fails, so a partly built experiment with deep chains is torn down without deep
// recursion.
void release_control_chains(Experiment& experiment) {
    for (ImageData& image : experiment.data.images) release_control_chain(image);
}

// ---------------------------------------------------------------------------------------------
// Writer

void append_escaped(std::string& out, std::string_view text) {
    // Copies runs of bytes that need no escape with one append each, flushing the pending run
    // whenever an escapable byte is found. Bytes from 0x80 up are kept raw, so UTF-8 text passes
    // through unchanged; the writer's callers check UTF-8 validity first.
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the plain bytes since the last escape; run then points past the byte being
        // escaped.
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(hex_digits[c >> 4]);
                out.push_back(hex_digits[c & 0x0F]);
                break;
        }
    }
    // The plain tail after the last escape, or the whole text when nothing needed escaping.
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

// The quoted 36-character lower-case hyphenated text.
void append_uuid(std::string& out, const Uuid& uuid) {
    // 38 bytes: two quotes, 32 hex digits and four hyphens. A hyphen before bytes 4, 6, 8 and 10
    // gives the 8-4-4-4-12 grouping of digits.
    char text[38];
    std::size_t n = 0;
    text[n++] = '"';
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        text[n++] = hex_digits[uuid.bytes[i] >> 4];
        text[n++] = hex_digits[uuid.bytes[i] & 0x0F];
    }
    text[n++] = '"';
    out.append(text, n);
}

// A generous guess of the document's size, so the text grows without copying itself.
std::size_t estimated_size(const Experiment& experiment) {
    // A fixed 1024 for the envelope, plus 256 bytes for every image and each control copy in its
    // chain, plus its name and path lengths and 560 bytes per lane. One image with a 10-byte name,
    // a 20-byte path and 3 lanes gives 1024 + 256 + 10 + 20 + 1680 = 2990.
    std::size_t size = 1024;
    for (const ImageData& root : experiment.data.images) {
        for (const ImageData* image = &root; image != nullptr;
             image = image->associated_control_image.get()) {
            size += 256 + image->name.size() + image->rel_path.native().size() +
                    560 * image->lanes.size();
        }
    }
    return size;
}

// Writes an experiment as compact JSON into out, with keys in the order of the reader's field
// lists so the reader's fast key match succeeds on each one. A failure stores error and stops at
// once, leaving out partial; serialize then returns only the error.
class Writer {
  public:
    std::string out;
    utils::Error error;

    // Reserves the estimated size, then writes the tab state, metadata, empty design, images and
    // empty analysis before the state file path.
    bool write_experiment(const Experiment& experiment) {
        out.reserve(estimated_size(experiment));
        const TabState& tab = experiment.current_tab;
        out += "{\"current_tab\":{\"ind\":";
        utils::append_unsigned(out, tab.ind);
        out += ",\"category\":";
        append_enum(tab.category);
        out += ",\"last_ind\":";
        utils::append_unsigned(out, tab.last_ind);
        out += ",\"last_category\":";
        append_enum(tab.last_category);

        const ExperimentMetadata& metadata = experiment.metadata;
        out += "},\"metadata\":{\"uuid\":";
        append_uuid(out, metadata.uuid);
        out += ",\"name\":";
        // Name and description must be valid UTF-8; the first invalid one aborts the whole write
        // with an InvalidData error naming the field.
        if (!text(metadata.name, "the experiment's name")) return false;
        out += ",\"description\":";
        if (!text(metadata.description, "the experiment's description")) return false;
        out += ",\"workspace\":";
        if (!optional_path(metadata.workspace, "workspace")) return false;

        // Design and analysis are written as empty objects; the reader skips any keys it finds in
        // them.
        out += "},\"design\":{},\"data\":{\"images\":[";
        bool first = true;
        for (const ImageData& image : experiment.data.images) {
            if (!first) out.push_back(',');
            first = false;
            if (!write_image(image)) return false;
        }
        out += "]},\"analysis\":{},\"state_file\":";
        if (!optional_path(experiment.state_file, "state_file")) return false;
        out.push_back('}');
        return true;
    }

  private:
    // Records the failure as InvalidData with the given message and returns false, so call sites
    // can return its result directly.
    bool fail(std::string what) {
        error = utils::Error{utils::ErrorKind::InvalidData, std::move(what)};
        return false;
    }

    bool text(std::string_view value, std::string_view what) {
        if (!utils::is_valid_utf8(value)) return fail(std::string(what) + " is not valid UTF-8");
        append_escaped(out, value);
        return true;
    }

    // Writes the path's native bytes as a JSON string after the same UTF-8 check as text; a
    // non-UTF-8 path fails the write instead of producing text that the reader's UTF-8 check would
    // reject.
    bool path(const std::filesystem::path& value, std::string_view what) {
        const std::string& bytes = value.native();
        if (!utils::is_valid_utf8(bytes))
            return fail("the path in " + std::string(what) + " is not valid UTF-8");
        append_escaped(out, bytes);
        return true;
    }

    // An absent optional path is the literal null, which read_optional_path turns back into an
    // empty optional.
    bool optional_path(const std::optional<std::filesystem::path>& value, std::string_view what) {
        if (!value) {
            out += "null";
            return true;
        }
        return path(*value, what);
    }

    // The enumerator's enum_name in quotes; match_enum compares against the same enum_name, so
    // what is written here reads back.
    template <typename E>
    void append_enum(E value) {
        out.push_back('"');
        out += enum_name(value);
        out.push_back('"');
    }

    // The control copies form a chain: each image's object opens, its name, path and the key of
    // its control copy are written, then the control copy's object follows; after the deepest
    // one, the objects are closed in reverse order with their settings and lanes.
    bool write_image(const ImageData& root) {
        // chain_ is reused across images to keep its capacity; it holds the root first and the
        // deepest control copy last.
        chain_.clear();
        for (const ImageData* image = &root; image != nullptr;
             image = image->associated_control_image.get()) {
            chain_.push_back(image);
        }
        // Opens every object in the chain and leaves each one on the associated_control_image key,
        // so each object nests inside its parent's value.
        for (const ImageData* image : chain_) {
            out += "{\"name\":";
            if (!text(image->name, "an image name")) return false;
            out += ",\"rel_path\":";
            if (!path(image->rel_path, "rel_path")) return false;
            out += ",\"associated_control_image\":";
        }
        // The deepest copy has no control image. For a root A with control copy B the output runs:
        // A's name and path, then "associated_control_image": B's object with its name, path, a
        // null control image, settings and lanes; then A's settings and lanes.
        out += "null";
        // Closes the objects deepest first, each with its settings and lanes, the order in which
        // the reader's image stack resumes them.
        for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
            const ImageData& image = **it;
            out += ",\"settings\":{\"invert\":";
            out += image.settings.invert ? "true" : "false";
            out += ",\"quantification_method\":";
            append_enum(image.settings.quantification_method);
            out += "},\"lanes\":[";
            bool first = true;
            for (const Lane& lane : image.lanes) {
                if (!first) out.push_back(',');
                first = false;
                write_lane(lane);
            }
            out += "]}";
        }
        return true;
    }

    // Lane keys in lane_fields order; a lane without a ROI writes roi as null, which read_lane
    // turns back into an empty optional.
    void write_lane(const Lane& lane) {
        out += "{\"is_control\":";
        out += lane.is_control ? "true" : "false";
        out += ",\"settings\":{\"is_open\":";
        out += lane.settings.is_open ? "true" : "false";
        out += ",\"background_detection_method\":";
        append_enum(lane.settings.background_detection_method);
        out += "},\"background_threshold\":";
        utils::append_unsigned(out, lane.background_threshold);
        out += ",\"roi\":";
        if (lane.roi) {
            write_region(*lane.roi);
        } else {
            out += "null";
        }
        out.push_back('}');
    }

    // Region keys in region_fields order, with the id in the canonical UUID form that the reader's
    // fast parse accepts.
    void write_region(const Region& region) {
        out += "{\"id\":";
        append_uuid(out, region.id);
        out += ",\"x\":";
        utils::append_unsigned(out, region.x);
        out += ",\"y\":";
        utils::append_unsigned(out, region.y);
        out += ",\"width\":";
        utils::append_unsigned(out, region.width);
        out += ",\"height\":";
        utils::append_unsigned(out, region.height);
        out += ",\"intensity\":";
        if (region.intensity) {
            write_intensity(*region.intensity);
        } else {
            out += "null";
        }
        out.push_back('}');
    }

    // The three counts are written as unsigned integers that read_u32 accepts back; the keys
    // follow intensity_fields.
    void write_intensity(const Intensity& intensity) {
        out += "{\"raw_summed\":";
        utils::append_unsigned(out, intensity.raw_summed);
        out += ",\"background\":";
        utils::append_unsigned(out, intensity.background);
        out += ",\"pixel_count\":";
        utils::append_unsigned(out, intensity.pixel_count);
        out += ",\"loading_factor\":";
        // An absent factor and a non-finite one are both null.
        utils::append_json_float(
            out, intensity.loading_factor.value_or(std::numeric_limits<double>::quiet_NaN()));
        out += ",\"internal_factors\":";
        write_factors(intensity.internal_factors);
        out += ",\"loading_adjusted_internal_factors\":";
        write_factors(intensity.loading_adjusted_internal_factors);
        out.push_back('}');
    }

    // Each factor goes through append_json_float, so a non-finite factor becomes null and reads
    // back as NaN through read_factors.
    void write_factors(const std::vector<double>& factors) {
        out.push_back('[');
        bool first = true;
        for (const double factor : factors) {
            if (!first) out.push_back(',');
            first = false;
            utils::append_json_float(out, factor);
        }
        out.push_back(']');
    }

    // Pointers into the experiment being written, valid only during one write_image call.
    std::vector<const ImageData*> chain_;
};

// ---------------------------------------------------------------------------------------------
// Reader

// The form the writer produces (36 characters, lower-case, hyphenated), read without the general
// parser's allocations; every other notation goes through Uuid::parse.
constexpr std::array<std::int8_t, 256> lower_hex_values = [] {
    // Maps each byte to its value as a lower-case hex digit and every other byte, upper-case
    // letters included, to -1; upper-case UUIDs therefore take the Uuid::parse path.
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int c = '0'; c <= '9'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    return table;
}();

// Accepts only 36 characters with hyphens at offsets 8, 13, 18 and 23 and lower-case hex
// elsewhere. The 32 digits pair up into the 16 bytes, the even-numbered digit of each pair as the
// high nibble. On any mismatch it returns false and leaves value untouched.
bool parse_canonical_uuid(std::string_view text, Uuid& value) {
    if (text.size() != 36) return false;
    Uuid parsed;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        const int v = lower_hex_values[static_cast<unsigned char>(c)];
        if (v < 0) return false;
        // For text starting 12, digit 0 sets the high nibble 0x10 of byte 0 and digit 1 ORs in
        // 0x2, giving 0x12.
        parsed.bytes[digit / 2] =
            static_cast<std::uint8_t>(parsed.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
        ++digit;
    }
    value = parsed;
    return true;
}

// Byte comparison of a short key, inlined: a library call per key costs more than the loop.
bool same_bytes(const char* text, std::string_view key) {
    // The caller must ensure key.size() bytes can be read at text; next_field checks the remaining
    // length before calling.
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (text[i] != key[i]) return false;
    }
    return true;
}

// Where a record stands while its object or array form is read.
struct RecordCursor {
    // Field names in record order: a field's index is both its array position and its case in the
    // record's read_field switch.
    std::span<const std::string_view> fields;
    // The record's name, used only in error messages.
    std::string_view name;
    bool array_form = false;
    // True until the first element or key has been read; only after that is a separating comma
    // required.
    bool first = true;
    // In array form, the position of the next element; in object form, the field after the last
    // one matched, which the fast key match tries first.
    std::size_t index = 0;
    // One bit per field already read, so a field list must have fewer fields than unsigned has
    // bits; the longest list here has six.
    unsigned seen = 0;

    bool has(std::size_t field) const { return (seen >> field & 1U) != 0; }
};

// These lists must stay in the writer's key order and in step with the read_field switches, which
// select by index.
constexpr std::string_view experiment_fields[] = {"current_tab", "metadata", "design",
                                                  "data",        "analysis", "state_file"};
constexpr std::string_view tab_fields[] = {"ind", "category", "last_ind", "last_category"};
constexpr std::string_view metadata_fields[] = {"uuid", "name", "description", "workspace"};
constexpr std::string_view data_fields[] = {"images"};
constexpr std::string_view image_fields[] = {"name", "rel_path", "associated_control_image",
                                             "settings", "lanes"};
constexpr std::string_view image_settings_fields[] = {"invert", "quantification_method"};
constexpr std::string_view lane_fields[] = {"is_control", "settings", "background_threshold",
                                            "roi"};
constexpr std::string_view lane_settings_fields[] = {"is_open", "background_detection_method"};
constexpr std::string_view region_fields[] = {"id", "x", "y", "width", "height", "intensity"};
constexpr std::string_view intensity_fields[] = {
    "raw_summed",     "background",       "pixel_count",
    "loading_factor", "internal_factors", "loading_adjusted_internal_factors"};

// The largest values read_u32 and read_u64 accept.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Reads the JSON text in one forward pass of p_ from begin_ to end_. Every reading method returns
// false after a fail_* call has filled error, and every caller passes false straight up, so error
// holds the first failure.
class Reader {
  public:
    explicit Reader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    ReadError error;

    // Leading whitespace is skipped by the first value read; after the experiment, any byte other
    // than whitespace fails at that byte.
    bool read_document(Experiment& experiment) {
        if (!read_experiment(experiment)) return false;
        skip_ws();
        if (p_ != end_) return fail_here("trailing characters");
        return true;
    }

  private:
    // --- failures: each sets the error and returns false --------------------------------------

    // Reading stopped just before `stop`: the line and column count the bytes before it.
    bool fail_at(const char* stop, std::string message, bool eof = false) {
        // The line is one plus the newlines before stop; the column counts bytes, not characters,
        // since the last newline. For the text {, newline, two spaces, x, with stop at its end,
        // the line is 2 and the column 3.
        const std::string_view read(begin_, static_cast<std::size_t>(stop - begin_));
        const std::size_t last_newline = read.rfind('\n');
        error.message = std::move(message);
        error.line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
        error.column =
            last_newline == std::string_view::npos ? read.size() : read.size() - last_newline - 1;
        error.unexpected_eof = eof;
        return false;
    }

    // Sets unexpected_eof, which load_or_create maps to an UnexpectedEof error instead of
    // InvalidData.
    bool fail_eof(std::string_view parsing) {
        return fail_at(end_, "EOF while parsing " + std::string(parsing), true);
    }

    // The byte at the cursor is the fault: reading stopped after it.
    bool fail_here(std::string message) {
        // At the end of the text there is no byte to blame, so the fault becomes an end-of-file
        // error.
        if (p_ == end_) return fail_at(end_, std::move(message), true);
        return fail_at(p_ + 1, std::move(message));
    }

    // --- tokens --------------------------------------------------------------------------------

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Skips whitespace and tells whether a byte follows; at the end fails as "EOF while parsing
    // a value".
    bool at_value() {
        skip_ws();
        if (p_ == end_) return fail_eof("a value");
        return true;
    }

    // Matches the word byte by byte: nul at the end of the text reads as end of file, while nulx
    // fails at the x.
    bool parse_literal(std::string_view word) {
        for (const char expected : word) {
            if (p_ == end_) return fail_eof("a value");
            if (*p_ != expected) return fail_here("expected ident");
            ++p_;
        }
        return true;
    }

    // A UTF-8 sequence that starts with a byte >= 0x80 at p_; advances over it. Cold: the
    // documents are mostly ASCII, and keeping this out of the string loop keeps the loop fast.
    [[gnu::cold]] bool skip_utf8_sequence() {
        // p_ advances by the reported length before the fault is examined, so a BadByte error is
        // placed relative to the advanced cursor, and a truncated sequence reads as end of file.
        const utils::Utf8Sequence sequence =
            utils::read_utf8_sequence(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        p_ += sequence.length;
        switch (sequence.fault) {
            case utils::Utf8Fault::None:
                return true;
            case utils::Utf8Fault::Truncated:
                return fail_eof("a string");
            case utils::Utf8Fault::BadByte:
                break;
        }
        return fail_here("invalid UTF-8 in string");
    }

    // Exactly four hex digits in either case, most significant first: 00e9 gives 0xE9. Running out
    // of text before the fourth digit is an end-of-file error.
    bool parse_hex4(unsigned& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return fail_eof("a string");
            const char c = *p_;
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return fail_here("invalid escape");
            }
            value = value * 16 + digit;
            ++p_;
        }
        return true;
    }

    // Encodes a code point up to 0x10FFFF as one to four UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
    // parse_escape never passes a surrogate here, as it rejects lone ones and combines pairs.
    static void append_code_point(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // The escape after a backslash (p_ is past the backslash), decoded into scratch_.
    bool parse_escape() {
        if (p_ == end_) return fail_eof("a string");
        const char c = *p_;
        switch (c) {
            case '"':
                scratch_.push_back('"');
                break;
            case '\\':
                scratch_.push_back('\\');
                break;
            case '/':
                scratch_.push_back('/');
                break;
            case 'b':
                scratch_.push_back('\b');
                break;
            case 'f':
                scratch_.push_back('\f');
                break;
            case 'n':
                scratch_.push_back('\n');
                break;
            case 'r':
                scratch_.push_back('\r');
                break;
            case 't':
                scratch_.push_back('\t');
                break;
            case 'u': {
                ++p_;
                unsigned cp = 0;
                if (!parse_hex4(cp)) return false;
                // An escaped trailing surrogate that does not follow a leading one is rejected.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail_at(p_, "lone trailing surrogate in hex escape");
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A leading surrogate must be followed by the escape of a trailing one.
                    if (p_ == end_ || (*p_ == '\\' && p_ + 1 == end_)) return fail_eof("a string");
                    if (p_[0] != '\\' || p_[1] != 'u')
                        return fail_at(p_, "lone leading surrogate in hex escape");
                    p_ += 2;
                    unsigned low = 0;
                    if (!parse_hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail_at(p_, "lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_code_point(scratch_, cp);
                return true;
            }
            default:
                return fail_here("invalid escape");
        }
        ++p_;
        return true;
    }

    // A JSON string at p_ (which is at the opening quote). The view points into the text when the
    // string has no escapes, else into scratch_; it stays valid until the next string is read.
    // Bytes a string holds as they are: printable ASCII other than the quotation mark and the
    // backslash.
    static constexpr std::array<bool, 256> plain_string_bytes = [] {
        // The range ends at 0x7F, so DEL counts as plain, while every byte from 0x80 up goes
        // through skip_utf8_sequence.
        std::array<bool, 256> table{};
        for (unsigned c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
        return table;
    }();

    static bool is_plain_string_byte(unsigned char c) { return plain_string_bytes[c]; }

    // Reads in place until the first backslash; from then on the decoded text is built in
    // scratch_. For a\nb, the run a is copied into scratch_ at the backslash, the escape adds a
    // newline, and the final run b is appended before the closing quote returns scratch_.
    bool parse_string(std::string_view& out) {
        ++p_;
        const char* start = p_;
        bool escaped = false;
        for (;;) {
            // Plain ASCII runs are the common case: no escape, no control, no multi-byte.
            const char* run = p_;
            while (p_ != end_ && is_plain_string_byte(static_cast<unsigned char>(*p_))) ++p_;
            // Plain runs are copied only once an escape has moved the text into scratch_.
            if (escaped && p_ != run) scratch_.append(run, p_);
            if (p_ == end_) return fail_eof("a string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                if (escaped) {
                    out = scratch_;
                } else {
                    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                }
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!escaped) {
                    scratch_.assign(start, p_);
                    escaped = true;
                }
                // Steps over the backslash; parse_escape consumes the escape and appends its
                // decoded bytes to scratch_.
                ++p_;
                if (!parse_escape()) return false;
                continue;
            }
            // Raw bytes below 0x20 are not allowed inside a JSON string.
            if (c < 0x20)
                return fail_here(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            // A non-ASCII sequence is validated whether or not the string has escapes, and copied
            // into scratch_ only when it has.
            const char* piece = p_;
            if (c >= 0x80) {
                if (!skip_utf8_sequence()) return false;
            } else {
                ++p_;
            }
            if (escaped) scratch_.append(piece, p_);
        }
    }

    // The span of a scanned number's text, whether it had a leading minus, and whether it is free
    // of fraction and exponent.
    struct NumberToken {
        const char* begin = nullptr;
        const char* end = nullptr;
        bool negative = false;
        bool integer = true;  // no fraction and no exponent
    };

    // At least one digit is required; then all following digits are consumed.
    bool scan_digits_required() {
        if (p_ == end_) return fail_eof("a value");
        if (*p_ < '0' || *p_ > '9') return fail_here("invalid number");
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return true;
    }

    // A number by the JSON grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    bool scan_number(NumberToken& token) {
        // The caller must have checked that p_ is not at the end, as the first byte is read
        // unchecked. Leading zeros fail (01 fails at the 1), and a lone minus, 1. or 1e fails for
        // want of digits.
        token.begin = p_;
        if (*p_ == '-') {
            token.negative = true;
            ++p_;
        }
        if (p_ == end_) return fail_eof("a value");
        if (*p_ == '0') {
            ++p_;
            if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail_here("invalid number");
        } else if (!scan_digits_required()) {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            token.integer = false;
            ++p_;
            if (!scan_digits_required()) return false;
        }
        // A fraction or an exponent clears integer, so 1e2 counts as floating point even though
        // its value is whole.
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            token.integer = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!scan_digits_required()) return false;
        }
        token.end = p_;
        return true;
    }

    static bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

    // Fails with what was found at the cursor and what `expected` names.
    bool fail_type(std::string_view expected) {
        // Consumes the start of the offending value to name it: a whole string, number or literal,
        // but only the opening bracket of an object or array. Expecting u32 and finding the string
        // abc gives: invalid type: string "abc", expected u32. If that token is itself malformed,
        // its own error is reported instead.
        if (!at_value()) return false;
        const char c = *p_;
        std::string found;
        if (c == '"') {
            std::string_view text;
            if (!parse_string(text)) return false;
            found = "string ";
            append_escaped(found, text);
        } else if (starts_number(c)) {
            NumberToken token;
            if (!scan_number(token)) return false;
            found = token.integer ? "integer `" : "floating point `";
            found.append(token.begin, token.end);
            found += "`";
        } else if (c == 't' || c == 'f') {
            if (!parse_literal(c == 't' ? "true"sv : "false"sv)) return false;
            found = c == 't' ? "boolean `true`" : "boolean `false`";
        } else if (c == 'n') {
            if (!parse_literal("null"sv)) return false;
            found = "null";
        } else if (c == '{') {
            ++p_;
            found = "map";
        } else if (c == '[') {
            ++p_;
            found = "sequence";
        } else {
            return fail_here("expected value");
        }
        return fail_at(p_, "invalid type: " + found + ", expected " + std::string(expected));
    }

    // --- skipping values under unknown keys ----------------------------------------------------

    // Object keys while skipping: a string, then a colon.
    bool skip_key() {
        // skip_value calls this right after an opening brace or a comma inside an object, so a key
        // must come next.
        skip_ws();
        if (p_ == end_) return fail_eof("an object");
        if (*p_ != '"') return fail_here("key must be a string");
        std::string_view key;
        if (!parse_string(key)) return false;
        skip_ws();
        if (p_ == end_) return fail_eof("an object");
        if (*p_ != ':') return fail_here("expected `:`");
        ++p_;
        return true;
    }

    // Skips one JSON value of any depth with a bracket stack of its own.
    bool skip_value() {
        // open holds one bracket per unclosed container, so depth is bounded by memory, not the
        // call stack. Skipping {"a":[1,{}]} pushes {, reads key a, pushes [, reads 1, closes {} on
        // the spot, then pops ] and } and returns once open is empty.
        std::string open;  // '{' or '[' for each open container
        for (;;) {
            // A value is expected here.
            if (!at_value()) return false;
            const char c = *p_;
            bool closed_value = true;
            if (c == '{' || c == '[') {
                ++p_;
                skip_ws();
                // An empty container is closed at once and counts as a complete value; otherwise
                // it stays open and, for an object, its first key is read.
                if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    open.push_back(c);
                    if (c == '{' && !skip_key()) return false;
                    closed_value = false;
                }
            } else if (c == '"') {
                std::string_view text;
                if (!parse_string(text)) return false;
            } else if (starts_number(c)) {
                NumberToken token;
                if (!scan_number(token)) return false;
            } else if (c == 't') {
                if (!parse_literal("true"sv)) return false;
            } else if (c == 'f') {
                if (!parse_literal("false"sv)) return false;
            } else if (c == 'n') {
                if (!parse_literal("null"sv)) return false;
            } else {
                return fail_here("expected value");
            }
            if (!closed_value) continue;
            // After a complete value: close containers or move to the next element.
            for (;;) {
                // Pops as many containers as close here; after a comma the loop goes back for the
                // next value, reading its key first inside an object.
                if (open.empty()) return true;
                skip_ws();
                const bool in_object = open.back() == '{';
                if (p_ == end_) return fail_eof(in_object ? "an object" : "a list");
                if (*p_ == (in_object ? '}' : ']')) {
                    ++p_;
                    open.pop_back();
                    continue;
                }
                // Between values only a comma or the current container's closing bracket may
                // appear.
                if (*p_ != ',')
                    return fail_here(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
                ++p_;
                skip_ws();
                if (p_ != end_ && *p_ == (in_object ? '}' : ']'))
                    return fail_here("trailing comma");
                if (in_object && !skip_key()) return false;
                break;
            }
        }
    }

    // --- records -------------------------------------------------------------------------------

    bool open_record(RecordCursor& cursor) {
        // Either form is accepted: an object with named keys, or an array with the fields in
        // order. Anything else fails with struct and the record's name as the expected type.
        if (!at_value()) return false;
        if (*p_ == '{') {
            cursor.array_form = false;
        } else if (*p_ == '[') {
            cursor.array_form = true;
        } else {
            return fail_type("struct " + std::string(cursor.name));
        }
        ++p_;
        return true;
    }

    // The next field of the record, or `done` when it closed. Unknown keys are skipped with their
    // values; a field key seen before fails.
    bool next_field(RecordCursor& cursor, std::size_t& field, bool& done) {
        // Missing fields are not an error: a field never read keeps the value its target already
        // held. In array form fields are taken by position; in object form an unknown key has its
        // value skipped and the loop moves on to the next key.
        const char close = cursor.array_form ? ']' : '}';
        const std::string_view parsing = cursor.array_form ? "a list"sv : "an object"sv;
        for (;;) {
            skip_ws();
            if (p_ == end_) return fail_eof(parsing);
            // Before the first field the record may close at once; after it, a comma must precede
            // each field.
            if (cursor.first) {
                cursor.first = false;
                if (*p_ == close) {
                    ++p_;
                    done = true;
                    return true;
                }
            } else {
                if (*p_ == close) {
                    ++p_;
                    done = true;
                    return true;
                }
                if (*p_ != ',')
                    return fail_here(cursor.array_form ? "expected `,` or `]`"
                                                       : "expected `,` or `}`");
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_eof(parsing);
                // A comma followed directly by the closing bracket is a trailing comma and fails.
                if (*p_ == close) return fail_here("trailing comma");
            }
            done = false;
            if (cursor.array_form) {
                // A third element in an array-form LaneSettings, for example, fails as invalid
                // length 3, expected struct LaneSettings with 2 elements.
                if (cursor.index >= cursor.fields.size()) {
                    return fail_here("invalid length " + std::to_string(cursor.index + 1) +
                                     ", expected struct " + std::string(cursor.name) + " with " +
                                     std::to_string(cursor.fields.size()) +
                                     (cursor.fields.size() == 1 ? " element" : " elements"));
                }
                field = cursor.index++;
                cursor.seen |= 1U << field;
                return true;
            }
            if (*p_ != '"') return fail_here("key must be a string");
            // Keys usually come in declaration order, unescaped: the key after the last field is
            // matched on the raw bytes first (field names are plain ASCII, so equal bytes are an
            // equal key).
            std::string_view key;
            auto found = cursor.fields.end();
            if (cursor.index < cursor.fields.size()) {
                const std::string_view next = cursor.fields[cursor.index];
                const auto available = static_cast<std::size_t>(end_ - p_);
                // The byte after the name must be the closing quote, so a longer key is not taken
                // for its prefix: with next being name, the key names has s where the quote should
                // be and goes to the full parse.
                if (available >= next.size() + 2 && p_[next.size() + 1] == '"' &&
                    same_bytes(p_ + 1, next)) {
                    key = next;
                    p_ += next.size() + 2;
                    found = cursor.fields.begin() + static_cast<std::ptrdiff_t>(cursor.index);
                }
            }
            if (found == cursor.fields.end()) {
                if (!parse_string(key)) return false;
                found = std::find(cursor.fields.begin(), cursor.fields.end(), key);
            }
            // Only known fields are checked for duplicates; a repeated unknown key is skipped each
            // time.
            if (found != cursor.fields.end() &&
                cursor.has(static_cast<std::size_t>(found - cursor.fields.begin()))) {
                return fail_at(p_, "duplicate field `" + std::string(key) + "`");
            }
            skip_ws();
            if (p_ == end_) return fail_eof("an object");
            if (*p_ != ':') return fail_here("expected `:`");
            ++p_;
            if (found == cursor.fields.end()) {
                if (!skip_value()) return false;
                continue;
            }
            field = static_cast<std::size_t>(found - cursor.fields.begin());
            cursor.seen |= 1U << field;
            // The fast match next tries the field after this one, even when keys came out of
            // order.
            cursor.index = field + 1;
            return true;
        }
    }

    // Reads a whole record whose fields `read_field(index)` reads.
    template <typename ReadField>
    bool read_record(RecordCursor& cursor, ReadField&& read_field) {
        // read_field is called once per field with the field's index and must consume exactly that
        // field's value.
        if (!open_record(cursor)) return false;
        for (;;) {
            std::size_t field = 0;
            bool done = false;
            if (!next_field(cursor, field, done)) return false;
            if (done) return true;
            if (!read_field(field)) return false;
        }
    }

    // An array whose elements `read_element()` reads, each from the first byte of its value.
    template <typename ReadElement>
    bool read_array(ReadElement&& read_element) {
        // Elements are comma-separated with no trailing comma; read_element must leave p_ just
        // past its element.
        if (!at_value()) return false;
        if (*p_ != '[') return fail_type("a sequence");
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_eof("a list");
        if (*p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!read_element()) return false;
            skip_ws();
            if (p_ == end_) return fail_eof("a list");
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return fail_here("expected `,` or `]`");
            ++p_;
            skip_ws();
            if (p_ != end_ && *p_ == ']') return fail_here("trailing comma");
        }
    }

    // True (with the null consumed) when the next value is null.
    bool take_null(bool& is_null) {
        // Only the first byte is checked: a value starting with n that is not null, such as nope,
        // fails inside parse_literal.
        is_null = false;
        if (!at_value()) return false;
        if (*p_ != 'n') return true;
        is_null = true;
        return parse_literal("null"sv);
    }

    // --- values --------------------------------------------------------------------------------

    bool read_integer(std::uint64_t& value, std::uint64_t max, std::string_view type) {
        // The fast path takes at most 19 digits, whose largest value 9999999999999999999 is below
        // 2^64, so the accumulation cannot overflow. It applies only when the digits end the
        // number, have no leading zero unless they are just 0, and fit max; anything else is
        // rescanned to produce the right message.
        if (!at_value()) return false;
        // Plain digits up to 19 of them always fit 64 bits: read them in place. Anything else
        // (a sign, a fraction, more digits) takes the general path with its messages.
        {
            const char* q = p_;
            std::uint64_t digits = 0;
            int count = 0;
            while (q != end_ && *q >= '0' && *q <= '9' && count < 19) {
                digits = digits * 10 + static_cast<std::uint64_t>(*q - '0');
                ++q;
                ++count;
            }
            const bool ends =
                q == end_ || !(*q == '.' || *q == 'e' || *q == 'E' || (*q >= '0' && *q <= '9'));
            if (count > 0 && ends && (*p_ != '0' || count == 1) && digits <= max) {
                p_ = q;
                value = digits;
                return true;
            }
        }
        // For a u32: 4294967296 fails as an invalid value, -1 as an invalid value, 1.0 as an
        // invalid type, and a number too large for 64 bits as out of range.
        if (!starts_number(*p_)) return fail_type(type);
        NumberToken token;
        if (!scan_number(token)) return false;
        const auto token_text = [&] { return std::string(token.begin, token.end); };
        if (!token.integer) {
            return fail_at(p_, "invalid type: floating point `" + token_text() + "`, expected " +
                                   std::string(type));
        }
        if (token.negative) {
            return fail_at(
                p_, "invalid value: integer `" + token_text() + "`, expected " + std::string(type));
        }
        std::uint64_t parsed = 0;
        const auto result = std::from_chars(token.begin, token.end, parsed);
        if (result.ec != std::errc{} || result.ptr != token.end)
            return fail_at(p_, "number out of range");
        if (parsed > max) {
            return fail_at(
                p_, "invalid value: integer `" + token_text() + "`, expected " + std::string(type));
        }
        value = parsed;
        return true;
    }

    // The narrowing is exact because read_integer has already enforced u32_max.
    bool read_u32(std::uint32_t& value) {
        std::uint64_t wide = 0;
        if (!read_integer(wide, u32_max, "u32"sv)) return false;
        value = static_cast<std::uint32_t>(wide);
        return true;
    }

    bool read_u64(std::uint64_t& value) { return read_integer(value, u64_max, "u64"sv); }

    // Whether a number that does not fit a double is too large (else it is too small and reads as
    // zero): the decimal exponent of its first significant digit decides.
    static bool exceeds_double(const NumberToken& token) {
        // Finds the decimal exponent of the first non-zero digit and adds the written exponent; a
        // sum of 0 or more means a magnitude of at least 1, so the range failure was an overflow.
        // 1e400 sums to 400 and overflows; 1e-400 sums to -400 and underflows; an all-zero
        // mantissa is never counted as an overflow.
        const char* digits = token.begin + (token.negative ? 1 : 0);
        const char* mantissa_end =
            std::find_if(digits, token.end, [](char c) { return c == 'e' || c == 'E'; });
        const char* point = std::find(digits, mantissa_end, '.');
        // Decimal exponent of the first non-zero digit: d in d.ddd x 10^e.
        long long first = 0;
        bool nonzero = false;
        for (const char* q = digits; q != mantissa_end; ++q) {
            if (q == point || *q == '0') continue;
            // Without a decimal point, point equals mantissa_end and every digit lies before it:
            // in 123 the 1 has exponent 2; in 0.05 the 5 has exponent -2.
            first = q < point ? point - q - 1 : -(q - point);
            nonzero = true;
            break;
        }
        if (!nonzero) return false;
        long long exponent = 0;
        if (mantissa_end != token.end) {
            const char* e = mantissa_end + 1;
            const bool negative = *e == '-';
            if (*e == '+' || *e == '-') ++e;
            // Clamping at 10^9 keeps a huge written exponent from overflowing the accumulator
            // while still deciding the sign of the sum.
            for (; e != token.end; ++e)
                exponent = std::min<long long>(exponent * 10 + (*e - '0'), 1'000'000'000LL);
            if (negative) exponent = -exponent;
        }
        return first + exponent >= 0;
    }

    // A range failure that is not an overflow reads as zero with the number's sign, so -1e-400
    // gives -0.0.
    bool read_f64(double& value) {
        if (!at_value()) return false;
        if (!starts_number(*p_)) return fail_type("f64"sv);
        NumberToken token;
        if (!scan_number(token)) return false;
        double parsed = 0.0;
        const auto result = std::from_chars(token.begin, token.end, parsed);
        if (result.ec == std::errc::result_out_of_range) {
            if (exceeds_double(token)) return fail_at(p_, "number out of range");
            parsed = token.negative ? -0.0 : 0.0;
        } else if (result.ec != std::errc{} || result.ptr != token.end) {
            return fail_at(p_, "invalid number");
        }
        value = parsed;
        return true;
    }

    // Only the literals true and false; anything else fails with its type named.
    bool read_bool(bool& value) {
        if (!at_value()) return false;
        if (*p_ == 't') {
            if (!parse_literal("true"sv)) return false;
            value = true;
            return true;
        }
        if (*p_ == 'f') {
            if (!parse_literal("false"sv)) return false;
            value = false;
            return true;
        }
        return fail_type("a boolean");
    }

    // Copies out of the view, which the next string read may overwrite.
    bool read_string(std::string& value) {
        if (!at_value()) return false;
        if (*p_ != '"') return fail_type("a string");
        std::string_view text;
        if (!parse_string(text)) return false;
        value.assign(text);
        return true;
    }

    // The path is built from the decoded bytes, which parse_string has already checked as UTF-8.
    bool read_path(std::filesystem::path& value) {
        if (!at_value()) return false;
        if (*p_ != '"') return fail_type("a path string");
        std::string_view text;
        if (!parse_string(text)) return false;
        value = std::filesystem::path(std::string(text));
        return true;
    }

    bool read_optional_path(std::optional<std::filesystem::path>& value) {
        bool is_null = false;
        if (!take_null(is_null)) return false;
        if (is_null) {
            value.reset();
            return true;
        }
        std::filesystem::path path;
        if (!read_path(path)) return false;
        value = std::move(path);
        return true;
    }

    // The writer's canonical form is parsed in place; any other text goes to Uuid::parse, whose
    // error message is passed on.
    bool read_uuid(Uuid& value) {
        if (!at_value()) return false;
        if (*p_ != '"') return fail_type("a UUID string");
        std::string_view text;
        if (!parse_string(text)) return false;
        if (parse_canonical_uuid(text, value)) return true;
        auto parsed = Uuid::parse(text);
        // The error is placed just after the string's closing quote.
        if (!parsed) return fail_at(p_, "UUID parsing failed: " + parsed.error());
        value = *parsed;
        return true;
    }

    // Compares the name against each accepted enumerator's enum_name. On a miss the message lists
    // every accepted name in backticks, in the array's order, after one of when there are several.
    template <typename E, std::size_t N>
    bool match_enum(std::string_view name, const std::array<E, N>& values, E& value) {
        for (const E candidate : values) {
            if (enum_name(candidate) == name) {
                value = candidate;
                return true;
            }
        }
        std::string message = "unknown variant `" + std::string(name) + "`, expected ";
        message += N == 1 ? "`" : "one of `";
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0) message += "`, `";
            message += enum_name(values[i]);
        }
        message += "`";
        return fail_at(p_, std::move(message));
    }

    // An enumerator: its name as a string, or an object whose only key is the name with null.
    template <typename E, std::size_t N>
    bool read_enum(E& value, const std::array<E, N>& values, std::string_view enum_type) {
        // Either the plain string form, or an object whose single key is the name and whose value
        // is null; a second key fails where the closing brace is expected.
        if (!at_value()) return false;
        std::string_view name;
        if (*p_ == '"') {
            if (!parse_string(name)) return false;
            return match_enum(name, values, value);
        }
        if (*p_ != '{') return fail_type("value of enum " + std::string(enum_type));
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_eof("an object");
        if (*p_ != '"')
            return fail_here("expected value of enum " + std::string(enum_type) +
                             " as a string key");
        if (!parse_string(name)) return false;
        // The name is checked before the colon and the null, so an unknown name fails right after
        // its key.
        if (!match_enum(name, values, value)) return false;
        skip_ws();
        if (p_ == end_) return fail_eof("an object");
        if (*p_ != ':') return fail_here("expected `:`");
        ++p_;
        if (!at_value()) return false;
        if (*p_ != 'n') return fail_type("unit variant");
        if (!parse_literal("null"sv)) return false;
        skip_ws();
        if (p_ == end_) return fail_eof("an object");
        if (*p_ != '}') return fail_here("expected `}`");
        ++p_;
        return true;
    }

    // Elements that are null read as not-a-number: the writer folds every non-finite factor
    // (both infinities and not-a-number) into null, and not-a-number is the one value that claims
    // no sign or size the file no longer holds.
    bool read_factors(std::vector<double>& factors) {
        // Clears first, so the list holds only the factors of this array.
        factors.clear();
        factors.reserve(4);  // one allocation for the usual handful of control lanes
        return read_array([&] {
            bool is_null = false;
            if (!take_null(is_null)) return false;
            if (is_null) {
                factors.push_back(std::numeric_limits<double>::quiet_NaN());
                return true;
            }
            double factor = 0.0;
            if (!read_f64(factor)) return false;
            factors.push_back(factor);
            return true;
        });
    }

    bool read_intensity(Intensity& intensity) {
        RecordCursor cursor{intensity_fields, "Intensity"sv};
        return read_record(cursor, [&](std::size_t field) {
            switch (field) {
                case 0:
                    return read_u32(intensity.raw_summed);
                case 1:
                    return read_u32(intensity.background);
                case 2:
                    return read_u32(intensity.pixel_count);
                // Null leaves loading_factor empty; since the writer writes a non-finite factor as
                // null too, such a factor reads back as absent.
                case 3: {
                    bool is_null = false;
                    if (!take_null(is_null)) return false;
                    if (is_null) {
                        intensity.loading_factor.reset();
                        return true;
                    }
                    double factor = 0.0;
                    if (!read_f64(factor)) return false;
                    intensity.loading_factor = factor;
                    return true;
                }
                case 4:
                    return read_factors(intensity.internal_factors);
                default:
                    return read_factors(intensity.loading_adjusted_internal_factors);
            }
        });
    }

    // The default case is field 5, the optional intensity, which is either null or an Intensity
    // record.
    bool read_region(Region& region) {
        RecordCursor cursor{region_fields, "Region"sv};
        const bool ok = read_record(cursor, [&](std::size_t field) {
            switch (field) {
                case 0:
                    return read_uuid(region.id);
                case 1:
                    return read_u32(region.x);
                case 2:
                    return read_u32(region.y);
                case 3:
                    return read_u32(region.width);
                case 4:
                    return read_u32(region.height);
                default: {
                    bool is_null = false;
                    if (!take_null(is_null)) return false;
                    if (is_null) {
                        region.intensity.reset();
                        return true;
                    }
                    // emplace starts from a default Intensity, so keys missing from the record
                    // keep their default values.
                    region.intensity.emplace();
                    return read_intensity(*region.intensity);
                }
            }
        });
        // The region was made without drawing an identity; a missing id draws one now.
        if (ok && !cursor.has(0)) region.id = Uuid::new_v4();
        return ok;
    }

    // Field 0 is is_open; the only other index is 1, the detection method.
    bool read_lane_settings(LaneSettings& settings) {
        RecordCursor cursor{lane_settings_fields, "LaneSettings"sv};
        return read_record(cursor, [&](std::size_t field) {
            if (field == 0) return read_bool(settings.is_open);
            return read_enum(settings.background_detection_method, background_methods,
                             "BackgroundDetectionMethod");
        });
    }

    // Fields by index: 0 is_control, 1 settings, 2 background_threshold, and the default case, 3,
    // the optional roi.
    bool read_lane(Lane& lane) {
        RecordCursor cursor{lane_fields, "Lane"sv};
        return read_record(cursor, [&](std::size_t field) {
            switch (field) {
                case 0:
                    return read_bool(lane.is_control);
                case 1:
                    return read_lane_settings(lane.settings);
                case 2:
                    return read_u32(lane.background_threshold);
                default: {
                    bool is_null = false;
                    if (!take_null(is_null)) return false;
                    if (is_null) {
                        lane.roi.reset();
                        return true;
                    }
                    // Made with a placeholder identity: drawing a random one per region only to
                    // overwrite it would dominate the read time.
                    lane.roi.emplace(Region{.id = Uuid{},
                                            .x = 0,
                                            .y = 0,
                                            .width = 0,
                                            .height = 0,
                                            .intensity = std::nullopt});
                    return read_region(*lane.roi);
                }
            }
        });
    }

    // Field 0 is invert; the only other index is 1, the quantification method.
    bool read_image_settings(ImageSettings& settings) {
        RecordCursor cursor{image_settings_fields, "ImageSettings"sv};
        return read_record(cursor, [&](std::size_t field) {
            if (field == 0) return read_bool(settings.invert);
            return read_enum(settings.quantification_method, quantification_methods,
                             "QuantificationMethod");
        });
    }

    // Each element is default-constructed in place and then filled by read_lane, so fields absent
    // from a lane keep their defaults.
    bool read_lanes(std::vector<Lane>& lanes) {
        lanes.clear();
        return read_array([&] {
            lanes.emplace_back();
            return read_lane(lanes.back());
        });
    }

    // One image being read together with its cursor, so the image's remaining fields can be
    // resumed after its control copy closes.
    struct ImageFrame {
        ImageData image;
        RecordCursor cursor{image_fields, "ImageData"sv};
    };

    // One image with its chain of control copies, kept on an explicit stack: a control copy's
    // object is read in a frame of its own and attached to its parent when it closes.
    bool read_image(ImageData& result) {
        // When the associated_control_image key holds an object, a new frame is pushed and opened,
        // and the loop reads that object's fields. When it closes, the finished image moves into
        // its parent's associated_control_image, and the parent's remaining fields, such as
        // settings and lanes, are read from where its cursor stood.
        std::vector<ImageFrame> stack;
        stack.emplace_back();
        // Unlinks the chains of every frame before the stack is destroyed, so a failure deep in a
        // long chain does not recurse through the destructors.
        const auto fail = [&] {
            for (ImageFrame& frame : stack) release_control_chain(frame.image);
            return false;
        };
        if (!open_record(stack.back().cursor)) return fail();
        for (;;) {
            ImageFrame& top = stack.back();
            std::size_t field = 0;
            bool done = false;
            if (!next_field(top.cursor, field, done)) return fail();
            if (done) {
                // Moved out before pop_back, because top refers to the frame being removed.
                ImageData finished = std::move(top.image);
                stack.pop_back();
                if (stack.empty()) {
                    result = std::move(finished);
                    return true;
                }
                // next_field rejects a second associated_control_image key, so each parent
                // receives at most one child here.
                stack.back().image.associated_control_image =
                    std::make_unique<ImageData>(std::move(finished));
                continue;
            }
            bool ok = true;
            switch (field) {
                case 0:
                    ok = read_string(top.image.name);
                    break;
                case 1:
                    ok = read_path(top.image.rel_path);
                    break;
                case 2: {
                    bool is_null = false;
                    if (!take_null(is_null)) return fail();
                    // A null control image leaves associated_control_image as the frame's image
                    // already held it.
                    if (is_null) break;
                    stack.emplace_back();  // `top` is not used past this point
                    ok = open_record(stack.back().cursor);
                    break;
                }
                case 3:
                    ok = read_image_settings(top.image.settings);
                    break;
                default:
                    ok = read_lanes(top.image.lanes);
                    break;
            }
            if (!ok) return fail();
        }
    }

    // Before the images array is read, any images already present have their chains unlinked and
    // are cleared.
    bool read_data(Data& data) {
        RecordCursor cursor{data_fields, "Data"sv};
        return read_record(cursor, [&](std::size_t) {
            for (ImageData& image : data.images) release_control_chain(image);
            data.images.clear();
            return read_array([&] {
                // Each image is read into an element appended first, so a failure leaves a partial
                // image in the vector for deserialize to unlink.
                data.images.emplace_back();
                return read_image(data.images.back());
            });
        });
    }

    // A record with no fields: the object form reads with any keys skipped, and an array form with
    // any element fails on its length, so read_field is never called.
    bool read_empty_record(std::string_view name) {
        RecordCursor cursor{std::span<const std::string_view>{}, name};
        return read_record(cursor, [](std::size_t) { return false; });
    }

    // Fields by index: uuid, name, description, then the optional workspace.
    bool read_metadata(ExperimentMetadata& metadata) {
        RecordCursor cursor{metadata_fields, "ExperimentMetadata"sv};
        return read_record(cursor, [&](std::size_t field) {
            switch (field) {
                case 0:
                    return read_uuid(metadata.uuid);
                case 1:
                    return read_string(metadata.name);
                case 2:
                    return read_string(metadata.description);
                default:
                    return read_optional_path(metadata.workspace);
            }
        });
    }

    // Both tab indices are u64 values; both categories are matched against tab_categories.
    bool read_tab(TabState& tab) {
        RecordCursor cursor{tab_fields, "TabState"sv};
        return read_record(cursor, [&](std::size_t field) {
            switch (field) {
                case 0:
                    return read_u64(tab.ind);
                case 1:
                    return read_enum(tab.category, tab_categories, "TabCategory"sv);
                case 2:
                    return read_u64(tab.last_ind);
                default:
                    return read_enum(tab.last_category, tab_categories, "TabCategory"sv);
            }
        });
    }

    // The top-level record; its fields follow experiment_fields, the order in which the writer
    // emits them.
    bool read_experiment(Experiment& experiment) {
        RecordCursor cursor{experiment_fields, "Experiment"sv};
        return read_record(cursor, [&](std::size_t field) {
            switch (field) {
                case 0:
                    return read_tab(experiment.current_tab);
                case 1:
                    return read_metadata(experiment.metadata);
                case 2:
                    return read_empty_record("Design");
                case 3:
                    return read_data(experiment.data);
                case 4:
                    return read_empty_record("Analysis");
                default:
                    return read_optional_path(experiment.state_file);
            }
        });
    }

    // Start of the text, kept only to compute line and column in errors.
    const char* begin_;
    // The read position, which only moves forward.
    const char* p_;
    const char* end_;
    std::string scratch_;  // decoded text of the last string that held escapes
};

}  // namespace

// On failure the partially written text is discarded and only the error is returned.
std::expected<std::string, utils::Error> Experiment::serialize() const {
    Writer writer;
    if (!writer.write_experiment(*this)) return std::unexpected(std::move(writer.error));
    return std::move(writer.out);
}

// Reads into a default Experiment, so fields absent from the document keep their default values.
// On failure the partly built experiment's chains are unlinked before it is destroyed.
std::expected<Experiment, ReadError> Experiment::deserialize(std::string_view text) {
    Reader reader(text);
    Experiment experiment;
    if (!reader.read_document(experiment)) {
        release_control_chains(experiment);
        return std::unexpected(std::move(reader.error));
    }
    return experiment;
}

}  // namespace dnq_common::models
