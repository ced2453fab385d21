// Operand reader and key-value file reader shared by the pelscript probe and wire commands.
// The command handlers themselves are declared with the command table (pelscript_commands.h).
#pragma once
#include <cstdint>
#include <cstdio>

// String operand: when the current token is a string, moves past it and returns its text
// (valid until the next call); otherwise sets the pending syntax error 259 and returns null.
const char* Script_ArgsString();

// Reads a probe key-value file: "key = value" lines, '#' comments; only APLIMIT acts (through
// pellow_SetAPLimit on the probe). Returns the status of the last key that failed, or 0.
std::uint32_t Script_ReadProbeKeyFile(std::uint8_t probe, FILE* file);

// Boot-configuration pin text ("1" drive high, "0" drive low, "x"/"X" leave alone; the last
// character is pin 0) to the pin byte (bits 0-3 levels, bits 4-7 driven); false for a
// missing or empty text, more than four characters or another character.
bool Script_PinTextToByte(const char* text, std::uint8_t* byte);
// Pin byte to four characters, pin 3 first ("x" undriven, else "1" or "0"), terminated.
void Script_PinByteToText(std::uint8_t byte, char text[5]);
