// Seeded sampling for the prompt corpus: the session tag that keeps repeated
// prompts distinct, and the log-normal output-token budgets of the sampled
// output-length policy.
//
// Both feed the corpus identity hash, so every integer width and every
// floating-point step is part of the contract: results must be bit-identical
// from run to run and from build to build. Nothing here keeps state.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/profile.h"

namespace corvel::suite::v2 {

// Returns 1 to 7 lowercase base-36 digits (no leading zeros; "0" for zero) of
// ((i + 1) * 0x9E3779B1) XOR seed in wrapping 32-bit arithmetic.
std::string session_tag(uint32_t i, uint32_t seed);

// Returns draw number m (counting from 1) of the Mulberry32 stream whose
// state starts at `seed`.
uint32_t mulberry32_draw(uint32_t seed, uint64_t m);

// 2^-32: turns a 32-bit draw into a number in [0, 1).
inline constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;

// A standard normal number from two uniform numbers by the Box-Muller
// transform: sqrt(-2 ln u) cos(2 pi v). REQUIRES: 0 < u <= 1. One operation
// per statement keeps the evaluation order (and so the last bit of the
// result) independent of how the compiler might regroup it.
double box_muller(double u, double v);

// Returns `count` output budgets for `profile`, element k drawn from draws
// 2k+1 and 2k+2 of the stream, so element k does not depend on `count`.
// Each budget lies in [min_output_tokens, cap of the profile].
std::vector<uint32_t> sample_output_lens(LoadProfile profile, uint32_t seed, uint64_t count);

}  // namespace corvel::suite::v2
