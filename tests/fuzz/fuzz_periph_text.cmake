# Register names, values and conditions into the register view of the bench part.
pellow_fuzz(NAME fuzz_periph_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_periph_text.cpp LIBS dbgcore)
