#pragma once
// Texts of 64-bit floats, all built on the shortest decimal digits that read back to the same
// value. Each form is locale-independent.
#include <string>

namespace dnq_common::utils {

/// Appends the experiment file's number text: positional for decimal exponents -4..16 (0.5, 12.34,
/// 300.0), exponent form otherwise (1e16, 1.5e-7); a negative sign bit gives a leading minus;
/// a value that is not finite is written as null.
void append_json_float(std::string& out, double value);
std::string json_float(double value);

/// The tables' number text: positional, never an exponent, no decimal point when whole
/// (1e23 -> "100000000000000000000000", 1e-7 -> "0.0000001", 1.0 -> "1"); "NaN", "inf", "-inf".
void append_csv_float(std::string& out, double value);
std::string csv_float(double value);

/// Debug text for log lines: positional like the tables' text, with at least one digit after the
/// point (1.0, 0.5, -0.0); "NaN", "inf", "-inf".
std::string debug_float(double value);

}  // namespace dnq_common::utils
