#include "power/nvml.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <utility>

namespace corvel {
namespace nvml {

// The slice of NVML's C interface the sampler calls. It is declared here rather
// than taken from a vendor header because the library is only ever loaded at
// run time and the build must not depend on the driver being installed.
using Return = int;  // nvmlReturn_t, a C enum
inline constexpr Return kSuccess = 0;

struct DeviceOpaque;
using Device = DeviceOpaque*;

struct MemoryV2 {
  uint32_t version;
  uint64_t total;
  uint64_t reserved;
  uint64_t free;
  uint64_t used;
};
static_assert(sizeof(MemoryV2) == 40, "the library writes a 40-byte structure");
// The structure's version number in the top byte, its size in the low ones.
inline constexpr uint32_t kMemoryV2Version = (2u << 24) | sizeof(MemoryV2);

inline constexpr int kClockSm = 1;  // nvmlClockType_t NVML_CLOCK_SM

// Only the nine documented reasons; the library may set bits it added later.
inline constexpr uint64_t kKnownThrottleReasons = 0x1FF;

}  // namespace nvml

struct NvmlSampler::Api {
  nvml::Return (*init)() = nullptr;
  nvml::Return (*shutdown)() = nullptr;
  nvml::Return (*handle_by_index)(unsigned int index, nvml::Device* device) = nullptr;
  nvml::Return (*power_usage)(nvml::Device device, unsigned int* milliwatts) = nullptr;
  nvml::Return (*memory_info)(nvml::Device device, nvml::MemoryV2* memory) = nullptr;
  nvml::Return (*throttle_reasons)(nvml::Device device, unsigned long long* reasons) = nullptr;
  nvml::Return (*clock_info)(nvml::Device device, int clock_type, unsigned int* mhz) = nullptr;

  std::optional<nvml::Device> device(uint32_t index) const {
    nvml::Device dev = nullptr;
    if (handle_by_index == nullptr || handle_by_index(index, &dev) != nvml::kSuccess) return std::nullopt;
    return dev;
  }
};

namespace {

// Leaves fn null when the library does not export name (older drivers), which
// every caller treats as a failed call.
template <typename Fn>
void resolve(void* library, const char* name, Fn& fn) {
  void* symbol = dlsym(library, name);
  static_assert(sizeof(fn) == sizeof(symbol));
  std::memcpy(&fn, &symbol, sizeof(fn));  // object-to-function pointer, as dlsym requires
}

}  // namespace

std::unique_ptr<NvmlSampler> NvmlSampler::try_new(std::vector<uint32_t> gpu_ids) {
  void* library = dlopen("libnvidia-ml.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto api = std::make_unique<Api>();
  resolve(library, "nvmlInit_v2", api->init);
  resolve(library, "nvmlShutdown", api->shutdown);
  resolve(library, "nvmlDeviceGetHandleByIndex_v2", api->handle_by_index);
  resolve(library, "nvmlDeviceGetPowerUsage", api->power_usage);
  resolve(library, "nvmlDeviceGetMemoryInfo_v2", api->memory_info);
  resolve(library, "nvmlDeviceGetCurrentClocksThrottleReasons", api->throttle_reasons);
  resolve(library, "nvmlDeviceGetClockInfo", api->clock_info);
  if (api->init == nullptr || api->init() != nvml::kSuccess) {
    dlclose(library);
    return nullptr;
  }
  return std::unique_ptr<NvmlSampler>(new NvmlSampler(library, std::move(api), std::move(gpu_ids)));
}

NvmlSampler::NvmlSampler(void* library, std::unique_ptr<const Api> api, std::vector<uint32_t> gpu_ids)
    : library_(library), api_(std::move(api)), gpu_ids_(std::move(gpu_ids)) {}

NvmlSampler::~NvmlSampler() {
  if (api_->shutdown != nullptr) api_->shutdown();
  dlclose(library_);
}

std::optional<double> NvmlSampler::total_watts() {
  if (gpu_ids_.empty()) return std::nullopt;
  double watts = 0.0;
  for (uint32_t index : gpu_ids_) {
    std::optional<nvml::Device> dev = api_->device(index);
    unsigned int milliwatts = 0;
    // One unreadable GPU makes the sum meaningless, so no partial sum.
    if (!dev || api_->power_usage == nullptr || api_->power_usage(*dev, &milliwatts) != nvml::kSuccess) {
      return std::nullopt;
    }
    watts += milliwatts / 1000.0;
  }
  if (watts > 0.0) return watts;
  return std::nullopt;
}

std::optional<std::vector<ThrottleReading>> NvmlSampler::throttle() {
  std::vector<ThrottleReading> readings;
  for (uint32_t index : gpu_ids_) {
    std::optional<nvml::Device> dev = api_->device(index);
    if (!dev) continue;
    ThrottleReading reading;
    reading.gpu = index;
    unsigned long long reasons = 0;
    if (api_->throttle_reasons != nullptr && api_->throttle_reasons(*dev, &reasons) == nvml::kSuccess) {
      reading.reasons = reasons & nvml::kKnownThrottleReasons;
    }
    unsigned int mhz = 0;
    if (api_->clock_info != nullptr && api_->clock_info(*dev, nvml::kClockSm, &mhz) == nvml::kSuccess) {
      reading.sm_clock_mhz = mhz;
    }
    readings.push_back(reading);
  }
  if (readings.empty()) return std::nullopt;
  return readings;
}

std::optional<double> NvmlSampler::vram_used_gb() {
  if (gpu_ids_.empty()) return std::nullopt;
  double gb = 0.0;
  for (uint32_t index : gpu_ids_) {
    std::optional<nvml::Device> dev = api_->device(index);
    nvml::MemoryV2 memory{};
    memory.version = nvml::kMemoryV2Version;
    if (!dev || api_->memory_info == nullptr || api_->memory_info(*dev, &memory) != nvml::kSuccess) {
      return std::nullopt;
    }
    gb += std::ldexp(static_cast<double>(memory.used), -30);
  }
  return gb;
}

std::shared_ptr<GpuSampler> choose_sampler(const std::vector<uint32_t>& gpu_ids, std::ostream& err) {
  if (std::unique_ptr<NvmlSampler> nvml = NvmlSampler::try_new(gpu_ids)) return nvml;
  err << "[bench] NVML unavailable — power/throttle/VRAM columns will be null\n";
  return std::make_shared<NullSampler>();
}

}  // namespace corvel
