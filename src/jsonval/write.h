// The one JSON writer of the program. Every line on standard output and every
// document goes through it, so number and string forms are the same everywhere.
//
//  - Object members come out in ascending byte order (Json objects are std::map).
//  - Strings are written as their bytes, escaping only the quotation mark, the
//    reverse solidus and control characters below 0x20.
//  - Integers in decimal; floats in the shortest form that reads back to the same
//    double, always with a fraction or an exponent (1.0, 0.05, 1e-7, 1.5e16);
//    the exponent form is used below 1e-5 and from 1e16 up. A non-finite float
//    is written as null.
//
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "jsonval/jsonval.h"

namespace corvel {

// Compact form: no white space, one line.
std::string to_json(const Json& value);
void append_json(std::string& out, const Json& value);

// Pretty form: two-space indentation, one member or element per line, ": " after
// keys, closing brackets on their own line. No trailing newline.
std::string to_pretty_json(const Json& value);

// Appends the string form described above without its quotation marks: what
// goes between them, so texts can be joined inside one string as they are
// written.
void append_string_contents(std::string& out, std::string_view s);

// Appends the float form described above for a finite double.
void append_float(std::string& out, double value);

}  // namespace corvel
