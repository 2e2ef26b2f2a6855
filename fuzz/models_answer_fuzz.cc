// The models answer comes from the engine as arbitrary bytes (any status, any
// body); the reader must never crash and only ever yields a usable length.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "phases/network_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<double> len = corvel::parse_models_answer(body);
  if (len) FUZZ_CHECK(std::isfinite(*len) && *len > 0);
  return 0;
}
