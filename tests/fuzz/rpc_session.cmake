# RPC session: arbitrary request streams through the real dispatcher.
pellow_fuzz(NAME rpc_session SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_session.cpp LIBS pellowsrv pellow_common)
