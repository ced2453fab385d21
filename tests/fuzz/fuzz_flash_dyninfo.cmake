# Dynamic-descriptor load of the flash programmer over scripted target memory.
pellow_fuzz(NAME fuzz_flash_dyninfo SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_flash_dyninfo.cpp LIBS dbgcore ${CMAKE_DL_LIBS})
