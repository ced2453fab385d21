# Replies from an own-protocol HID probe: connect, repeated read, queue run, version,
# diagnostics and the chain commands over a stand-in transport.
pellow_fuzz(NAME fuzz_pellow_hid_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pellow_hid_replies.cpp
  LIBS pellowsrv pellow_common)
