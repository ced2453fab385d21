# Probe back end: monitor lines of the probe's own commands, and the splitting of probe
# descriptions and script output.
pellow_fuzz(NAME probe_monitor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe_monitor.cpp
  ${CMAKE_SOURCE_DIR}/processor/emu_if_pellow_text.cpp)
