// A stand-in for NVIDIA's management library, built by the tests under the
// library's own file name (libnvidia-ml.so.1) and found through the library
// search path (LD_LIBRARY_PATH), so that the real sampler — and the whole
// program — can be driven on a host without a GPU.
//
// The normal build lands in <build>/tests/power/fake_nvml/ (target fake_nvml);
// an end-to-end test points LD_LIBRARY_PATH there and FAKE_NVML_SCRIPT at a
// script of its own.
//
// Script: the text file named by the environment variable FAKE_NVML_SCRIPT. It
// is read again on every call, so a test may rewrite it between calls. No
// variable, or no such file, means a host with no GPUs. One directive a line;
// blank lines and everything after '#' are ignored:
//
//   gpu <index> [power_mw=V] [used_bytes=V] [reasons=V] [sm_mhz=V]
//
// A listed index has a device; any other index makes
// nvmlDeviceGetHandleByIndex_v2 fail. V is a decimal or 0x-prefixed
// hexadecimal number up to 2^64-1, or "fail" to make that read return an error
// status; an omitted reading is 0. power_mw and sm_mhz are truncated to 32 bits,
// as the library's out-parameters are. Example:
//
//   gpu 0 power_mw=250500 used_bytes=0x400000000 reasons=0x4 sm_mhz=1410
//   gpu 1 power_mw=fail
//
// Hang: when FAKE_NVML_HANG_AFTER is a number N, the process's power reads
// after the first N never return, as a wedged driver's would (0: the first).
//
// Log: when FAKE_NVML_LOG names a file, every call appends its function name
// and a newline to it (to check initialisation and shutdown).
//
// Variants, chosen by compile definitions: FAKE_NVML_INIT_FAILS makes
// nvmlInit_v2 fail; FAKE_NVML_NO_CLOCK_INFO leaves nvmlDeviceGetClockInfo out
// of the library, as an older driver would. fake_nvml_variant() names the
// variant, so a test can tell which one its search path found.
//
// The C interface below is written from the library's documented behaviour on
// purpose independently of the sampler's own declarations, so that a layout or
// signature mistake on either side shows up as a wrong reading.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr int kSuccess = 0;
constexpr int kInvalidArgument = 2;
constexpr int kNotSupported = 3;
constexpr int kUnknown = 999;
constexpr int kArgumentVersionMismatch = 25;

// A reading: absent means the script said "fail".
using Reading = std::optional<uint64_t>;

struct Gpu {
  Reading power_mw = 0;
  Reading used_bytes = 0;
  Reading reasons = 0;
  Reading sm_mhz = 0;
};

void log_call(const char* name) {
  const char* path = std::getenv("FAKE_NVML_LOG");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << name << '\n';
}

void hang_if_asked() {
  static std::atomic<uint64_t> calls{0};
  const char* after = std::getenv("FAKE_NVML_HANG_AFTER");
  if (after == nullptr) return;
  uint64_t n = std::strtoull(after, nullptr, 10);
  if (calls.fetch_add(1) < n) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

Reading parse_value(const std::string& text) {
  if (text == "fail") return std::nullopt;
  int base = 10;
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    first += 2;
  }
  uint64_t value = 0;
  std::from_chars(first, last, value, base);
  return value;
}

std::map<unsigned, Gpu> read_script() {
  std::map<unsigned, Gpu> gpus;
  const char* path = std::getenv("FAKE_NVML_SCRIPT");
  if (path == nullptr) return gpus;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string directive;
    unsigned index = 0;
    if (!(words >> directive >> index) || directive != "gpu") continue;
    Gpu& gpu = gpus[index];
    std::string field;
    while (words >> field) {
      size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      std::string key = field.substr(0, eq);
      Reading value = parse_value(field.substr(eq + 1));
      if (key == "power_mw") gpu.power_mw = value;
      if (key == "used_bytes") gpu.used_bytes = value;
      if (key == "reasons") gpu.reasons = value;
      if (key == "sm_mhz") gpu.sm_mhz = value;
    }
  }
  return gpus;
}

// Handles encode index + 1, so no handle is null.
struct nvmlDevice_st;
using nvmlDevice_t = nvmlDevice_st*;

std::optional<Gpu> gpu_of(nvmlDevice_t device) {
  if (device == nullptr) return std::nullopt;
  auto index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(device) - 1);
  std::map<unsigned, Gpu> gpus = read_script();
  auto it = gpus.find(index);
  if (it == gpus.end()) return std::nullopt;
  return it->second;
}

struct nvmlMemory_v2_t {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};

}  // namespace

extern "C" {

const char* fake_nvml_variant() {
#if defined(FAKE_NVML_INIT_FAILS)
  return "init_fails";
#elif defined(FAKE_NVML_NO_CLOCK_INFO)
  return "no_clock_info";
#else
  return "normal";
#endif
}

int nvmlInit_v2() {
  log_call("nvmlInit_v2");
#ifdef FAKE_NVML_INIT_FAILS
  return kUnknown;
#else
  return kSuccess;
#endif
}

int nvmlShutdown() {
  log_call("nvmlShutdown");
  return kSuccess;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  log_call("nvmlDeviceGetHandleByIndex_v2");
  if (device == nullptr || read_script().count(index) == 0) return kInvalidArgument;
  *device = reinterpret_cast<nvmlDevice_t>(static_cast<uintptr_t>(index) + 1);
  return kSuccess;
}

int nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
  log_call("nvmlDeviceGetPowerUsage");
  hang_if_asked();
  std::optional<Gpu> gpu = gpu_of(device);
  if (!gpu || power == nullptr) return kInvalidArgument;
  if (!gpu->power_mw) return kNotSupported;
  *power = static_cast<unsigned int>(*gpu->power_mw);
  return kSuccess;
}

int nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
  log_call("nvmlDeviceGetMemoryInfo_v2");
  std::optional<Gpu> gpu = gpu_of(device);
  if (!gpu || memory == nullptr) return kInvalidArgument;
  // Real drivers refuse a structure whose version they do not recognise.
  if (memory->version != ((2u << 24) | sizeof(nvmlMemory_v2_t))) return kArgumentVersionMismatch;
  if (!gpu->used_bytes) return kNotSupported;
  // Distinct neighbours, so a reader that takes the wrong member gets a wrong figure.
  memory->total = 80ull << 30;
  memory->reserved = 1ull << 29;
  memory->free = 7ull << 30;
  memory->used = *gpu->used_bytes;
  return kSuccess;
}

int nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device, unsigned long long* reasons) {
  log_call("nvmlDeviceGetCurrentClocksThrottleReasons");
  std::optional<Gpu> gpu = gpu_of(device);
  if (!gpu || reasons == nullptr) return kInvalidArgument;
  if (!gpu->reasons) return kNotSupported;
  *reasons = *gpu->reasons;
  return kSuccess;
}

#ifndef FAKE_NVML_NO_CLOCK_INFO
int nvmlDeviceGetClockInfo(nvmlDevice_t device, int type, unsigned int* clock) {
  log_call("nvmlDeviceGetClockInfo");
  constexpr int kClockSm = 1;
  std::optional<Gpu> gpu = gpu_of(device);
  if (!gpu || clock == nullptr || type != kClockSm) return kInvalidArgument;
  if (!gpu->sm_mhz) return kNotSupported;
  *clock = static_cast<unsigned int>(*gpu->sm_mhz);
  return kSuccess;
}
#endif

}  // extern "C"
