# pltool's DAP layer: random STARTTRANSFERS replies (status, r5, length word, payload) against
# a random queue of reads, every read completing exactly once.
pellow_fuzz(NAME fuzz_dap_start SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dap_start.cpp LIBS pltool_core)
