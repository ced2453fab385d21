// The device model's C entry points, exported from libsimprobe.so for the stand-in
// driver libraries (simprobe/d2xx/stand_in/), which find them with dlsym: each is the
// library's own entry point with the library number (1 libftd2xx, 2 libHidport,
// 3 libUsbport) in front. simprobe_d2xx_inject takes the JSON of Model::inject and
// simprobe_d2xx_state gives a node's recorded pins and clock (Model::state).
#include <cstring>

#include "simprobe/usb/bench.h"

#define SIMPROBE_D2XX extern "C" __attribute__((visibility("default")))

using simusb::Bench;

SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_OpenEx(int lib, void* arg, uint32_t flags, d2xx_handle_t* out) {
  return Bench::get().d2xx.OpenEx(lib, arg, flags, out);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_Close(int lib, d2xx_handle_t h) {
  return Bench::get().d2xx.Close(lib, h);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_Read(int lib, d2xx_handle_t h, void* buf, uint32_t n, uint32_t* got) {
  return Bench::get().d2xx.Read(lib, h, buf, n, got);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_Write(int lib, d2xx_handle_t h, const void* buf, uint32_t n,
                                                uint32_t* written) {
  return Bench::get().d2xx.Write(lib, h, buf, n, written);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_ResetDevice(int lib, d2xx_handle_t h) {
  return Bench::get().d2xx.ResetDevice(lib, h);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_Purge(int lib, d2xx_handle_t h, uint32_t mask) {
  return Bench::get().d2xx.Purge(lib, h, mask);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_SetTimeouts(int lib, d2xx_handle_t h, uint32_t rd, uint32_t wr) {
  return Bench::get().d2xx.SetTimeouts(lib, h, rd, wr);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_GetQueueStatus(int lib, d2xx_handle_t h, uint32_t* rx) {
  return Bench::get().d2xx.GetQueueStatus(lib, h, rx);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_GetStatus(int lib, d2xx_handle_t h, uint32_t* rx, uint32_t* tx,
                                                    uint32_t* ev) {
  return Bench::get().d2xx.GetStatus(lib, h, rx, tx, ev);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_CreateDeviceInfoList(int lib, uint32_t* n) {
  return Bench::get().d2xx.CreateDeviceInfoList(lib, n);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_GetDeviceInfoList(int lib, d2xx_node_t* nodes, uint32_t* count) {
  return Bench::get().d2xx.GetDeviceInfoList(lib, nodes, count);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_SetLatencyTimer(int lib, d2xx_handle_t h, uint8_t ms) {
  return Bench::get().d2xx.SetLatencyTimer(lib, h, ms);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_SetBitMode(int lib, d2xx_handle_t h, uint8_t mask, uint8_t mode) {
  return Bench::get().d2xx.SetBitMode(lib, h, mask, mode);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_GetBitMode(int lib, d2xx_handle_t h, uint8_t* out) {
  return Bench::get().d2xx.GetBitMode(lib, h, out);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_SetUSBParameters(int lib, d2xx_handle_t h, uint32_t in, uint32_t out) {
  return Bench::get().d2xx.SetUSBParameters(lib, h, in, out);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_SetVIDPID(int lib, uint32_t vid, uint32_t pid) {
  return Bench::get().d2xx.SetVIDPID(lib, vid, pid);
}
SIMPROBE_D2XX d2xx_status_t simprobe_d2xx_GetVIDPID(int lib, uint32_t* vid, uint32_t* pid) {
  return Bench::get().d2xx.GetVIDPID(lib, vid, pid);
}
// Returns 0 on success, else -1 with the error text in err (cut to errlen, terminated).
SIMPROBE_D2XX int simprobe_d2xx_inject(const char* json_text, char* err, size_t errlen) {
  std::string e = Bench::get().d2xx.inject(json_text != nullptr ? json_text : "");
  if (err != nullptr && errlen > 0) {
    size_t n = e.size() < errlen - 1 ? e.size() : errlen - 1;
    memcpy(err, e.data(), n);
    err[n] = 0;
  }
  return e.empty() ? 0 : -1;
}
// Copies the state JSON of serial into buf (cut to len, terminated); returns its full
// length, or -1 for an unknown serial.
SIMPROBE_D2XX long simprobe_d2xx_state(const char* serial, char* buf, size_t len) {
  std::string st = Bench::get().d2xx.state(serial != nullptr ? serial : "");
  if (st.empty()) return -1;
  if (buf != nullptr && len > 0) {
    size_t n = st.size() < len - 1 ? st.size() : len - 1;
    memcpy(buf, st.data(), n);
    buf[n] = 0;
  }
  return long(st.size());
}
