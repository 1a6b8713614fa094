/*
 * Parses JSON text into a JsonValue tree through nlohmann's SAX interface, reads numbers out of
 * that tree with range checks, and writes floats and strings back as JSON text.
 * parse_json_document feeds events to TreeBuilder, which keeps a stack of open containers and a
 * stack of object keys, and sets its root once the first complete value closes. Containers nested
 * deeper than kMaxJsonDepth collapse into one JsonTooDeep marker. When the root was built but
 * later text failed, the document keeps the root and records the fault apart, while
 * parse_json_tree refuses such text outright.
 */
#include "dnq_common/utils/json_tree.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace dnq_common::utils {

namespace {

// Builds the tree from nlohmann's SAX events. Containers under construction are kept on an
// explicit stack; a finished value is attached to its parent (or becomes the root).
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Every scalar goes through put, so it lands in the open container or, with none open, becomes
    // the root.
    bool null() override { return put(JsonValue{nullptr}); }
    bool boolean(bool v) override { return put(JsonValue{v}); }
    // Signed and unsigned integers stay separate alternatives, and both as_u64 and as_i32 accept
    // either one.
    bool number_integer(number_integer_t v) override {
        return put(JsonValue{static_cast<std::int64_t>(v)});
    }
    bool number_unsigned(number_unsigned_t v) override {
        return put(JsonValue{static_cast<std::uint64_t>(v)});
    }
    bool number_float(number_float_t v, const string_t&) override { return put(JsonValue{v}); }
    bool string(string_t& v) override { return put(JsonValue{std::move(v)}); }
    // Only reached for binary input formats; returning false stops the parse with this message.
    bool binary(binary_t&) override { return fail("binary values are not JSON text"); }
    bool start_object(std::size_t) override { return open(JsonValue{JsonObject{}}); }
    // Keys are stacked because a nested object pushes its own keys before the outer value is
    // attached; put pops each key when its value arrives. Inside a skipped subtree, keys are
    // dropped along with their values.
    bool key(string_t& v) override {
        if (skip_depth_ > 0) return true;
        pending_keys_.push_back(std::move(v));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonValue{JsonArray{}}); }
    bool end_array() override { return close(); }
    // Only the first message is kept, so a later report cannot hide the cause; returning false
    // makes sax_parse return false.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    std::string error_;
    std::optional<JsonValue> root_;

  private:
    // Keeps the first message, as parse_error does.
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    // Below the deepest level built, containers are only counted: the parser itself keeps no
    // stack of calls, so any depth is read through safely.
    bool open(JsonValue container) {
        // Once the stack holds kMaxJsonDepth containers, this container and everything nested in
        // it only raise skip_depth_. With a limit of 2, "[[[1]]]" builds the two outer arrays,
        // skips the third along with its 1, and close then puts one JsonTooDeep into the second
        // array.
        if (skip_depth_ > 0 || stack_.size() >= kMaxJsonDepth) {
            ++skip_depth_;
            return true;
        }
        stack_.push_back(std::move(container));
        return true;
    }
    bool close() {
        if (skip_depth_ > 0) {
            --skip_depth_;
            // Only the outermost skipped container emits the marker, so a skipped subtree of any
            // size leaves one JsonTooDeep, paired with the key pushed before it.
            return skip_depth_ == 0 ? put(JsonValue{JsonTooDeep{}}) : true;
        }
        // The finished container is moved off first so that put sees its parent on top of the
        // stack.
        JsonValue done = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(done));
    }
    bool put(JsonValue value) {
        if (skip_depth_ > 0) return true;
        // An empty stack means this is the top-level value; in strict mode nlohmann reports any
        // further text as a parse error.
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        // An object on top has the key for this value waiting, pushed by key just before the
        // value.
        if (auto* object = std::get_if<JsonObject>(&stack_.back().value)) {
            object->emplace_back(std::move(pending_keys_.back()), std::move(value));
            pending_keys_.pop_back();
        } else {
            std::get<JsonArray>(stack_.back().value).push_back(std::move(value));
        }
        return true;
    }

    // Containers still being filled, outermost first; each is moved into its parent when it
    // closes.
    std::vector<JsonValue> stack_;
    std::vector<std::string> pending_keys_;
    /// Open containers below the deepest level built.
    std::size_t skip_depth_ = 0;
};

}  // namespace

// Accepts either integer alternative when it is non-negative; a float such as 3.0 is refused, not
// converted.
std::expected<std::uint64_t, std::string> JsonValue::as_u64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&value)) return *u;
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
        return std::unexpected(fmt::format("expected an unsigned integer, found {}", *i));
    }
    return std::unexpected(
        fmt::format("expected an unsigned integer, found {}", json_type_name(*this)));
}

// Checks both integer alternatives against the i32 range: -5 passes, while 3000000000 stored
// unsigned and any float fail.
std::expected<std::int32_t, std::string> JsonValue::as_i32() const {
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        if (*i >= lo && *i <= hi) return static_cast<std::int32_t>(*i);
        return std::unexpected(fmt::format("integer {} out of range for i32", *i));
    }
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        if (*u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(*u);
        return std::unexpected(fmt::format("integer {} out of range for i32", *u));
    }
    return std::unexpected(fmt::format("expected an integer, found {}", json_type_name(*this)));
}

// Integers convert to double; magnitudes beyond 2^53 round to the nearest representable double.
std::expected<double, std::string> JsonValue::as_f64() const {
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*u);
    return std::unexpected(fmt::format("expected a number, found {}", json_type_name(*this)));
}

// sax_parse in strict mode reports text after the first value as a parse error, which is how
// fault_after_root gets filled.
std::expected<JsonDocument, std::string> parse_json_document(std::string_view text) {
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        // Invalid UTF-8 inside strings and the like surface as exceptions from the lexer.
        if (builder.error_.empty()) builder.error_ = ex.what();
        ok = false;
    }
    // Without a root, the fault came before the first value was complete, so the whole parse
    // fails.
    if (!builder.root_) {
        return std::unexpected(builder.error_.empty() ? std::string("no JSON value")
                                                      : builder.error_);
    }
    JsonDocument document{std::move(*builder.root_), std::nullopt};
    // The root is set only once the first value is complete: a fault now lies after it.
    if (!ok) {
        document.fault_after_root = builder.error_.empty()
                                        ? std::string("unexpected text after the value")
                                        : builder.error_;
    }
    return document;
}

// Stricter than parse_json_document: "1 x" is an error here, but there it gives a root of 1 plus a
// fault.
std::expected<JsonValue, std::string> parse_json_tree(std::string_view text) {
    auto document = parse_json_document(text);
    if (!document) return std::unexpected(document.error());
    if (document->fault_after_root) return std::unexpected(*document->fault_after_root);
    return std::move(document->root);
}

// The indices follow the order of JsonValue's variant alternatives; any index past 7 is the
// too-deep marker.
std::string_view json_type_name(const JsonValue& value) {
    switch (value.value.index()) {
        case 0:
            return "null";
        case 1:
            return "boolean";
        case 2:
        case 3:
            return "integer";
        case 4:
            return "float";
        case 5:
            return "string";
        case 6:
            return "array";
        case 7:
            return "object";
        default:
            return "value nested too deep";
    }
}

namespace {

template <typename Float>
std::string stored_float_text(Float value) {
    // JSON has no NaN or infinity, so those values are written as 0.0.
    if (!std::isfinite(value)) return "0.0";
    // fmt gives the shortest round-trip form: 1.0 prints as "1", which the next line turns into
    // "1.0", while "1e+20" already has an exponent and stays.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string stored_float_json(double value) {
    return stored_float_text(value);
}

// Formatting as float keeps float's shortest form, so 0.1F prints as 0.1 and not as the long
// expansion of its double value.
std::string stored_float_json(float value) {
    return stored_float_text(value);
}

// Dumps without ASCII escaping; the replace handler puts U+FFFD in place of invalid UTF-8 instead
// of throwing.
std::string json_quote(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dnq_common::utils
