# bootscribe firmware answers: classification, memory list, key=value reading, targetInfo.
pellow_fuzz(NAME fuzz_bootscribe_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bootscribe_answers.cpp LIBS bootscribe_core)
