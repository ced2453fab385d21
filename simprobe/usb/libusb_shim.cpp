// libusb-1.0 as the bench serves it: every context the host creates wraps a real one, so
// real devices keep working, while the virtual probes appear in device lists, answer
// descriptor and control requests, move bulk and interrupt packets (synchronously or
// through the asynchronous transfer API) and plug and unplug with hot-plug callbacks fired
// inside event handling. Calls with a virtual device or handle never reach the real library.
#include <dlfcn.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "simprobe/usb/bench.h"

// The deprecated entry points are interposed too: hosts still call them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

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

struct SimCtx;

struct VDev {
  SimCtx* ctx;
  Device* dev;
  uint32_t gen;
  int refs;
  bool gone;
};

struct VHandle {
  VDev* vdev;
  bool claimed = false;
  bool auto_detach = false;
};

struct HotplugCb {
  int handle;
  int events;
  int vid, pid, cls;
  libusb_hotplug_callback_fn fn;
  void* user;
  int real_handle = -1;
  struct Tramp* tramp = nullptr;
};

// Forwards the real library's hot-plug calls with the wrapping context.
struct Tramp {
  SimCtx* ctx;
  libusb_hotplug_callback_fn fn;
  void* user;
};

struct PlugEvent {
  VDev* vdev;  // holds a reference until delivered
  libusb_hotplug_event event;
};

struct Pending {
  libusb_transfer* t;
  VHandle* h;
  Clock::time_point deadline;
};

struct SimCtx {
  libusb_context* real = nullptr;
  bool real_ok = false;
  bool is_default = false;
  int init_count = 0;
  std::vector<VDev*> vdevs;  // devices this context knows (it holds one reference each)
  std::vector<HotplugCb> cbs;
  int next_cb = 1;
  std::deque<PlugEvent> events;
  std::deque<Pending> pending;
  std::deque<libusb_transfer*> done;
};

// Config descriptor as handed out: one allocation holding every part.
struct ConfigHolder {
  libusb_config_descriptor cfg;
  libusb_interface iface;
  libusb_interface_descriptor alt;
  libusb_endpoint_descriptor eps[3];
  std::vector<uint8_t> extra;
};

// All guarded by Bench::mu; never destroyed, since a host may still call in from its own
// exit-time destructors.
std::set<SimCtx*>& g_ctxs = *new std::set<SimCtx*>;
std::set<VDev*>& g_vdevs = *new std::set<VDev*>;
std::set<VHandle*>& g_handles = *new std::set<VHandle*>;
std::set<libusb_device**>& g_lists = *new std::set<libusb_device**>;
std::set<libusb_config_descriptor*>& g_configs = *new std::set<libusb_config_descriptor*>;
SimCtx* g_default = nullptr;

libusb_context* as_ctx(SimCtx* s) {
  return s->is_default ? nullptr : reinterpret_cast<libusb_context*>(s);
}

// The bench's context for a host's context pointer; null for a context of the real library.
SimCtx* sim_ctx(libusb_context* c) {
  if (c == nullptr) return g_default;
  auto* s = reinterpret_cast<SimCtx*>(c);
  return g_ctxs.count(s) ? s : nullptr;
}
// The context to pass to the real library (a real pointer passes unchanged).
libusb_context* real_ctx(libusb_context* c) {
  SimCtx* s = sim_ctx(c);
  if (s != nullptr) return s->real;
  return c;
}
VDev* vdev_of(libusb_device* d) {
  auto* v = reinterpret_cast<VDev*>(d);
  return g_vdevs.count(v) ? v : nullptr;
}
VHandle* vhandle_of(libusb_device_handle* h) {
  auto* v = reinterpret_cast<VHandle*>(h);
  return g_handles.count(v) ? v : nullptr;
}

struct Locked {
  Bench& b;
  std::unique_lock<std::mutex> lk;
  Locked() : b(Bench::get()), lk(b.mu) {}
};

// Lazily made default context, for hosts that pass NULL.
SimCtx* default_ctx(std::unique_lock<std::mutex>& lk) {
  if (g_default == nullptr) {
    g_default = new SimCtx;
    g_default->is_default = true;
    lk.unlock();
    auto init = REAL(libusb_init);
    bool ok = init != nullptr && init(nullptr) == 0;
    lk.lock();
    g_default->real_ok = ok;
    g_ctxs.insert(g_default);
  }
  return g_default;
}

void unref_locked(VDev* v) {
  if (--v->refs > 0) return;
  auto& list = v->ctx->vdevs;
  list.erase(std::remove(list.begin(), list.end(), v), list.end());
  g_vdevs.erase(v);
  delete v;
}

// The live device object of this context for d's present attachment.
VDev* vdev_for(SimCtx* s, Device* d) {
  for (VDev* v : s->vdevs)
    if (v->dev == d && v->gen == d->generation && !v->gone) return v;
  auto* v = new VDev{s, d, d->generation, 1, false};
  s->vdevs.push_back(v);
  g_vdevs.insert(v);
  return v;
}

bool cb_matches(const HotplugCb& cb, const Device& d, libusb_hotplug_event ev) {
  if (!(cb.events & ev)) return false;
  if (cb.vid != LIBUSB_HOTPLUG_MATCH_ANY && cb.vid != d.vid) return false;
  if (cb.pid != LIBUSB_HOTPLUG_MATCH_ANY && cb.pid != d.pid) return false;
  uint8_t cls = d.hid ? 0x00 : 0xEF;
  if (cb.cls != LIBUSB_HOTPLUG_MATCH_ANY && cb.cls != cls) return false;
  return true;
}

// Bench plug hook: queue the event on every context; callbacks run in event handling.
void on_plug(Device* d, bool arrived) {
  for (SimCtx* s : g_ctxs) {
    if (arrived) {
      VDev* v = vdev_for(s, d);
      v->refs++;
      s->events.push_back({v, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
    } else {
      // A context knows every attached device, listed or not (the real library scans the
      // bus when the context is created), so a departure reaches it either way.
      bool known = false;
      for (VDev* v : s->vdevs)
        if (v->dev == d && !v->gone) known = true;
      if (!known) vdev_for(s, d);
      for (VDev* v : std::vector<VDev*>(s->vdevs)) {
        if (v->dev != d || v->gone) continue;
        v->gone = true;
        v->refs++;
        s->events.push_back({v, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT});
        unref_locked(v);  // the context's own reference
      }
    }
  }
}

void install_hook(Bench& b) {
  b.plug_hook = on_plug;
}


int map_xfer(Xfer x) {
  switch (x) {
    case Xfer::Ok: return 0;
    case Xfer::Timeout: return LIBUSB_ERROR_TIMEOUT;
    case Xfer::Stall: return LIBUSB_ERROR_PIPE;
    case Xfer::Gone: return LIBUSB_ERROR_NO_DEVICE;
    case Xfer::Overflow: return LIBUSB_ERROR_OVERFLOW;
  }
  return LIBUSB_ERROR_OTHER;
}

libusb_transfer_status map_status(Xfer x) {
  switch (x) {
    case Xfer::Ok: return LIBUSB_TRANSFER_COMPLETED;
    case Xfer::Timeout: return LIBUSB_TRANSFER_TIMED_OUT;
    case Xfer::Stall: return LIBUSB_TRANSFER_STALL;
    case Xfer::Gone: return LIBUSB_TRANSFER_NO_DEVICE;
    case Xfer::Overflow: return LIBUSB_TRANSFER_OVERFLOW;
  }
  return LIBUSB_TRANSFER_ERROR;
}

bool ep_valid(const Device& d, unsigned char ep) {
  if (ep == 0x01 || ep == 0x81) return true;
  return ep == 0x82 && !d.hid;
}

// Standard control requests on endpoint 0. Returns bytes or a libusb error.
int control(VHandle* h, uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint8_t* data,
            uint16_t len) {
  Device& d = *h->vdev->dev;
  if (!d.attached || d.generation != h->vdev->gen) return LIBUSB_ERROR_NO_DEVICE;
  auto give = [&](const std::vector<uint8_t>& v) {
    size_t n = std::min<size_t>(v.size(), len);
    if (n) memcpy(data, v.data(), n);
    return static_cast<int>(n);
  };
  if ((type & 0x80) && req == LIBUSB_REQUEST_GET_DESCRIPTOR) {
    uint8_t dtype = value >> 8, idx = value & 0xFF;
    if ((type & 0x1F) == LIBUSB_RECIPIENT_INTERFACE && dtype == LIBUSB_DT_REPORT && d.hid)
      return give(d.report_descriptor());
    switch (dtype) {
      case LIBUSB_DT_DEVICE: return give(d.device_descriptor());
      case LIBUSB_DT_CONFIG:
        if (idx != 0) return LIBUSB_ERROR_PIPE;
        return give(d.config_descriptor());
      case LIBUSB_DT_STRING: {
        if (idx == 0) return give({4, LIBUSB_DT_STRING, 0x09, 0x04});
        std::string s = d.string_at(idx);
        if (s.empty() || (index != 0x0409 && index != 0)) return LIBUSB_ERROR_PIPE;
        std::vector<uint8_t> v = {0, LIBUSB_DT_STRING};
        for (char c : s) {
          v.push_back(static_cast<uint8_t>(c));
          v.push_back(0);
        }
        v[0] = static_cast<uint8_t>(std::min<size_t>(v.size(), 254));
        v.resize(v[0]);
        return give(v);
      }
      default: return LIBUSB_ERROR_PIPE;
    }
  }
  if ((type & 0x80) && req == LIBUSB_REQUEST_GET_STATUS) return give({0, 0});
  if ((type & 0x80) && req == LIBUSB_REQUEST_GET_CONFIGURATION) return give({1});
  if ((type & 0x80) && req == LIBUSB_REQUEST_GET_INTERFACE) return give({0});
  if (!(type & 0x80) && (req == LIBUSB_REQUEST_SET_CONFIGURATION ||
                         req == LIBUSB_REQUEST_SET_INTERFACE ||
                         req == LIBUSB_REQUEST_CLEAR_FEATURE))
    return 0;
  return LIBUSB_ERROR_PIPE;
}

// Interface 0 is usable by this handle: no kernel driver in the way, nobody else holds it.
int usable(VHandle* h) {
  Device& d = *h->vdev->dev;
  if (!d.attached || d.generation != h->vdev->gen) return LIBUSB_ERROR_NO_DEVICE;
  if (d.kernel_driver && !d.driver_detached) return LIBUSB_ERROR_BUSY;
  if (d.claim_owner != nullptr && d.claim_owner != h) return LIBUSB_ERROR_BUSY;
  return 0;
}

// Moves asynchronous transfers along: OUTs are accepted unless NAKed, INs take packets in
// submission order, expired ones time out. Completed ones go to the done queue.
void progress(Bench& b, SimCtx* s) {
  bool moved = true;
  while (moved) {
    moved = false;
    std::set<std::pair<Device*, unsigned char>> blocked;
    Clock::time_point now = Clock::now();
    for (auto it = s->pending.begin(); it != s->pending.end();) {
      libusb_transfer* t = it->t;
      VHandle* h = it->h;
      Device& d = *h->vdev->dev;
      auto key = std::make_pair(&d, t->endpoint);
      bool finished = false;
      Xfer x = Xfer::Ok;
      if (!blocked.count(key)) {
        if (!(t->endpoint & 0x80)) {
          bool accepted = false;
          x = b.try_out(d, h->vdev->gen, t->buffer, static_cast<size_t>(t->length), &accepted);
          if (x != Xfer::Ok || accepted) {
            finished = true;
            t->actual_length = x == Xfer::Ok ? t->length : 0;
          }
        } else {
          std::vector<uint8_t> pkt;
          bool got = false;
          size_t max = static_cast<size_t>(t->length);
          x = t->endpoint == 0x82 ? b.try_stream(d, h->vdev->gen, &pkt, max, &got)
                                  : b.try_in(d, h->vdev->gen, &pkt, max, &got);
          if (x != Xfer::Ok || got) {
            finished = true;
            if (got) memcpy(t->buffer, pkt.data(), pkt.size());
            t->actual_length = got ? static_cast<int>(pkt.size()) : 0;
          }
        }
        if (!finished && now >= it->deadline) {
          finished = true;
          x = Xfer::Timeout;
          t->actual_length = 0;
        }
      }
      if (finished) {
        t->status = map_status(x);
        s->done.push_back(t);
        it = s->pending.erase(it);
        moved = true;
      } else {
        blocked.insert(key);  // later transfers on this endpoint wait their turn
        ++it;
      }
    }
  }
}

bool has_stream_pending(SimCtx* s) {
  for (auto& p : s->pending)
    if (p.t->endpoint == 0x82) return true;
  return false;
}

// One round of virtual event handling: completions and plug events are delivered (without
// the lock) and the call returns once something was delivered, *completed is set, or the
// time is up.
int handle_events(SimCtx* s, struct timeval* tv, int* completed) {
  Bench& b = Bench::get();
  auto deadline = Clock::now() + (tv ? std::chrono::seconds(tv->tv_sec) +
                                           std::chrono::microseconds(tv->tv_usec)
                                     : std::chrono::microseconds(60000000));
  for (;;) {
    std::deque<libusb_transfer*> done;
    std::deque<PlugEvent> events;
    std::vector<HotplugCb> cbs;
    {
      std::unique_lock<std::mutex> lk(b.mu);
      progress(b, s);
      done.swap(s->done);
      events.swap(s->events);
      cbs = s->cbs;
    }
    for (PlugEvent& e : events) {
      for (const HotplugCb& cb : cbs) {
        bool live;
        {
          std::unique_lock<std::mutex> lk(b.mu);
          live = std::any_of(s->cbs.begin(), s->cbs.end(),
                             [&](const HotplugCb& c) { return c.handle == cb.handle; }) &&
                 cb_matches(cb, *e.vdev->dev, e.event);
        }
        if (!live) continue;
        if (cb.fn(as_ctx(s), reinterpret_cast<libusb_device*>(e.vdev), e.event, cb.user) == 1) {
          std::unique_lock<std::mutex> lk(b.mu);
          s->cbs.erase(std::remove_if(s->cbs.begin(), s->cbs.end(),
                                      [&](const HotplugCb& c) { return c.handle == cb.handle; }),
                       s->cbs.end());
        }
      }
      std::unique_lock<std::mutex> lk(b.mu);
      unref_locked(e.vdev);
    }
    for (libusb_transfer* t : done) {
      bool free_it = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
      if (t->callback != nullptr) t->callback(t);
      if (free_it) REAL(libusb_free_transfer)(t);
    }
    if (!done.empty() || !events.empty()) return 0;
    if (completed != nullptr && *completed) return 0;
    if (s->real_ok) {
      struct timeval zero = {0, 0};
      auto fn = REAL(libusb_handle_events_timeout_completed);
      if (fn != nullptr) fn(s->real, &zero, completed);
    }
    std::unique_lock<std::mutex> lk(b.mu);
    Clock::time_point now = Clock::now();
    if (now >= deadline) return 0;
    Clock::time_point wake = std::min(deadline, b.next_ready());
    for (auto& p : s->pending) wake = std::min(wake, p.deadline);
    if (has_stream_pending(s)) wake = std::min(wake, now + std::chrono::milliseconds(5));
    if (s->real_ok) wake = std::min(wake, now + std::chrono::milliseconds(20));
    if (!s->done.empty() || !s->events.empty()) continue;
    b.cv.wait_until(lk, wake);
  }
}

int hotplug_tramp(libusb_context*, libusb_device* dev, libusb_hotplug_event ev, void* data) {
  auto* t = static_cast<Tramp*>(data);
  return t->fn(as_ctx(t->ctx), dev, ev, t->user);
}

ConfigHolder* build_config(const Device& d) {
  std::vector<uint8_t> raw = d.config_descriptor();
  auto* h = new ConfigHolder();
  memset(&h->cfg, 0, sizeof h->cfg);
  h->cfg.bLength = 9;
  h->cfg.bDescriptorType = LIBUSB_DT_CONFIG;
  h->cfg.wTotalLength = static_cast<uint16_t>(raw.size());
  h->cfg.bNumInterfaces = 1;
  h->cfg.bConfigurationValue = 1;
  h->cfg.bmAttributes = 0x80;
  h->cfg.MaxPower = 50;
  h->cfg.interface = &h->iface;
  h->iface.altsetting = &h->alt;
  h->iface.num_altsetting = 1;
  memset(&h->alt, 0, sizeof h->alt);
  h->alt.bLength = 9;
  h->alt.bDescriptorType = LIBUSB_DT_INTERFACE;
  h->alt.bInterfaceNumber = 0;
  h->alt.bInterfaceClass = d.hid ? LIBUSB_CLASS_HID : LIBUSB_CLASS_VENDOR_SPEC;
  h->alt.iInterface = 4;
  h->alt.endpoint = h->eps;
  unsigned char addrs[3] = {0x01, 0x81, 0x82};
  if (d.hid) {
    addrs[0] = 0x81;
    addrs[1] = 0x01;
    h->extra.assign(raw.begin() + 18, raw.begin() + 27);  // the HID class descriptor
    h->alt.extra = h->extra.data();
    h->alt.extra_length = static_cast<int>(h->extra.size());
  }
  h->alt.bNumEndpoints = d.hid ? 2 : 3;
  for (int i = 0; i < h->alt.bNumEndpoints; i++) {
    libusb_endpoint_descriptor& e = h->eps[i];
    memset(&e, 0, sizeof e);
    e.bLength = 7;
    e.bDescriptorType = LIBUSB_DT_ENDPOINT;
    e.bEndpointAddress = addrs[i];
    e.bmAttributes = d.hid ? LIBUSB_TRANSFER_TYPE_INTERRUPT : LIBUSB_TRANSFER_TYPE_BULK;
    e.wMaxPacketSize = static_cast<uint16_t>(d.packet_size);
    e.bInterval = d.hid ? 1 : 0;
  }
  return h;
}

int sync_transfer(VHandle* h, unsigned char ep, unsigned char* data, int length, int* transferred,
                  unsigned int timeout) {
  Locked L;
  if (transferred != nullptr) *transferred = 0;
  if (length < 0 || (data == nullptr && length > 0)) return LIBUSB_ERROR_INVALID_PARAM;
  Device& d = *h->vdev->dev;
  int u = usable(h);
  if (u != 0) return u;
  if (!ep_valid(d, ep)) return LIBUSB_ERROR_NOT_FOUND;
  int tmo = timeout == 0 ? -1 : static_cast<int>(timeout);
  if (!(ep & 0x80)) {
    Xfer x = L.b.out(L.lk, d, h->vdev->gen, data, static_cast<size_t>(length), tmo);
    if (x == Xfer::Ok && transferred != nullptr) *transferred = length;
    return map_xfer(x);
  }
  std::vector<uint8_t> pkt;
  Xfer x;
  if (ep == 0x82) {
    auto deadline = tmo < 0 ? Clock::time_point::max()
                            : Clock::now() + std::chrono::milliseconds(tmo);
    for (;;) {
      bool got = false;
      x = L.b.try_stream(d, h->vdev->gen, &pkt, static_cast<size_t>(length), &got);
      if (x != Xfer::Ok || got) break;
      if (Clock::now() >= deadline) {
        x = Xfer::Timeout;
        break;
      }
      L.b.cv.wait_for(L.lk, std::chrono::milliseconds(5));
    }
  } else {
    x = L.b.in(L.lk, d, h->vdev->gen, &pkt, static_cast<size_t>(length), tmo);
  }
  if (x == Xfer::Ok) {
    memcpy(data, pkt.data(), pkt.size());
    if (transferred != nullptr) *transferred = static_cast<int>(pkt.size());
  }
  return map_xfer(x);
}

}  // namespace
}  // namespace simusb

using namespace simusb;

#define EXPORT extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------------------
// Contexts

EXPORT int libusb_init(libusb_context** out) {
  Locked L;
  install_hook(L.b);
  if (out == nullptr) {
    bool fresh = g_default == nullptr;
    SimCtx* s = default_ctx(L.lk);  // initialises the real default context once
    s->init_count++;
    if (!fresh) {
      L.lk.unlock();
      if (auto fn = REAL(libusb_init)) fn(nullptr);  // keep the real default's count in step
    }
    return 0;
  }
  auto* s = new SimCtx;
  L.lk.unlock();
  libusb_context* r = nullptr;
  auto fn = REAL(libusb_init);
  int rc = fn != nullptr ? fn(&r) : LIBUSB_ERROR_NOT_SUPPORTED;
  L.lk.lock();
  s->real = rc == 0 ? r : nullptr;
  s->real_ok = rc == 0;
  g_ctxs.insert(s);
  *out = reinterpret_cast<libusb_context*>(s);
  return 0;
}

EXPORT void libusb_exit(libusb_context* c) {
  Locked L;
  SimCtx* s = sim_ctx(c);
  if (s == nullptr) {
    L.lk.unlock();
    if (auto fn = REAL(libusb_exit)) fn(c);
    return;
  }
  if (s->is_default && --s->init_count > 0) {
    L.lk.unlock();
    if (auto fn = REAL(libusb_exit)) fn(nullptr);
    return;
  }
  for (PlugEvent& e : s->events) unref_locked(e.vdev);
  s->events.clear();
  for (VDev* v : std::vector<VDev*>(s->vdevs)) {
    // Objects the host still holds stay valid but forget their context.
    if (!v->gone) {
      v->gone = true;
      unref_locked(v);
    }
  }
  for (auto& cb : s->cbs) delete cb.tramp;
  g_ctxs.erase(s);
  if (s == g_default) g_default = nullptr;
  bool real_ok = s->real_ok;
  libusb_context* r = s->real;
  bool orphaned = !s->vdevs.empty() || !s->pending.empty();
  if (!orphaned) delete s;  // else the remaining device objects still point at it
  L.lk.unlock();
  if (real_ok)
    if (auto fn = REAL(libusb_exit)) fn(r);
}

EXPORT void libusb_set_debug(libusb_context* c, int level) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
  }
  if (auto fn = REAL(libusb_set_debug)) fn(r, level);
}

EXPORT void libusb_set_log_cb(libusb_context* c, libusb_log_cb cb, int mode) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
  }
  if (auto fn = REAL(libusb_set_log_cb)) fn(r, cb, mode);
}

EXPORT int libusb_set_option(libusb_context* c, enum libusb_option option, ...) {
  libusb_context* r;
  {
    Locked L;
    r = (c == nullptr) ? nullptr : real_ctx(c);
  }
  auto fn = REAL(libusb_set_option);
  if (fn == nullptr) return LIBUSB_ERROR_NOT_SUPPORTED;
  va_list ap;
  va_start(ap, option);
  int rc;
  if (option == LIBUSB_OPTION_LOG_LEVEL) {
    int level = va_arg(ap, int);
    rc = fn(r, option, level);
  } else if (option == LIBUSB_OPTION_USE_USBDK || option == LIBUSB_OPTION_NO_DEVICE_DISCOVERY) {
    rc = fn(r, option);
  } else {
    void* p = va_arg(ap, void*);  // later options take one pointer argument
    rc = fn(r, option, p);
  }
  va_end(ap);
  return rc;
}

// ---------------------------------------------------------------------------------------
// Device lists and devices

EXPORT ssize_t libusb_get_device_list(libusb_context* c, libusb_device*** list) {
  Locked L;
  SimCtx* s = c == nullptr ? default_ctx(L.lk) : sim_ctx(c);
  if (s == nullptr) {
    L.lk.unlock();
    return REAL(libusb_get_device_list)(c, list);
  }
  libusb_device** rl = nullptr;
  ssize_t rn = 0;
  if (s->real_ok) {
    L.lk.unlock();
    rn = REAL(libusb_get_device_list)(s->real, &rl);
    L.lk.lock();
    if (rn < 0) rn = 0;
  }
  std::vector<VDev*> vs;
  for (auto& d : L.b.devices) {
    if (!d->attached) continue;
    VDev* v = vdev_for(s, d.get());
    v->refs++;
    vs.push_back(v);
  }
  auto** arr = static_cast<libusb_device**>(
      calloc(static_cast<size_t>(rn) + vs.size() + 1, sizeof(libusb_device*)));
  if (arr == nullptr) return LIBUSB_ERROR_NO_MEM;
  for (ssize_t i = 0; i < rn; i++) arr[i] = rl[i];
  for (size_t i = 0; i < vs.size(); i++) arr[rn + static_cast<ssize_t>(i)] = reinterpret_cast<libusb_device*>(vs[i]);
  g_lists.insert(arr);
  L.lk.unlock();
  if (rl != nullptr) REAL(libusb_free_device_list)(rl, 0);  // the references moved to arr
  *list = arr;
  return rn + static_cast<ssize_t>(vs.size());
}

EXPORT void libusb_free_device_list(libusb_device** list, int unref) {
  if (list == nullptr) return;
  std::vector<libusb_device*> reals;
  {
    Locked L;
    if (!g_lists.count(list)) {
      L.lk.unlock();
      REAL(libusb_free_device_list)(list, unref);
      return;
    }
    g_lists.erase(list);
    for (libusb_device** p = list; *p != nullptr; p++) {
      if (VDev* v = vdev_of(*p)) {
        if (unref) unref_locked(v);
      } else {
        reals.push_back(*p);
      }
    }
  }
  if (unref)
    for (libusb_device* d : reals) REAL(libusb_unref_device)(d);
  free(list);
}

EXPORT libusb_device* libusb_ref_device(libusb_device* dev) {
  {
    Locked L;
    if (VDev* v = vdev_of(dev)) {
      v->refs++;
      return dev;
    }
  }
  return REAL(libusb_ref_device)(dev);
}

EXPORT void libusb_unref_device(libusb_device* dev) {
  {
    Locked L;
    if (VDev* v = vdev_of(dev)) {
      unref_locked(v);
      return;
    }
  }
  if (dev != nullptr) REAL(libusb_unref_device)(dev);
}

#define VIRTUAL_DEV(dev, v, call) \
  Locked L;                       \
  VDev* v = vdev_of(dev);         \
  if (v == nullptr) {             \
    L.lk.unlock();                \
    return call;                  \
  }

EXPORT int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  VIRTUAL_DEV(dev, v, REAL(libusb_get_device_descriptor)(dev, desc));
  std::vector<uint8_t> r = v->dev->device_descriptor();
  desc->bLength = r[0];
  desc->bDescriptorType = r[1];
  desc->bcdUSB = static_cast<uint16_t>(r[2] | (r[3] << 8));
  desc->bDeviceClass = r[4];
  desc->bDeviceSubClass = r[5];
  desc->bDeviceProtocol = r[6];
  desc->bMaxPacketSize0 = r[7];
  desc->idVendor = static_cast<uint16_t>(r[8] | (r[9] << 8));
  desc->idProduct = static_cast<uint16_t>(r[10] | (r[11] << 8));
  desc->bcdDevice = static_cast<uint16_t>(r[12] | (r[13] << 8));
  desc->iManufacturer = r[14];
  desc->iProduct = r[15];
  desc->iSerialNumber = r[16];
  desc->bNumConfigurations = r[17];
  return 0;
}

EXPORT int libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                        struct libusb_config_descriptor** config) {
  VIRTUAL_DEV(dev, v, REAL(libusb_get_config_descriptor)(dev, index, config));
  if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
  ConfigHolder* h = build_config(*v->dev);
  g_configs.insert(&h->cfg);
  *config = &h->cfg;
  return 0;
}

EXPORT int libusb_get_active_config_descriptor(libusb_device* dev,
                                               struct libusb_config_descriptor** config) {
  {
    Locked L;
    if (vdev_of(dev) == nullptr) {
      L.lk.unlock();
      return REAL(libusb_get_active_config_descriptor)(dev, config);
    }
  }
  return libusb_get_config_descriptor(dev, 0, config);
}

EXPORT int libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                 struct libusb_config_descriptor** config) {
  {
    Locked L;
    if (vdev_of(dev) == nullptr) {
      L.lk.unlock();
      return REAL(libusb_get_config_descriptor_by_value)(dev, value, config);
    }
  }
  if (value != 1) return LIBUSB_ERROR_NOT_FOUND;
  return libusb_get_config_descriptor(dev, 0, config);
}

EXPORT void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  if (config == nullptr) return;
  {
    Locked L;
    if (g_configs.erase(config)) {
      delete reinterpret_cast<ConfigHolder*>(config);
      return;
    }
  }
  REAL(libusb_free_config_descriptor)(config);
}

EXPORT uint8_t libusb_get_bus_number(libusb_device* dev) {
  VIRTUAL_DEV(dev, v, REAL(libusb_get_bus_number)(dev));
  return v->dev->bus;
}

EXPORT uint8_t libusb_get_port_number(libusb_device* dev) {
  VIRTUAL_DEV(dev, v, REAL(libusb_get_port_number)(dev));
  return v->dev->port;
}

EXPORT int libusb_get_port_numbers(libusb_device* dev, uint8_t* ports, int len) {
  VIRTUAL_DEV(dev, v, REAL(libusb_get_port_numbers)(dev, ports, len));
  if (len < 2) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = 1;  // root hub port, then the probe's port on the bench hub
  ports[1] = v->dev->port;
  return 2;
}

EXPORT int libusb_get_port_path(libusb_context* c, libusb_device* dev, uint8_t* path,
                                uint8_t len) {
  libusb_context* r;
  {
    Locked L;
    if (vdev_of(dev) == nullptr) {
      r = real_ctx(c);
      L.lk.unlock();
      return REAL(libusb_get_port_path)(r, dev, path, len);
    }
  }
  return libusb_get_port_numbers(dev, path, len);
}

EXPORT libusb_device* libusb_get_parent(libusb_device* dev) {
  VIRTUAL_DEV(dev, v, REAL(libusb_get_parent)(dev));
  (void)v;
  return nullptr;
}

EXPORT uint8_t libusb_get_device_address(libusb_device* dev) {
  VIRTUAL_DEV(dev, v, REAL(libusb_get_device_address)(dev));
  return v->dev->address;
}

EXPORT int libusb_get_device_speed(libusb_device* dev) {
  VIRTUAL_DEV(dev, v, REAL(libusb_get_device_speed)(dev));
  return v->dev->high_speed ? LIBUSB_SPEED_HIGH : LIBUSB_SPEED_FULL;
}

EXPORT int libusb_get_max_packet_size(libusb_device* dev, unsigned char ep) {
  VIRTUAL_DEV(dev, v, REAL(libusb_get_max_packet_size)(dev, ep));
  if (ep == 0) return 64;
  if (!ep_valid(*v->dev, ep)) return LIBUSB_ERROR_NOT_FOUND;
  return static_cast<int>(v->dev->packet_size);
}

EXPORT int libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char ep) {
  {
    Locked L;
    if (vdev_of(dev) == nullptr) {
      L.lk.unlock();
      return REAL(libusb_get_max_iso_packet_size)(dev, ep);
    }
  }
  return libusb_get_max_packet_size(dev, ep);
}

// ---------------------------------------------------------------------------------------
// Handles

EXPORT int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  VIRTUAL_DEV(dev, v, REAL(libusb_open)(dev, handle));
  if (v->gone || !v->dev->attached || v->dev->generation != v->gen) return LIBUSB_ERROR_NO_DEVICE;
  auto* h = new VHandle;
  h->vdev = v;
  v->refs++;
  g_handles.insert(h);
  *handle = reinterpret_cast<libusb_device_handle*>(h);
  return 0;
}

EXPORT libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* c, uint16_t vid,
                                                            uint16_t pid) {
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(c, &list);
  libusb_device_handle* h = nullptr;
  for (ssize_t i = 0; i < n && h == nullptr; i++) {
    struct libusb_device_descriptor d;
    if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vid && d.idProduct == pid)
      if (libusb_open(list[i], &h) != 0) h = nullptr;
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  return h;
}

EXPORT void libusb_close(libusb_device_handle* handle) {
  {
    Locked L;
    VHandle* h = vhandle_of(handle);
    if (h != nullptr) {
      SimCtx* s = h->vdev->ctx;
      // Transfers still pending on the handle are dropped without a callback.
      s->pending.erase(std::remove_if(s->pending.begin(), s->pending.end(),
                                      [&](const Pending& p) { return p.h == h; }),
                       s->pending.end());
      Device& d = *h->vdev->dev;
      if (d.claim_owner == h) d.claim_owner = nullptr;
      g_handles.erase(h);
      unref_locked(h->vdev);
      delete h;
      return;
    }
  }
  if (handle != nullptr) REAL(libusb_close)(handle);
}

EXPORT libusb_device* libusb_get_device(libusb_device_handle* handle) {
  {
    Locked L;
    if (VHandle* h = vhandle_of(handle)) return reinterpret_cast<libusb_device*>(h->vdev);
  }
  return REAL(libusb_get_device)(handle);
}

#define VIRTUAL_HANDLE(handle, h, call) \
  Locked L;                             \
  VHandle* h = vhandle_of(handle);      \
  if (h == nullptr) {                   \
    L.lk.unlock();                      \
    return call;                        \
  }                                     \
  Device& d = *h->vdev->dev;            \
  if (!d.attached || d.generation != h->vdev->gen) return LIBUSB_ERROR_NO_DEVICE;

EXPORT int libusb_get_configuration(libusb_device_handle* handle, int* config) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_get_configuration)(handle, config));
  (void)h;
  *config = 1;
  return 0;
}

EXPORT int libusb_set_configuration(libusb_device_handle* handle, int config) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_set_configuration)(handle, config));
  if (config != 1 && config != -1) return LIBUSB_ERROR_NOT_FOUND;
  if (d.claim_owner != nullptr && d.claim_owner != h) return LIBUSB_ERROR_BUSY;
  return 0;
}

EXPORT int libusb_claim_interface(libusb_device_handle* handle, int iface) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_claim_interface)(handle, iface));
  if (iface != 0) return LIBUSB_ERROR_NOT_FOUND;
  if (d.claim_owner != nullptr && d.claim_owner != h) return LIBUSB_ERROR_BUSY;
  if (d.kernel_driver && !d.driver_detached) {
    if (!h->auto_detach || L.b.refuse_detach(d)) return LIBUSB_ERROR_BUSY;
    d.driver_detached = true;
  }
  d.claim_owner = h;
  h->claimed = true;
  return 0;
}

EXPORT int libusb_release_interface(libusb_device_handle* handle, int iface) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_release_interface)(handle, iface));
  if (iface != 0 || !h->claimed) return LIBUSB_ERROR_NOT_FOUND;
  h->claimed = false;
  if (d.claim_owner == h) d.claim_owner = nullptr;
  if (h->auto_detach && d.kernel_driver) d.driver_detached = false;
  return 0;
}

EXPORT int libusb_set_interface_alt_setting(libusb_device_handle* handle, int iface, int alt) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_set_interface_alt_setting)(handle, iface, alt));
  if (iface != 0 || !h->claimed || alt != 0) return LIBUSB_ERROR_NOT_FOUND;
  return 0;
}

EXPORT int libusb_clear_halt(libusb_device_handle* handle, unsigned char ep) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_clear_halt)(handle, ep));
  (void)h;
  return ep_valid(d, ep) ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

EXPORT int libusb_reset_device(libusb_device_handle* handle) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_reset_device)(handle));
  (void)h;
  d.in_queue.clear();
  d.function->restart();
  L.b.cv.notify_all();
  return 0;
}

EXPORT int libusb_alloc_streams(libusb_device_handle* handle, uint32_t n, unsigned char* eps,
                                int neps) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_alloc_streams)(handle, n, eps, neps));
  (void)h;
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

EXPORT int libusb_free_streams(libusb_device_handle* handle, unsigned char* eps, int neps) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_free_streams)(handle, eps, neps));
  (void)h;
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

EXPORT unsigned char* libusb_dev_mem_alloc(libusb_device_handle* handle, size_t len) {
  {
    Locked L;
    if (vhandle_of(handle) != nullptr) return nullptr;
  }
  return REAL(libusb_dev_mem_alloc)(handle, len);
}

EXPORT int libusb_dev_mem_free(libusb_device_handle* handle, unsigned char* buf, size_t len) {
  {
    Locked L;
    if (vhandle_of(handle) != nullptr) return LIBUSB_ERROR_NOT_SUPPORTED;
  }
  return REAL(libusb_dev_mem_free)(handle, buf, len);
}

EXPORT int libusb_get_bos_descriptor(libusb_device_handle* handle,
                                     struct libusb_bos_descriptor** bos) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_get_bos_descriptor)(handle, bos));
  (void)h;
  return LIBUSB_ERROR_NOT_SUPPORTED;
}

EXPORT int libusb_kernel_driver_active(libusb_device_handle* handle, int iface) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_kernel_driver_active)(handle, iface));
  (void)h;
  if (iface != 0) return LIBUSB_ERROR_NOT_FOUND;
  return d.kernel_driver && !d.driver_detached ? 1 : 0;
}

EXPORT int libusb_detach_kernel_driver(libusb_device_handle* handle, int iface) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_detach_kernel_driver)(handle, iface));
  (void)h;
  if (iface != 0 || !d.kernel_driver || d.driver_detached) return LIBUSB_ERROR_NOT_FOUND;
  if (L.b.refuse_detach(d)) return LIBUSB_ERROR_ACCESS;
  d.driver_detached = true;
  return 0;
}

EXPORT int libusb_attach_kernel_driver(libusb_device_handle* handle, int iface) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_attach_kernel_driver)(handle, iface));
  (void)h;
  if (iface != 0 || !d.kernel_driver) return LIBUSB_ERROR_NOT_FOUND;
  if (d.claim_owner != nullptr) return LIBUSB_ERROR_BUSY;
  if (!d.driver_detached) return LIBUSB_ERROR_BUSY;
  d.driver_detached = false;
  return 0;
}

EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_set_auto_detach_kernel_driver)(handle, enable));
  h->auto_detach = enable != 0;
  return 0;
}

// ---------------------------------------------------------------------------------------
// Transfers

EXPORT int libusb_control_transfer(libusb_device_handle* handle, uint8_t type, uint8_t req,
                                   uint16_t value, uint16_t index, unsigned char* data,
                                   uint16_t len, unsigned int timeout) {
  VIRTUAL_HANDLE(handle, h,
                 REAL(libusb_control_transfer)(handle, type, req, value, index, data, len, timeout));
  if (len > 0 && data == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  return control(h, type, req, value, index, data, len);
}

EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                              unsigned char* data, int length) {
  VIRTUAL_HANDLE(handle, h, REAL(libusb_get_string_descriptor_ascii)(handle, index, data, length));
  (void)h;
  if (index == 0 || length <= 0 || data == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  std::string s = d.string_at(index);
  if (s.empty()) return LIBUSB_ERROR_PIPE;
  size_t n = std::min(s.size(), static_cast<size_t>(length - 1));
  memcpy(data, s.data(), n);
  data[n] = 0;
  return static_cast<int>(n);
}

EXPORT int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char ep,
                                unsigned char* data, int length, int* transferred,
                                unsigned int timeout) {
  VHandle* h;
  {
    Locked L;
    h = vhandle_of(handle);
  }
  if (h == nullptr)
    return REAL(libusb_bulk_transfer)(handle, ep, data, length, transferred, timeout);
  return sync_transfer(h, ep, data, length, transferred, timeout);
}

EXPORT int libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char ep,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout) {
  VHandle* h;
  {
    Locked L;
    h = vhandle_of(handle);
  }
  if (h == nullptr)
    return REAL(libusb_interrupt_transfer)(handle, ep, data, length, transferred, timeout);
  return sync_transfer(h, ep, data, length, transferred, timeout);
}

EXPORT int libusb_submit_transfer(struct libusb_transfer* t) {
  Locked L;
  VHandle* h = t != nullptr ? vhandle_of(t->dev_handle) : nullptr;
  if (h == nullptr) {
    L.lk.unlock();
    return REAL(libusb_submit_transfer)(t);
  }
  SimCtx* s = h->vdev->ctx;
  Device& d = *h->vdev->dev;
  if (!d.attached || d.generation != h->vdev->gen || !g_ctxs.count(s)) return LIBUSB_ERROR_NO_DEVICE;
  for (auto& p : s->pending)
    if (p.t == t) return LIBUSB_ERROR_BUSY;
  if (t->length < 0 || (t->buffer == nullptr && t->length > 0)) return LIBUSB_ERROR_INVALID_PARAM;
  t->actual_length = 0;
  switch (t->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL: {
      if (t->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE)) return LIBUSB_ERROR_INVALID_PARAM;
      const uint8_t* sp = t->buffer;
      uint16_t value = static_cast<uint16_t>(sp[2] | (sp[3] << 8));
      uint16_t index = static_cast<uint16_t>(sp[4] | (sp[5] << 8));
      uint16_t len = static_cast<uint16_t>(sp[6] | (sp[7] << 8));
      if (static_cast<int>(len) > t->length - LIBUSB_CONTROL_SETUP_SIZE) return LIBUSB_ERROR_INVALID_PARAM;
      int rc = control(h, sp[0], sp[1], value, index, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, len);
      t->status = rc >= 0 ? LIBUSB_TRANSFER_COMPLETED
                          : rc == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE
                                                         : LIBUSB_TRANSFER_STALL;
      t->actual_length = rc >= 0 ? rc : 0;
      s->done.push_back(t);
      L.b.cv.notify_all();
      return 0;
    }
    case LIBUSB_TRANSFER_TYPE_BULK:
    case LIBUSB_TRANSFER_TYPE_INTERRUPT: {
      int u = usable(h);
      if (u != 0) return u;
      if (!ep_valid(d, t->endpoint)) return LIBUSB_ERROR_NOT_FOUND;
      Clock::time_point deadline = t->timeout == 0
                                       ? Clock::time_point::max()
                                       : Clock::now() + std::chrono::milliseconds(t->timeout);
      s->pending.push_back({t, h, deadline});
      L.b.cv.notify_all();
      return 0;
    }
    default:
      return LIBUSB_ERROR_NOT_SUPPORTED;
  }
}

EXPORT int libusb_cancel_transfer(struct libusb_transfer* t) {
  {
    Locked L;
    VHandle* h = t != nullptr ? vhandle_of(t->dev_handle) : nullptr;
    if (h != nullptr) {
      SimCtx* s = h->vdev->ctx;
      for (auto it = s->pending.begin(); it != s->pending.end(); ++it) {
        if (it->t != t) continue;
        s->pending.erase(it);
        t->status = LIBUSB_TRANSFER_CANCELLED;
        t->actual_length = 0;
        s->done.push_back(t);
        L.b.cv.notify_all();
        return 0;
      }
      return LIBUSB_ERROR_NOT_FOUND;
    }
  }
  return REAL(libusb_cancel_transfer)(t);
}

EXPORT void libusb_free_transfer(struct libusb_transfer* t) {
  if (t == nullptr) return;
  {
    Locked L;
    for (SimCtx* s : g_ctxs) {
      s->pending.erase(std::remove_if(s->pending.begin(), s->pending.end(),
                                      [&](const Pending& p) { return p.t == t; }),
                       s->pending.end());
      s->done.erase(std::remove(s->done.begin(), s->done.end(), t), s->done.end());
    }
  }
  REAL(libusb_free_transfer)(t);
}

// ---------------------------------------------------------------------------------------
// Event handling

EXPORT int libusb_handle_events_timeout_completed(libusb_context* c, struct timeval* tv,
                                                  int* completed) {
  SimCtx* s;
  {
    Locked L;
    s = c == nullptr ? default_ctx(L.lk) : sim_ctx(c);
  }
  if (s == nullptr) return REAL(libusb_handle_events_timeout_completed)(c, tv, completed);
  return handle_events(s, tv, completed);
}

EXPORT int libusb_handle_events_timeout(libusb_context* c, struct timeval* tv) {
  return libusb_handle_events_timeout_completed(c, tv, nullptr);
}

EXPORT int libusb_handle_events(libusb_context* c) {
  struct timeval tv = {60, 0};
  return libusb_handle_events_timeout_completed(c, &tv, nullptr);
}

EXPORT int libusb_handle_events_completed(libusb_context* c, int* completed) {
  struct timeval tv = {60, 0};
  return libusb_handle_events_timeout_completed(c, &tv, completed);
}

EXPORT int libusb_handle_events_locked(libusb_context* c, struct timeval* tv) {
  SimCtx* s;
  {
    Locked L;
    s = sim_ctx(c);
  }
  if (s == nullptr) return REAL(libusb_handle_events_locked)(c, tv);
  return handle_events(s, tv, nullptr);
}

EXPORT int libusb_get_next_timeout(libusb_context* c, struct timeval* tv) {
  libusb_context* r;
  {
    Locked L;
    SimCtx* s = sim_ctx(c);
    if (s != nullptr && (!s->pending.empty() || !s->done.empty() || !s->events.empty())) {
      tv->tv_sec = 0;
      tv->tv_usec = s->done.empty() && s->events.empty() ? 1000 : 0;
      return 1;
    }
    r = real_ctx(c);
  }
  return REAL(libusb_get_next_timeout)(r, tv);
}

#define FORWARD_CTX(ret, name)                       \
  EXPORT ret name(libusb_context* c) {               \
    libusb_context* r;                               \
    {                                                \
      Locked L;                                      \
      r = real_ctx(c);                               \
    }                                                \
    return REAL(name)(r);                            \
  }

FORWARD_CTX(int, libusb_try_lock_events)
FORWARD_CTX(void, libusb_lock_events)
FORWARD_CTX(void, libusb_unlock_events)
FORWARD_CTX(int, libusb_event_handling_ok)
FORWARD_CTX(int, libusb_event_handler_active)
FORWARD_CTX(void, libusb_lock_event_waiters)
FORWARD_CTX(void, libusb_unlock_event_waiters)
FORWARD_CTX(int, libusb_pollfds_handle_timeouts)
FORWARD_CTX(const struct libusb_pollfd**, libusb_get_pollfds)

EXPORT void libusb_interrupt_event_handler(libusb_context* c) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
    L.b.cv.notify_all();
  }
  REAL(libusb_interrupt_event_handler)(r);
}

EXPORT int libusb_wait_for_event(libusb_context* c, struct timeval* tv) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
  }
  return REAL(libusb_wait_for_event)(r, tv);
}

EXPORT void libusb_set_pollfd_notifiers(libusb_context* c, libusb_pollfd_added_cb added,
                                        libusb_pollfd_removed_cb removed, void* user) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
  }
  REAL(libusb_set_pollfd_notifiers)(r, added, removed, user);
}

EXPORT int libusb_wrap_sys_device(libusb_context* c, intptr_t sys_dev,
                                  libusb_device_handle** handle) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
  }
  return REAL(libusb_wrap_sys_device)(r, sys_dev, handle);
}

EXPORT int libusb_get_ss_endpoint_companion_descriptor(
    libusb_context* c, const struct libusb_endpoint_descriptor* ep,
    struct libusb_ss_endpoint_companion_descriptor** out) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
  }
  return REAL(libusb_get_ss_endpoint_companion_descriptor)(r, ep, out);
}

EXPORT int libusb_get_usb_2_0_extension_descriptor(
    libusb_context* c, struct libusb_bos_dev_capability_descriptor* cap,
    struct libusb_usb_2_0_extension_descriptor** out) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
  }
  return REAL(libusb_get_usb_2_0_extension_descriptor)(r, cap, out);
}

EXPORT int libusb_get_ss_usb_device_capability_descriptor(
    libusb_context* c, struct libusb_bos_dev_capability_descriptor* cap,
    struct libusb_ss_usb_device_capability_descriptor** out) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
  }
  return REAL(libusb_get_ss_usb_device_capability_descriptor)(r, cap, out);
}

EXPORT int libusb_get_container_id_descriptor(libusb_context* c,
                                              struct libusb_bos_dev_capability_descriptor* cap,
                                              struct libusb_container_id_descriptor** out) {
  libusb_context* r;
  {
    Locked L;
    r = real_ctx(c);
  }
  return REAL(libusb_get_container_id_descriptor)(r, cap, out);
}

// ---------------------------------------------------------------------------------------
// Hot-plug

EXPORT int libusb_hotplug_register_callback(libusb_context* c, int events, int flags, int vid,
                                            int pid, int cls, libusb_hotplug_callback_fn fn,
                                            void* user, libusb_hotplug_callback_handle* handle) {
  SimCtx* s;
  {
    Locked L;
    install_hook(L.b);
    s = c == nullptr ? default_ctx(L.lk) : sim_ctx(c);
  }
  if (s == nullptr)
    return REAL(libusb_hotplug_register_callback)(c, events, flags, vid, pid, cls, fn, user,
                                                  handle);
  if (fn == nullptr || events == 0 ||
      (events & ~(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)))
    return LIBUSB_ERROR_INVALID_PARAM;
  if ((vid != LIBUSB_HOTPLUG_MATCH_ANY && (vid & ~0xFFFF)) ||
      (pid != LIBUSB_HOTPLUG_MATCH_ANY && (pid & ~0xFFFF)) ||
      (cls != LIBUSB_HOTPLUG_MATCH_ANY && (cls & ~0xFF)))
    return LIBUSB_ERROR_INVALID_PARAM;
  HotplugCb cb{0, events, vid, pid, cls, fn, user};
  if (s->real_ok) {
    auto* tr = new Tramp{s, fn, user};
    int rh = -1;
    if (REAL(libusb_hotplug_register_callback)(s->real, events, flags, vid, pid, cls,
                                               hotplug_tramp, tr, &rh) == 0) {
      cb.real_handle = rh;
      cb.tramp = tr;
    } else {
      delete tr;
    }
  }
  std::vector<VDev*> present;
  {
    Locked L;
    cb.handle = s->next_cb++;
    s->cbs.push_back(cb);
    if (flags & LIBUSB_HOTPLUG_ENUMERATE) {
      for (auto& d : L.b.devices) {
        if (!d->attached || !cb_matches(cb, *d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) continue;
        VDev* v = vdev_for(s, d.get());
        v->refs++;
        present.push_back(v);
      }
    }
  }
  if (handle != nullptr) *handle = cb.handle;
  bool drop = false;
  for (VDev* v : present) {
    if (!drop && fn(as_ctx(s), reinterpret_cast<libusb_device*>(v),
                    LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user) == 1)
      drop = true;
    Locked L;
    unref_locked(v);
  }
  if (drop) libusb_hotplug_deregister_callback(c, cb.handle);
  return 0;
}

EXPORT void libusb_hotplug_deregister_callback(libusb_context* c,
                                               libusb_hotplug_callback_handle handle) {
  int real_handle = -1;
  Tramp* tr = nullptr;
  libusb_context* r = nullptr;
  {
    Locked L;
    SimCtx* s = sim_ctx(c);
    if (s == nullptr) {
      L.lk.unlock();
      REAL(libusb_hotplug_deregister_callback)(c, handle);
      return;
    }
    for (auto it = s->cbs.begin(); it != s->cbs.end(); ++it) {
      if (it->handle != handle) continue;
      real_handle = it->real_handle;
      tr = it->tramp;
      s->cbs.erase(it);
      break;
    }
    r = s->real;
  }
  if (real_handle >= 0) REAL(libusb_hotplug_deregister_callback)(r, real_handle);
  delete tr;
}

EXPORT void* libusb_hotplug_get_user_data(libusb_context* c,
                                          libusb_hotplug_callback_handle handle) {
  {
    Locked L;
    SimCtx* s = sim_ctx(c);
    if (s != nullptr) {
      for (auto& cb : s->cbs)
        if (cb.handle == handle) return cb.user;
      return nullptr;
    }
  }
  return REAL(libusb_hotplug_get_user_data)(c, handle);
}
