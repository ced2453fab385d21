// flashdrv_rate: erases and programs 256 KB with each flash-driver image on its bench
// board through the runner library, and prints the modelled time (retired instructions
// at the board's core clock) divided by the flash's own busy time for that work, the
// floor no driver can beat. Deterministic: the same figures on every machine.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "simprobe/drvrun/drvrun.h"

namespace {

using nlohmann::json;

constexpr uint32_t kBytes = 256 * 1024;

struct Row {
  const char* image;
  const char* config;                 // under simprobe/configs
  std::function<void(json&)> timing;  // fixed busy times, flash kept in memory
};

// The serial-NOR boards of flashdrv-sfdp-2: 4 KB sectors, so a longer erase per byte.
void sfdp2_timing(json& c) {
  json& chip = c["targets"][0]["devices"][0]["ports"]["A1"];
  chip["backing_file"] = "none";
  chip["page_program_us"] = 300;
  chip["erase_us"] = 30000;
}

// The serial-NOR boards through the boot ROM: every chip of the controller timed alike.
void romnor_timing(json& c) {
  for (json& d : c["targets"][0]["devices"])
    if (d["kind"] == "corvane-xspi")
      for (auto& [port, chip] : d["ports"].items()) {
        chip["backing_file"] = "none";
        chip["page_program_us"] = 300;
        chip["erase_us"] = 3000;
      }
}

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"flashdrv-sfdp-1", "sfdp1.json",
       [](json& c) {
         json& chip = c["targets"][0]["devices"][0]["ports"]["A1"];
         chip["backing_file"] = "none";
         chip["page_program_us"] = 300;
         chip["erase_us"] = 3000;
       }},
      {"flashdrv-sfdp-2", "sfdp2.json", sfdp2_timing},
      {"flashdrv-sfdp-2", "sfdp2-octal.json", sfdp2_timing},
      // Goal 1.2: every byte goes through a one-byte FIFO, and a status write precedes
      // every page.
      {"flashdrv-ctl-1", "ctl1.json",
       [](json& c) {
         json& chip = c["targets"][0]["devices"][0]["chip"];
         chip["backing_file"] = "none";
         chip["page_program_us"] = 700;
         chip["erase_us"] = 150000;
         chip["status_write_us"] = 15;
       }},
      // Goal 1.1: word stores through the write alias, read back once.
      {"flashdrv-ctl-2", "ctl2.json",
       [](json& c) {
         for (auto& m : c["targets"][0]["memory"])
           if (m["kind"] == "flash") m["backing_file"] = "none";
         json& fmc = c["targets"][0]["devices"][0];
         fmc["word_program_us"] = 20;
         fmc["sector_erase_ms"] = 20;
       }},
      {"flashdrv-romnor-2", "romnor-b1.json", romnor_timing},
      {"flashdrv-romnor-6", "romnor-b5.json", romnor_timing},
  };
  return r;
}

// The modelled time of the work and the flash's busy time, in microseconds; "" or why not.
std::string measure(const Row& row, double* modelled_us, double* busy_us) {
  std::ifstream in(std::string(PELLOW_SOURCE_DIR) + "/simprobe/configs/" + row.config);
  json c = json::parse(in, nullptr, false);
  if (c.is_discarded()) return "bad config";
  row.timing(c);
  drvrun::Image img;
  std::string err = drvrun::read_image(std::string(PELLOW_BIN_DIR) + "/Flash/" + row.image + ".elf", &img);
  if (!err.empty()) return err;
  drvrun::Board board;
  if (!(err = drvrun::make_board(c, "", "", &board)).empty()) return err;
  drvrun::Session s(board);
  s.budget = 1000000000;
  if (!(err = s.start(img)).empty()) return err;
  if (s.init_result() != 0) return "Init failed";
  const drvrun::Descriptor& d = s.descriptor();
  if (d.sectors.empty() || d.sectors[0].size == 0 || d.page_size == 0) return "no sectors";
  board.target->flash_counters_json(true);
  uint64_t us = 0;
  drvrun::Reply r;
  if (!(err = s.command(0x8, d.dev_addr, 0, kBytes / d.sectors[0].size, &r)).empty()) return err;
  if (r.status) return "erase failed";
  us += r.us;
  std::vector<uint8_t> page(d.page_size);
  for (uint32_t off = 0; off < kBytes; off += d.page_size) {
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(off / 7 + i * 13);
    const uint32_t buf = img.hdr.cache_addr;
    if (!s.write(buf, page.data(), page.size())) return "buffer write failed";
    if (!(err = s.command(0x2, d.dev_addr + off, buf, d.page_size, &r)).empty()) return err;
    if (r.status) return "program failed";
    us += r.us;
  }
  json counters = json::parse(board.target->flash_counters_json(false));
  *busy_us = counters.value("busy_ms", 0.0) * 1000.0;
  *modelled_us = double(us);
  return *busy_us > 0 ? "" : "no busy time modelled";
}

}  // namespace

int main() {
  std::string worst;
  double worst_r = 0;
  int failed = 0;
  for (const Row& row : rows()) {
    double modelled = 0, busy = 0;
    std::string err = measure(row, &modelled, &busy);
    if (!err.empty()) {
      printf("%s: %s\n", row.image, err.c_str());
      ++failed;
      continue;
    }
    const double r = modelled / busy;
    printf("%s (%s): erase and program 256 KB: %.0f us modelled, %.0f us busy, %.3f x busy floor\n", row.image,
           row.config, modelled, busy, r);
    if (r > worst_r) worst_r = r, worst = row.image;
  }
  printf("flashdrv_rate: worst %s %.3f x busy floor\n", worst.empty() ? "-" : worst.c_str(), worst_r);
  return failed ? 1 : 0;
}
