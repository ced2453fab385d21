# Mox literal readers and text scanners: random text through every scanner with random
# buffer sizes, the quoted writer into a fixed sink, and the counted search.
pellow_fuzz(NAME fuzz_mox_literals SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mox_literals.cpp LIBS libmox)
