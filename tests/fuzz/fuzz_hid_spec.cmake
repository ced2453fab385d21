# HID port specifications typed by users: the parser and the enumeration match over a
# scripted HID library.
pellow_fuzz(NAME fuzz_hid_spec SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_hid_spec.cpp LIBS pltool_hid fake_hidapi)
