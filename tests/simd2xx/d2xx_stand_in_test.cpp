// The stand-in driver libraries as the probe server loads them (dlopen from bin/, entry
// points by name). Built twice: with the bench preloaded on simprobe/configs/ftdi.json
// they reach its device model (node list, MPSSE round trip, simprobe-ctl injection,
// packet log); without it they list nothing and open nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/d2xx_api.h"
#include "common/scratch_dir.h"

namespace {

#ifdef WITH_BENCH
// The bench in this process writes its packet log and answers simprobe-ctl under names of
// its own, so another run of the suite beside this one never reaches it.
const bool kPrivateLog = pellow_test::private_packet_log();
const bool kPrivateCtl = pellow_test::private_ctl_socket("simd2xx");
#endif

struct Lib {
  void* h = nullptr;
  std::string prefix;
  Lib(const std::string& path, const char* pfx) : prefix(pfx) { h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
  ~Lib() {
    if (h) dlclose(h);
  }
  template <typename Fn>
  Fn fn(const char* entry) {
    return reinterpret_cast<Fn>(dlsym(h, (prefix + entry).c_str()));
  }
};

const std::string kBin = PELLOW_BIN_DIR;

#ifdef WITH_BENCH

TEST(D2xxStandIn, ListsOpensAndShiftsThroughTheModel) {
  Lib ft(kBin + "/libftd2xx.so", "FT_");
  ASSERT_NE(ft.h, nullptr) << dlerror();
  ASSERT_EQ(ft.fn<d2xx_SetVIDPID_fn>("SetVIDPID")(0x0403, 0x6010), D2XX_OK);
  uint32_t n = 0;
  ASSERT_EQ(ft.fn<d2xx_CreateDeviceInfoList_fn>("CreateDeviceInfoList")(&n), D2XX_OK);
  ASSERT_EQ(n, 2u);
  d2xx_node_t nodes[2];
  uint32_t count = 2;
  ASSERT_EQ(ft.fn<d2xx_GetDeviceInfoList_fn>("GetDeviceInfoList")(nodes, &count), D2XX_OK);
  EXPECT_STREQ(nodes[0].serial, "FT01A");
  EXPECT_STREQ(nodes[1].serial, "FT01B");

  d2xx_handle_t h = nullptr;
  ASSERT_EQ(ft.fn<d2xx_OpenEx_fn>("OpenEx")(const_cast<char*>("FT01A"), 1, &h), D2XX_OK);
  ASSERT_EQ(ft.fn<d2xx_SetBitMode_fn>("SetBitMode")(h, 0x6B, 2), D2XX_OK);
  const uint8_t cmd[] = {0x84, 0x39, 0x01, 0x00, 0x12, 0x34, 0x87};
  uint32_t w = 0, got = 0;
  ASSERT_EQ(ft.fn<d2xx_Write_fn>("Write")(h, cmd, sizeof cmd, &w), D2XX_OK);
  uint8_t buf[4] = {};
  ASSERT_EQ(ft.fn<d2xx_Read_fn>("Read")(h, buf, 2, &got), D2XX_OK);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  // The recorded state, as a test reads it in-process.
  auto state = reinterpret_cast<long (*)(const char*, char*, size_t)>(dlsym(RTLD_DEFAULT, "simprobe_d2xx_state"));
  ASSERT_NE(state, nullptr);
  char st[2048];
  ASSERT_GT(state("FT01A", st, sizeof st), 0);
  EXPECT_NE(std::string(st).find("\"loopback\":true"), std::string::npos) << st;
  EXPECT_NE(std::string(st).find("\"bit_mode\":2"), std::string::npos) << st;
  EXPECT_EQ(state("FT09", st, sizeof st), -1);

  // A status injected from outside the process through the control socket.
  std::string ctl = kBin + "/simprobe-ctl d2xx '{\"entry\":\"Read\",\"status\":4,\"serial\":\"FT01A\"}'";
  ASSERT_EQ(system(ctl.c_str()), 0);
  EXPECT_EQ(ft.fn<d2xx_Read_fn>("Read")(h, buf, 2, &got), D2XX_IO_ERROR);
  EXPECT_EQ(ft.fn<d2xx_Read_fn>("Read")(h, buf, 2, &got), D2XX_OK);
  EXPECT_EQ(ft.fn<d2xx_Close_fn>("Close")(h), D2XX_OK);

  std::ifstream in(getenv("SIMPROBE_LOG"));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(" FT01A OUT 84 39 01 00 12 34 87\n"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find(" FT01A IN 12 34\n"), std::string::npos) << ss.str();

  // The other libraries have no nodes on this bench.
  Lib hid(kBin + "/libHidport.so", "FM_");
  ASSERT_NE(hid.h, nullptr) << dlerror();
  ASSERT_EQ(hid.fn<d2xx_CreateDeviceInfoList_fn>("CreateDeviceInfoList")(&n), D2XX_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(hid.fn<d2xx_OpenEx_fn>("OpenEx")(const_cast<char*>("FT01A"), 1, &h), D2XX_DEVICE_NOT_FOUND);
}

#else

TEST(D2xxStandIn, WithoutTheBenchListsNothing) {
  for (const char* name : {"libftd2xx.so", "libHidport.so", "libUsbport.so"}) {
    Lib lib(kBin + "/" + name, name[3] == 'f' ? "FT_" : "FM_");
    ASSERT_NE(lib.h, nullptr) << dlerror();
    uint32_t n = 7;
    EXPECT_EQ(lib.fn<d2xx_CreateDeviceInfoList_fn>("CreateDeviceInfoList")(&n), D2XX_OK) << name;
    EXPECT_EQ(n, 0u) << name;
    d2xx_node_t node;
    uint32_t count = 1;
    EXPECT_EQ(lib.fn<d2xx_GetDeviceInfoList_fn>("GetDeviceInfoList")(&node, &count), D2XX_OK);
    EXPECT_EQ(count, 0u);
    d2xx_handle_t h = reinterpret_cast<d2xx_handle_t>(1);
    EXPECT_EQ(lib.fn<d2xx_OpenEx_fn>("OpenEx")(const_cast<char*>("FT01A"), 1, &h), D2XX_DEVICE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    for (const char* e : kD2xxEntryNames)
      EXPECT_NE(lib.fn<void*>(e), nullptr) << name << " " << e;
  }
  Lib noopen(kBin + "/d2xx-noopenex/libftd2xx.so", "FT_");
  ASSERT_NE(noopen.h, nullptr) << dlerror();
  EXPECT_EQ(noopen.fn<void*>("OpenEx"), nullptr);
  EXPECT_NE(noopen.fn<void*>("Close"), nullptr);
}

#endif

}  // namespace
