// The target information report behind the GDB monitor command "info": what the server
// knows of the processor, its memory, the probe and the peripherals, as text for a person
// or as XML for an IDE (--mi).
#pragma once
#include <cstddef>

class Chip_supp;

// Writes the parts asked for into buffer (size bytes, always terminated; a report that
// does not fit is cut) and returns the length written.
//
// Text layout, one block per part:
//   Target: <part name>                          identity
//     Processor: <name> r<rev>p<revmin>, ID 0x<CPUID>, family <family>
//   Memory regions:                              memory_regions
//     <kind> 0x<first>-0x<last> <size> <name>    one line per region
//   Flash areas:                                 flash_areas
//     0x<first>-0x<last> <name> driver <driver>[ (default)]
//                                                one line per area of the chip's flash-area
//                                                list; while it is empty, one per flash,
//                                                EEPROM or external-flash memory of the part
//   Emulator:                                    emulator
//     the probe's description lines (firmware, serial number, USB identity), then
//     Wire: <SWD|JTAG>, speed <kHz> kHz, DP ID 0x<id>
//   Peripherals (<n>):                           peripherals
//     <+|-><name> @0x<base> <description>        '-' when its enable condition is false
//
// XML layout (mi): one <target_info> element holding one element per part:
//   <processor determined="detected"> with <name>, <revision>, <id>, <family>, <part> and
//     the register-format texts of the processor (indexes 0, 1, ... up to the first null);
//   <memory> with <region kind= name= base= size=/>;
//   <flash_areas> with <area name= base= size= driver= [default="true"]/>;
//   <emulator> with <description>, <serial>, <wire>, <speed_khz>, <dp_id>;
//   <peripherals count=> with <peripheral name= base= enabled=>description</peripheral>.
std::size_t target_report(Chip_supp* chip, bool mi, char* buffer, std::size_t size, bool identity,
                          bool memory_regions, bool flash_areas, bool emulator, bool peripherals);
