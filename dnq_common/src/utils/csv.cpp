/*
 * Writes text as one CSV cell, unchanged unless it holds a comma, quote, CR or LF; otherwise it is
 * quoted with inner quotes doubled, so a"b becomes "a""b".
 */
#include "dnq_common/utils/csv.hpp"

namespace dnq_common::utils {

bool csv_needs_quotes(std::string_view text) {
    return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

void append_csv_cell(std::string& out, std::string_view text) {
    if (!csv_needs_quotes(text)) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

std::string csv_cell(std::string_view text) {
    std::string out;
    append_csv_cell(out, text);
    return out;
}

}  // namespace dnq_common::utils
