// A library that must never be loaded as a chip-support plug-in: loading it leaves a mark
// in the environment, so a test can tell that a rejected plug-in name opened nothing.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void* chip = nullptr;

__attribute__((constructor)) static void chip_canary_loaded() { setenv("CHIP_CANARY_LOADED", "1", 1); }
