// Fuzzes flash-driver image files through the bench image runner: any file must be
// refused with a message or run under the run watch within its instruction budget;
// nothing may write outside the image's area unnoticed, crash or hang the runner.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "simprobe/drvrun/drvrun.h"

namespace {

const nlohmann::json& config() {
  static const nlohmann::json c = [] {
    std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/cm4.json");
    nlohmann::json j = nlohmann::json::parse(in);
    for (auto& m : j["targets"][0]["memory"])
      if (m["kind"] == "flash") m["backing_file"] = "none";
    return j;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<uint8_t> file(data, data + size);
  drvrun::Image img;
  if (!drvrun::parse_image(file, &img).empty()) return 0;
  drvrun::Board board;
  if (!drvrun::make_board(config(), "", "", &board).empty()) __builtin_trap();
  drvrun::Session s(board);
  s.budget = 20000;
  if (!s.start(img).empty()) return 0;
  std::string out;
  for (const char* c : {"erase 0 1", "raw 0x8000 0 0x20000800 2", "raw 0x42 0x100 0x20000800 16", "terminate"})
    if (!s.run_text(c, &out).empty()) break;
  return 0;
}
