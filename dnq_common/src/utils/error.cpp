#include "dnq_common/utils/error.hpp"

#include <fmt/format.h>

namespace dnq_common::utils {

const char* error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::InvalidData: return "InvalidData";
        case ErrorKind::UnexpectedEof: return "UnexpectedEof";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::PermissionDenied: return "PermissionDenied";
        case ErrorKind::Other: return "Other";
    }
    return "Other";
}

std::string debug(const Error& error) {
    return fmt::format("Error {{ kind: {}, message: {:?} }}", error_kind_name(error.kind), error.message);
}

}  // namespace dnq_common::utils
