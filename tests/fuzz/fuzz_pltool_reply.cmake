# pltool's wire-protocol client: byte streams from the server's side through the exchange,
# the general request, the enumeration decoder and the SWV data request, with a packet
# dump of what arrived.
pellow_fuzz(NAME fuzz_pltool_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pltool_reply.cpp LIBS pltool_client)
