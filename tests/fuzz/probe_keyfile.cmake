# Probe key-value files through the reader the probe open commands use.
pellow_fuzz(NAME probe_keyfile SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe_keyfile.cpp LIBS pellowsrv pellow_common)
