# Mox evaluator: each input is a script run on a sandbox interpreter state, ended after
# 50 ms through the interpreter's own interrupt path.
pellow_fuzz(NAME fuzz_mox_eval SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mox_eval.cpp LIBS libmox)
