# The console and telnet line reader: arbitrary bytes in arbitrary segments.
pellow_fuzz(NAME fuzz_console_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_console_stream.cpp LIBS pellowsrv)
