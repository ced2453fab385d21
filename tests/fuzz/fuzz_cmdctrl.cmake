# Command-control lines and analog source sets from outside, over a fake backend whose
# answers come from the input.
pellow_fuzz(NAME fuzz_cmdctrl SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cmdctrl.cpp LIBS pltool_stream)
