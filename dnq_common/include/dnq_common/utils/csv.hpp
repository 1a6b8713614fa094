#pragma once
// Cells of the comma-separated tables the program writes.
#include <string>
#include <string_view>

namespace dnq_common::utils {

/// True when the text must be quoted to stay one cell: it holds a comma, a double quote, a
/// carriage return or a line feed.
bool csv_needs_quotes(std::string_view text);

/// Appends `text` to `out` as one cell: unchanged when it needs no quotes, otherwise enclosed in
/// double quotes with each inner double quote doubled.
void append_csv_cell(std::string& out, std::string_view text);

/// The cell form of `text` (see append_csv_cell).
std::string csv_cell(std::string_view text);

}  // namespace dnq_common::utils
