// One-byte probe status texts and the Arm core part-number names. The codes themselves
// live in common/rpc_wire.h; this is where they become words for people.
#pragma once
#include <cstdint>

// Text of a probe status. Codes without their own text share one static buffer holding
// "Server error: #0x%2.2X (report to Bralt)"; callers hold the server mutex.
const char* pellow_ErrorText(std::uint32_t code);

// Short name of an Arm core part number (CPUID PARTNO), null when unknown.
const char* pellow_CoreName(std::uint32_t partno);
