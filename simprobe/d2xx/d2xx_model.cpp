// The D2XX-style device model: config, node lists, handles, injected statuses and the
// entry points, each of which checks its arguments the way a driver library would and
// answers at once (nothing here waits).
#include "simprobe/d2xx/d2xx_model.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "simprobe/fault_json.h"

namespace simd2xx {

namespace {

using json = nlohmann::json;

// The values index kD2xxEntryNames in entry_index() and are what strike() compares with
// Fault::entry, so the order here must stay that of the name table. kEntries comes last because it
// is the loop bound.
enum Entry {
  kOpenEx, kClose, kRead, kWrite, kResetDevice, kPurge, kSetTimeouts, kGetQueueStatus, kGetStatus,
  kCreateDeviceInfoList, kGetDeviceInfoList, kSetLatencyTimer, kSetBitMode, kGetBitMode,
  kSetUSBParameters, kSetVIDPID, kGetVIDPID, kEntries
};

// handle_of() puts index + 1 into 12 bits, so this limit must stay below 4096.
constexpr size_t kMaxNodes = 256;
// node_of() compares everything above the low 24 bits with this tag; those 24 bits carry the
// generation and the node index.
constexpr uintptr_t kHandleTag = 0xD2000000u;

// Takes an unsigned JSON number or a string, which stoul reads in base 0: "0x0403" is hex and
// "010" is octal 8. A negative JSON number, an unreadable string or one above 32 bits falls
// through to the single throw at the end.
uint32_t number(const json& j, const std::string& key, const char* name, uint32_t dflt) {
  if (!j.contains(name)) return dflt;
  const json& v = j[name];
  try {
    if (v.is_number_unsigned()) return v.get<uint32_t>();
    if (v.is_string()) {
      size_t used = 0;
      unsigned long x = std::stoul(v.get<std::string>(), &used, 0);
      // Comparing used with the length refuses trailing characters: "12ab" stops after 2 of 4 and
      // is an error, not 12.
      if (used == v.get<std::string>().size() && x <= 0xFFFFFFFFul) return uint32_t(x);
    }
  } catch (const std::exception&) {
  }
  throw std::runtime_error(key + "." + name + ": not a number");
}

std::string text(const json& j, const std::string& key, const char* name, const std::string& dflt) {
  if (!j.contains(name)) return dflt;
  if (!j[name].is_string()) throw std::runtime_error(key + "." + name + ": not a string");
  return j[name].get<std::string>();
}

bool flag(const json& j, const std::string& key, const char* name, bool dflt) {
  if (!j.contains(name)) return dflt;
  if (!j[name].is_boolean()) throw std::runtime_error(key + "." + name + ": not a boolean");
  return j[name].get<bool>();
}

// Returns the Entry value of a name, or -1 for an unknown one, which both callers turn into an
// error.
int entry_index(const std::string& name) {
  for (int i = 0; i < kEntries; ++i)
    if (name == kD2xxEntryNames[i]) return i;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Configuration and injection

void Model::configure(const json& root, const TargetLookup& targets, Logger log) {
  std::lock_guard<std::mutex> g(mu_);
  log_ = std::move(log);
  // The old state goes before the new config is read, so a throw further down leaves just the
  // devices built so far. Destroying the nodes also ends every Mpsse that engine() has handed out,
  // and clearing libs_ drops the snapshots whose indexes point into nodes_.
  nodes_.clear();
  faults_.clear();
  libs_.clear();
  wires_.clear();
  if (!root.contains("d2xx")) return;
  const json& arr = root["d2xx"];
  if (!arr.is_array()) throw std::runtime_error("d2xx: not an array");
  static const std::map<std::string, int> libraries = {
      {"ftd2xx", kFtd2xx}, {"hidport", kHidport}, {"usbport", kUsbport}};
  for (size_t i = 0; i < arr.size(); ++i) {
    const json& d = arr[i];
    std::string key = "d2xx[" + std::to_string(i) + "]";
    if (!d.is_object()) throw std::runtime_error(key + ": not an object");
    // Unknown keys are refused, since a misspelt one would otherwise silently leave its setting at
    // the default.
    for (auto& [k, v] : d.items()) {
      static const char* known[] = {"vid", "pid", "type", "serial", "serials", "description",
                                    "location", "library", "target", "silent", "faults"};
      bool ok = false;
      for (const char* n : known) ok = ok || k == n;
      if (!ok) throw std::runtime_error(key + "." + k + ": unknown key");
    }
    uint32_t vid = number(d, key, "vid", 0x0403), pid = number(d, key, "pid", 0x6010);
    // Checked while still 32 bits wide, because the casts to uint16_t below would cut a larger
    // value down without notice.
    if (vid > 0xFFFF || pid > 0xFFFF) throw std::runtime_error(key + ": vid and pid are 16 bits");
    uint32_t type = number(d, key, "type", 6);
    if (type != 4 && type != 6 && type != 8) throw std::runtime_error(key + ".type: must be 4, 6 or 8");
    std::vector<std::string> serials;
    // When both keys are present "serials" wins and "serial" is not read.
    if (d.contains("serials")) {
      if (!d["serials"].is_array() || d["serials"].empty())
        throw std::runtime_error(key + ".serials: a non-empty list of strings");
      for (auto& s : d["serials"]) {
        if (!s.is_string()) throw std::runtime_error(key + ".serials: a non-empty list of strings");
        serials.push_back(s.get<std::string>());
      }
    } else {
      serials.push_back(text(d, key, "serial", "FTSIM" + std::to_string(i)));
    }
    std::string lib_name = text(d, key, "library", "ftd2xx");
    auto lib = libraries.find(lib_name);
    if (lib == libraries.end()) throw std::runtime_error(key + ".library: ftd2xx, hidport or usbport");
    std::string tname = text(d, key, "target", "");
    // The lookup is asked even with an empty name, so that it can pick the default. Only a name
    // that was given and not found is an error; a null target without a name leaves the node
    // unwired, which Mpsse handles by reading the line as high.
    simtarget::Target* t = targets ? targets(tname) : nullptr;
    if (!tname.empty() && t == nullptr) throw std::runtime_error(key + ".target: no target \"" + tname + "\"");
    std::shared_ptr<TargetWire> wire;
    if (t != nullptr) {
      // One TargetWire per board, shared by all nodes wired to it: its mutex and its SWD lookahead
      // belong to the board, and two copies would each clock the target without knowing of the
      // other.
      auto& w = wires_[t];
      if (!w) w = std::make_shared<TargetWire>(t);
      wire = w;
    }
    std::string desc = text(d, key, "description", "SimProbe MPSSE");
    // Device 2 without a location starts at 0x1011 + 32 = 0x1031, and its second serial gets
    // 0x1032.
    uint32_t loc = number(d, key, "location", 0x1011 + 16 * uint32_t(i));
    bool silent = flag(d, key, "silent", false);
    for (size_t c = 0; c < serials.size(); ++c) {
      if (nodes_.size() >= kMaxNodes) throw std::runtime_error(key + ": more than 256 nodes");
      Node n;
      n.library = lib->second;
      n.type = type;
      n.vid = uint16_t(vid);
      n.pid = uint16_t(pid);
      n.location = loc + uint32_t(c);
      n.serial = serials[c];
      // The letter wraps after Z, so the 27th serial is "A" again.
      n.description = serials.size() > 1 ? desc + " " + char('A' + c % 26) : desc;
      n.silent = silent;
      // The engine sits behind a unique_ptr, so its address survives the moves of Node while
      // nodes_ grows.
      n.mpsse = std::make_unique<Mpsse>(type, wire);
      nodes_.push_back(std::move(n));
    }
    if (d.contains("faults")) {
      if (!d["faults"].is_array()) throw std::runtime_error(key + ".faults: not a list");
      for (size_t f = 0; f < d["faults"].size(); ++f) {
        const json& fj = d["faults"][f];
        std::string fkey = key + ".faults[" + std::to_string(f) + "]";
        if (!fj.is_object()) throw std::runtime_error(fkey + ": not an object");
        int e = entry_index(text(fj, fkey, "entry", ""));
        if (e < 0) throw std::runtime_error(fkey + ".entry: not an entry point name");
        // Each serial gets its own copy, so skip and count run separately per node. Here the
        // default count is 0, which lasts until cleared, while inject() defaults to 1 strike.
        for (auto& s : serials)
          faults_.push_back({e, number(fj, fkey, "status", D2XX_IO_ERROR), s, number(fj, fkey, "skip", 0),
                             number(fj, fkey, "count", 0)});
      }
    }
  }
}

std::string Model::inject(const std::string& json_text) {
  std::lock_guard<std::mutex> g(mu_);
  return simprobe::apply_fault_items(
      json_text, "d2xx", "node", nodes_,
      [&](const json& x, const std::string& serial, const std::vector<Node*>& hit) -> std::string {
        // One item does one thing, tried in the order clear, silent, entry; once "clear" is true
        // or "silent" is present, the remaining keys of the item are not looked at.
        if (flag(x, "d2xx", "clear", false)) {
          for (Node* n : hit) n->silent = false;
          // Walks backwards so that an erase does not shift the entries still to be visited. With
          // a serial, faults armed without one stay, even though they also strike that node.
          for (size_t i = faults_.size(); i-- > 0;)
            if (serial.empty() || faults_[i].serial == serial) faults_.erase(faults_.begin() + long(i));
          return "";
        }
        if (x.contains("silent")) {
          bool s = flag(x, "d2xx", "silent", true);
          for (Node* n : hit) n->silent = s;
          return "";
        }
        int e = entry_index(text(x, "d2xx", "entry", ""));
        if (e < 0) return "d2xx.entry: not an entry point name";
        faults_.push_back({e, number(x, "d2xx", "status", D2XX_IO_ERROR), serial, number(x, "d2xx", "skip", 0),
                           number(x, "d2xx", "count", 1)});
        return "";
      });
}

// An injected status for this call, if one strikes. A fault with a serial hits calls on
// that node, or list calls of the library that lists it.
bool Model::strike(int entry, int library, const Node* node, uint32_t* status) {
  // Faults are tried in the order they were armed and the first that is ready wins. One that is
  // still skipping uses up a skip and lets a later match strike the same call.
  for (size_t i = 0; i < faults_.size(); ++i) {
    Fault& f = faults_[i];
    if (f.entry != entry) continue;
    if (!f.serial.empty()) {
      if (node != nullptr) {
        if (node->serial != f.serial) continue;
      } else {
        // No node means a library-wide call, or an OpenEx that matched nothing. The serial then
        // only has to belong to some node of the calling library; the VID/PID filter plays no
        // part.
        bool listed = false;
        for (auto& n : nodes_) listed = listed || (n.serial == f.serial && n.library == library);
        if (!listed) continue;
      }
    }
    // With skip 2 and count 1, the first two matching calls pass, the third gets the status and
    // the fault is erased.
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    *status = f.status;
    // A count of 0 is never decremented, so such a fault stays armed. Erasing inside the loop
    // works because the function returns right after it.
    if (f.count > 0 && --f.count == 0) faults_.erase(faults_.begin() + long(i));
    return true;
  }
  return false;
}

d2xx_handle_t Model::handle_of(size_t index) const {
  // Node 0 on its first opening (generation 1) gives 0xD2001001, on its second 0xD2002001. The
  // index is stored plus one so that the low 12 bits are never zero. Only 12 bits of the
  // generation fit, so values repeat after 4096 openings.
  uintptr_t v = kHandleTag | (uintptr_t(nodes_[index].generation & 0xFFF) << 12) | uintptr_t(index + 1);
  return reinterpret_cast<d2xx_handle_t>(v);
}

Model::Node* Model::node_of(int library, d2xx_handle_t h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  // On 64-bit hosts this also requires the upper half to be zero. A null handle fails here.
  if ((v & ~uintptr_t(0xFFFFFF)) != kHandleTag) return nullptr;
  size_t index = (v & 0xFFF);
  if (index == 0 || index > nodes_.size()) return nullptr;
  Node& n = nodes_[index - 1];
  // Rebuilding the handle compares the generation too, so one kept from before a Close and reopen
  // is refused. A handle used through another library is refused as well.
  if (!n.open || n.library != library || handle_of(index - 1) != h) return nullptr;
  return &n;
}

std::vector<size_t> Model::visible(int library) const {
  std::vector<size_t> out;
  auto it = libs_.find(library);
  // With both at 0 the filter is off; as soon as either is set, both must match exactly. find() is
  // used because operator[] would insert a state and cannot be called in a const method.
  uint32_t vid = it == libs_.end() ? 0 : it->second.vid, pid = it == libs_.end() ? 0 : it->second.pid;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (n.library != library) continue;
    if ((vid != 0 || pid != 0) && (n.vid != vid || n.pid != pid)) continue;
    out.push_back(i);
  }
  return out;
}

Mpsse* Model::engine(const std::string& serial) {
  // The lock covers the search only. The caller works on the engine outside it, so the pointer
  // must not be kept across configure(). With duplicate serials the first node answers.
  std::lock_guard<std::mutex> g(mu_);
  for (auto& n : nodes_)
    if (n.serial == serial) return n.mpsse.get();
  return nullptr;
}

std::string Model::state(const std::string& serial) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& n : nodes_) {
    if (n.serial != serial) continue;
    const Mpsse& m = *n.mpsse;
    json pins = json::array();
    const auto& log = m.pin_log();
    // Starts at the last 32 entries: a log of 40 starts at 8. The comparison comes first because
    // the unsigned subtraction would wrap for a shorter log.
    for (size_t i = log.size() > 32 ? log.size() - 32 : 0; i < log.size(); ++i)
      pins.push_back({log[i].cmd, log[i].value, log[i].dir});
    json j = {{"open", n.open},           {"bit_mode", n.bit_mode},     {"low_value", m.low_value()},
              {"low_dir", m.low_dir()},   {"high_value", m.high_value()}, {"high_dir", m.high_dir()},
              {"select", m.select_jtag() ? "jtag" : "swd"},             {"divisor", m.divisor()},
              {"divide_by_5", m.divide_by_5()}, {"clock_hz", m.clock_hz()}, {"loopback", m.loopback()},
              {"cycles", m.cycles()},     {"pins", pins}};
    return j.dump();
  }
  return "";
}

bool Model::is_open(const std::string& serial) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& n : nodes_)
    if (n.serial == serial) return n.open;
  return false;
}

// ---------------------------------------------------------------------------------------
// Entry points

#define INJECT(entry, node)                               \
  do {                                                    \
    uint32_t injected_status;                             \
    if (strike(entry, library, node, &injected_status)) { \
      return injected_status;                             \
    }                                                     \
  } while (0)

// Needs library and h in scope and mu_ held; it declares n and may return from the enclosing
// method. The handle is resolved before the fault is tried, so a call with a bad handle uses up
// neither skips nor strikes.
#define HANDLE_NODE(entry)                       \
  Node* n = node_of(library, h);                 \
  if (n == nullptr) return D2XX_INVALID_HANDLE;  \
  INJECT(entry, n)

// Finds the node by serial (flags 1), description (2) or location (4), considering the library's
// nodes but not its SetVIDPID filter. Calls with bad arguments return before INJECT and leave
// faults untouched.
d2xx_status_t Model::OpenEx(int library, void* arg, uint32_t flags, d2xx_handle_t* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (out == nullptr) return D2XX_INVALID_PARAMETER;
  *out = nullptr;
  if (flags != 1 && flags != 2 && flags != 4) return D2XX_INVALID_PARAMETER;
  // For a location, arg is the number itself and not a pointer, so null simply means location 0.
  if (arg == nullptr && flags != 4) return D2XX_INVALID_PARAMETER;
  // nodes_.size() stands for "not found"; the loop ends at the first match. Texts are compared
  // over at most 64 or 128 characters, so longer ones that agree that far count as equal.
  size_t found = nodes_.size();
  for (size_t i = 0; i < nodes_.size() && found == nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (n.library != library) continue;
    if (flags == 1)
      found = strncmp(n.serial.c_str(), static_cast<const char*>(arg), 64) == 0 ? i : found;
    else if (flags == 2)
      found = strncmp(n.description.c_str(), static_cast<const char*>(arg), 128) == 0 ? i : found;
    else
      found = n.location == uint32_t(reinterpret_cast<uintptr_t>(arg)) ? i : found;
  }
  INJECT(kOpenEx, found < nodes_.size() ? &nodes_[found] : nullptr);
  if (found == nodes_.size()) return D2XX_DEVICE_NOT_FOUND;
  Node& n = nodes_[found];
  if (n.open) return D2XX_DEVICE_NOT_OPENED;  // held by another handle
  n.open = true;
  // Must come before handle_of(), so that the new handle differs from the one of the previous
  // opening.
  n.generation++;
  n.bit_mode = 0;
  // A fresh handle starts outside MPSSE mode with no half-received command. Until SetBitMode
  // selects MPSSE, Mpsse::write() drops what it is given.
  n.mpsse->set_mode(false, 0);
  n.mpsse->purge_rx();
  *out = handle_of(found);
  return D2XX_OK;
}

d2xx_status_t Model::Close(int library, d2xx_handle_t h) {
  std::lock_guard<std::mutex> g(mu_);
  // An injected status returns before anything changes: the node stays open and the handle remains
  // valid.
  HANDLE_NODE(kClose);
  n->open = false;
  n->mpsse->set_mode(false, 0);
  n->mpsse->purge_rx();
  return D2XX_OK;
}

d2xx_status_t Model::Read(int library, d2xx_handle_t h, void* buf, uint32_t count, uint32_t* got) {
  std::lock_guard<std::mutex> g(mu_);
  // Cleared before the handle check, so failing calls also report 0 bytes.
  if (got != nullptr) *got = 0;
  HANDLE_NODE(kRead);
  // Comes after the injection, so a call with bad pointers can still use up a fault.
  if (got == nullptr || (buf == nullptr && count != 0)) return D2XX_INVALID_PARAMETER;
  // Replies queued before the node fell silent are not taken out; they can be read once the
  // silence ends.
  if (n->silent) return D2XX_OK;
  // Hands over what is queued, up to count: asking for 10 with 3 waiting gives D2XX_OK and 3.
  size_t k = n->mpsse->read(static_cast<uint8_t*>(buf), count);
  *got = uint32_t(k);
  // The logger runs with mu_ held, here and in Write(), so it must not call back into Model: the
  // mutex is not recursive.
  if (k > 0 && log_) log_(n->serial, "IN", static_cast<uint8_t*>(buf), k);
  return D2XX_OK;
}

d2xx_status_t Model::Write(int library, d2xx_handle_t h, const void* buf, uint32_t count,
                           uint32_t* written) {
  std::lock_guard<std::mutex> g(mu_);
  if (written != nullptr) *written = 0;
  HANDLE_NODE(kWrite);
  if (written == nullptr || (buf == nullptr && count != 0)) return D2XX_INVALID_PARAMETER;
  // Logged before the engine runs and also for a silent node, whose bytes are then dropped yet
  // reported as written.
  if (log_ && count > 0) log_(n->serial, "OUT", static_cast<const uint8_t*>(buf), count);
  if (!n->silent) n->mpsse->write(static_cast<const uint8_t*>(buf), count);
  *written = count;
  return D2XX_OK;
}

d2xx_status_t Model::ResetDevice(int library, d2xx_handle_t h) {
  std::lock_guard<std::mutex> g(mu_);
  HANDLE_NODE(kResetDevice);
  // Only the queues are touched; bit mode, pins and the handle stay as they are.
  n->mpsse->purge_rx();
  n->mpsse->purge_tx();
  return D2XX_OK;
}

d2xx_status_t Model::Purge(int library, d2xx_handle_t h, uint32_t mask) {
  std::lock_guard<std::mutex> g(mu_);
  HANDLE_NODE(kPurge);
  // Bit 0 selects the receive side and bit 1 the transmit side. A mask of 0 is accepted and does
  // nothing.
  if (mask & ~3u) return D2XX_INVALID_PARAMETER;
  if (mask & 1) n->mpsse->purge_rx();
  if (mask & 2) n->mpsse->purge_tx();
  return D2XX_OK;
}

d2xx_status_t Model::SetTimeouts(int library, d2xx_handle_t h, uint32_t rd, uint32_t wr) {
  std::lock_guard<std::mutex> g(mu_);
  HANDLE_NODE(kSetTimeouts);
  // Recorded only: Read() and Write() do not consult the timeouts.
  n->read_timeout = rd;
  n->write_timeout = wr;
  return D2XX_OK;
}

d2xx_status_t Model::GetQueueStatus(int library, d2xx_handle_t h, uint32_t* rx) {
  std::lock_guard<std::mutex> g(mu_);
  HANDLE_NODE(kGetQueueStatus);
  if (rx == nullptr) return D2XX_INVALID_PARAMETER;
  *rx = n->silent ? 0 : uint32_t(n->mpsse->available());
  return D2XX_OK;
}

d2xx_status_t Model::GetStatus(int library, d2xx_handle_t h, uint32_t* rx, uint32_t* tx, uint32_t* ev) {
  std::lock_guard<std::mutex> g(mu_);
  HANDLE_NODE(kGetStatus);
  if (rx == nullptr || tx == nullptr || ev == nullptr) return D2XX_INVALID_PARAMETER;
  *rx = n->silent ? 0 : uint32_t(n->mpsse->available());
  *tx = 0;  // written bytes are taken at once
  *ev = 0;
  return D2XX_OK;
}

d2xx_status_t Model::CreateDeviceInfoList(int library, uint32_t* count) {
  std::lock_guard<std::mutex> g(mu_);
  if (count == nullptr) return D2XX_INVALID_PARAMETER;
  *count = 0;
  INJECT(kCreateDeviceInfoList, nullptr);
  LibState& s = libs_[library];
  // Freezes the filtered list for GetDeviceInfoList(), so a later SetVIDPID shows only after the
  // next call here. Indexes are kept, not copies, so open flags and handles are current when the
  // list is read.
  s.list = visible(library);
  s.listed = true;
  *count = uint32_t(s.list.size());
  return D2XX_OK;
}

d2xx_status_t Model::GetDeviceInfoList(int library, d2xx_node_t* nodes, uint32_t* count) {
  std::lock_guard<std::mutex> g(mu_);
  if (count == nullptr) return D2XX_INVALID_PARAMETER;
  // count goes in as the room in nodes and comes out as the entries filled, so it has to be read
  // before it is cleared. Room 0 with null nodes is valid and gives 0.
  uint32_t room = *count;
  *count = 0;
  INJECT(kGetDeviceInfoList, nullptr);
  if (nodes == nullptr && room != 0) return D2XX_INVALID_PARAMETER;
  LibState& s = libs_[library];
  // Without an earlier CreateDeviceInfoList the list is built afresh on each call, as listed stays
  // false.
  if (!s.listed) s.list = visible(library);
  uint32_t filled = 0;
  for (size_t idx : s.list) {
    if (filled >= room) break;
    if (idx >= nodes_.size()) continue;
    const Node& n = nodes_[idx];
    d2xx_node_t& out = nodes[filled++];
    // The zeros are what terminates a serial or description shorter than its field.
    memset(&out, 0, sizeof out);
    out.flags = (n.open ? 1u : 0u) | (n.type == 6 || n.type == 8 ? 2u : 0u);  // opened, high speed
    out.type = n.type;
    // 0x0403 and 0x6010 give 0x04036010.
    out.id = (uint32_t(n.vid) << 16) | n.pid;
    out.loc_id = n.location;
    // The fields are fixed-size and terminated only when the text is shorter.
    memcpy(out.serial, n.serial.data(), std::min(n.serial.size(), sizeof out.serial));
    memcpy(out.description, n.description.data(), std::min(n.description.size(), sizeof out.description));
    out.handle = n.open ? handle_of(idx) : nullptr;
  }
  *count = filled;
  return D2XX_OK;
}

d2xx_status_t Model::SetLatencyTimer(int library, d2xx_handle_t h, uint8_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  HANDLE_NODE(kSetLatencyTimer);
  n->latency = ms;
  return D2XX_OK;
}

d2xx_status_t Model::SetBitMode(int library, d2xx_handle_t h, uint8_t mask, uint8_t mode) {
  std::lock_guard<std::mutex> g(mu_);
  HANDLE_NODE(kSetBitMode);
  n->bit_mode = mode;
  // Any mode other than MPSSE switches the command processor off. Each call drops a partly
  // received command, and entering MPSSE again resets pins and divisor, with mask as the low-byte
  // directions.
  n->mpsse->set_mode(mode == D2XX_BITMODE_MPSSE, mask);
  return D2XX_OK;
}

// As the library does, this gives the instantaneous levels of the low-byte pins.
d2xx_status_t Model::GetBitMode(int library, d2xx_handle_t h, uint8_t* out) {
  std::lock_guard<std::mutex> g(mu_);
  HANDLE_NODE(kGetBitMode);
  if (out == nullptr) return D2XX_INVALID_PARAMETER;
  // Outputs give their driven level and inputs count as high: value 0x08 with direction 0x0B gives
  // 0x08 | 0xF4 = 0xFC.
  const Mpsse& m = *n->mpsse;
  *out = uint8_t((m.low_value() & m.low_dir()) | uint8_t(~m.low_dir()));
  return D2XX_OK;
}

d2xx_status_t Model::SetUSBParameters(int library, d2xx_handle_t h, uint32_t in, uint32_t out) {
  std::lock_guard<std::mutex> g(mu_);
  HANDLE_NODE(kSetUSBParameters);
  // Sizes are multiples of 64 from 64 to 65536, so 4096 passes and 100 does not. An out of 0 keeps
  // the present size, while an in of 0 is refused. Both are checked before either is stored.
  auto ok = [](uint32_t v) { return v >= 64 && v <= 65536 && v % 64 == 0; };
  if (!ok(in) || (out != 0 && !ok(out))) return D2XX_INVALID_PARAMETER;
  n->usb_in = in;
  if (out != 0) n->usb_out = out;
  return D2XX_OK;
}

d2xx_status_t Model::SetVIDPID(int library, uint32_t vid, uint32_t pid) {
  std::lock_guard<std::mutex> g(mu_);
  INJECT(kSetVIDPID, nullptr);
  if (vid > 0xFFFF || pid > 0xFFFF) return D2XX_INVALID_PARAMETER;
  // Takes effect when a list is next built. Setting 0 and 0 lifts the filter.
  LibState& s = libs_[library];
  s.vid = vid;
  s.pid = pid;
  return D2XX_OK;
}

d2xx_status_t Model::GetVIDPID(int library, uint32_t* vid, uint32_t* pid) {
  std::lock_guard<std::mutex> g(mu_);
  if (vid == nullptr || pid == nullptr) return D2XX_INVALID_PARAMETER;
  INJECT(kGetVIDPID, nullptr);
  // operator[] creates the state of a library not used yet, which then reports 0 and 0.
  const LibState& s = libs_[library];
  *vid = s.vid;
  *pid = s.pid;
  return D2XX_OK;
}

}  // namespace simd2xx
