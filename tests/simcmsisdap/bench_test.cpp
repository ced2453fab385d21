// The bench around the firmware: USB identity and descriptors, hidraw nodes, requests in
// flight and NAK, injected probe faults as the host meets them, hot-plug through
// simprobe-ctl, and counters that agree with the packet log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "simcmsisdap/probe_io.h"

namespace {

bool has_serial(const char* serial) {
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  bool found = false;
  for (ssize_t i = 0; i < n; i++) {
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) != 0) continue;
    unsigned char s[64] = {};
    if (libusb_get_string_descriptor_ascii(h, 3, s, sizeof s) > 0 &&
        std::string(reinterpret_cast<char*>(s)) == serial)
      found = true;
    libusb_close(h);
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return found;
}

TEST(Bench, UsbIdentityAndDescriptors) {
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  int seen = 0;
  for (ssize_t i = 0; i < n; i++) {
    libusb_device_descriptor d;
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
    if (d.idVendor != 0x1209 || d.idProduct != 0xDA42) continue;
    seen++;
    bool v2 = d.bDeviceClass == 0xEF;
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &cfg), 0);
    const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceClass, v2 ? 0xFF : 0x03);
    ASSERT_EQ(alt.bNumEndpoints, v2 ? 3 : 2);
    std::map<int, int> eps;
    for (int e = 0; e < alt.bNumEndpoints; e++)
      eps[alt.endpoint[e].bEndpointAddress] = alt.endpoint[e].wMaxPacketSize;
    if (v2) {
      EXPECT_EQ(eps, (std::map<int, int>{{0x01, 512}, {0x81, 512}, {0x82, 512}}));
      EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_HIGH);
    } else {
      EXPECT_EQ(eps, (std::map<int, int>{{0x01, 64}, {0x81, 64}}));
    }
    uint8_t ports[8];
    EXPECT_EQ(libusb_get_port_numbers(list[i], ports, 8), 2);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(list[i], &h), 0);
    EXPECT_EQ(libusb_get_device(h), list[i]);
    unsigned char s[128] = {};
    ASSERT_GT(libusb_get_string_descriptor_ascii(h, alt.iInterface, s, sizeof s), 0);
    EXPECT_NE(std::string(reinterpret_cast<char*>(s)).find("CMSIS-DAP"), std::string::npos);
    unsigned char langs[8] = {};
    EXPECT_EQ(libusb_control_transfer(h, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0300, 0, langs,
                                      sizeof langs, 1000),
              4);
    EXPECT_EQ(hex(Bytes(langs, langs + 4)), "04 03 09 04 ");
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), v2 ? 0 : 1);
    EXPECT_EQ(libusb_alloc_streams(h, 1, nullptr, 0), LIBUSB_ERROR_NOT_SUPPORTED);
    libusb_close(h);
    libusb_free_config_descriptor(cfg);
  }
  EXPECT_EQ(seen, 2);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
}

TEST(Bench, HidrawNodeAndEnumeration) {
  hid_init();
  hid_device_info* all = hid_enumerate(0x1209, 0xDA42);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->next, nullptr);  // the v2 probe has no HID interface
  EXPECT_EQ(std::wstring(all->serial_number), L"SIM0002");
  EXPECT_EQ(all->usage_page, 0xFF00);
  EXPECT_EQ(all->interface_number, 0);
  std::string path = all->path;
  hid_free_enumeration(all);
  EXPECT_EQ(hid_enumerate(0x1209, 0x0001), nullptr);
  hid_exit();

  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int size = 0;
  ASSERT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
  hidraw_report_descriptor rd = {};
  rd.size = static_cast<__u32>(size);
  ASSERT_EQ(ioctl(fd, HIDIOCGRDESC, &rd), 0);
  Bytes desc(rd.value, rd.value + size);
  EXPECT_EQ(hex(Bytes(desc.begin(), desc.begin() + 7)), "06 00 ff 09 01 a1 01 ");
  std::string h = hex(desc);
  EXPECT_LT(h.find("95 40 "), h.find("81 02 "));  // 64-byte input report
  hidraw_devinfo info = {};
  ASSERT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), 0);
  EXPECT_EQ(static_cast<uint16_t>(info.vendor), 0x1209);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(open("/dev/simprobe-hidraw-NOSUCH", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Packet count 4: four requests are taken and answered in order; a fifth is NAKed until a
// reply has been read.
TEST(Bench, FourRequestsInFlight) {
  BulkIo io;
  ASSERT_TRUE(io.ok());
  std::vector<Bytes> reqs = {{0x00, 0xfe}, {0x00, 0xff}, {0x00, 0x04}, {0x11, 0x40, 0x42, 0x0f, 0x00}};
  std::vector<Bytes> want = {{0x00, 0x01, 0x04}, {0x00, 0x02, 0x00, 0x02},
                             {0x00, 0x06, '2', '.', '1', '.', '0', 0x00}, {0x11, 0x00}};
  for (auto& r : reqs) ASSERT_EQ(io.write_raw(r, 100), static_cast<int>(r.size()));
  EXPECT_EQ(io.write_raw({0x03}, 100), LIBUSB_ERROR_TIMEOUT);
  for (auto& w : want) EXPECT_EQ(hex(io.receive(1000)), hex(w));
  EXPECT_EQ(io.write_raw({0x03}, 100), 1);
  EXPECT_EQ(hex(io.receive(1000)), "03 00 ");

  // The same through the asynchronous API: all OUTs and INs submitted at once.
  std::vector<libusb_transfer*> ts;
  std::vector<Bytes> bufs(8, Bytes(512));
  int completed = 0;
  auto cb = [](libusb_transfer* t) { ++*static_cast<int*>(t->user_data); };
  for (int i = 0; i < 8; i++) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    bool out = i < 4;
    if (out) std::copy(reqs[i].begin(), reqs[i].end(), bufs[i].begin());
    libusb_fill_bulk_transfer(t, io.h_, out ? 0x01 : 0x81, bufs[i].data(),
                              out ? static_cast<int>(reqs[i].size()) : 512, cb, &completed, 1000);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ts.push_back(t);
  }
  for (int spins = 0; completed < 8 && spins < 100; spins++) {
    timeval tv = {0, 100000};
    libusb_handle_events_timeout_completed(io.ctx_, &tv, &completed);
  }
  ASSERT_EQ(completed, 8);
  for (int i = 4; i < 8; i++) {
    EXPECT_EQ(ts[i]->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(hex(Bytes(bufs[i].begin(), bufs[i].begin() + ts[i]->actual_length)), hex(want[i - 4]));
  }
  for (auto* t : ts) libusb_free_transfer(t);
}

// Each injected probe fault, as the host meets it on either transport.
struct FaultCase {
  const char* json;
  Bytes req;
  // What the host sees; run after the fault is armed.
  void (*check)(ProbeIo& io, const Bytes& req);
};

void no_reply(ProbeIo& io, const Bytes& req) {
  ASSERT_TRUE(io.send(req));
  EXPECT_TRUE(io.receive(200).empty());
}
void short_reply(ProbeIo& io, const Bytes& req) {
  ASSERT_TRUE(io.send(req));
  EXPECT_EQ(io.receive(1000).size(), 2u);
}
void late_reply(ProbeIo& io, const Bytes& req) {
  ASSERT_TRUE(io.send(req));
  EXPECT_TRUE(io.receive(50).empty());
  EXPECT_EQ(io.receive(3000)[0], req[0]);
}
void wrong_echo(ProbeIo& io, const Bytes& req) {
  ASSERT_TRUE(io.send(req));
  EXPECT_EQ(io.receive(1000)[0], req[0] ^ 0x40);
}
void wrong_count(ProbeIo& io, const Bytes& req) {
  ASSERT_TRUE(io.send(req));  // a transfer on an unconnected port: count 0, now 1
  Bytes got = io.receive(1000);
  EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + 3)), "05 01 00 ");
}
void out_stall(ProbeIo& io, const Bytes& req) {
  EXPECT_FALSE(io.send(req));
  EXPECT_TRUE(io.receive(100).empty());
}

class Faults : public ::testing::TestWithParam<const char*> {};

TEST_P(Faults, ShowOnTheWire) {
  const bool hid = std::string(GetParam()) == "hid";
  const std::string serial = hid ? "SIM0002" : "SIM0001";
  const FaultCase cases[] = {
      {R"("fault":"no_reply","cmd":0)", {0x00, 0xfe}, no_reply},
      {R"("fault":"short_reply","bytes":2)", {0x00, 0xfe}, short_reply},
      {R"("fault":"late_reply","delay_ms":300)", {0x00, 0xfe}, late_reply},
      {R"("fault":"wrong_echo")", {0x00, 0xfe}, wrong_echo},
      {R"("fault":"wrong_count","cmd":5)", {0x05, 0x00, 0x01, 0x02}, wrong_count},
      {R"("fault":"out_stall")", {0x00, 0xfe}, out_stall},
  };
  std::unique_ptr<ProbeIo> io;
  if (hid) {
    io = std::make_unique<HidIo>();
  } else {
    io = std::make_unique<BulkIo>();
  }
  ASSERT_TRUE(io->ok());
  ASSERT_TRUE(io->send({0x03}));  // wire not connected, so transfers answer count 0
  ASSERT_FALSE(io->receive().empty());
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.json);
    std::string out;
    ASSERT_EQ(ctl("fault '{\"serial\":\"" + serial + "\"," + c.json + "}'", &out), 0) << out;
    c.check(*io, c.req);
    // One strike only: the next exchange is clean.
    EXPECT_EQ(hex(io->xfer({0x00, 0xfe})).substr(0, 9), "00 01 04 ");
  }
  // Detach in the middle of a transfer: the OUT is lost, the device is gone until attached.
  std::string out;
  ASSERT_EQ(ctl("fault '{\"serial\":\"" + serial + "\",\"fault\":\"detach\",\"cmd\":5}'", &out), 0);
  EXPECT_EQ(hex(io->xfer({0x00, 0xfe})).substr(0, 9), "00 01 04 ");
  EXPECT_FALSE(io->send({0x05, 0x00, 0x01, 0x02}));
  EXPECT_FALSE(has_serial(serial.c_str()));
  EXPECT_EQ(ctl("detach " + serial, &out), 1);  // already gone
  ASSERT_EQ(ctl("attach " + serial, &out), 0) << out;
  EXPECT_TRUE(has_serial(serial.c_str()));
  EXPECT_FALSE(io->send({0x00, 0xfe}));  // the old handle belongs to the old attachment
  io.reset();
  if (hid) {
    io = std::make_unique<HidIo>();
  } else {
    io = std::make_unique<BulkIo>();
  }
  ASSERT_TRUE(io->ok());
  EXPECT_EQ(hex(io->xfer({0x00, 0xfe})).substr(0, 9), "00 01 04 ");
}

INSTANTIATE_TEST_SUITE_P(Transports, Faults, ::testing::Values("hid", "bulk"),
                         [](const auto& info) { return std::string(info.param); });

TEST(Bench, KernelDriverDetachRefusal) {
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device_handle* h = nullptr;
  for (ssize_t i = 0; i < n && h == nullptr; i++) {
    libusb_device_descriptor d;
    libusb_get_device_descriptor(list[i], &d);
    if (d.idVendor == 0x1209 && d.bDeviceClass == 0x00) libusb_open(list[i], &h);
  }
  libusb_free_device_list(list, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);  // usbhid holds it
  std::string out;
  ASSERT_EQ(ctl("fault '{\"serial\":\"SIM0002\",\"fault\":\"detach_refused\"}'", &out), 0) << out;
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_ACCESS);
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
  EXPECT_EQ(libusb_claim_interface(h, 0), 0);
  // The HID probe speaks the same firmware over its interrupt endpoints.
  unsigned char cmd[64] = {0x00, 0xfe};
  int done = 0;
  EXPECT_EQ(libusb_interrupt_transfer(h, 0x01, cmd, 64, &done, 1000), 0);
  unsigned char rep[64] = {};
  EXPECT_EQ(libusb_interrupt_transfer(h, 0x81, rep, 64, &done, 1000), 0);
  EXPECT_EQ(done, 64);
  EXPECT_EQ(hex(Bytes(rep, rep + 3)), "00 01 04 ");
  EXPECT_EQ(libusb_release_interface(h, 0), 0);
  EXPECT_EQ(libusb_attach_kernel_driver(h, 0), 0);
  libusb_close(h);
  libusb_exit(ctx);
}

struct PlugLog {
  std::vector<std::pair<libusb_device*, int>> events;
};

int on_plug(libusb_context*, libusb_device* dev, libusb_hotplug_event ev, void* user) {
  static_cast<PlugLog*>(user)->events.push_back({dev, ev});
  return 0;
}

void pump(libusb_context* ctx, PlugLog& log, size_t want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (log.events.size() < want && std::chrono::steady_clock::now() < until) {
    timeval tv = {0, 100000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
}

TEST(Bench, HotplugThroughCtl) {
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  PlugLog enumerated;
  libusb_hotplug_callback_handle h0;
  ASSERT_EQ(libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                             LIBUSB_HOTPLUG_ENUMERATE, 0x1209, 0xDA42,
                                             LIBUSB_HOTPLUG_MATCH_ANY, on_plug, &enumerated, &h0),
            0);
  EXPECT_EQ(enumerated.events.size(), 2u);  // both probes, at registration
  libusb_hotplug_deregister_callback(ctx, h0);

  // The v2 probe's device object, held across its departure.
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device* v2 = nullptr;
  for (ssize_t i = 0; i < n; i++) {
    libusb_device_descriptor d;
    libusb_get_device_descriptor(list[i], &d);
    if (d.bDeviceClass == 0xEF) v2 = libusb_ref_device(list[i]);
  }
  libusb_free_device_list(list, 1);
  ASSERT_NE(v2, nullptr);

  PlugLog log;
  libusb_hotplug_callback_handle h1;
  ASSERT_EQ(libusb_hotplug_register_callback(
                ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                LIBUSB_HOTPLUG_NO_FLAGS, 0x1209, 0xDA42, LIBUSB_HOTPLUG_MATCH_ANY, on_plug, &log,
                &h1),
            0);
  std::string out;
  ASSERT_EQ(ctl("detach SIM0001", &out), 0) << out;
  EXPECT_TRUE(log.events.empty());  // callbacks run only inside event handling
  pump(ctx, log, 1);
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].first, v2);
  EXPECT_EQ(log.events[0].second, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
  libusb_device_handle* dead = nullptr;
  EXPECT_EQ(libusb_open(v2, &dead), LIBUSB_ERROR_NO_DEVICE);

  ASSERT_EQ(ctl("attach SIM0001", &out), 0) << out;
  pump(ctx, log, 2);
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[1].second, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  EXPECT_NE(log.events[1].first, v2);  // a new attachment, a new device
  libusb_device_descriptor d;
  ASSERT_EQ(libusb_get_device_descriptor(log.events[1].first, &d), 0);
  EXPECT_EQ(d.bDeviceClass, 0xEF);
  libusb_unref_device(v2);
  libusb_hotplug_deregister_callback(ctx, h1);
  libusb_exit(ctx);
}

// Peers that connect to the control socket and leave without a command (another process
// checking whether the name is taken) get no answer, and the process serving it goes on.
TEST(Bench, ControlSocketOutlivesSilentPeers) {
  ASSERT_TRUE(has_serial("SIM0001"));  // the bench, and with it the socket, is up
  const char* name = getenv("SIMPROBE_CTL");
  ASSERT_NE(name, nullptr);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t n = strlen(name);
  ASSERT_LT(n, sizeof a.sun_path);
  memcpy(a.sun_path, name, n);
  if (name[0] == '@') a.sun_path[0] = 0;
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  for (int i = 0; i < 3; i++) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << strerror(errno);
    close(fd);
  }
  std::string out;
  EXPECT_EQ(ctl("list", &out), 0) << out;
  EXPECT_NE(out.find("SIM0001"), std::string::npos) << out;
}

TEST(Bench, CountersAgreeWithLog) {
  const char* log_path = getenv("SIMPROBE_LOG");
  ASSERT_NE(log_path, nullptr);
  BulkIo bulk;
  HidIo hid;
  ASSERT_TRUE(bulk.ok() && hid.ok());
  std::string out;
  ASSERT_EQ(ctl("counters --reset", &out), 0);
  std::streamoff start;
  {
    std::ifstream f(log_path, std::ios::ate);
    start = f.tellg();
  }
  for (const Bytes& r : std::vector<Bytes>{{0x00, 0xfe}, {0x00, 0x04}, {0x11, 0x40, 0x42, 0x0f, 0x00}}) {
    EXPECT_FALSE(bulk.xfer(r).empty());
    EXPECT_FALSE(hid.xfer(r).empty());
  }
  ASSERT_EQ(ctl("counters", &out), 0);
  nlohmann::json c = nlohmann::json::parse(out);

  // Tally the log lines written since the reset: "time serial DIR bytes...".
  std::map<std::string, std::map<std::string, uint64_t>> tally;
  std::ifstream f(log_path);
  f.seekg(start);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string t, serial, dir, byte, first;
    ls >> t >> serial >> dir;
    uint64_t n = 0;
    while (ls >> byte) {
      if (n == 0) first = byte;
      n++;
    }
    std::string key = dir == "OUT" ? "out" : "in";
    tally[serial][key + "_packets"]++;
    tally[serial][key + "_bytes"] += n;
    tally[serial + "/0x" + first][key + "_packets"]++;
  }
  for (const char* serial : {"SIM0001", "SIM0002"}) {
    SCOPED_TRACE(serial);
    for (const char* k : {"out_packets", "out_bytes", "in_packets", "in_bytes"})
      EXPECT_EQ(c[serial][k].get<uint64_t>(), tally[serial][k]) << k;
    EXPECT_EQ(c[serial]["out_packets"].get<uint64_t>(), 3u);
    EXPECT_EQ(c[serial]["commands"]["0x11"]["in_packets"].get<uint64_t>(),
              tally[std::string(serial) + "/0x11"]["in_packets"]);
  }
  // HID lines start at the command byte: 64 bytes a report, no report ID.
  EXPECT_EQ(c["SIM0002"]["out_bytes"].get<uint64_t>(), 3u * 64);
  EXPECT_EQ(c["SIM0001"]["out_bytes"].get<uint64_t>(), 2u + 2 + 5);
}

// Trace from the board's ITM: read with DAP_SWO_Data on the HID probe, and from the
// streaming endpoint 0x82 on the bulk probe.
Bytes mem_write(uint32_t addr, uint32_t v) {
  return {0x05, 0x00, 0x03, 0x01, 0x02, 0x00, 0x00, 0x23, 0x05,
          static_cast<uint8_t>(addr), static_cast<uint8_t>(addr >> 8),
          static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 24), 0x0d,
          static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

void itm_setup(ProbeIo& io, uint8_t transport) {
  const Bytes lr = {0x12, 0x33, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x07};
  for (const Bytes& r : std::vector<Bytes>{
           {0x02, 0x01}, lr, {0x12, 0x10, 0x9e, 0xe7}, lr, {0x12, 0x08, 0x00},
           {0x05, 0x00, 0x01, 0x02},
           {0x05, 0x00, 0x03, 0x08, 0, 0, 0, 0, 0x04, 0, 0, 0, 0x50, 0x16, 0, 0, 0, 0xf0},
           {0x17, transport}, {0x18, 0x01}, {0x19, 0x40, 0x42, 0x0f, 0x00}, {0x1a, 0x01},
           mem_write(0xE000EDFC, 0x01000000),  // DEMCR.TRCENA
           mem_write(0xE0000FB0, 0xC5ACCE55),  // ITM lock access
           mem_write(0xE0000E80, 0x00010005),  // ITM on, trace bus ID 1
           mem_write(0xE0000E00, 0x00000001),  // stimulus port 0
       }) {
    Bytes got = io.xfer(r);
    ASSERT_FALSE(got.empty()) << hex(r);
    ASSERT_TRUE(got[0] == r[0] && (got[0] != 0x05 || got[2] == 0x01)) << hex(r) << "-> " << hex(got);
  }
  ASSERT_EQ(io.xfer(mem_write(0xE0000000, 0x41))[2], 0x01);  // one word on port 0
}

TEST(Bench, SwoTrace) {
  {
    HidIo hid;
    ASSERT_TRUE(hid.ok());
    itm_setup(hid, 1);
    Bytes got = hid.xfer({0x1c, 0x40, 0x00});
    EXPECT_EQ(hex(Bytes(got.begin(), got.begin() + 9)), "1c 01 05 00 03 41 00 00 00 ");
    EXPECT_EQ(hex(hid.xfer({0x1a, 0x00})).substr(0, 6), "1a 00 ");
  }
  BulkIo bulk;
  ASSERT_TRUE(bulk.ok());
  itm_setup(bulk, 2);
  unsigned char buf[512];
  int done = 0;
  ASSERT_EQ(libusb_bulk_transfer(bulk.h_, 0x82, buf, sizeof buf, &done, 2000), 0);
  EXPECT_EQ(hex(Bytes(buf, buf + done)), "03 41 00 00 00 ");
  EXPECT_EQ(libusb_bulk_transfer(bulk.h_, 0x82, buf, sizeof buf, &done, 50), LIBUSB_ERROR_TIMEOUT);
  // The streaming endpoint through the asynchronous API: the transfer waits for trace.
  libusb_transfer* t = libusb_alloc_transfer(0);
  int completed = 0;
  libusb_fill_bulk_transfer(
      t, bulk.h_, 0x82, buf, sizeof buf,
      [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = 1; }, &completed, 2000);
  ASSERT_EQ(libusb_submit_transfer(t), 0);
  timeval tv = {0, 20000};
  libusb_handle_events_timeout_completed(bulk.ctx_, &tv, &completed);
  EXPECT_EQ(completed, 0);
  ASSERT_EQ(bulk.xfer(mem_write(0xE0000000, 0x42))[2], 0x01);
  for (int i = 0; i < 50 && !completed; i++) {
    tv = {0, 100000};
    libusb_handle_events_timeout_completed(bulk.ctx_, &tv, &completed);
  }
  ASSERT_EQ(completed, 1);
  EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(hex(Bytes(buf, buf + t->actual_length)), "03 42 00 00 00 ");
  libusb_free_transfer(t);
  EXPECT_EQ(hex(bulk.xfer({0x1a, 0x00})), "1a 00 ");
}

// WAIT answers from the board are retried up to the TransferConfigure count.
TEST(Bench, WaitRetries) {
  BulkIo io;
  ASSERT_TRUE(io.ok());
  const Bytes lr = {0x12, 0x33, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x07};
  for (const Bytes& r : std::vector<Bytes>{{0x02, 0x01}, lr, {0x12, 0x10, 0x9e, 0xe7}, lr,
                                           {0x12, 0x08, 0x00}, {0x05, 0x00, 0x01, 0x02}})
    ASSERT_FALSE(io.xfer(r).empty());
  std::string out;
  ASSERT_EQ(ctl(R"(fault '{"serial":"SIM0001","target":{"wait_after":0,"wait_count":3}}')", &out), 0)
      << out;
  EXPECT_EQ(hex(io.xfer({0x04, 0x00, 0x03, 0x00, 0x00, 0x00})), "04 00 ");  // 3 retries
  EXPECT_EQ(hex(io.xfer({0x05, 0x00, 0x01, 0x02})), "05 01 01 77 14 a0 2b ");
  ASSERT_EQ(ctl(R"(fault '{"serial":"SIM0001","target":{"wait_after":0,"wait_count":4}}')", &out), 0);
  EXPECT_EQ(hex(io.xfer({0x05, 0x00, 0x01, 0x02})), "05 00 02 ");
  ASSERT_EQ(ctl(R"(fault '{"serial":"SIM0001","target":{}}')", &out), 0);
  EXPECT_EQ(hex(io.xfer({0x04, 0x00, 0x64, 0x00, 0x00, 0x00})), "04 00 ");
  EXPECT_EQ(hex(io.xfer({0x05, 0x00, 0x01, 0x02})), "05 01 01 77 14 a0 2b ");
}

// The shipped configs: cm4-v1.json puts the same board behind the HID probe, and the
// shipped probe table has a row that takes each shipped probe.
TEST(Bench, ShippedConfigsAgree) {
  const std::string src = PELLOW_SOURCE_DIR;
  auto load = [&](const std::string& name) {
    std::ifstream f(src + "/simprobe/configs/" + name);
    return nlohmann::json::parse(f);
  };
  nlohmann::json v2 = load("cm4.json"), v1 = load("cm4-v1.json");
  EXPECT_EQ(v2["targets"], v1["targets"]);

  std::ifstream table(src + "/Scripts/probetable.csv");
  ASSERT_TRUE(table.good());
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(table, line)) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line.compare(b, 2, "//") == 0) continue;
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string x;
    while (std::getline(ls, x, ',')) {
      size_t i = x.find_first_not_of(" \t\r\""), j = x.find_last_not_of(" \t\r\"");
      f.push_back(i == std::string::npos ? "" : x.substr(i, j - i + 1));
    }
    if (f.size() >= 12) rows.push_back(f);
  }
  auto num = [](const std::string& t) { return std::stoul(t, nullptr, 0); };
  for (const nlohmann::json* cfg : {&v2, &v1}) {
    const nlohmann::json& p = (*cfg)["probes"][0];
    bool hid = p["kind"] == "cmsis-dap-v1";
    unsigned long vid = num(p["vid"].get<std::string>()), pid = num(p["pid"].get<std::string>());
    bool taken = false;
    for (auto& r : rows) {
      if (num(r[0]) != vid || num(r[1]) != pid) continue;
      if (!hid && r[8] == "CMSIS-DAP#WINUSB") taken = true;
      if (hid && r[8] != "CMSIS-DAP#WINUSB" && num(r[9]) == 0xFF00 &&
          std::string("SimProbe CMSIS-DAP").find(r[8]) != std::string::npos)
        taken = true;
    }
    EXPECT_TRUE(taken) << p.dump();
  }
}

}  // namespace
