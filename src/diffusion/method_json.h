// The JSON shapes of the generative method. A method is an object with one
// key, "score" or "flow_matching", holding its record; records are objects
// with their fields in declaration order (or, when read, arrays of the field
// values); a variant without fields is its name, a variant with fields an
// object with one key, its name, holding its fields. Reading checks shapes
// only; `Method::validate` checks the values.
#pragma once

#include <string>
#include <string_view>

#include "diffusion/method.h"
#include "json/value.h"
#include "json/writer.h"

namespace velmarind::diffusion {

// Throws the JSON reader's errors with their positions.
Method read_method(const json::Value& value);
// The whole text is one method; only whitespace may surround it.
Method parse_method(std::string_view text);

void write_method(json::Writer& out, const Method& method);
// Compact: no whitespace.
std::string method_to_json(const Method& method);

}  // namespace velmarind::diffusion
