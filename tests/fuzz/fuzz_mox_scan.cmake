# Mox scan commands: random text as a parse object driven through every scan command in
# an order taken from the input, on the sandbox state of fuzz_mox_eval.
pellow_fuzz(NAME fuzz_mox_scan SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mox_scan.cpp LIBS libmox)
