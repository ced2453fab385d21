# HID port specifications typed by users: the parser and the enumeration match over a
# scripted HID library (the one the pool's checks use; the fuzz build has no test folders).
if(NOT TARGET fake_hidapi)
  add_library(fake_hidapi STATIC ${CMAKE_SOURCE_DIR}/tests/hid_pool/fake_hidapi.cpp)
  target_include_directories(fake_hidapi PUBLIC ${CMAKE_SOURCE_DIR}/tests)
endif()
pellow_fuzz(NAME fuzz_hid_spec SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_hid_spec.cpp LIBS pltool_hid fake_hidapi)
