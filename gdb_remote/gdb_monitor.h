// The GDB "monitor" commands: the help texts and the output function through which the
// processor and probe layers answer a monitor line. The commands themselves are members of
// Gdb_sp_rem (gdb_monitor.cpp).
#pragma once
#include <cstddef>

class Chip_supp;

// The general help (name null or empty) or the named command's own text; a name without
// an own text answers "Error: unknown monitor command to show help on.\n". With
// counter_available 0 the counter's text says that the processor has none.
const char* monitor_help(const char* name, int counter_available);

// The output function handed to Processor::PrcMonitorCommand (context: the Gdb_sp_rem):
// the text goes into the reply as monitor output. Returns 1.
int monitor_output(void* server, const char* text, int length);

// The target information report (gdb_stub_exe/target_report.cpp): the parts asked for,
// as text or, with mi set, as XML, written into buffer (size bytes, always terminated).
// Returns the length written.
typedef std::size_t (*target_report_fn_t)(Chip_supp* chip, bool mi, char* buffer, std::size_t size, bool identity,
                                          bool memory_regions, bool flash_areas, bool emulator, bool peripherals);
