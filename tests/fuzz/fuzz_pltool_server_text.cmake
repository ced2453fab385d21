# The main prolog's readers of probe-server text (name = value lines, sections, probe
# status records and the probe count) on random server output.
pellow_fuzz(NAME fuzz_pltool_server_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pltool_server_text.cpp
  LIBS pltool_core)
