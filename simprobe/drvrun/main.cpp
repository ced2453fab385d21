// flashdrv-run: runs a flash-driver image on one target of a bench config and drives it
// through its mailbox, printing what the image answered. See drvrun.h.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drvrun.h"

namespace {

// Command-line front end that turns its options into one run of a flash-driver image on a
// simulated board. Options are collected first, then config and image are read, the board is
// built, and a session starts the image and takes the -c commands in the order given. Each stage
// returns an error text, empty for success, and the first non-empty one ends the program. Exit
// status 2 means a bad command line and 1 a failure in a later stage; replies from the image are
// only printed.
int usage(FILE* f) {
  fprintf(f,
          "usage: flashdrv-run [--config FILE] [--target NAME] [--cpu MODEL] [--budget N] --image FILE\n"
          "                    [-c COMMAND]...\n"
          "Runs a flash-driver image on a bench target (without probe) and sends it mailbox commands.\n"
          "  --config FILE   bench config (default $SIMPROBE_CONFIG)\n"
          "  --target NAME   target of the config (default the first)\n"
          "  --cpu MODEL     replace the target's core (cortex-m0, cortex-m0plus, cortex-m3, cortex-m4,\n"
          "                  cortex-m7, cortex-m33)\n"
          "  --budget N      instructions allowed per command (default 100000000)\n"
          "Commands:\n"
          "  erase ADDR N          EraseSector of N sectors from ADDR\n"
          "  chip                  EraseChip\n"
          "  program ADDR FILE     ProgramPage, one page (half the buffer with MultiPageProgram) at a time\n"
          "  verify ADDR FILE      Verify, one buffer at a time\n"
          "  blank ADDR N          BlankCheck of N sectors\n"
          "  hash ADDR N           ChecksumSectors of N sectors, then the kind and hashes\n"
          "  raw CMD P1 P2 P3      any mailbox command\n"
          "  terminate             Terminate\n"
          "  dump ADDR LEN FILE    read target memory into FILE\n"
          "Exits non-zero when the image cannot run or misbehaves (fault, stray write, stack overrun,\n"
          "BKPT, budget spent); what the commands answered does not change the exit status.\n");
  return f == stdout ? 0 : 2;
}

}  // namespace

// Commands are merely stored while options are parsed, so a -c may stand before --image or
// --config and a later bad option stops the program before anything has run.
int main(int argc, char** argv) {
  std::string config, target, cpu, image;
  std::vector<std::string> cmds;
  uint64_t budget = 100000000;
  // Read before the options so that --config overwrites it.
  if (const char* env = getenv("SIMPROBE_CONFIG")) config = env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and steps i past it. With nothing left it
    // returns false, the option then matches no branch, and the loop ends at the "unknown or
    // incomplete" message.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string b;
    if (a == "--help" || a == "-h") return usage(stdout);
    // The name is compared before value() runs, so an argument is consumed only by the option that
    // matched.
    if ((a == "--config" && value(&config)) || (a == "--target" && value(&target)) || (a == "--cpu" && value(&cpu)) ||
        (a == "--image" && value(&image)))
      continue;
    if (a == "-c" && value(&b)) {
      cmds.push_back(b);
      continue;
    }
    if (a == "--budget" && value(&b)) {
      char* end = nullptr;
      // strtoull reports overflow through errno and leaves it alone on success, so an old ERANGE
      // would otherwise reject a good number.
      errno = 0;
      budget = strtoull(b.c_str(), &end, 0);
      // Base 0 accepts "0x10" as 16, while "10k" stops at the k and is refused. strtoull would
      // take "-1" and wrap it to a huge value, hence the test of the first character.
      if (*end || b.empty() || b[0] == '-' || budget == 0 || errno == ERANGE) {
        fprintf(stderr, "flashdrv-run: bad --budget \"%s\"\n", b.c_str());
        return 2;
      }
      continue;
    }
    fprintf(stderr, "flashdrv-run: unknown or incomplete option \"%s\"\n", a.c_str());
    return usage(stderr);
  }
  if (image.empty()) {
    fprintf(stderr, "flashdrv-run: --image is required\n");
    return 2;
  }
  // An empty SIMPROBE_CONFIG or an empty --config value ends up here too, the same as none at all.
  if (config.empty()) {
    fprintf(stderr, "flashdrv-run: no config (--config or SIMPROBE_CONFIG)\n");
    return 2;
  }
  std::vector<uint8_t> text;
  if (std::string e = drvrun::read_file_bounded(config, &text); !e.empty()) {
    fprintf(stderr, "flashdrv-run: %s\n", e.c_str());
    return 1;
  }
  // The last argument turns exceptions off; a syntax error comes back as a discarded value, tested
  // next.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    fprintf(stderr, "flashdrv-run: %s: not valid JSON\n", config.c_str());
    return 1;
  }
  drvrun::Image img;
  std::string err = drvrun::read_image(image, &img);
  if (!err.empty()) {
    fprintf(stderr, "flashdrv-run: %s\n", err.c_str());
    return 1;
  }
  // Must outlive the session, which keeps a reference to it; declared first, it is destroyed last.
  drvrun::Board board;
  err = drvrun::make_board(j, target, cpu, &board);
  if (!err.empty()) {
    fprintf(stderr, "flashdrv-run: %s\n", err.c_str());
    return 1;
  }
  drvrun::Session s(board);
  // Has to be set before start(), because Init runs under the same instruction limit.
  s.budget = budget;
  err = s.start(img);
  if (!err.empty()) {
    fprintf(stderr, "flashdrv-run: %s\n", err.c_str());
    return 1;
  }
  const drvrun::Descriptor& d = s.descriptor();
  printf("init status 0x%02X result 0x%08X\n", s.init_status(), s.init_result());
  printf("descriptor name '%s' devtype %u dev_addr 0x%08X dev_size 0x%08X page_size 0x%X sectors %s\n", d.name.c_str(),
         d.devtype, d.dev_addr, d.dev_size, d.page_size, drvrun::sectors_text(d).c_str());
  if (!s.variant_name().empty()) printf("variant '%s'\n", s.variant_name().c_str());
  // Flushed so that this text is out before any error a command writes to the unbuffered stderr.
  fflush(stdout);
  for (const std::string& c : cmds) {
    std::string out;
    err = s.run_text(c, &out);
    // Printed before the error is looked at, so the lines a failing command produced up to that
    // point still appear. The commands after it are not run.
    fputs(out.c_str(), stdout);
    fflush(stdout);
    if (!err.empty()) {
      fprintf(stderr, "flashdrv-run: %s: %s\n", c.c_str(), err.c_str());
      return 1;
    }
  }
  return 0;
}
