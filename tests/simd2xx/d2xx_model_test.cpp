// The D2XX device model in-process: node lists per library and VID:PID, the room the
// caller gives, dual-channel nodes, open/close and handle checks, injected statuses,
// silent nodes, the packet log, and the config errors.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simprobe/d2xx/d2xx_model.h"
#include "simprobe/target/sim_target.h"

namespace {

using json = nlohmann::json;
using simd2xx::Model;

constexpr int kFt = simd2xx::kFtd2xx;

json config() {
  return json::parse(R"({
    "targets": [{"name": "b", "memory": [{"kind": "ram", "base": "0x20000000", "size": "4K"}]}],
    "d2xx": [
      {"vid": "0x0403", "pid": "0x6010", "type": 6, "serials": ["FT01A", "FT01B"], "location": "0x2011"},
      {"vid": "0x0403", "pid": "0x6011", "type": 8, "serial": "FT02", "description": "Other"},
      {"vid": "0x21BD", "pid": "0x0003", "type": 4, "serial": "HP01", "library": "hidport"}
    ]})");
}

class D2xxModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench = simtarget::Bench::from_json(config());
    model.configure(
        config(), [this](const std::string& n) { return n.empty() || n == "b" ? &bench->at(0) : nullptr; },
        [this](const std::string& s, const char* dir, const uint8_t* d, size_t n) {
          log.push_back(s + " " + dir + " " + std::to_string(n));
        });
  }
  d2xx_handle_t open(const char* serial, int lib = kFt) {
    d2xx_handle_t h = nullptr;
    EXPECT_EQ(model.OpenEx(lib, const_cast<char*>(serial), 1, &h), D2XX_OK);
    return h;
  }
  std::unique_ptr<simtarget::Bench> bench;
  Model model;
  std::vector<std::string> log;
};

TEST_F(D2xxModelTest, NodeListPerLibraryAndVidPid) {
  uint32_t n = 99;
  ASSERT_EQ(model.CreateDeviceInfoList(kFt, &n), D2XX_OK);
  EXPECT_EQ(n, 3u);  // every ftd2xx node until a VID:PID is set
  ASSERT_EQ(model.SetVIDPID(kFt, 0x0403, 0x6010), D2XX_OK);
  ASSERT_EQ(model.CreateDeviceInfoList(kFt, &n), D2XX_OK);
  EXPECT_EQ(n, 2u);
  d2xx_node_t nodes[3];
  memset(nodes, 0xEE, sizeof nodes);
  uint32_t count = 3;
  ASSERT_EQ(model.GetDeviceInfoList(kFt, nodes, &count), D2XX_OK);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(nodes[0].serial, "FT01A");
  EXPECT_STREQ(nodes[1].serial, "FT01B");
  EXPECT_STREQ(nodes[0].description, "SimProbe MPSSE A");
  EXPECT_STREQ(nodes[1].description, "SimProbe MPSSE B");
  EXPECT_EQ(nodes[0].type, 6u);
  EXPECT_EQ(nodes[0].id, 0x04036010u);
  EXPECT_EQ(nodes[0].loc_id, 0x2011u);
  EXPECT_EQ(nodes[1].loc_id, 0x2012u);
  EXPECT_EQ(nodes[0].handle, nullptr);
  EXPECT_EQ(nodes[2].type, 0xEEEEEEEEu);  // nothing past the list

  // The room given is never exceeded.
  memset(nodes, 0xEE, sizeof nodes);
  count = 1;
  ASSERT_EQ(model.GetDeviceInfoList(kFt, nodes, &count), D2XX_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(nodes[1].type, 0xEEEEEEEEu);
  uint32_t vid = 0, pid = 0;
  ASSERT_EQ(model.GetVIDPID(kFt, &vid, &pid), D2XX_OK);
  EXPECT_EQ(vid << 16 | pid, 0x04036010u);

  // Each library lists its own nodes.
  ASSERT_EQ(model.CreateDeviceInfoList(simd2xx::kHidport, &n), D2XX_OK);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(model.CreateDeviceInfoList(simd2xx::kUsbport, &n), D2XX_OK);
  EXPECT_EQ(n, 0u);
  d2xx_handle_t h = nullptr;
  EXPECT_EQ(model.OpenEx(kFt, const_cast<char*>("HP01"), 1, &h), D2XX_DEVICE_NOT_FOUND);
}

TEST_F(D2xxModelTest, OpenCloseAndHandles) {
  d2xx_handle_t a = open("FT01A");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(model.is_open("FT01A"));
  d2xx_handle_t again = nullptr;
  EXPECT_EQ(model.OpenEx(kFt, const_cast<char*>("FT01A"), 1, &again), D2XX_DEVICE_NOT_OPENED);
  EXPECT_EQ(model.OpenEx(kFt, const_cast<char*>("FT09"), 1, &again), D2XX_DEVICE_NOT_FOUND);
  EXPECT_EQ(model.OpenEx(kFt, const_cast<char*>("FT01A"), 8, &again), D2XX_INVALID_PARAMETER);
  EXPECT_EQ(model.OpenEx(kFt, reinterpret_cast<void*>(uintptr_t(0x2012)), 4, &again), D2XX_OK);  // by location
  EXPECT_EQ(model.Close(kFt, again), D2XX_OK);

  d2xx_node_t nodes[3];
  uint32_t count = 3;
  model.GetDeviceInfoList(kFt, nodes, &count);
  EXPECT_EQ(nodes[0].flags & 1, 1u);
  EXPECT_EQ(nodes[0].handle, a);

  EXPECT_EQ(model.Close(simd2xx::kHidport, a), D2XX_INVALID_HANDLE);  // another library's view
  EXPECT_EQ(model.Close(kFt, a), D2XX_OK);
  uint32_t q = 0;
  EXPECT_EQ(model.GetQueueStatus(kFt, a, &q), D2XX_INVALID_HANDLE);  // stale after close
  EXPECT_EQ(model.Close(kFt, a), D2XX_INVALID_HANDLE);
  EXPECT_EQ(model.Close(kFt, nullptr), D2XX_INVALID_HANDLE);
  d2xx_handle_t b = open("FT01A");
  EXPECT_NE(a, b);  // a new open is a new handle
}

// Write, then the reply bytes queued at once; every Write and non-empty Read is logged.
TEST_F(D2xxModelTest, WriteReadLogAndPins) {
  d2xx_handle_t h = open("FT01A");
  ASSERT_EQ(model.SetBitMode(kFt, h, 0x6B, D2XX_BITMODE_MPSSE), D2XX_OK);
  const uint8_t cmd[] = {0xAA, 0x80, 0xFA, 0x6B, 0x81, 0x87};
  uint32_t w = 0, q = 0, got = 0;
  ASSERT_EQ(model.Write(kFt, h, cmd, sizeof cmd, &w), D2XX_OK);
  EXPECT_EQ(w, sizeof cmd);
  ASSERT_EQ(model.GetQueueStatus(kFt, h, &q), D2XX_OK);
  EXPECT_EQ(q, 3u);
  uint8_t buf[8] = {};
  ASSERT_EQ(model.Read(kFt, h, buf, 2, &got), D2XX_OK);  // fewer than queued is fine
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(buf[0], 0xFA);
  EXPECT_EQ(buf[1], 0xAA);
  ASSERT_EQ(model.Read(kFt, h, buf, 8, &got), D2XX_OK);  // more than queued: what there is
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buf[0], 0xFE);  // TCK 0, inputs ADBUS2/4/7 high
  uint8_t pins = 0;
  ASSERT_EQ(model.GetBitMode(kFt, h, &pins), D2XX_OK);
  EXPECT_EQ(pins, 0xFE);
  EXPECT_EQ(model.engine("FT01A")->low_value(), 0xFA);
  ASSERT_EQ(model.Read(kFt, h, buf, 8, &got), D2XX_OK);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"FT01A OUT 6", "FT01A IN 2", "FT01A IN 1"}));
  // Purge drops unread replies.
  model.Write(kFt, h, cmd, 1, &w);
  ASSERT_EQ(model.Purge(kFt, h, D2XX_PURGE_RX_TX), D2XX_OK);
  model.GetQueueStatus(kFt, h, &q);
  EXPECT_EQ(q, 0u);
  EXPECT_EQ(model.SetUSBParameters(kFt, h, 100, 0), D2XX_INVALID_PARAMETER);
  EXPECT_EQ(model.SetUSBParameters(kFt, h, 4096, 4096), D2XX_OK);
}

TEST_F(D2xxModelTest, InjectedStatusesAndSilentNode) {
  d2xx_handle_t h = open("FT01A");
  model.SetBitMode(kFt, h, 0, D2XX_BITMODE_MPSSE);
  ASSERT_EQ(model.inject(R"({"entry": "Write", "status": 4, "serial": "FT01A", "skip": 1})"), "");
  const uint8_t bad = 0xAB;
  uint32_t w = 99, got = 0, q = 0;
  EXPECT_EQ(model.Write(kFt, h, &bad, 1, &w), D2XX_OK);  // skipped
  EXPECT_EQ(model.Write(kFt, h, &bad, 1, &w), D2XX_IO_ERROR);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(model.Write(kFt, h, &bad, 1, &w), D2XX_OK);  // count 1: spent
  model.GetQueueStatus(kFt, h, &q);
  EXPECT_EQ(q, 4u);  // the failed write reached no device

  // A list fault with a serial hits the library listing it; count 0 lasts until cleared.
  ASSERT_EQ(model.inject(R"([{"entry": "CreateDeviceInfoList", "status": 18, "serial": "HP01", "count": 0}])"), "");
  uint32_t n = 0;
  EXPECT_EQ(model.CreateDeviceInfoList(kFt, &n), D2XX_OK);
  EXPECT_EQ(model.CreateDeviceInfoList(simd2xx::kHidport, &n), D2XX_OTHER_ERROR);
  EXPECT_EQ(model.CreateDeviceInfoList(simd2xx::kHidport, &n), D2XX_OTHER_ERROR);
  ASSERT_EQ(model.inject(R"({"serial": "HP01", "clear": true})"), "");
  EXPECT_EQ(model.CreateDeviceInfoList(simd2xx::kHidport, &n), D2XX_OK);

  // Silent: writes are taken whole, nothing ever comes back.
  ASSERT_EQ(model.inject(R"({"serial": "FT01A", "silent": true})"), "");
  uint8_t buf[8];
  model.Read(kFt, h, buf, sizeof buf, &got);  // drain nothing: silence hides the queue
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(model.Write(kFt, h, &bad, 1, &w), D2XX_OK);
  EXPECT_EQ(w, 1u);
  model.GetQueueStatus(kFt, h, &q);
  EXPECT_EQ(q, 0u);
  ASSERT_EQ(model.inject(R"({"serial": "FT01A", "silent": false})"), "");
  model.GetQueueStatus(kFt, h, &q);
  EXPECT_EQ(q, 4u);  // only what came before the silence

  EXPECT_NE(model.inject(R"({"entry": "Frobnicate"})"), "");
  EXPECT_EQ(model.inject(R"({"serial": "NOPE", "silent": true})"), "d2xx: no node NOPE");
  EXPECT_EQ(model.inject(R"({"serial": 7, "silent": true})"), "d2xx: serial: not a string");
  EXPECT_EQ(model.inject(R"([{"serial": "FT01A", "clear": true}, 5])"), "d2xx: not an object");
  EXPECT_NE(model.inject("{"), "");
}

// Serial and description fill their fields without a terminator when they are as long
// as the field; the next node's fields are untouched.
TEST(D2xxModel, LongTextsFillFieldsExactly) {
  Model m;
  m.configure(json::parse(R"({"d2xx": [{"serial": "0123456789ABCDEFXYZ", "description": ")" +
                          std::string(70, 'd') + R"("}]})"),
              nullptr);
  d2xx_node_t nodes[2];
  memset(nodes, 0xEE, sizeof nodes);
  uint32_t count = 2;
  ASSERT_EQ(m.GetDeviceInfoList(kFt, nodes, &count), D2XX_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::string(nodes[0].serial, 16), "0123456789ABCDEF");
  EXPECT_EQ(std::string(nodes[0].description, 64), std::string(64, 'd'));
  EXPECT_EQ(nodes[1].flags, 0xEEEEEEEEu);
}

TEST(D2xxModel, ConfigErrorsNameTheKey) {
  struct Case {
    const char* json;
    const char* key;
  } cases[] = {
      {R"({"d2xx": [{"type": 5}]})", "d2xx[0].type"},
      {R"({"d2xx": [{}, {"vid": "0x10000"}]})", "d2xx[1]"},
      {R"({"d2xx": [{"library": "other"}]})", "d2xx[0].library"},
      {R"({"d2xx": [{"target": "none"}]})", "d2xx[0].target"},
      {R"({"d2xx": [{"serials": []}]})", "d2xx[0].serials"},
      {R"({"d2xx": [{"colour": 1}]})", "d2xx[0].colour"},
      {R"({"d2xx": [{"faults": [{"entry": "Nope"}]}]})", "d2xx[0].faults[0].entry"},
      {R"({"d2xx": {}})", "d2xx"},
  };
  for (const Case& c : cases) {
    Model m;
    try {
      m.configure(json::parse(c.json), [](const std::string&) { return nullptr; });
      ADD_FAILURE() << c.json << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.key, 0), 0u) << e.what();
    }
  }
}

}  // namespace
