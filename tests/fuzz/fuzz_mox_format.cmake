# Mox format engine: random format texts over random values, on the sandbox state of
# fuzz_mox_eval, through mox_format into a buffer sink.
pellow_fuzz(NAME fuzz_mox_format SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mox_format.cpp LIBS libmox)
