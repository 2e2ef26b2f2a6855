/*
 * Translates profiles and objectives to names and back, and gives the image a profile carries.
 * Names sit in arrays indexed by enumerator value, so their order must match the enumerations; the
 * reverse lookup scans for an exact match and casts the index back.
 */
#include <array>

#include "records/profile.h"

namespace corvel {
namespace {

// One name too few still compiles and leaves an empty last entry; one too many does not compile.
constexpr std::array<std::string_view, kProfileCount> kProfileNames = {
    "balanced", "prefill_heavy", "decode_heavy", "context_max", "vision"};
constexpr std::array<std::string_view, kObjectiveCount> kObjectiveNames = {
    "interactive", "single_shot", "serving", "throughput", "efficiency"};

}  // namespace

// The index is not range-checked, so p must be a declared enumerator.
std::string_view profile_name(LoadProfile p) { return kProfileNames[static_cast<size_t>(p)]; }

std::optional<LoadProfile> profile_from_name(std::string_view name) {
  for (size_t i = 0; i < kProfileNames.size(); ++i)
    if (kProfileNames[i] == name) return static_cast<LoadProfile>(i);
  return std::nullopt;
}

std::string_view objective_name(Objective o) { return kObjectiveNames[static_cast<size_t>(o)]; }

std::optional<Objective> objective_from_name(std::string_view name) {
  for (size_t i = 0; i < kObjectiveNames.size(); ++i)
    if (kObjectiveNames[i] == name) return static_cast<Objective>(i);
  return std::nullopt;
}

std::optional<ImageSpec> image_spec(LoadProfile p) {
  if (p == LoadProfile::vision) return ImageSpec{1, 336, 336};
  return std::nullopt;
}

std::string image_spec_text(const std::optional<ImageSpec>& spec) {
  if (!spec) return "no image (ImageSpec: none)";
  return "ImageSpec { count: " + std::to_string(spec->count) + ", width: " + std::to_string(spec->width) +
         ", height: " + std::to_string(spec->height) + " }";
}

}  // namespace corvel
