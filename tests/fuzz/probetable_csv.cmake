# Probe table reader: arbitrary bytes as probetable.csv.
pellow_fuzz(NAME probetable_csv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probetable_csv.cpp LIBS pellowsrv)
