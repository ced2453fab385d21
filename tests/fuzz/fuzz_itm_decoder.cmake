# ITM/DWT trace decoder: random bytes whole and in random chunks, compared, and printed as
# stream.swvparse prints them.
pellow_fuzz(NAME fuzz_itm_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_itm_decoder.cpp LIBS pltool_stream)
