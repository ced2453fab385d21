// Fault-injection text as the bench's control commands take it: one JSON object, or an
// array of objects, each aimed by "serial" at one device (absent or "": every device).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace simprobe {

namespace fault_json_detail {
template <class T>
T* as_ptr(T& x) { return &x; }
template <class T>
T* as_ptr(std::unique_ptr<T>& x) { return x.get(); }
}  // namespace fault_json_detail

// Parses text and calls apply(item, serial, hits) for each object in order, where hits
// points at the devices (a container of devices or of unique_ptrs to them) whose
// .serial equals serial, or at all of them when serial is empty. apply returns "" or an error, which ends the walk.
// Errors come back as "<what>: <reason>": not JSON, an element that is not an object,
// a "serial" that is not a string, a serial no device has ("<what>: no <noun> <serial>"),
// or anything apply throws. Items before the failing one stay applied.
template <class Devices, class Apply>
std::string apply_fault_items(const std::string& text, const std::string& what, const std::string& noun,
                              Devices& devices, Apply apply) {
  using fault_json_detail::as_ptr;
  using Device = std::remove_pointer_t<decltype(as_ptr(*std::begin(devices)))>;
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    std::vector<const nlohmann::json*> items;
    if (j.is_array()) {
      for (const auto& x : j) items.push_back(&x);
    } else {
      items.push_back(&j);
    }
    for (const nlohmann::json* x : items) {
      if (!x->is_object()) return what + ": not an object";
      std::string serial;
      if (x->contains("serial")) {
        if (!(*x)["serial"].is_string()) return what + ": serial: not a string";
        serial = (*x)["serial"].template get<std::string>();
      }
      std::vector<Device*> hits;
      for (auto& d : devices)
        if (serial.empty() || as_ptr(d)->serial == serial) hits.push_back(as_ptr(d));
      if (!serial.empty() && hits.empty()) return what + ": no " + noun + " " + serial;
      std::string err = apply(*x, serial, hits);
      if (!err.empty()) return err;
    }
  } catch (const std::exception& e) {
    return what + ": " + e.what();
  }
  return "";
}

}  // namespace simprobe
