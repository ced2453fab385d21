# Command lines through the pelscript line runner.
pellow_fuzz(NAME pelscript_line SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pelscript_line.cpp LIBS pellowsrv pellow_common)
