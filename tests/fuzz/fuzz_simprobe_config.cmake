pellow_fuzz(NAME fuzz_simprobe_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_simprobe_config.cpp LIBS simtarget)
