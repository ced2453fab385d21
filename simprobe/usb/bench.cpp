// Builds the virtual probes from the bench config and moves packets between the host's
// USB calls and each probe's firmware, with the packet log, counters, injected faults,
// NAK flow control (packet count) and the optional USB frame timing.
#include "simprobe/usb/bench.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "simprobe/bralthid/bralt_firmware.h"
#include "simprobe/fault_json.h"
#include "simprobe/ownhid/own_firmware.h"
#include "simprobe/target/sim_target.h"

#ifndef SIMPROBE_DEFAULT_CONFIG
// A build can define this to give the config path that load() uses when SIMPROBE_CONFIG is unset
// or empty.
#define SIMPROBE_DEFAULT_CONFIG ""
#endif

namespace simusb {
namespace {

using json = nlohmann::json;

// The CMSIS-DAP firmware as a probe function.
class CmsisDapFunction : public ProbeFunction {
 public:
  CmsisDapFunction(simcmsisdap::ProbeConfig cfg, simtarget::Target* t, bool hid)
      : fw_(std::move(cfg), t), hid_(hid) {}
  void receive(const uint8_t* data, size_t len,
               std::vector<std::vector<uint8_t>>* replies) override {
    // The caller's list may already hold replies, so the padding below starts at the first one
    // this call adds.
    size_t first = replies->size();
    fw_.receive(data, len, replies);
    if (hid_) {  // every HID report is a whole report
      // With a packet size of 64, a 10-byte answer goes out as 64 bytes, the last 54 of them zero.
      for (size_t i = first; i < replies->size(); i++)
        (*replies)[i].resize(fw_.config().packet_size, 0);
    }
  }
  // Packets the firmware has queued still occupy request buffers, so try_out() adds this number to
  // the unread replies before it takes another packet.
  size_t held_requests() const override { return fw_.queued_packets(); }
  std::vector<uint8_t> stream(size_t max) override { return fw_.swo_stream(max); }
  void restart() override { fw_.reset(); }
  // Borrowed pointer into this object, kept in Device::firmware; it is valid for as long as the
  // device's function lives.
  simcmsisdap::DapFirmware* firmware() { return &fw_; }

 private:
  simcmsisdap::DapFirmware fw_;
  bool hid_;
};

// Reads an unsigned setting given as a number or as text. Base 0 lets the prefix decide, so
// "0x1209" and 4617 give the same value and "010" gives 8. A missing key yields the default, while
// a wrong type throws, which during load() rejects the whole config.
unsigned to_uint(const json& v, const char* key, unsigned dflt) {
  if (!v.contains(key)) return dflt;
  const json& x = v[key];
  if (x.is_number_unsigned() || x.is_number_integer()) return x.get<unsigned>();
  if (x.is_string()) return static_cast<unsigned>(std::stoul(x.get<std::string>(), nullptr, 0));
  throw std::runtime_error(std::string(key) + ": not a number");
}
bool to_bool(const json& v, const char* key, bool dflt) {
  if (!v.contains(key)) return dflt;
  if (!v[key].is_boolean()) throw std::runtime_error(std::string(key) + ": not a boolean");
  return v[key].get<bool>();
}
std::string to_str(const json& v, const char* key, const std::string& dflt) {
  if (!v.contains(key)) return dflt;
  if (!v[key].is_string()) throw std::runtime_error(std::string(key) + ": not a string");
  return v[key].get<std::string>();
}

// Appends the low byte first, the order USB descriptors use: 0x1209 becomes 09 12.
void put16(std::vector<uint8_t>* v, unsigned x) {
  v->push_back(static_cast<uint8_t>(x));
  v->push_back(static_cast<uint8_t>(x >> 8));
}

// Shared by the config's "faults" lists and by add_fault(), so both accept the same keys and
// defaults. Throws on an unknown kind before anything is stored.
Fault parse_fault(const json& j) {
  static const std::map<std::string, Fault::Kind> kinds = {
      {"no_reply", Fault::NoReply},       {"short_reply", Fault::ShortReply},
      {"late_reply", Fault::LateReply},   {"wrong_echo", Fault::WrongEcho},
      {"wrong_count", Fault::WrongCount}, {"out_stall", Fault::OutStall},
      {"detach", Fault::Detach},          {"detach_refused", Fault::DetachRefused}};
  Fault f;
  std::string k = to_str(j, "fault", "");
  auto it = kinds.find(k);
  if (it == kinds.end()) throw std::runtime_error("fault: unknown kind \"" + k + "\"");
  f.kind = it->second;
  // The mask keeps a given command in 0..255, where it can equal the first byte of a packet. -1
  // lies outside that range and so can stand for any command.
  f.cmd = j.contains("cmd") ? static_cast<int>(to_uint(j, "cmd", 0) & 0xFF) : -1;
  f.skip = to_uint(j, "skip", 0);
  f.count = to_uint(j, "count", 1);
  f.delay_ms = to_uint(j, "delay_ms", 100);
  f.bytes = to_uint(j, "bytes", 1);
  return f;
}

// Signed counterpart of to_uint(), needed for settings whose default is -1.
int to_int(const json& v, const char* key, int dflt) {
  if (!v.contains(key)) return dflt;
  const json& x = v[key];
  if (x.is_number_integer()) return x.get<int>();
  if (x.is_string()) return static_cast<int>(std::stol(x.get<std::string>(), nullptr, 0));
  throw std::runtime_error(std::string(key) + ": not a number");
}

// Turns hex text into bytes, with spaces, commas and colons allowed as separators, so "06 00,ff"
// gives three bytes. Digits are paired after the separators are dropped, so "6 0" is the single
// byte 0x60. A "0x" prefix is refused because x is not a hex digit.
std::vector<uint8_t> from_hex(const std::string& text, const std::string& where) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (isxdigit(static_cast<unsigned char>(c)))
      digits += c;
    else if (!isspace(static_cast<unsigned char>(c)) && c != ',' && c != ':')
      throw std::runtime_error(where + ": not hex text");
  if (digits.size() % 2) throw std::runtime_error(where + ": odd number of hex digits");
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The keys of a `bralthid` probe (simprobe/usb/README.md).
simbralthid::Config bralt_config(const json& p, unsigned report_size, const std::string& cfg_path, unsigned index,
                                 std::vector<uint8_t>* custom_rdesc) {
  const std::string at = "probes[" + std::to_string(index) + "].";
  simbralthid::Config c;
  c.report_size = report_size;
  c.extended = to_bool(p, "extended", true);
  c.timed_swo = to_bool(p, "timed_swo", true);
  // Both keys must be present for the baud range to count as given; one alone leaves has_baud
  // false.
  c.has_baud = p.contains("base_baud") && p.contains("max_baud");
  c.base_baud = to_uint(p, "base_baud", 0);
  c.max_baud = to_uint(p, "max_baud", 0);
  if (p.contains("clock_start")) {
    const json& x = p["clock_start"];
    // Read apart from to_uint() because the value is 64 bits wide; text goes through stoull with
    // the same prefix rule.
    c.clock_start = x.is_string() ? std::stoull(x.get<std::string>(), nullptr, 0) : x.get<uint64_t>();
  }
  if (p.contains("report_descriptor")) {
    *custom_rdesc = from_hex(to_str(p, "report_descriptor", ""), at + "report_descriptor");
    // An empty descriptor must be refused here because Device::report_descriptor() takes an empty
    // one to mean that it should build its own.
    if (custom_rdesc->empty() || custom_rdesc->size() > 4096)
      throw std::runtime_error(at + "report_descriptor: 1..4096 bytes");
  }
  if (p.contains("swo_file")) {
    std::string name = to_str(p, "swo_file", "");
    // A relative name is looked up beside the config file, not in the working directory: "swo.bin"
    // in a config at /etc/sim/bench.json becomes /etc/sim/swo.bin. If the config path has no
    // slash, the name is used as it is.
    if (!name.empty() && name[0] != '/') {
      size_t slash = cfg_path.rfind('/');
      if (slash != std::string::npos) name = cfg_path.substr(0, slash + 1) + name;
    }
    std::ifstream f(name, std::ios::binary);
    if (!f) throw std::runtime_error(at + "swo_file: cannot read " + name);
    c.swo_file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    c.swo_from_file = true;
    c.swo_rate = to_uint(p, "swo_rate", 100000);
  }
  for (const json& s : p.value("skip_seq", json::array())) c.skip_seq.insert(static_cast<uint8_t>(s.get<unsigned>()));
  c.swo_malformed = to_bool(p, "swo_malformed", false);
  unsigned n = 0;
  for (const json& j : p.value("sources", json::array())) {
    const std::string w = at + "sources[" + std::to_string(n++) + "]";
    simbralthid::SourceConfig s;
    s.id = static_cast<uint8_t>(to_uint(j, "id", 0));
    if (s.id > 15) throw std::runtime_error(w + ".id: 0..15");
    std::string unit = to_str(j, "unit", "A");
    // Just the first character of the text is kept as the unit.
    s.unit = unit.empty() ? 0 : unit[0];
    if (j.contains("scale")) {
      // at() throws when the array is too short, so a scale with one number rejects the config
      // instead of leaving the divisor at its default.
      s.scale_mul = j["scale"].at(0).get<uint32_t>();
      s.scale_div = j["scale"].at(1).get<uint32_t>();
    }
    if (j.contains("calibration")) {
      s.cal_mul = j["calibration"].at(0).get<uint32_t>();
      s.cal_div = j["calibration"].at(1).get<uint32_t>();
      s.cal_offset = j["calibration"].at(2).get<int32_t>();
    }
    s.range_share = static_cast<int8_t>(to_int(j, "range_share", -1));
    s.exclusion = static_cast<int8_t>(to_int(j, "exclusion", -1));
    s.point_share = static_cast<int8_t>(to_int(j, "point_share", -1));
    s.description = to_str(j, "description", "");
    std::string wave = to_str(j, "wave", "ramp");
    // rfind() from position 0 is a starts-with test. For "const:0x10" the text after the six
    // prefix characters is "0x10", which gives a constant of 16.
    if (wave.rfind("const:", 0) == 0) {
      s.ramp = false;
      s.const_value = static_cast<uint32_t>(std::stoul(wave.substr(6), nullptr, 0));
    } else if (wave != "ramp") {
      throw std::runtime_error(w + ".wave: \"ramp\" or \"const:N\"");
    }
    s.average = to_uint(j, "average", 0);
    if (s.average > 1023) throw std::runtime_error(w + ".average: 0..1023");
    c.sources.push_back(s);
  }
  for (const json& j : p.value("triggers", json::array())) {
    simbralthid::TriggerConfig t;
    t.gpio = static_cast<uint16_t>(to_uint(j, "gpio", 0));
    t.type = static_cast<int8_t>(to_int(j, "type", 0));
    t.description = to_str(j, "description", "");
    t.fire_ms = to_uint(j, "fire_ms", 0);
    c.triggers.push_back(t);
  }
  if (c.triggers.size() > 32) throw std::runtime_error(at + "triggers: at most 32");
  return c;
}

Bench* g_bench = nullptr;  // never destroyed: other threads may still use it at exit
std::once_flag g_once;

}  // namespace

// ---------------------------------------------------------------------------------------
// Descriptors

std::vector<uint8_t> Device::device_descriptor() const {
  // The first byte is the descriptor's own length, so the fields appended below must add up to 18
  // bytes: 2+2+3+1+2+2+2+4.
  std::vector<uint8_t> d = {18, 1};
  put16(&d, 0x0200);
  if (hid) {
    // Class 0 tells the host to take the class from the interface descriptor, where
    // config_descriptor() puts HID (3).
    d.insert(d.end(), {0x00, 0x00, 0x00});
  } else {
    d.insert(d.end(), {0xEF, 0x02, 0x01});  // miscellaneous, interface association
  }
  d.push_back(64);
  put16(&d, vid);
  put16(&d, pid);
  put16(&d, bcd);
  // String indexes for manufacturer, product and serial, which must agree with string_at(),
  // followed by the number of configurations.
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

// Builds the configuration, interface and endpoint descriptors as one block. Bytes 2 and 3 hold
// the total length and stay zero until the end, when it is known: 41 bytes for a HID probe, 39 for
// a bulk one.
std::vector<uint8_t> Device::config_descriptor() const {
  std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  if (hid) {
    // Built first because the HID descriptor below must state its exact length, also when the
    // config supplied a custom one.
    std::vector<uint8_t> rd = report_descriptor();
    c.insert(c.end(), {9, 4, 0, 0, 2, 0x03, 0x00, 0x00, 4});
    c.insert(c.end(), {9, 0x21, 0x11, 0x01, 0x00, 1, 0x22});
    put16(&c, static_cast<unsigned>(rd.size()));
    c.insert(c.end(), {7, 5, 0x81, 0x03});
    put16(&c, packet_size);
    // Polling interval of 1 for the interrupt endpoint.
    c.push_back(1);
    c.insert(c.end(), {7, 5, 0x01, 0x03});
    put16(&c, packet_size);
    c.push_back(1);
  } else {
    c.insert(c.end(), {9, 4, 0, 0, 3, 0xFF, 0x00, 0x00, 4});
    // Bulk endpoints in a fixed order: requests out, replies in, then the second IN endpoint for
    // stream data. The interface descriptor above announces three, so a change here must change
    // that count as well.
    for (uint8_t ep : {uint8_t(0x01), uint8_t(0x81), uint8_t(0x82)}) {
      c.insert(c.end(), {7, 5, ep, 0x02});
      put16(&c, packet_size);
      c.push_back(0);
    }
  }
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

std::vector<uint8_t> Device::report_descriptor() const {
  if (!custom_report_descriptor.empty()) return custom_report_descriptor;
  // Report Count: one data byte up to 255, two above.
  std::vector<uint8_t> count;
  // A size of 64 is encoded as 95 40, and a size of 512 as 96 00 02.
  if (packet_size <= 255)
    count = {0x95, static_cast<uint8_t>(packet_size)};
  else
    count = {0x96, static_cast<uint8_t>(packet_size), static_cast<uint8_t>(packet_size >> 8)};
  // The same item list serves all the HID probes, differing in usage and report size. Logical
  // Maximum takes the two-byte form because HID reads the value as signed, and a single FF would
  // mean -1.
  std::vector<uint8_t> d = {0x06, static_cast<uint8_t>(usage_page), static_cast<uint8_t>(usage_page >> 8),
                            0x09, static_cast<uint8_t>(usage),  // Usage
                            0xA1, 0x01,                         // Collection (Application)
                            0x15, 0x00,                         //   Logical Minimum 0
                            0x26, 0xFF, 0x00,                   //   Logical Maximum 255
                            0x75, 0x08};                        //   Report Size 8
  d.insert(d.end(), count.begin(), count.end());                //   Report Count
  d.insert(d.end(), {0x09, 0x01, 0x81, 0x02});                  //   Usage 1, Input (Data, Var, Abs)
  d.insert(d.end(), count.begin(), count.end());                //   Report Count
  d.insert(d.end(), {0x09, 0x01, 0x91, 0x02,                    //   Usage 1, Output (Data, Var, Abs)
                     0x95, 0x01, 0x09, 0x01, 0xB1, 0x02,        //   Report Count 1, Usage 1, Feature
                     0xC0});
  return d;
}

// The indexes are those written into the device and interface descriptors; any other index gives
// an empty string.
std::string Device::string_at(uint8_t index) const {
  switch (index) {
    case 1: return manufacturer;
    case 2: return product;
    case 3: return serial;
    case 4: return interface_name;
    default: return std::string();
  }
}

// ---------------------------------------------------------------------------------------
// Set-up

Bench& Bench::get() {
  // Threads that arrive during the first call wait until the bench is loaded and the control
  // server started. g_bench is set before the server receives it. Calling get() again from inside
  // this block on the same thread would deadlock.
  std::call_once(g_once, [] {
    g_bench = new Bench();
    start_ctl_server(*g_bench);
  });
  return *g_bench;
}

Bench::Bench() { load(); }

void Bench::load() {
  const char* log = getenv("SIMPROBE_LOG");
  if (log != nullptr && *log != 0) {
    if (strcmp(log, "-") == 0 || strcmp(log, "stderr") == 0) {
      log_fd_ = 2;
    } else {
      // Append mode keeps earlier logs and puts each write at the end of the file. If the open
      // fails, log_fd_ is negative and log_bytes() does nothing.
      log_fd_ = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
  }
  const char* path = getenv("SIMPROBE_CONFIG");
  // A non-empty environment variable wins over the built-in path.
  std::string cfg_path = (path != nullptr && *path != 0) ? path : SIMPROBE_DEFAULT_CONFIG;
  if (cfg_path.empty()) return;
  try {
    std::ifstream in(cfg_path);
    if (!in) throw std::runtime_error("cannot read " + cfg_path);
    json root = json::parse(in);
    // Targets come before probes because each probe looks up a pointer into this set while it is
    // being built.
    if (root.contains("targets")) targets_ = simtarget::Bench::from_json(root);
    if (root.contains("usb_timing")) {
      const json& t = root["usb_timing"];
      // Accepts either a bare boolean or an object with an "enabled" key; an object without that
      // key leaves timing off.
      timing = t.is_boolean() ? t.get<bool>() : to_bool(t, "enabled", false);
    }
    uint8_t next_address = 2;
    unsigned index = 0;
    for (const json& p : root.value("probes", json::array())) {
      auto d = std::make_unique<Device>();
      std::string kind = to_str(p, "kind", "cmsis-dap-v2");
      if (kind == "cmsis-dap-v1") {
        d->kind = ProbeKind::CmsisDapV1;
      } else if (kind == "cmsis-dap-v2") {
        d->kind = ProbeKind::CmsisDapV2;
      } else if (kind == "pellow-hid") {
        d->kind = ProbeKind::PellowHid;
      } else if (kind == "bralthid") {
        d->kind = ProbeKind::BraltHid;
      } else {
        throw std::runtime_error("probes[" + std::to_string(index) + "].kind: unknown \"" + kind +
                                 "\"");
      }
      // This flag selects the descriptors, makes the device full speed and sets the default for
      // kernel_driver, so a new HID kind has to be added here.
      d->hid = d->kind == ProbeKind::CmsisDapV1 || d->kind == ProbeKind::PellowHid ||
               d->kind == ProbeKind::BraltHid;
      const bool own = d->kind == ProbeKind::PellowHid;
      const bool bralt = d->kind == ProbeKind::BraltHid;
      // The default follows the position in the list, so the third probe becomes SIM1002. The
      // serial is the key for find(), the hidraw path and the counters, so it should be unique.
      d->serial = to_str(p, "serial", "SIM" + std::to_string(1000 + index));
      d->vid = static_cast<uint16_t>(to_uint(p, "vid", 0x1209));
      d->pid = static_cast<uint16_t>(to_uint(p, "pid", 0xDA42));
      d->bcd = static_cast<uint16_t>(to_uint(p, "release", 0x0100));
      d->manufacturer = to_str(p, "manufacturer", "Simbench");
      d->product = to_str(p, "product", own     ? "SimProbe PELLOW"
                                        : bralt ? "SimProbe Trace and Power"
                                                : "SimProbe CMSIS-DAP");
      d->interface_name = to_str(p, "interface", own      ? "SimProbe PELLOW"
                                                 : bralt  ? "SimProbe Trace and Power"
                                                 : d->hid ? "SimProbe CMSIS-DAP v1"
                                                          : "SimProbe CMSIS-DAP v2");
      // HID probes are full speed whatever the config says; other probes are high speed unless
      // "full_speed" is set. The packet size follows from this, 64 or 512, and the two
      // report-based kinds replace it below.
      bool full_speed = d->hid || to_bool(p, "full_speed", false);
      d->high_speed = !full_speed;
      d->packet_size = full_speed ? 64 : 512;
      if (own) {
        d->packet_size = to_uint(p, "packet_size", 64);
        if (d->packet_size < 2 || d->packet_size > 255)  // one report descriptor count byte
          throw std::runtime_error("probes[" + std::to_string(index) + "].packet_size: 2..255");
      }
      if (bralt) {
        d->packet_size = to_uint(p, "report_size", 64);
        if (d->packet_size < 2 || d->packet_size > 65535)  // two report descriptor count bytes
          throw std::runtime_error("probes[" + std::to_string(index) + "].report_size: 2..65535");
        d->usage_page = 0xFFEB;
        d->usage = 1;
      }
      // The number of request buffers. try_out() refuses packets once this many requests or unread
      // replies are outstanding, so at least one is needed for any traffic.
      d->packet_count = to_uint(p, "packet_count", 4);
      if (d->packet_count < 1 || d->packet_count > 255)
        throw std::runtime_error("probes[" + std::to_string(index) + "].packet_count: 1..255");
      d->bus = static_cast<uint8_t>(to_uint(p, "bus", 1));
      d->port = static_cast<uint8_t>(to_uint(p, "port", index + 1));
      d->address = next_address++;
      d->attached = to_bool(p, "attached", true);
      d->kernel_driver = to_bool(p, "kernel_driver", d->hid);
      std::string tname = to_str(p, "target", "");
      if (targets_ != nullptr) {
        // Without a name the probe gets the first target, or none if the list is empty. A name
        // that is not found rejects the config rather than leaving the probe silently unconnected.
        d->target = tname.empty() ? (targets_->size() ? &targets_->at(0) : nullptr)
                                  : targets_->find(tname);
        if (!tname.empty() && d->target == nullptr)
          throw std::runtime_error("probes[" + std::to_string(index) + "].target: no target \"" +
                                   tname + "\"");
      }
      if (own) {
        simownhid::Config oc;
        oc.packet_size = d->packet_size;
        oc.text_version = to_bool(p, "text_version", false);
        // Passing the struct's own value as the default keeps the firmware's built-in setting when
        // the key is absent.
        oc.version = to_uint(p, "version", oc.version);
        oc.version_text = to_str(p, "version_text", oc.version_text);
        oc.time_text = to_str(p, "time_text", oc.time_text);
        oc.date_text = to_str(p, "date_text", oc.date_text);
        // JSON object keys are text, so the command number is parsed from the key: "0x05" stores
        // its value under command 5.
        if (p.contains("count_faults"))
          for (auto& [cmd, value] : p["count_faults"].items())
            oc.count_faults[static_cast<uint8_t>(std::stoul(cmd, nullptr, 0))] =
                value.get<unsigned>();
        d->function = std::make_unique<ReportFunction<simownhid::Firmware>>(std::move(oc), d->target);
        for (const json& f : p.value("faults", json::array())) d->faults.push_back(parse_fault(f));
        devices.push_back(std::move(d));
        // Each path through the loop has to advance index before moving on, or the next probe
        // would repeat the default serial, the default port and the position named in errors.
        index++;
        continue;
      }
      if (bralt) {
        // bralt_config() also fills the device's custom report descriptor, which then replaces the
        // built one.
        d->function = std::make_unique<ReportFunction<simbralthid::Firmware>>(
            bralt_config(p, d->packet_size, cfg_path, index, &d->custom_report_descriptor), d->target);
        for (const json& f : p.value("faults", json::array())) d->faults.push_back(parse_fault(f));
        devices.push_back(std::move(d));
        index++;
        continue;
      }
      simcmsisdap::ProbeConfig pc;
      pc.serial = d->serial;
      pc.vendor_name = d->manufacturer;
      pc.product_name = d->product;
      pc.v2 = !d->hid;
      pc.packet_size = d->packet_size;
      pc.packet_count = d->packet_count;
      pc.swd = to_bool(p, "swd", true);
      pc.jtag = to_bool(p, "jtag", true);
      bool swo = to_bool(p, "swo", true);
      pc.swo_uart = swo;
      // Switching "swo" off also disables Manchester and streaming, whatever their own keys say.
      // Streaming further needs a non-HID probe, since the HID configuration has no second IN
      // endpoint.
      pc.swo_manchester = swo && to_bool(p, "swo_manchester", false);
      pc.swo_streaming = swo && !d->hid;
      pc.swo_buffer_size = to_uint(p, "swo_buffer_size", pc.swo_buffer_size);
      // The upper bound is 64 shifted left by 20, or 67108864 bytes.
      if (pc.swo_buffer_size < 64 || pc.swo_buffer_size > (64u << 20))
        throw std::runtime_error("probes[" + std::to_string(index) + "].swo_buffer_size: 64..67108864");
      pc.vendor_commands = to_bool(p, "vendor_commands", false);
      pc.firmware_version = to_str(p, "firmware_version", pc.firmware_version);
      pc.protocol_version = to_str(p, "protocol_version", pc.protocol_version);
      pc.target_vendor = to_str(p, "target_vendor", "");
      pc.target_name = to_str(p, "target_device", "");
      pc.board_vendor = to_str(p, "board_vendor", "");
      pc.board_name = to_str(p, "board_name", "");
      auto fn = std::make_unique<CmsisDapFunction>(pc, d->target, d->hid);
      // The pointer is taken before the move on the next line, which leaves fn null. The firmware
      // object itself stays at the same address.
      d->firmware = fn->firmware();
      d->function = std::move(fn);
      for (const json& f : p.value("faults", json::array())) d->faults.push_back(parse_fault(f));
      devices.push_back(std::move(d));
      index++;
    }
    // The D2XX devices share this bench's targets and packet log through the two callbacks. The
    // first resolves names by the probes' rule: no name means the first target, an unknown one
    // gives null. Capturing this is sound because the bench is never destroyed.
    d2xx.configure(
        root,
        [this](const std::string& name) -> simtarget::Target* {
          if (targets_ == nullptr) return nullptr;
          if (name.empty()) return targets_->size() ? &targets_->at(0) : nullptr;
          return targets_->find(name);
        },
        [this](const std::string& serial, const char* dir, const uint8_t* data, size_t len) {
          log_bytes(serial, dir, data, len);
        });
    // Started last, after the whole config has been accepted, so an error further up leaves the
    // targets unstarted.
    if (targets_ != nullptr) targets_->start();
  } catch (const std::exception& e) {
    fprintf(stderr, "simprobe: %s: %s\n", cfg_path.c_str(), e.what());
    // One bad entry removes every probe, including those already built, so that a program sees no
    // devices rather than part of the bench. The D2XX model is likewise set up again from an empty
    // config.
    devices.clear();
    d2xx.configure(json::object(), nullptr);
  }
}

// Detached probes are found too, which attach() depends on. If two share a serial, the first in
// config order is returned.
Device* Bench::find(const std::string& serial) {
  for (auto& d : devices)
    if (d->serial == serial) return d.get();
  return nullptr;
}

// Returns a HID probe even while it is detached, so the attached flag has to be checked
// separately.
Device* Bench::find_hidraw(const std::string& path) {
  for (auto& d : devices)
    if (d->hid && d->hidraw_path() == path) return d.get();
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Log and counters

void Bench::log_packet(Device& d, const char* dir, const uint8_t* data, size_t len) {
  log_bytes(d.serial, dir, data, len);
}

void Bench::log_bytes(const std::string& serial, const char* dir, const uint8_t* data, size_t len) {
  if (log_fd_ < 0) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::string line;
  // Room for the time, serial and direction, plus three characters for each byte: a space and two
  // hex digits.
  line.reserve(40 + 3 * len);
  char head[96];
  // Microseconds are padded to six digits, so 5 microseconds reads as .000005 and not as .5.
  snprintf(head, sizeof head, "%ld.%06ld %s %s", static_cast<long>(tv.tv_sec),
           static_cast<long>(tv.tv_usec), serial.c_str(), dir);
  line += head;
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) {
    line += ' ';
    line += hex[data[i] >> 4];
    line += hex[data[i] & 15];
  }
  line += '\n';
  // The line goes out in one write, since piecewise writes would let lines from different threads
  // mix. A failed write is ignored so that logging cannot disturb the traffic.
  ssize_t rc = ::write(log_fd_, line.data(), line.size());
  (void)rc;
}

void Bench::count(Device& d, bool out, const uint8_t* data, size_t len) {
  // Packets are grouped by their own first byte, and empty ones are counted under 0xFF. A reply is
  // grouped by the byte it finally carries, so one to command 0x05 altered by a WrongEcho fault
  // appears under 0x45.
  Counter& c = d.per_command[len ? data[0] : 0xFF];
  if (out) {
    d.total.out_packets++;
    d.total.out_bytes += len;
    c.out_packets++;
    c.out_bytes += len;
  } else {
    d.total.in_packets++;
    d.total.in_bytes += len;
    c.in_packets++;
    c.in_bytes += len;
  }
}

std::string Bench::counters_json(bool reset) {
  json root = json::object();
  auto cj = [](const Counter& c) {
    return json{{"out_packets", c.out_packets}, {"out_bytes", c.out_bytes},
                {"in_packets", c.in_packets},   {"in_bytes", c.in_bytes}};
  };
  for (auto& d : devices) {
    json j = cj(d->total);
    // Stream packets are reported apart because try_stream() does not add them to the totals.
    j["swo_packets"] = d->swo.in_packets;
    j["swo_bytes"] = d->swo.in_bytes;
    json cmds = json::object();
    for (auto& [id, c] : d->per_command) {
      char key[8];
      snprintf(key, sizeof key, "0x%02x", id);
      cmds[key] = cj(c);
    }
    j["commands"] = cmds;
    root[d->serial] = j;
    // The values are cleared after they have been copied into the result, so with mu held no
    // packet falls between two readings.
    if (reset) {
      d->total = Counter();
      d->swo = Counter();
      d->per_command.clear();
    }
  }
  return root.dump();
}

std::string Bench::flash_json(bool reset) {
  json root = json::object();
  if (targets_)
    for (size_t i = 0; i < targets_->size(); ++i) {
      simtarget::Target& t = targets_->at(i);
      // Parsing the target's text back into JSON nests it as an object instead of a quoted string.
      root[t.name()] = json::parse(t.flash_counters_json(reset));
    }
  return root.dump();
}

std::string Bench::list_text() {
  std::string s;
  for (auto& d : devices) {
    char line[160];
    snprintf(line, sizeof line, "%s %s %04x:%04x bus %u address %u %s\n", d->serial.c_str(),
             d->kind == ProbeKind::PellowHid ? "pellow-hid"
             : d->kind == ProbeKind::BraltHid ? "bralthid"
             : d->hid                        ? "cmsis-dap-v1"
                                             : "cmsis-dap-v2",
             d->vid, d->pid, d->bus, d->address,
             d->attached ? "attached" : "detached");
    s += line;
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// Faults

bool Bench::strike(Device& d, Fault::Kind kind, int cmd, Fault* hit) {
  // Uses up at most one strike, from the first matching entry in list order that has no skips
  // left. With skip 2 and count 1, the first two matching packets pass, the third is hit and the
  // entry is removed. An entry that is still skipping does not stop the search, so a later one can
  // hit the same packet.
  for (size_t i = 0; i < d.faults.size(); i++) {
    Fault& f = d.faults[i];
    if (f.kind != kind || (f.cmd >= 0 && f.cmd != cmd)) continue;
    if (f.skip > 0) {
      f.skip--;
      continue;
    }
    *hit = f;
    // A count of 0 stays until cleared, so it must not be decremented. The caller's copy is made
    // beforehand because the erase invalidates f.
    if (f.count > 0 && --f.count == 0) d.faults.erase(d.faults.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

bool Bench::refuse_detach(Device& d) {
  Fault f;
  // With -1 as the command, just faults that name no command can match.
  return strike(d, Fault::DetachRefused, -1, &f);
}

std::string Bench::add_fault(const std::string& text) {
  // An item takes one of three forms, tested in this order: "clear" empties the fault lists of the
  // chosen probes, "target" hands its contents to their targets, and anything else is a probe
  // fault. A target error stops the loop, and probes handled before it keep their new plan.
  std::string err = simprobe::apply_fault_items(
      text, "fault", "probe", devices, [](const json& x, const std::string&, const std::vector<Device*>& ds) {
        if (to_bool(x, "clear", false)) {
          for (Device* d : ds) d->faults.clear();
          return std::string();
        }
        if (x.contains("target")) {
          for (Device* d : ds) {
            if (d->target == nullptr) return "fault: probe " + d->serial + " has no target";
            std::string e = d->target->set_fault_plan_text(x["target"].dump());
            if (!e.empty()) return e;
          }
          return std::string();
        }
        // Parsed once before any list is touched, so a bad item changes no probe. Each probe then
        // gets its own copy and counts its skips and strikes separately.
        Fault f = parse_fault(x);
        for (Device* d : ds) d->faults.push_back(f);
        return std::string();
      });
  // Threads blocked in out() or in() wake and try again.
  cv.notify_all();
  return err;
}

// ---------------------------------------------------------------------------------------
// Plugging

bool Bench::detach(const std::string& serial) {
  Device* d = find(serial);
  if (d == nullptr || !d->attached) return false;
  // From here on the try functions answer Gone. The unread replies and the firmware state go as
  // well, before the hook runs, so the hook sees a finished detach. The hook is called with mu
  // held and must not lock it again.
  d->attached = false;
  d->in_queue.clear();
  d->function->restart();
  if (plug_hook != nullptr) plug_hook(d, false);
  // Wakes blocked transfers, which then return Gone instead of waiting for their timeout.
  cv.notify_all();
  return true;
}

bool Bench::attach(const std::string& serial) {
  Device* d = find(serial);
  if (d == nullptr || d->attached) return false;
  // The new address is one above the highest among all probes, detached ones included. With
  // addresses 2, 3 and 4, plugging the second probe in again gives it 5. Past 127, the highest USB
  // address, it goes back to 2.
  uint8_t top = 1;
  for (auto& x : devices) top = std::max(top, x->address);
  d->address = static_cast<uint8_t>(top + 1 > 127 ? 2 : top + 1);
  // Handles opened before the unplug carry the old number, so they keep getting Gone although the
  // probe is attached again.
  d->generation++;
  d->attached = true;
  // A fresh plug-in undoes what the host did to the old connection: the kernel driver holds the
  // interface again and no handle has it claimed.
  d->driver_detached = false;
  d->claim_owner = nullptr;
  d->in_queue.clear();
  d->function->restart();
  if (plug_hook != nullptr) plug_hook(d, true);
  cv.notify_all();
  return true;
}

// ---------------------------------------------------------------------------------------
// Endpoints

Clock::time_point Bench::reserve_slot(Device& d, int dir) {
  // Gives the start of the next free frame and books it. With 1000 microsecond frames, a call at
  // 10.3 ms gets 11 ms, and a second call at the same moment gets 12 ms. OUT (0) and IN (1) are
  // booked separately, so each direction carries one packet per frame. With timing off the answer
  // is now.
  Clock::time_point now = Clock::now();
  if (!timing) return now;
  // Full speed has frames of 1 ms, high speed has microframes of 125 microseconds.
  auto frame = (d.hid || !d.high_speed) ? std::chrono::microseconds(1000)
                                        : std::chrono::microseconds(125);
  Clock::time_point t = std::max(now, d.next_slot[dir]);
  auto since = t.time_since_epoch() % frame;  // packets go at frame starts
  if (since.count() != 0) t += frame - since;
  d.next_slot[dir] = t + frame;
  return t;
}

// Runs the request through the firmware at once and queues the replies, altered by any matching
// faults. Faults are matched against the command of the request just delivered, even if the
// firmware now releases replies to earlier, held requests.
void Bench::deliver(Device& d, const uint8_t* data, size_t len) {
  std::vector<std::vector<uint8_t>> replies;
  if (len > d.packet_size) {
    // Longer than one packet: the probe cannot take it as a command.
    std::vector<uint8_t> bad(1, simcmsisdap::kDapInvalid);
    if (d.hid) bad.resize(d.packet_size, 0);
    replies.push_back(std::move(bad));
  } else {
    d.function->receive(data, len, &replies);
  }
  const int cmd = len ? data[0] : -1;
  for (auto& r : replies) {
    Fault f;
    // Tested first, so a dropped reply does not use up strikes of the other kinds.
    if (strike(d, Fault::NoReply, cmd, &f)) continue;
    Packet p{std::move(r), Clock::now()};
    // The strike is taken before the size is checked, so a fault is spent even on a reply too
    // short to alter. Flipping this bit turns an echo of 0x02 into 0x42.
    if (strike(d, Fault::WrongEcho, cmd, &f) && !p.data.empty()) p.data[0] ^= 0x40;
    if (strike(d, Fault::WrongCount, cmd, &f) && p.data.size() > 1) p.data[1] ^= 0x01;
    if (strike(d, Fault::ShortReply, cmd, &f) && p.data.size() > f.bytes) p.data.resize(f.bytes);
    // Readers look at the front of the queue alone, so a late reply also holds back those behind
    // it and the order is kept.
    if (strike(d, Fault::LateReply, cmd, &f)) p.ready += std::chrono::milliseconds(f.delay_ms);
    d.in_queue.push_back(std::move(p));
  }
  cv.notify_all();
}

// Makes one attempt without waiting. Ok with accepted still false means the packet was NAKed and
// should be offered again; the other results are final for this packet.
Xfer Bench::try_out(Device& d, uint32_t gen, const uint8_t* data, size_t len, bool* accepted) {
  *accepted = false;
  if (!d.attached || d.generation != gen) return Xfer::Gone;
  // Held requests and unread replies share the buffers: with a packet count of 4, one held and
  // three unread is full. The test comes before the faults so that repeated attempts at one NAKed
  // packet do not use up skips or strikes.
  if (d.function->held_requests() + d.in_queue.size() >= d.packet_count) return Xfer::Ok;  // NAK
  const int cmd = len ? data[0] : -1;
  Fault f;
  // Packets that stall or cause a detach return before the log and the counters, so they appear in
  // neither.
  if (strike(d, Fault::OutStall, cmd, &f)) return Xfer::Stall;
  if (strike(d, Fault::Detach, cmd, &f)) {
    detach(d.serial);
    return Xfer::Gone;
  }
  *accepted = true;
  log_packet(d, "OUT", data, len);
  count(d, true, data, len);
  deliver(d, data, len);
  return Xfer::Ok;
}

// Makes one attempt to take a reply. Ok with got still false means that nothing is readable yet,
// either because the queue is empty or because its front is a late reply.
Xfer Bench::try_in(Device& d, uint32_t gen, std::vector<uint8_t>* pkt, size_t max, bool* got) {
  *got = false;
  if (!d.attached || d.generation != gen) return Xfer::Gone;
  if (d.in_queue.empty() || d.in_queue.front().ready > Clock::now()) return Xfer::Ok;
  // A reply larger than the caller's buffer is removed, not cut short, and its slot becomes free,
  // hence the wake-up for waiting senders.
  if (d.in_queue.front().data.size() > max) {
    d.in_queue.pop_front();  // the packet is lost in the babble
    cv.notify_all();
    return Xfer::Overflow;
  }
  *pkt = std::move(d.in_queue.front().data);
  d.in_queue.pop_front();
  *got = true;
  log_packet(d, "IN", pkt->data(), pkt->size());
  count(d, false, pkt->data(), pkt->size());
  cv.notify_all();  // a request buffer is free again
  return Xfer::Ok;
}

// Takes stream data straight from the function, at most one packet's worth. It passes through
// neither the reply queue nor the fault list and frees no request buffer, so no waiter needs
// waking.
Xfer Bench::try_stream(Device& d, uint32_t gen, std::vector<uint8_t>* pkt, size_t max, bool* got) {
  *got = false;
  if (!d.attached || d.generation != gen) return Xfer::Gone;
  *pkt = d.function->stream(std::min<size_t>(max, d.packet_size));
  if (pkt->empty()) return Xfer::Ok;
  *got = true;
  log_packet(d, "SWO", pkt->data(), pkt->size());
  d.swo.in_packets++;
  d.swo.in_bytes += pkt->size();
  return Xfer::Ok;
}

// Just the front of each queue matters, because later replies cannot overtake it. The result may
// lie in the past, which means a reply can be read now.
Clock::time_point Bench::next_ready() const {
  Clock::time_point t = Clock::time_point::max();
  for (auto& d : devices)
    if (d->attached && !d->in_queue.empty()) t = std::min(t, d->in_queue.front().ready);
  return t;
}

// Repeats try_out() until the packet is taken, fails or times out. The lock is released during the
// waits, so the probe may be unplugged meanwhile; the generation test in try_out() catches that on
// the next attempt.
Xfer Bench::out(std::unique_lock<std::mutex>& lk, Device& d, uint32_t gen, const uint8_t* data,
                size_t len, int timeout_ms) {
  if (timing) {
    // The slot is booked while mu is still held, so two threads cannot get the same one. The sleep
    // then runs unlocked, and as the deadline is computed afterwards, it does not shorten the
    // caller's timeout.
    Clock::time_point t = reserve_slot(d, 0);
    lk.unlock();
    std::this_thread::sleep_until(t);
    lk.lock();
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    bool accepted = false;
    Xfer x = try_out(d, gen, data, len, &accepted);
    if (x != Xfer::Ok || accepted) return x;
    if (timeout_ms < 0) {
      cv.wait(lk);
    } else if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // A buffer may have become free just as the wait ran out, so one last attempt is made before
      // reporting Timeout.
      x = try_out(d, gen, data, len, &accepted);
      return (x != Xfer::Ok || accepted) ? x : Xfer::Timeout;
    }
  }
}

Xfer Bench::in(std::unique_lock<std::mutex>& lk, Device& d, uint32_t gen, std::vector<uint8_t>* pkt,
               size_t max, int timeout_ms) {
  if (timing) {
    Clock::time_point t = reserve_slot(d, 1);
    lk.unlock();
    std::this_thread::sleep_until(t);
    lk.lock();
  }
  // Waiting forever is expressed as the latest possible time, so the deadline test below needs no
  // special case.
  auto deadline = timeout_ms < 0 ? Clock::time_point::max()
                                  : Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    bool got = false;
    Xfer x = try_in(d, gen, pkt, max, &got);
    if (x != Xfer::Ok || got) return x;
    Clock::time_point now = Clock::now();
    // Tested after an attempt, so a timeout of 0 works as a poll that still returns a reply
    // already waiting.
    if (now >= deadline) return Xfer::Timeout;
    Clock::time_point wake = deadline;
    // Nothing signals cv when a late reply becomes readable, so the wait must end by itself at
    // that time. With a delay of 100 ms and a timeout of 500 ms, the reader wakes after about 100
    // ms and not at the deadline.
    if (!d.in_queue.empty()) wake = std::min(wake, d.in_queue.front().ready);
    // With no deadline and no queued reply there is no time to wait for, so the thread sleeps
    // until it is notified.
    if (wake == Clock::time_point::max()) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, wake);
    }
  }
}

}  // namespace simusb
