# The cache plug-ins over target words and failing callbacks from the fuzzer.
pellow_fuzz(NAME fuzz_cache_plugins SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cache_plugins.cpp LIBS ${CMAKE_DL_LIBS})
if(TARGET fuzz_cache_plugins)
  add_dependencies(fuzz_cache_plugins cache_plugin_libs)
endif()
