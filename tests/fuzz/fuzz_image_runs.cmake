# Image readers of the command-line flash operations: merged ELF runs, ELF segments and the
# binary run over mutated files.
pellow_fuzz(NAME fuzz_image_runs SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_image_runs.cpp LIBS dbgcore)
