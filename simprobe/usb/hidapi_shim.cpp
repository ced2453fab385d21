// The hidapi 0.13 API over the bench: the virtual HID probes join the real enumeration,
// open by path, serial or IDs, and exchange reports of each probe's own size (report ID 0
// is not on the wire), with the usage page and usage of its kind. Everything about real devices goes to the real library unchanged.
#include <dlfcn.h>
#include <hidapi/hidapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>

#include "simprobe/usb/bench.h"

namespace simusb {
namespace {

template <class F>
F real_fn(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define REAL(name) ([] {                                                \
  static auto real_fn_ptr = real_fn<decltype(&::name)>(#name);                   \
  return real_fn_ptr;                                                            \
}())

struct VHid {
  Device* dev;
  uint32_t gen;
  bool nonblocking = false;
  hid_device_info* info = nullptr;
  std::wstring error;
};

// Guarded by Bench::mu; never destroyed (hosts may close devices from exit handlers).
std::set<VHid*>& g_hids = *new std::set<VHid*>;
std::set<hid_device_info*>& g_infos = *new std::set<hid_device_info*>;

wchar_t* wdup(const std::string& s) {
  auto* w = static_cast<wchar_t*>(calloc(s.size() + 1, sizeof(wchar_t)));
  for (size_t i = 0; i < s.size(); i++) w[i] = static_cast<unsigned char>(s[i]);
  return w;
}

hid_device_info* make_info(const Device& d) {
  auto* i = static_cast<hid_device_info*>(calloc(1, sizeof(hid_device_info)));
  i->path = strdup(d.hidraw_path().c_str());
  i->vendor_id = d.vid;
  i->product_id = d.pid;
  i->serial_number = wdup(d.serial);
  i->release_number = d.bcd;
  i->manufacturer_string = wdup(d.manufacturer);
  i->product_string = wdup(d.product);
  i->usage_page = d.usage_page;
  i->usage = d.usage;
  i->interface_number = 0;
  i->bus_type = HID_API_BUS_USB;
  return i;
}

void free_info(hid_device_info* i) {
  free(i->path);
  free(i->serial_number);
  free(i->manufacturer_string);
  free(i->product_string);
  free(i);
}

VHid* vhid_of(hid_device* d) {
  auto* v = reinterpret_cast<VHid*>(d);
  return g_hids.count(v) ? v : nullptr;
}

bool live(VHid* v) { return v->dev->attached && v->dev->generation == v->gen; }

int copy_string(const std::string& s, wchar_t* out, size_t max) {
  if (out == nullptr || max == 0) return -1;
  size_t n = std::min(s.size(), max - 1);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<unsigned char>(s[i]);
  out[n] = 0;
  return 0;
}

struct Locked {
  Bench& b;
  std::unique_lock<std::mutex> lk;
  Locked() : b(Bench::get()), lk(b.mu) {}
};

}  // namespace
}  // namespace simusb

using namespace simusb;

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int hid_init(void) {
  Bench::get();
  auto fn = REAL(hid_init);
  return fn != nullptr ? fn() : 0;
}

EXPORT int hid_exit(void) {
  Bench::get();
  auto fn = REAL(hid_exit);
  return fn != nullptr ? fn() : 0;
}

EXPORT struct hid_device_info* hid_enumerate(unsigned short vid, unsigned short pid) {
  Bench::get();
  auto fn = REAL(hid_enumerate);
  hid_device_info* head = fn != nullptr ? fn(vid, pid) : nullptr;
  hid_device_info** tail = &head;
  while (*tail != nullptr) tail = &(*tail)->next;
  Locked L;
  for (auto& d : L.b.devices) {
    if (!d->hid || !d->attached) continue;
    if ((vid != 0 && vid != d->vid) || (pid != 0 && pid != d->pid)) continue;
    hid_device_info* i = make_info(*d);
    g_infos.insert(i);
    *tail = i;
    tail = &i->next;
  }
  return head;
}

EXPORT void hid_free_enumeration(struct hid_device_info* devs) {
  hid_device_info* real_head = nullptr;
  hid_device_info** real_tail = &real_head;
  {
    Locked L;
    while (devs != nullptr) {
      hid_device_info* next = devs->next;
      if (g_infos.erase(devs)) {
        free_info(devs);
      } else {
        *real_tail = devs;
        real_tail = &devs->next;
      }
      devs = next;
    }
    *real_tail = nullptr;
  }
  if (real_head != nullptr) REAL(hid_free_enumeration)(real_head);
}

EXPORT hid_device* hid_open_path(const char* path) {
  {
    Locked L;
    if (path != nullptr) {
      if (Device* d = L.b.find_hidraw(path)) {
        if (!d->attached) return nullptr;
        auto* v = new VHid;
        v->dev = d;
        v->gen = d->generation;
        v->info = make_info(*d);
        g_hids.insert(v);
        return reinterpret_cast<hid_device*>(v);
      }
    }
  }
  auto fn = REAL(hid_open_path);
  return fn != nullptr ? fn(path) : nullptr;
}

EXPORT hid_device* hid_open(unsigned short vid, unsigned short pid, const wchar_t* serial) {
  std::string path;
  {
    Locked L;
    for (auto& d : L.b.devices) {
      if (!d->hid || !d->attached || d->vid != vid || d->pid != pid) continue;
      if (serial != nullptr) {
        std::wstring w(d->serial.begin(), d->serial.end());
        if (w != serial) continue;
      }
      path = d->hidraw_path();
      break;
    }
  }
  if (!path.empty()) return hid_open_path(path.c_str());
  auto fn = REAL(hid_open);
  return fn != nullptr ? fn(vid, pid, serial) : nullptr;
}

EXPORT void hid_close(hid_device* dev) {
  {
    Locked L;
    if (VHid* v = vhid_of(dev)) {
      g_hids.erase(v);
      free_info(v->info);
      delete v;
      return;
    }
  }
  if (dev != nullptr) REAL(hid_close)(dev);
}

#define VIRTUAL_HID(dev, v, call) \
  Locked L;                       \
  VHid* v = vhid_of(dev);         \
  if (v == nullptr) {             \
    L.lk.unlock();                \
    return call;                  \
  }

// The report goes out on the interrupt OUT endpoint; a NAKed report (all request buffers
// busy) is retried for as long as the kernel would before giving up.
EXPORT int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  VIRTUAL_HID(dev, v, REAL(hid_write)(dev, data, length));
  if (data == nullptr || length == 0) {
    v->error = L"Invalid argument";
    return -1;
  }
  Xfer x = L.b.out(L.lk, *v->dev, v->gen, data + 1, length - 1, 5000);
  if (x != Xfer::Ok) {
    v->error = x == Xfer::Gone ? L"No such device" : x == Xfer::Stall ? L"Broken pipe"
                                                                       : L"Connection timed out";
    return -1;
  }
  return static_cast<int>(length);
}

EXPORT int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int ms) {
  VIRTUAL_HID(dev, v, REAL(hid_read_timeout)(dev, data, length, ms));
  if (!live(v)) {
    v->error = L"No such device";
    return -1;
  }
  std::vector<uint8_t> pkt;
  Xfer x = L.b.in(L.lk, *v->dev, v->gen, &pkt, SIZE_MAX, ms);
  if (x == Xfer::Timeout) return 0;
  if (x != Xfer::Ok) {
    v->error = L"No such device";
    return -1;
  }
  size_t n = std::min(length, pkt.size());
  if (n) memcpy(data, pkt.data(), n);
  return static_cast<int>(n);
}

EXPORT int hid_read(hid_device* dev, unsigned char* data, size_t length) {
  int ms;
  {
    VIRTUAL_HID(dev, v, REAL(hid_read)(dev, data, length));
    ms = v->nonblocking ? 0 : -1;
  }
  return hid_read_timeout(dev, data, length, ms);
}

EXPORT int hid_set_nonblocking(hid_device* dev, int nonblock) {
  VIRTUAL_HID(dev, v, REAL(hid_set_nonblocking)(dev, nonblock));
  v->nonblocking = nonblock != 0;
  return 0;
}

// The probes have no feature or input reports to fetch by control request.
EXPORT int hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length) {
  VIRTUAL_HID(dev, v, REAL(hid_send_feature_report)(dev, data, length));
  v->error = L"Broken pipe";
  return -1;
}

EXPORT int hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
  VIRTUAL_HID(dev, v, REAL(hid_get_feature_report)(dev, data, length));
  v->error = L"Broken pipe";
  return -1;
}

EXPORT int hid_get_input_report(hid_device* dev, unsigned char* data, size_t length) {
  VIRTUAL_HID(dev, v, REAL(hid_get_input_report)(dev, data, length));
  v->error = L"Broken pipe";
  return -1;
}

EXPORT int hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  VIRTUAL_HID(dev, v, REAL(hid_get_manufacturer_string)(dev, string, maxlen));
  return copy_string(v->dev->manufacturer, string, maxlen);
}

EXPORT int hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  VIRTUAL_HID(dev, v, REAL(hid_get_product_string)(dev, string, maxlen));
  return copy_string(v->dev->product, string, maxlen);
}

EXPORT int hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  VIRTUAL_HID(dev, v, REAL(hid_get_serial_number_string)(dev, string, maxlen));
  return copy_string(v->dev->serial, string, maxlen);
}

EXPORT int hid_get_indexed_string(hid_device* dev, int index, wchar_t* string, size_t maxlen) {
  VIRTUAL_HID(dev, v, REAL(hid_get_indexed_string)(dev, index, string, maxlen));
  v->error = L"hid_get_indexed_string: not supported by hidraw";
  return -1;
}

EXPORT struct hid_device_info* hid_get_device_info(hid_device* dev) {
  VIRTUAL_HID(dev, v, REAL(hid_get_device_info)(dev));
  return v->info;
}

EXPORT const wchar_t* hid_error(hid_device* dev) {
  {
    Locked L;
    if (VHid* v = vhid_of(dev)) return v->error.empty() ? L"Success" : v->error.c_str();
  }
  auto fn = REAL(hid_error);
  return fn != nullptr ? fn(dev) : L"Success";
}
