// What one read of a GPU's throttle state says. Shared by the GPU samplers and
// the environment checks that judge their readings.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>

namespace corvel {

struct ThrottleReading {
  uint64_t reasons = 0;       // NVML throttle-reason mask limited to 0x1FF; 0 when unreadable
  double sm_clock_mhz = 0.0;  // 0.0 when unreadable
  uint32_t gpu = 0;           // GPU index
};

}  // namespace corvel
