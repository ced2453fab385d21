# pelscript program files through LOAD and the script loading, then RENUMBER and LIST.
pellow_fuzz(NAME pelscript_file SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pelscript_file.cpp LIBS pellowsrv pellow_common)
