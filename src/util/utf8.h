// UTF-8 validation, one definition for the whole harness (job files, corpus
// files, stream lines, environment values).
//
// Pure function; safe from any thread.
#pragma once

#include <string_view>

namespace corvel::util {

// True iff `bytes` is well-formed UTF-8: no overlong forms, no surrogates, no
// code points above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

}  // namespace corvel::util
