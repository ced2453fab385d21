# pltool's request-command decoders: random replies (status, result words, payload)
# through each of them.
pellow_fuzz(NAME fuzz_pltool_requests SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pltool_requests.cpp LIBS pltool_core)
