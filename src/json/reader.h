// The JSON reader: one RFC 8259 document from text to a Value tree.
//
// - Whitespace may surround the value; anything else after it fails with
//   "trailing characters".
// - Arrays and objects nest at most MAX_DEPTH levels; the next level fails
//   with "recursion limit exceeded". The parser keeps its own stack, so no
//   input can exhaust the C++ stack.
// - Numbers: an integer (no fraction, no exponent) that fits u64 is U64; a
//   negative one that fits i64 is I64; every other number is F64, correctly
//   rounded. "-0" is F64 negative zero, so that I64 never holds 0 and the
//   sign survives a round trip. A number beyond the f64 range fails with
//   "number out of range"; one below it reads as a zero of its sign.
// - Strings: all escapes including surrogate pairs; raw control characters
//   and invalid UTF-8 are refused.
// - Every value records the position of its first character, arrays and
//   objects also that of their closing bracket.
//
// Errors are VelmarindError::json with the 1-based line and column of the
// byte at which the fault was noticed (columns count bytes; at the end of the
// input, the column of the last byte of the last line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/value.h"

namespace velmarind::json {

inline constexpr std::size_t MAX_DEPTH = 128;

Value parse(std::string_view text);

// What a reader does with a non-finite number, which the value tree cannot
// hold: refuse it, or keep it as the string "NaN", "inf" or "-inf" (for
// documents of other writers whose readers take numeric strings; XGBoost
// writes the bare tokens NaN, Infinity and -Infinity).
enum class NonFinite : std::uint8_t { Refuse, AsText };

// `parse`, with the three bare tokens accepted as text under
// NonFinite::AsText.
Value parse(std::string_view text, NonFinite non_finite);

// The f32 nearest to the decimal number `text` (JSON number syntax, which
// the caller has checked), rounded once: beyond the f32 range it is an
// infinity, below it a zero, of the number's sign.
float f32_from_text(std::string_view text) noexcept;

}  // namespace velmarind::json
