# Probe specifications of the probe-server trace backend: texts through the parser and
# the match over a fixed enumeration.
pellow_fuzz(NAME fuzz_probe_spec SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_probe_spec.cpp LIBS pltool_core)
