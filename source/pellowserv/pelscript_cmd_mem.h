// Shared pieces of the pelscript memory and core-control commands: the DP/AP addressing
// rule and the guarded register access that retries after clearing sticky errors.
#pragma once
#include <cstddef>
#include <cstdint>

// TAP of a DP/AP register access on (probe, core): 0 on an SWD wire or a single-TAP chain,
// else the core index.
std::uint8_t Script_TapOf(std::uint32_t probe, std::uint32_t core);
// DP/AP register write, tried at most three times; sticky errors are cleared between tries.
std::uint32_t Script_GuardedWriteDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg,
                                      std::uint32_t value);
std::uint32_t Script_GuardedReadDPAP(std::uint32_t probe, std::uint32_t core, std::uint8_t reg,
                                     std::uint32_t* value);
// String operand: copies the current string token into out (cut to size) and moves on, or
// leaves the pending syntax error 259. True when a string was read.
bool Script_ReadStringOperand(char* out, std::size_t size);
