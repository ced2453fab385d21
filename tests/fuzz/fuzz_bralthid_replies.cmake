# Replies of the trace and power probes' HID protocol: SWO buffers (timed and untimed),
# analog sample replies in both framings, and source and trigger information lists, as
# successive input reports on a scripted HID connection.
if(NOT TARGET fake_hidapi)
  add_library(fake_hidapi STATIC ${CMAKE_SOURCE_DIR}/tests/hid_pool/fake_hidapi.cpp)
  target_include_directories(fake_hidapi PUBLIC ${CMAKE_SOURCE_DIR}/tests)
endif()
pellow_fuzz(NAME fuzz_bralthid_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bralthid_replies.cpp
  LIBS pltool_bralthid fake_hidapi)
