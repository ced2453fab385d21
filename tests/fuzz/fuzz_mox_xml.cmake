# Mox XML-style item scanner: random text through parse.scanxml with every handler present
# and with none, to the end of the text.
pellow_fuzz(NAME fuzz_mox_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_mox_xml.cpp LIBS libmox)
