# Part-description reader: the three grammars through the file reader, attribute decoding,
# enableFor lists and location texts.
pellow_fuzz(NAME fuzz_xml_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_xml_reader.cpp LIBS dbgcore)
