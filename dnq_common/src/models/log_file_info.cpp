#include "dnq_common/models/log_file_info.hpp"

#include <cstdint>
#include <string_view>

#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::models {
namespace {

// Quotes `bytes`, escaping quotes, backslashes and control characters; valid UTF-8 beyond
// ASCII stays as it is, any byte outside valid UTF-8 is written as \xNN.
std::string quoted_text(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "\"";
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (byte >= 0x80) {
            std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            if (i + length <= bytes.size() && utils::is_valid_utf8(bytes.substr(i, length))) {
                text.append(bytes.substr(i, length));
                i += length;
            } else {
                text += "\\x";
                text.push_back(hex[byte >> 4]);
                text.push_back(hex[byte & 0x0F]);
                ++i;
            }
            continue;
        }
        switch (byte) {
            case '"':
                text += "\\\"";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            case '\0':
                text += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    text += "\\u{";
                    if (byte >= 0x10) text.push_back(hex[byte >> 4]);
                    text.push_back(hex[byte & 0x0F]);
                    text += "}";
                } else {
                    text.push_back(static_cast<char>(byte));
                }
        }
        ++i;
    }
    text += "\"";
    return text;
}

}  // namespace

std::string debug_text(const LogFileInfo& info) {
    return "LogFileInfo { dir: " + quoted_text(info.dir.native()) +
           ", name: " + quoted_text(info.name) + " }";
}

std::string debug_text(const std::optional<LogFileInfo>& info) {
    return info ? "Some(" + debug_text(*info) + ")" : std::string("None");
}

}  // namespace dnq_common::models
