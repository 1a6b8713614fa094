#pragma once
// The one list of an image record's fields. Each record's `fields()` names its fields in
// declaration order with what each takes part in; equality, the undo history's equality, the
// fingerprint, the hash feed and the copy are all built from that list, so a field is either in
// every one of them or in none. `static_assert`s next to the records catch a field missing from
// its list.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dnq_common/models/uuid.hpp"
#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {

/// What a field takes part in. Equality compares every field.
enum class FieldUse : std::uint8_t {
    /// Fed to the hash, compared by the undo history and fingerprinted.
    All,
    /// Compared by the undo history and fingerprinted, not fed to the hash: a run-time field, or
    /// one the file keeps but the feed leaves out.
    NotHashed,
    /// What the decoder made (pixels, load state): loading or unloading an image is no change,
    /// so only equality compares it.
    Decoded,
};

/// How the hash feeds an absent optional field.
enum class AbsentFeed : std::uint8_t {
    /// A presence word before the value.
    PresenceWord,
    /// No presence word; an absent value is fed as the pattern of negative infinity.
    NegativeInfinity,
};

template <auto Member, FieldUse Use = FieldUse::All, AbsentFeed Absent = AbsentFeed::PresenceWord>
struct Field {
    static constexpr auto member = Member;
    static constexpr FieldUse use = Use;
    static constexpr AbsentFeed absent = Absent;
};

/// One entry of a record's `fields()`.
template <auto Member, FieldUse Use = FieldUse::All, AbsentFeed Absent = AbsentFeed::PresenceWord>
inline constexpr Field<Member, Use, Absent> field{};

/// A record that lists its fields.
template <typename T>
concept FieldRecord = requires {
    T::fields();
};

/// The type of the field `F` in `Record`.
template <typename Record, typename F>
using FieldType = std::remove_cvref_t<decltype(std::declval<const Record&>().*F::member)>;

/// The field holding the record's own control copy (an image's `associated_control_image`):
/// the operations walk that chain in a loop, not by recursion, so they skip it in the list.
template <typename Record, typename F>
inline constexpr bool is_chain_field =
    std::is_same_v<FieldType<Record, F>, std::unique_ptr<Record>>;

/// Calls `visit` on each entry of `Record::fields()`, in order.
template <FieldRecord Record, typename Visit>
constexpr void for_each_field(Visit&& visit) {
    std::apply([&](auto... fields) { (visit(fields), ...); }, Record::fields());
}

/// True when `test` holds for every entry, in order, stopping at the first that fails.
template <FieldRecord Record, typename Test>
constexpr bool every_field(Test&& test) {
    return std::apply([&](auto... fields) { return (test(fields) && ...); }, Record::fields());
}

/// A value the records do not break down further.
template <typename T>
concept LeafValue = std::is_same_v<T, bool> || std::is_same_v<T, std::uint32_t> ||
    std::is_enum_v<T> || std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::filesystem::path> || std::is_same_v<T, Uuid>;

/// Hands a leaf value to the member of `encoder` for its kind, for the operations that encode
/// records (the hash feed, the fingerprint): `flag`, `half_word` (a 32-bit count), `enumerator`
/// (its number), `float_bits` (the 64-bit pattern), `text`, `path` or `bytes` (a UUID's 16).
template <typename Encoder, LeafValue T>
void encode_leaf(Encoder& encoder, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        encoder.flag(value);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        encoder.half_word(value);
    } else if constexpr (std::is_enum_v<T>) {
        encoder.enumerator(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<T, double>) {
        encoder.float_bits(std::bit_cast<std::uint64_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        encoder.text(value);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        encoder.path(value);
    } else {
        encoder.bytes(value.bytes);
    }
}

/// Equality of one field's values: paths by components, the rest by their own equality.
template <typename T>
bool field_equal(const T& a, const T& b) {
    return a == b;
}
inline bool field_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    return utils::path_components_equal(a, b);
}
inline bool field_equal(const std::optional<std::filesystem::path>& a,
                        const std::optional<std::filesystem::path>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || utils::path_components_equal(*a, *b);
}

/// The records' equality: every field in order but the control copy.
template <FieldRecord Record>
bool own_fields_equal(const Record& a, const Record& b) {
    return every_field<Record>([&](auto f) {
        if constexpr (is_chain_field<Record, decltype(f)>) {
            return true;
        } else {
            return field_equal(a.*f.member, b.*f.member);
        }
    });
}

namespace detail {

// Takes any type, so that `T{AnyField{}...}` tells how many fields an aggregate has.
struct AnyField {
    template <typename T>
    operator T() const;  // never defined: used in unevaluated checks only
};

template <typename T, std::size_t... I>
constexpr bool takes_fields(std::index_sequence<I...>) {
    return requires {
        T{(void(I), AnyField{})...};
    };
}

template <typename T, std::size_t N = 0>
constexpr std::size_t aggregate_field_count() {
    if constexpr (!takes_fields<T>(std::make_index_sequence<N + 1>{})) {
        return N;
    } else {
        return aggregate_field_count<T, N + 1>();
    }
}

}  // namespace detail

/// True when an aggregate record's list names as many fields as it has.
template <FieldRecord Record>
constexpr bool lists_every_field() {
    return detail::aggregate_field_count<Record>() == std::tuple_size_v<decltype(Record::fields())>;
}

/// The size of a struct with the listed fields in their order: a record that is not an
/// aggregate and has grown a field no longer matches it (unless the field fits in padding).
template <FieldRecord Record>
constexpr std::size_t listed_layout_size() {
    std::size_t size = 0;
    std::size_t align = 1;
    for_each_field<Record>([&](auto f) {
        using T = FieldType<Record, decltype(f)>;
        size = (size + alignof(T) - 1) / alignof(T) * alignof(T) + sizeof(T);
        align = std::max(align, alignof(T));
    });
    return (size + align - 1) / align * align;
}

}  // namespace dnq_common::models
