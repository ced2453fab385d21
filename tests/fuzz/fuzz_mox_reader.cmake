# Mox command reader: any bytes cut into command lines; access texts and connect addresses;
# file searches over path lists.
pellow_fuzz(NAME fuzz_mox_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mox_reader.cpp LIBS libmox)
