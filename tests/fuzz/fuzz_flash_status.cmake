# Mailbox STATUS/RESULT decoding of the flash programmer.
pellow_fuzz(NAME fuzz_flash_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_flash_status.cpp LIBS dbgcore)
