// Text forms of numbers and strings shared by messages and documents.
//
// Two number forms exist:
// - the message form (`format_f64`, `format_f32`): the shortest decimal that
//   reads back to the same value of that width, always positional ("1" for
//   1.0, "0.0000001", 1e39 as "1" and 39 zeros), "NaN", "inf", "-inf", and
//   "-0" for negative zero; `format_float_debug_*` add ".0" to integral
//   values ("1.0"), as used in "floating point `1.0`";
// - the JSON document form (`json_number_*`): the same shortest digits, in
//   fixed notation with a decimal point when the decimal exponent of the
//   first digit lies in -6..12 (f32) or -5..15 (f64), else in exponent
//   notation with an explicit exponent sign ("1e+16", "1.5e-7"). Only finite
//   values have a JSON form; writers put null in place of the others.
#pragma once

#include <string>
#include <string_view>

namespace velmarind::text {

std::string format_f64(double v);
std::string format_f32(float v);
std::string format_float_debug_f64(double v);
std::string format_float_debug_f32(float v);

// Precondition: `v` is finite.
std::string json_number_f64(double v);
std::string json_number_f32(float v);
void append_json_number_f64(std::string& out, double v);
void append_json_number_f32(std::string& out, float v);

// A double-quoted literal: `"` and `\` escaped with a backslash, `\n`, `\r`,
// `\t`, `\0`, other control characters and DEL as `\u{XX}` (lower-case hex,
// no padding), bytes that are not valid UTF-8 as `\x{XX}`, everything else
// (valid UTF-8 included) unchanged.
std::string quoted(std::string_view s);

// `s` without the Unicode white space at both ends (ASCII white space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000, read as UTF-8).
std::string_view trim_space(std::string_view s) noexcept;

}  // namespace velmarind::text
