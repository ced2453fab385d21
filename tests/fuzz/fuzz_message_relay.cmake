pellow_fuzz(NAME fuzz_message_relay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_message_relay.cpp
  LIBS dbgcore)
