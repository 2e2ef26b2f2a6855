// The enumerations that every per-profile and per-objective table of the program
// is keyed on, their names in job files and outputs, and the images a profile
// carries. A leaf: the job reader, the corpus, the suite tables and the
// analysis all use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// Order is fixed: it is the index of every per-profile table.
enum class LoadProfile : uint8_t { balanced = 0, prefill_heavy = 1, decode_heavy = 2, context_max = 3, vision = 4 };
inline constexpr int kProfileCount = 5;

enum class Objective : uint8_t { interactive = 0, single_shot = 1, serving = 2, throughput = 3, efficiency = 4 };
inline constexpr int kObjectiveCount = 5;

std::string_view profile_name(LoadProfile p);
std::optional<LoadProfile> profile_from_name(std::string_view name);
std::string_view objective_name(Objective o);
std::optional<Objective> objective_from_name(std::string_view name);

// The images every request of a profile carries.
struct ImageSpec {
  uint32_t count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageSpec&) const = default;
};

// Diagnostic text of an optional ImageSpec, quoted by corpus errors.
std::string image_spec_text(const std::optional<ImageSpec>& spec);

// 1 image of 336 x 336 for vision; none for every other profile.
std::optional<ImageSpec> image_spec(LoadProfile p);

}  // namespace corvel
