#pragma once
// The error type of every fallible operation: a kind (the I/O error kinds the program reports)
// and the text a log line or alert shows.
#include <cstdint>
#include <string>
#include <system_error>

namespace dnq_common::utils {

enum class ErrorKind : std::uint8_t {
    NotFound,
    InvalidData,
    UnexpectedEof,
    InvalidInput,
    PermissionDenied,
    Other,
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;

    bool operator==(const Error&) const = default;
};

/// The kind's name, as the debug form of an error shows it.
const char* error_kind_name(ErrorKind kind);

/// Display form: the message alone.
inline const std::string& display(const Error& error) { return error.message; }

/// Debug form: kind and message, e.g. `Error { kind: NotFound, message: "..." }`.
std::string debug(const Error& error);

/// An operating-system error code as every file operation of the program reports it:
/// "No such file or directory (os error 2)". ENOENT is NotFound; EACCES, EPERM and EROFS are
/// PermissionDenied (the write is refused either way); EINVAL is InvalidInput; the rest Other.
Error os_error(int code);
/// The same for a system or generic error code; any other category gives its message as Other.
Error os_error(const std::error_code& code);

}  // namespace dnq_common::utils
