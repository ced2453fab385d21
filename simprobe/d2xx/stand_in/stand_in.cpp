// A stand-in D2XX-style driver library: the 17 entry points under this build's prefix
// ("FT_" for libftd2xx, "FM_" for libHidport and libUsbport). With the bench preloaded
// each call goes to its device model (simprobe_d2xx_<entry>, with this library's number);
// without it the library sees no device at all.
#include <dlfcn.h>

#include "common/d2xx_api.h"

// The ## operator pastes its operands unexpanded, so the extra level lets STAND_IN_PREFIX expand
// first. With the prefix FT_, STAND_IN_NAME(Close) gives FT_Close; a direct paste would give
// STAND_IN_PREFIXClose.
#define STAND_IN_CAT2(a, b) a##b
#define STAND_IN_CAT(a, b) STAND_IN_CAT2(a, b)
#define STAND_IN_NAME(entry) STAND_IN_CAT(STAND_IN_PREFIX, entry)
// C linkage keeps the exported name unmangled, and default visibility keeps it exported even when
// a build hides symbols by default.
#define STAND_IN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kLibrary = STAND_IN_LIBRARY;

// The model's entry point, looked up once per call site; null without the bench.
template <typename Fn>
Fn model(const char* name) {
  // RTLD_DEFAULT searches the objects already loaded in the process, preloaded ones included, so
  // this library needs no link dependency on the model.
  return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

// Must be the last statement of a function, since it returns on both paths. The lookup runs on the
// first call and its result is kept, null included, so a model loaded after that is not picked up
// by that entry. The fallback expression is evaluated just when the model is absent. The entry
// name also picks the simprobe_fn_ alias, so an entry without an alias does not compile.
#define FORWARD(entry, fallback, ...)                                          \
  static auto f = model<simprobe_fn_##entry>("simprobe_d2xx_" #entry);        \
  if (f == nullptr) return fallback;                                           \
  return f(kLibrary, __VA_ARGS__)

// Signatures of the model's entry points (the library's own with the number in front).
namespace {
using simprobe_fn_OpenEx = d2xx_status_t (*)(int, void*, std::uint32_t, d2xx_handle_t*);
using simprobe_fn_Close = d2xx_status_t (*)(int, d2xx_handle_t);
using simprobe_fn_Read = d2xx_status_t (*)(int, d2xx_handle_t, void*, std::uint32_t, std::uint32_t*);
using simprobe_fn_Write = d2xx_status_t (*)(int, d2xx_handle_t, const void*, std::uint32_t, std::uint32_t*);
using simprobe_fn_ResetDevice = d2xx_status_t (*)(int, d2xx_handle_t);
using simprobe_fn_Purge = d2xx_status_t (*)(int, d2xx_handle_t, std::uint32_t);
using simprobe_fn_SetTimeouts = d2xx_status_t (*)(int, d2xx_handle_t, std::uint32_t, std::uint32_t);
using simprobe_fn_GetQueueStatus = d2xx_status_t (*)(int, d2xx_handle_t, std::uint32_t*);
using simprobe_fn_GetStatus = d2xx_status_t (*)(int, d2xx_handle_t, std::uint32_t*, std::uint32_t*, std::uint32_t*);
using simprobe_fn_CreateDeviceInfoList = d2xx_status_t (*)(int, std::uint32_t*);
using simprobe_fn_GetDeviceInfoList = d2xx_status_t (*)(int, d2xx_node_t*, std::uint32_t*);
using simprobe_fn_SetLatencyTimer = d2xx_status_t (*)(int, d2xx_handle_t, std::uint8_t);
using simprobe_fn_SetBitMode = d2xx_status_t (*)(int, d2xx_handle_t, std::uint8_t, std::uint8_t);
using simprobe_fn_GetBitMode = d2xx_status_t (*)(int, d2xx_handle_t, std::uint8_t*);
using simprobe_fn_SetUSBParameters = d2xx_status_t (*)(int, d2xx_handle_t, std::uint32_t, std::uint32_t);
using simprobe_fn_SetVIDPID = d2xx_status_t (*)(int, std::uint32_t, std::uint32_t);
using simprobe_fn_GetVIDPID = d2xx_status_t (*)(int, std::uint32_t*, std::uint32_t*);
}  // namespace

#ifndef STAND_IN_NO_OPENEX
STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(OpenEx)(void* arg, std::uint32_t flags, d2xx_handle_t* out) {
  // Cleared before the lookup, so a caller finds a null handle and not a stale one when no model
  // answers.
  if (out != nullptr) *out = nullptr;
  FORWARD(OpenEx, D2XX_DEVICE_NOT_FOUND, arg, flags, out);
}
#endif

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(Close)(d2xx_handle_t h) {
  // Without the model OpenEx hands out no handle, so whatever handle arrives here is invalid; the
  // other handle calls fall back the same way.
  FORWARD(Close, D2XX_INVALID_HANDLE, h);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(Read)(d2xx_handle_t h, void* buf, std::uint32_t n,
                                                  std::uint32_t* got) {
  // The count is defined even on the fallback path, where buf stays untouched.
  if (got != nullptr) *got = 0;
  FORWARD(Read, D2XX_INVALID_HANDLE, h, buf, n, got);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(Write)(d2xx_handle_t h, const void* buf, std::uint32_t n,
                                                   std::uint32_t* written) {
  if (written != nullptr) *written = 0;
  FORWARD(Write, D2XX_INVALID_HANDLE, h, buf, n, written);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(ResetDevice)(d2xx_handle_t h) {
  FORWARD(ResetDevice, D2XX_INVALID_HANDLE, h);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(Purge)(d2xx_handle_t h, std::uint32_t mask) {
  FORWARD(Purge, D2XX_INVALID_HANDLE, h, mask);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(SetTimeouts)(d2xx_handle_t h, std::uint32_t rd, std::uint32_t wr) {
  FORWARD(SetTimeouts, D2XX_INVALID_HANDLE, h, rd, wr);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(GetQueueStatus)(d2xx_handle_t h, std::uint32_t* rx) {
  FORWARD(GetQueueStatus, D2XX_INVALID_HANDLE, h, rx);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(GetStatus)(d2xx_handle_t h, std::uint32_t* rx, std::uint32_t* tx,
                                                       std::uint32_t* ev) {
  FORWARD(GetStatus, D2XX_INVALID_HANDLE, h, rx, tx, ev);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(CreateDeviceInfoList)(std::uint32_t* n) {
  if (n != nullptr) *n = 0;
  // Without the model this succeeds with a count of 0, which a host reads as no devices plugged
  // in; a null n is then a parameter error.
  FORWARD(CreateDeviceInfoList, n != nullptr ? D2XX_OK : D2XX_INVALID_PARAMETER, n);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(GetDeviceInfoList)(d2xx_node_t* nodes, std::uint32_t* count) {
  // Written out because the fallback has to store through count as well as return, while FORWARD
  // takes a single expression. With the model present, count reaches it unmodified.
  static auto f = model<simprobe_fn_GetDeviceInfoList>("simprobe_d2xx_GetDeviceInfoList");
  if (f == nullptr) {
    if (count == nullptr) return D2XX_INVALID_PARAMETER;
    *count = 0;
    // nodes is left unwritten here; the count of 0 says that no entry is valid.
    return D2XX_OK;
  }
  return f(kLibrary, nodes, count);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(SetLatencyTimer)(d2xx_handle_t h, std::uint8_t ms) {
  FORWARD(SetLatencyTimer, D2XX_INVALID_HANDLE, h, ms);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(SetBitMode)(d2xx_handle_t h, std::uint8_t mask, std::uint8_t mode) {
  FORWARD(SetBitMode, D2XX_INVALID_HANDLE, h, mask, mode);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(GetBitMode)(d2xx_handle_t h, std::uint8_t* out) {
  FORWARD(GetBitMode, D2XX_INVALID_HANDLE, h, out);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(SetUSBParameters)(d2xx_handle_t h, std::uint32_t in,
                                                              std::uint32_t out) {
  FORWARD(SetUSBParameters, D2XX_INVALID_HANDLE, h, in, out);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(SetVIDPID)(std::uint32_t vid, std::uint32_t pid) {
  // Without the model the pair is accepted and dropped, and GetVIDPID goes on reporting 0 and 0.
  FORWARD(SetVIDPID, D2XX_OK, vid, pid);
}

STAND_IN_EXPORT d2xx_status_t STAND_IN_NAME(GetVIDPID)(std::uint32_t* vid, std::uint32_t* pid) {
  // Checked ahead of the lookup, because the two stores below dereference both pointers whether or
  // not a model is there.
  if (vid == nullptr || pid == nullptr) return D2XX_INVALID_PARAMETER;
  *vid = 0;
  *pid = 0;
  FORWARD(GetVIDPID, D2XX_OK, vid, pid);
}
