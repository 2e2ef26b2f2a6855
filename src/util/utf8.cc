#include "util/utf8.h"

#include <simdjson.h>

namespace corvel::util {

// The JSON library's validator is already linked for the stream parser and
// checks several bytes per step.
bool is_valid_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

}  // namespace corvel::util
