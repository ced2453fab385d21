# Mox JSON reader and writer: random text through json.val, json.obj and the JSON scan
# commands, each value read written back in both layouts.
pellow_fuzz(NAME fuzz_mox_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mox_json.cpp LIBS libmox)
