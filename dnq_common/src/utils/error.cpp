/*
 * Gives Error values readable kind names and a debug form, and builds them from OS error codes,
 * mapping a few errno values to specific kinds.
 */
#include "dnq_common/utils/error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "dnq_common/utils/path_text.hpp"

namespace dnq_common::utils {

const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound:
            return "NotFound";
        case ErrorKind::InvalidData:
            return "InvalidData";
        case ErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case ErrorKind::InvalidInput:
            return "InvalidInput";
        case ErrorKind::PermissionDenied:
            return "PermissionDenied";
        case ErrorKind::Other:
            return "Other";
    }
    // Reached only for a value outside the listed enumerators.
    return "Other";
}

std::string debug(const Error& error) {
    return fmt::format("Error {{ kind: {}, message: {} }}", error_kind_name(error.kind),
                       debug_text(error.message));
}

// Codes not listed here map to Other, and the message always ends with the raw code, so the errno
// can still be read.
Error os_error(int code) {
    ErrorKind kind = ErrorKind::Other;
    switch (code) {
        case ENOENT:
            kind = ErrorKind::NotFound;
            break;
        case EACCES:
        case EPERM:
        case EROFS:
            kind = ErrorKind::PermissionDenied;
            break;
        case EINVAL:
            kind = ErrorKind::InvalidInput;
            break;
        default:
            break;
    }
    return Error{kind,
                 fmt::format("{} (os error {})", std::generic_category().message(code), code)};
}

Error os_error(const std::error_code& code) {
    // Only the system and generic categories hold errno values; a code of any other category keeps
    // its own message and becomes Other.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return os_error(code.value());
    }
    return Error{ErrorKind::Other, code.message()};
}

}  // namespace dnq_common::utils
