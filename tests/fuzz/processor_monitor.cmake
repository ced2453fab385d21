# Monitor lines into the processor's "mcuarch"/"cyclehz" parser and its answers.
pellow_fuzz(NAME processor_monitor
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/processor_monitor.cpp
  LIBS dbgcore)
