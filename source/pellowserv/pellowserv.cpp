// The probe server program: owns the attached debug probes and serves RPC clients,
// console and telnet command lines. Everything but this entry point lives in the
// server library so the tests can drive it in-process.
#include "server.h"

int main(int argc, char** argv) { return Server_Main(argc, argv); }
