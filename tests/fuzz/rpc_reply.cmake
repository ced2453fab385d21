# Client library: arbitrary replies to every request function, and the time-out parser.
pellow_fuzz(NAME rpc_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_reply.cpp LIBS pellowclient_obj pellow_common)
