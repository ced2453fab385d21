// bootscribe: programs and queries a target's memories over a USB serial port through the
// target's companion firmware.
#include "bootscribe/bootscribe.h"

int main(int argc, char** argv) { return bootscribeMain(argc, argv); }
