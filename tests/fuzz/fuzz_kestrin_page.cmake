# Configuration-page operations over pages of any size and content.
pellow_fuzz(NAME fuzz_kestrin_page SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_kestrin_page.cpp LIBS kestrin_page)
