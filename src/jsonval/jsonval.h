// Shared helpers for reading figures out of JSON values and for the few numeric
// conventions every output shares: num, mean, percentile, rounding, durations.
//
// Json is nlohmann::json, whose objects are std::map: members always iterate in
// ascending byte order of their keys, whatever the insertion order, which is the
// order every output of the program is written in.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvel {

using Json = nlohmann::json;

// Whether no bracket or brace in `body` (JSON text) opens deeper than `limit`:
// checked before a peer's answer is parsed, so a hostile one cannot make the
// parser build an enormous tree, nor recurse without end.
bool nesting_within(std::string_view body, int limit);

// Returns the member `key` of `object` as a finite double, or nothing when the
// object is absent or not an object, the member is missing or not a JSON number,
// or its value is not finite. Unsigned, negative and float numbers all count.
std::optional<double> num(const Json* object, std::string_view key);
inline std::optional<double> num(const Json& object, std::string_view key) { return num(&object, key); }

// Returns the member `key` when it is a JSON number stored as a non-negative
// integer (a float such as 100.0 does not qualify).
std::optional<uint64_t> unsigned_member(const Json& object, std::string_view key);

// Mean of the finite values, summed in list order starting from -0.0; nothing
// when no finite value is left.
std::optional<double> mean(std::span<const double> values);

// Linear-interpolated percentile (p in 0..100) of the finite values; nothing when
// none is left, the value itself when one is left.
std::optional<double> percentile(std::span<const double> values, double p);

// The finite values in ascending order: sorted once, several percentiles of
// a point's hundreds of thousands of gaps are read from it with
// percentile_of_sorted, which gives what percentile() gives.
std::vector<double> sorted_finite(std::span<const double> values);
std::optional<double> percentile_of_sorted(std::span<const double> sorted, double p);

// Rounds to `decimals` places: x * 10^d to the nearest integer, halves away from
// zero, divided by 10^d. So 7.005 -> 7.01 and 1.005 -> 1.0 at two places.
double round_to(double x, int decimals);

// Rounds to the nearest integer, halves away from zero.
inline double round_half_away(double x) { return round_to(x, 0); }

// The member `key` of `object` copied verbatim; null when `object` is not an
// object or has no such member.
Json member_or_null(const Json& object, std::string_view key);
// The same without the copy: a null value that lives as long as the program
// when there is no such member.
const Json& member_ref(const Json& object, std::string_view key);

// A JSON float for a present finite value, else null.
Json float_or_null(std::optional<double> value);
// A JSON float for a finite value, else null.
Json float_or_null(double value);

// Duration in milliseconds as (whole seconds + nanoseconds / 1e9) * 1000.
double duration_ms(std::chrono::steady_clock::duration d);
// Duration in seconds as whole seconds + nanoseconds / 1e9.
double duration_s(std::chrono::steady_clock::duration d);

}  // namespace corvel
