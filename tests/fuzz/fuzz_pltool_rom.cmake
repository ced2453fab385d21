# pltool's ROM commands: random memory behind the DAP layer's block reads, walked with the
# printing and the collecting callbacks (cycles, CIDs a bit off, 960-entry tables).
pellow_fuzz(NAME fuzz_pltool_rom SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pltool_rom.cpp LIBS pltool_core)
