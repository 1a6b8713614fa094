#pragma once
// A JSON document read into a tree that keeps every object entry in its order, repeated keys
// included, so each reader can apply its own rule to a key that comes twice (nlohmann's own
// document type silently keeps one of them).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dnq_common::utils {

struct JsonValue;

/// Stands for a value nested deeper than `kMaxJsonDepth`: the reader went through its text
/// without building it. A reader that needs the value fails on it; one that drops the value
/// (an unknown key) loses nothing.
struct JsonTooDeep {};

using JsonArray = std::vector<JsonValue>;
/// Object entries in the order of the text; a key may come more than once.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct JsonValue {
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray,
                 JsonObject, JsonTooDeep>
        value;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
    const bool* as_bool() const { return std::get_if<bool>(&value); }
    const std::string* as_string() const { return std::get_if<std::string>(&value); }
    const JsonObject* as_object() const { return std::get_if<JsonObject>(&value); }
    /// A whole number that is not negative; empty for floats, negatives and other types.
    std::expected<std::uint64_t, std::string> as_u64() const;
    /// A whole number within the signed 32-bit range.
    std::expected<std::int32_t, std::string> as_i32() const;
    /// Any number, integers included.
    std::expected<double, std::string> as_f64() const;
};

/// Deepest nesting the reader builds; a value nested deeper is read through without recursion
/// and stands in the tree as `JsonTooDeep`.
inline constexpr std::size_t kMaxJsonDepth = 64;

/// A document's first value, read whole, and the fault found in the text after it, if any.
struct JsonDocument {
    JsonValue root;
    std::optional<std::string> fault_after_root;
};

/// Reads the first JSON value of `text` and checks that nothing but white space follows; a
/// fault after a complete first value still yields the value. Fails when the first value is
/// not complete. The error texts say what was wrong and where.
std::expected<JsonDocument, std::string> parse_json_document(std::string_view text);

/// Reads one whole JSON document (nothing but white space may follow it). The error text says
/// what was wrong and where.
std::expected<JsonValue, std::string> parse_json_tree(std::string_view text);

/// The type name used in reading errors ("string", "object", ...).
std::string_view json_type_name(const JsonValue& value);

/// `text` as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

/// A number for the stored state: the shortest text that reads back to the same value of its
/// type, always with a fraction or an exponent so it reads back as a float; "0.0" for a value
/// that is not finite.
std::string stored_float_json(double value);
std::string stored_float_json(float value);

}  // namespace dnq_common::utils
