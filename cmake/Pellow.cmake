# Build conventions shared by every folder: external packages, sanitizer and fuzzing flags,
# and the helpers that add a GoogleTest suite, an ARM test fixture or a fuzz target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(UNICORN IMPORTED_TARGET unicorn)
find_package(nlohmann_json 3 QUIET)
find_package(GTest QUIET)
find_program(ARM_GCC arm-none-eabi-gcc)
find_program(ARM_OBJCOPY arm-none-eabi-objcopy)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
add_compile_definitions(_GNU_SOURCE)

# Flags are kept in variables so that the bench (which is preloaded into foreign
# processes) can build without them. PELLOW_FUZZ (clang only) adds the libFuzzer targets: with
# PELLOW_SANITIZE the one checked tree builds them from the same objects as the programs and
# suites (every object carries the fuzzer's coverage; only the fuzz targets link libFuzzer);
# alone it builds the fuzz targets and what they link, nothing else.
if(PELLOW_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "PELLOW_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
endif()
set(PELLOW_SAN_FLAGS "")
if(PELLOW_FUZZ)
  set(PELLOW_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(PELLOW_SANITIZE)
  set(PELLOW_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
endif()
if(PELLOW_SAN_FLAGS)
  # The checked builds are optimised lightly with line tables only: the sanitizers still
  # report file and line, and the suite runs in a fraction of the unoptimised time.
  add_compile_options(${PELLOW_SAN_FLAGS} -O1 -g1)
  add_link_options(${PELLOW_SAN_FLAGS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # A C program linked by clang gets the C runtime of the sanitizers, while the C++
    # libraries it loads (libmox.so) call the C++ handlers, which need the C++ library.
    add_link_options($<$<LINK_LANGUAGE:C>:-fsanitize-link-c++-runtime> $<$<LINK_LANGUAGE:C>:-lstdc++>)
  endif()
  # The checked tree links some two hundred programs against the sanitizer runtimes; LLVM's
  # linker does that in a fraction of the time of the default one. Without it (package lld
  # missing) the default linker serves.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld PELLOW_HAVE_LLD)
    if(PELLOW_HAVE_LLD)
      foreach(kind EXE SHARED MODULE)
        string(APPEND CMAKE_${kind}_LINKER_FLAGS " -fuse-ld=lld")
      endforeach()
    endif()
  endif()
endif()

# Call at the top of a folder whose code must not carry the sanitizers (the bench). The bench
# stays optimised (every end-to-end check runs on it); a checked build gives it line tables only.
# Only the fuzz-only tree keeps them there (its fuzz targets exercise bench code); the checked
# tree's fuzz targets link checked copies of the bench libraries (pellow_fuzz_twin).
macro(pellow_no_sanitizers)
  if(PELLOW_SANITIZE OR NOT PELLOW_FUZZ)
    set_property(DIRECTORY PROPERTY COMPILE_OPTIONS
      -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
    if(PELLOW_SANITIZE)
      set_property(DIRECTORY APPEND PROPERTY COMPILE_OPTIONS -g1)
    endif()
    set_property(DIRECTORY PROPERTY LINK_OPTIONS "")
  endif()
endmacro()

# Environment every test runs in. The bench library is preloaded ahead of the sanitizer
# runtime, which therefore must not insist on coming first.
set(PELLOW_TEST_ENV
  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp"
  "PELLOW_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "PELLOW_BIN_DIR=${PELLOW_BIN_DIR}"
  "PELLOW_BUILD_DIR=${CMAKE_BINARY_DIR}")
set(PELLOW_SIM_ENV
  "LD_PRELOAD=${PELLOW_BIN_DIR}/libsimprobe.so")

# The least time limit of a test: a limit only ends a run that hangs, and a machine loaded by
# its neighbours runs the heaviest suites (sanitized, started in their own processes) several
# times slower than a quiet one does.
set(PELLOW_TEST_TIMEOUT_MIN 300)

# pellow_test_tmpdir(name ...): each test gets a TMPDIR of its own. Bench boards keep their
# flash in files under TMPDIR named after the config, so two tests on one board config would
# otherwise see each other's programs; within one test every process still shares them.
function(pellow_test_tmpdir)
  foreach(name ${ARGN})
    set(dir ${CMAKE_BINARY_DIR}/Testing/tmp/${name})
    file(MAKE_DIRECTORY ${dir})
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "TMPDIR=${dir}")
    # GDB starts a `target remote | command` through $SHELL with a socket as its standard
    # input; bash takes that for a remote login and runs the user's start-up files, whose
    # output would land in the session's transcript. A plain shell reads none.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "SHELL=/bin/sh")
  endforeach()
endfunction()

# The GoogleTest headers, compiled once for every suite: the object library has the suites'
# flags (position-independent executable code, the same definitions), so each suite reuses
# its precompiled header instead of parsing the headers again.
function(pellow_gtest_pch)
  if(TARGET pellow_gtest_pch OR NOT GTest_FOUND)
    return()
  endif()
  add_library(pellow_gtest_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/common/gtest_pch.cpp)
  set_target_properties(pellow_gtest_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(pellow_gtest_pch PRIVATE -fPIE)
  target_link_libraries(pellow_gtest_pch PRIVATE GTest::gtest GTest::gmock)
  target_include_directories(pellow_gtest_pch PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(pellow_gtest_pch PRIVATE
    PELLOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PELLOW_BIN_DIR="${PELLOW_BIN_DIR}"
    PELLOW_BUILD_DIR="${CMAKE_BINARY_DIR}")
  target_precompile_headers(pellow_gtest_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  pellow_test_code_options(pellow_gtest_pch)
endfunction()

# Test programs of the checked build are compiled unoptimised: the code under test keeps its
# light optimisation, while the suites' own code (test bodies, assertion and JSON templates)
# compiles in about half the time. The precompiled header must match, so it gets the same.
# The suites' own code carries no fuzzing coverage either (it only slows its compiling by a
# quarter); a fuzz target's own code keeps it (KEEP_COVERAGE): inline parsing code from the
# headers it includes is code under test.
function(pellow_test_code_options target)
  cmake_parse_arguments(O "KEEP_COVERAGE" "" "" ${ARGN})
  if(PELLOW_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
    if(PELLOW_FUZZ AND NOT O_KEEP_COVERAGE)
      target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
  endif()
endfunction()

# pellow_add_gtest(NAME n SOURCES ... [LIBS ...] [ENV k=v ...] [TIMEOUT s]
#                  [SIM [CONFIG file]] [RESOURCE_LOCK name ...] [DEFAULT_PORTS] [NO_MAIN] [PROGRAM p])
# One executable (in bin/, beside the programs it may load) and one CTest entry named n.
# SIM preloads the bench into the test process and its children. PROGRAM p runs the test
# program another entry already built (another filter or bench config) instead of building one.
function(pellow_add_gtest)
  cmake_parse_arguments(T "SIM;NO_MAIN;DEFAULT_PORTS" "NAME;TIMEOUT;CONFIG;PROGRAM" "SOURCES;LIBS;ENV;RESOURCE_LOCK;DEPENDS"
    ${ARGN})
  if(NOT GTest_FOUND)
    return()
  endif()
  if(T_PROGRAM)
    pellow_default_ports_command(launch $<TARGET_FILE:${T_PROGRAM}>)
    add_test(NAME ${T_NAME} COMMAND ${launch})
    pellow_gtest_test_properties()
    return()
  endif()
  pellow_gtest_pch()
  add_executable(${T_NAME} ${T_SOURCES})
  target_precompile_headers(${T_NAME} REUSE_FROM pellow_gtest_pch)
  pellow_test_code_options(${T_NAME})
  if(T_NO_MAIN)
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gmock ${T_LIBS})
  else()
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS})
  endif()
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    PELLOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PELLOW_BIN_DIR="${PELLOW_BIN_DIR}"
    PELLOW_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  pellow_default_ports_command(launch $<TARGET_FILE:${T_NAME}>)
  add_test(NAME ${T_NAME} COMMAND ${launch})
  pellow_gtest_test_properties()
endfunction()

# The CTest entry's environment, time limit and locks, from pellow_add_gtest's arguments.
macro(pellow_gtest_test_properties)
  set(env ${PELLOW_TEST_ENV} ${T_ENV})
  if(T_SIM)
    if(NOT T_CONFIG)
      set(T_CONFIG ${CMAKE_SOURCE_DIR}/simprobe/configs/cm4.json)
    endif()
    list(APPEND env ${PELLOW_SIM_ENV} "SIMPROBE_CONFIG=${T_CONFIG}")
  endif()
  if(NOT T_TIMEOUT OR T_TIMEOUT LESS PELLOW_TEST_TIMEOUT_MIN)
    set(T_TIMEOUT ${PELLOW_TEST_TIMEOUT_MIN})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  pellow_test_tmpdir(${T_NAME})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  pellow_test_cost(${T_NAME})
endmacro()

# pellow_default_ports_command(var command...): the test's command line in var; with
# DEFAULT_PORTS set in the caller, run through tests/common/default_ports.sh. A check whose
# probe server the client library starts as a user's would be (the default telnet ports,
# or the default server port) takes turns with every such check on the host, not only with
# those of its own run; within a run the lock saves the slots of waiting entries.
macro(pellow_default_ports_command var)
  if(T_DEFAULT_PORTS)
    set(${var} ${CMAKE_SOURCE_DIR}/tests/common/default_ports.sh ${ARGN})
    list(APPEND T_RESOURCE_LOCK pellowserv_default_ports)
  else()
    set(${var} ${ARGN})
  endif()
endmacro()

# Start order. Without timings from an earlier run (a fresh tree) CTest starts the entries in
# the order they were declared, so the longest ones, the ones that take two slots and the chain
# of some forty short checks that take turns on the default ports would end up last, running
# nearly alone on a small machine. Their usual seconds (two processors) as COST start them
# first; a tree that has run the suite before goes by its own timings instead.
set(PELLOW_TEST_COSTS
  flash_fault_sweep:180 flash_hashing:90 pltool_cli_e2e:90 qorstub_flash_images:65 trace_cli_e2e_beside:45
  trace_cli_e2e_shared:40
  flashdrv_romapi_chain:60 bootscribe_transfer_e2e:60 probe_fault_sweep:60 flash_stream_faults:55
  flashdrv_ctl1:50 flashdrv_romnor_chain:50 dbgtool_prolog_bench:45 flashprog_start:45 readme_commands:40
  flash_cmdline_e2e_main:40 pellowserv_integrity_e2e:40 gdb_raw_pipe:35 bootscribe_e2e_core:30
  flashdrv_rom_chain:30 flash_cmdline_e2e_bad:30 pltool_prolog_e2e:30 dbgtool_session_bench:30
  pltool_rpc_e2e:30 flash_cmdreg_chain:30 flash_protocol:20 flash_erase_read:20 flash_sfdp_chain:10
  flash_sfdp2_chain:10 flashdrv_ctl_chain:10)
set(PELLOW_DEFAULT_PORTS_COST 25)
# Sets the entry's COST from the table above, or the default-port chain's, if it has one.
# Called in the folder that added the entry.
macro(pellow_test_cost name)
  set(cost "")
  foreach(c ${PELLOW_TEST_COSTS})
    if(c MATCHES "^${name}:([0-9]+)$")
      set(cost ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(cost STREQUAL "" AND T_DEFAULT_PORTS)
    set(cost ${PELLOW_DEFAULT_PORTS_COST})
  endif()
  if(NOT cost STREQUAL "")
    set_tests_properties(${name} PROPERTIES COST ${cost})
  endif()
endmacro()

# pellow_add_script_test(NAME n COMMAND ... [ENV ...] [TIMEOUT s] [SIM [CONFIG f]] [RESOURCE_LOCK ...]
#                        [DEFAULT_PORTS])
# An end-to-end check run by a shell or python script against the real programs.
function(pellow_add_script_test)
  cmake_parse_arguments(T "SIM;DEFAULT_PORTS" "NAME;TIMEOUT;CONFIG" "COMMAND;ENV;RESOURCE_LOCK" ${ARGN})
  pellow_default_ports_command(launch ${T_COMMAND})
  add_test(NAME ${T_NAME} COMMAND ${launch})
  set(env ${PELLOW_TEST_ENV} ${T_ENV})
  if(T_SIM)
    if(NOT T_CONFIG)
      set(T_CONFIG ${CMAKE_SOURCE_DIR}/simprobe/configs/cm4.json)
    endif()
    list(APPEND env "PELLOW_SIM_PRELOAD=${PELLOW_BIN_DIR}/libsimprobe.so" "SIMPROBE_CONFIG=${T_CONFIG}")
  endif()
  if(NOT T_TIMEOUT OR T_TIMEOUT LESS PELLOW_TEST_TIMEOUT_MIN)
    set(T_TIMEOUT ${PELLOW_TEST_TIMEOUT_MIN})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  pellow_test_tmpdir(${T_NAME})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  pellow_test_cost(${T_NAME})
endfunction()

# pellow_arm_fixture(NAME n OUTPUT rel/path.elf SOURCES ... [LINKER_SCRIPT f]
#                    [CPU cortex-m4] [FLAGS ...] [RELOCATABLE])
# Builds a small Thumb program with arm-none-eabi-gcc into ${CMAKE_BINARY_DIR}/<OUTPUT>.
# Adds a custom target n; tests depend on it.
function(pellow_arm_fixture)
  cmake_parse_arguments(F "RELOCATABLE" "NAME;OUTPUT;LINKER_SCRIPT;CPU" "SOURCES;FLAGS" ${ARGN})
  if(NOT ARM_GCC)
    message(WARNING "arm-none-eabi-gcc not found: fixture ${F_NAME} not built")
    add_custom_target(${F_NAME})
    return()
  endif()
  if(NOT F_CPU)
    set(F_CPU cortex-m4)
  endif()
  set(out ${CMAKE_BINARY_DIR}/${F_OUTPUT})
  get_filename_component(outdir ${out} DIRECTORY)
  set(srcs "")
  foreach(s ${F_SOURCES})
    if(IS_ABSOLUTE ${s})
      list(APPEND srcs ${s})
    else()
      list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
  endforeach()
  # A CPU named by its architecture (armv7-m, armv8-m.main) builds for the architecture.
  if(F_CPU MATCHES "^armv")
    set(cpu_flag -march=${F_CPU})
  else()
    set(cpu_flag -mcpu=${F_CPU})
  endif()
  set(flags ${cpu_flag} -mthumb -Os -g -ffreestanding -nostdlib -fno-builtin ${F_FLAGS})
  if(F_RELOCATABLE)
    list(APPEND flags -c)
  elseif(F_LINKER_SCRIPT)
    if(NOT IS_ABSOLUTE ${F_LINKER_SCRIPT})
      set(F_LINKER_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/${F_LINKER_SCRIPT})
    endif()
    list(APPEND flags -T ${F_LINKER_SCRIPT} -Wl,--build-id=none)
    list(APPEND srcs_deps ${F_LINKER_SCRIPT})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${ARM_GCC} ${flags} -o ${out} ${srcs}
    DEPENDS ${srcs} ${srcs_deps}
    COMMENT "ARM fixture ${F_OUTPUT}"
    VERBATIM)
  add_custom_target(${F_NAME} ALL DEPENDS ${out})
endfunction()

# pellow_flash_image(NAME n OUTPUT rel/path.elf SOURCES ... [CPU cortex-m0|armv8-m.main|...]
#     [FRAME standard|nohash|blank|call|bare] [CLEAR_MSPLIM] [SEPARATE_STACK]
#     LOAD_ADDR a CACHE_SIZE n STACK_SIZE n FLAGS f (CACHE_ADDR a | RAM_END a)
#     DEVICE text DEVTYPE n DEV_ADDR a DEV_SIZE n PAGE_SIZE n [PAGE_LOG2 n] [EMPTY_VAL v]
#     PROGRAM_MS n ERASE_MS n SECTORS size@offset... [DEFINES ...] [INCLUDES ...])
# Builds a flash-driver image with arm-none-eabi-gcc into ${CMAKE_BINARY_DIR}/<OUTPUT>:
# the common frame of flashdrv/common (mailbox frame in one of its variants, or the
# call-protocol header; bare: the mailbox header and descriptor only, the SOURCES supply
# Drv_Main) around the driver SOURCES, linked from flashdrv.ld.in. CACHE_ADDR
# fixes the buffer (the link fails when code, data and stack do not fit below it);
# otherwise the stack follows the data and RAM_END bounds the mailbox. SEPARATE_STACK
# puts stack, buffer and mailbox in a segment of their own (another RAM block).
# Each image sees its values in the generated flashdrv_config.h.
function(pellow_flash_image)
  cmake_parse_arguments(F "CLEAR_MSPLIM;SEPARATE_STACK"
    "NAME;OUTPUT;CPU;FRAME;LOAD_ADDR;CACHE_SIZE;STACK_SIZE;FLAGS;CACHE_ADDR;RAM_END;DEVICE;DEVTYPE;DEV_ADDR;DEV_SIZE;PAGE_SIZE;PAGE_LOG2;EMPTY_VAL;PROGRAM_MS;ERASE_MS"
    "SOURCES;SECTORS;DEFINES;INCLUDES" ${ARGN})
  if(NOT ARM_GCC)
    message(WARNING "arm-none-eabi-gcc not found: flash-driver image ${F_NAME} not built")
    add_custom_target(${F_NAME})
    return()
  endif()
  foreach(req LOAD_ADDR CACHE_SIZE STACK_SIZE FLAGS DEVICE DEVTYPE DEV_ADDR DEV_SIZE PAGE_SIZE PROGRAM_MS ERASE_MS SECTORS)
    if(NOT DEFINED F_${req})
      message(FATAL_ERROR "pellow_flash_image(${F_NAME}): ${req} missing")
    endif()
  endforeach()
  if(DEFINED F_CACHE_ADDR AND DEFINED F_RAM_END)
    message(FATAL_ERROR "pellow_flash_image(${F_NAME}): CACHE_ADDR and RAM_END exclude each other")
  endif()
  foreach(opt CPU:cortex-m0 FRAME:standard PAGE_LOG2:0 EMPTY_VAL:0xFF RAM_END:0x100000000)
    string(REPLACE ":" ";" kv ${opt})
    list(GET kv 0 k)
    list(GET kv 1 v)
    if(NOT DEFINED F_${k})
      set(F_${k} ${v})
    endif()
  endforeach()
  set(F_SECTOR_INIT "")
  foreach(sec ${F_SECTORS})
    string(REPLACE "@" ";" so ${sec})
    list(LENGTH so n)
    if(NOT n EQUAL 2)
      message(FATAL_ERROR "pellow_flash_image(${F_NAME}): sector entry ${sec} is not size@offset")
    endif()
    list(GET so 0 size)
    list(GET so 1 off)
    string(APPEND F_SECTOR_INIT "{${size}u, ${off}u}, ")
  endforeach()
  if(DEFINED F_CACHE_ADDR)
    set(F_CACHE_EXPR "${F_CACHE_ADDR}")
  else()
    set(F_CACHE_EXPR "ALIGN(__fm_image_end, 8) + ${F_STACK_SIZE}")
  endif()
  if(F_SEPARATE_STACK)
    set(F_PHDR_RAM "    ram PT_LOAD FLAGS(6);")
    set(F_STACK_PHDR ram)
  else()
    set(F_PHDR_RAM "")
    set(F_STACK_PHDR image)
  endif()
  set(common ${CMAKE_SOURCE_DIR}/flashdrv/common)
  set(frame_srcs ${common}/drv_info.c ${common}/drv_libc.c)
  set(defs "")
  if(F_FRAME STREQUAL "call")
    set(F_ENTRY Call_Init)
    list(APPEND frame_srcs ${common}/drv_header_call.c)
  else()
    set(F_ENTRY Drv_Main)
    list(APPEND frame_srcs ${common}/drv_header.c)
    if(NOT F_FRAME STREQUAL "bare")
      list(APPEND frame_srcs ${common}/drv_main.c)
    endif()
    if(F_FRAME STREQUAL "nohash")
      list(APPEND defs -DFLASHDRV_NO_CHECKSUM)
    elseif(F_FRAME STREQUAL "blank")
      list(APPEND defs -DFLASHDRV_BLANK_CHECK)
    elseif(NOT F_FRAME STREQUAL "standard" AND NOT F_FRAME STREQUAL "bare")
      message(FATAL_ERROR "pellow_flash_image(${F_NAME}): unknown FRAME ${F_FRAME}")
    endif()
  endif()
  if(F_CLEAR_MSPLIM)
    list(APPEND defs -DFLASHDRV_CLEAR_MSPLIM)
  endif()
  foreach(d ${F_DEFINES})
    list(APPEND defs -D${d})
  endforeach()
  set(gen ${CMAKE_BINARY_DIR}/flashdrv-gen/${F_NAME})
  configure_file(${common}/flashdrv_config.h.in ${gen}/flashdrv_config.h @ONLY)
  configure_file(${common}/flashdrv.ld.in ${gen}/flashdrv.ld @ONLY)
  set(out ${CMAKE_BINARY_DIR}/${F_OUTPUT})
  get_filename_component(outdir ${out} DIRECTORY)
  set(srcs "")
  foreach(s ${F_SOURCES})
    if(IS_ABSOLUTE ${s})
      list(APPEND srcs ${s})
    else()
      list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
  endforeach()
  set(incs -I${gen} -I${common} -I${CMAKE_SOURCE_DIR})
  foreach(i ${F_INCLUDES})
    if(NOT IS_ABSOLUTE ${i})
      set(i ${CMAKE_CURRENT_SOURCE_DIR}/${i})
    endif()
    list(APPEND incs -I${i})
  endforeach()
  # A CPU named by its architecture (armv7-m, armv8-m.main) builds for the architecture.
  if(F_CPU MATCHES "^armv")
    set(cpu_flag -march=${F_CPU})
  else()
    set(cpu_flag -mcpu=${F_CPU})
  endif()
  set(flags ${cpu_flag} -mthumb -Os -g -std=gnu11 -Wall -Wextra -Wno-unused-parameter
      -ffreestanding -nostdlib -fno-builtin -fno-common -fno-tree-loop-distribute-patterns
      -ffunction-sections -fdata-sections -Wl,--gc-sections -Wl,--build-id=none
      -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments -T ${gen}/flashdrv.ld)
  file(GLOB common_hdrs ${common}/*.h)
  # The bench's test images also sit in bin/Flash, the folder qorstub and dbgtool search by
  # default, so a bench part finds its driver without --flash-dir.
  set(also "")
  set(also_cmd "")
  if(F_OUTPUT MATCHES "^tests/Flash/")
    get_filename_component(leaf ${out} NAME)
    set(also ${CMAKE_BINARY_DIR}/bin/Flash/${leaf})
    set(also_cmd COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/Flash
                 COMMAND ${CMAKE_COMMAND} -E copy ${out} ${also})
  endif()
  add_custom_command(OUTPUT ${out} ${also}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${ARM_GCC} ${flags} ${defs} ${incs} -o ${out} ${srcs} ${frame_srcs} -lgcc
    ${also_cmd}
    DEPENDS ${srcs} ${frame_srcs} ${common_hdrs} ${gen}/flashdrv.ld ${gen}/flashdrv_config.h
    COMMENT "Flash-driver image ${F_OUTPUT}"
    VERBATIM)
  add_custom_target(${F_NAME} ALL DEPENDS ${out})
endfunction()

# pellow_fuzz(NAME n SOURCES ... [LIBS ...] [CORPUS dir])
# A libFuzzer target, built only with PELLOW_FUZZ into ${CMAKE_BINARY_DIR}/fuzz/.
# CORPUS (default tests/fuzz/corpus/<n>) holds its seeds.
function(pellow_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT PELLOW_FUZZ)
    return()
  endif()
  set(libs "")
  foreach(lib ${F_LIBS})
    pellow_fuzz_twin(${lib} lib)
    list(APPEND libs ${lib})
  endforeach()
  add_executable(${F_NAME} ${F_SOURCES})
  # The target's own code only feeds the input on: compiled like the suites' code.
  pellow_test_code_options(${F_NAME} KEEP_COVERAGE)
  target_link_libraries(${F_NAME} PRIVATE ${libs})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${F_NAME} PRIVATE
    PELLOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PELLOW_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${F_NAME})
  endif()
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${F_NAME} ${F_CORPUS}\n")
  add_dependencies(fuzz_all ${F_NAME})
endfunction()

# pellow_fuzz_twin(lib outvar): in the checked tree the bench's static libraries are built
# without sanitizers or coverage; a fuzz target gets a copy of each compiled here with both
# (and copies of the bench libraries that one links). Any other library is used as it is.
function(pellow_fuzz_twin lib outvar)
  set(${outvar} ${lib} PARENT_SCOPE)
  if(NOT PELLOW_SANITIZE OR NOT TARGET ${lib})
    return()
  endif()
  get_target_property(type ${lib} TYPE)
  get_target_property(dir ${lib} SOURCE_DIR)
  if(NOT type STREQUAL "STATIC_LIBRARY" OR NOT dir MATCHES "^${CMAKE_SOURCE_DIR}/simprobe(/|$)")
    return()
  endif()
  set(twin ${lib}_fuzzcov)
  set(${outvar} ${twin} PARENT_SCOPE)
  if(TARGET ${twin})
    return()
  endif()
  get_target_property(srcs ${lib} SOURCES)
  set(abs "")
  foreach(s ${srcs})
    if(NOT IS_ABSOLUTE ${s})
      set(s ${dir}/${s})
    endif()
    list(APPEND abs ${s})
  endforeach()
  add_library(${twin} STATIC ${abs})
  foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
          INTERFACE_COMPILE_DEFINITIONS)
    get_target_property(v ${lib} ${prop})
    if(v)
      set_property(TARGET ${twin} PROPERTY ${prop} "${v}")
    endif()
  endforeach()
  get_target_property(deps ${lib} LINK_LIBRARIES)
  if(deps)
    set(mapped "")
    foreach(d ${deps})
      pellow_fuzz_twin(${d} d)
      list(APPEND mapped ${d})
    endforeach()
    target_link_libraries(${twin} PUBLIC ${mapped})
  endif()
endfunction()

# pellow_embed_text(OUT var SOURCE file SYMBOL name)
# Generates a C++ source that holds the text file as the NUL-terminated constant `name`
# (and `name_size`, its length) and sets var to that source's path; the source is rebuilt
# whenever the text changes.
function(pellow_embed_text)
  cmake_parse_arguments(E "" "OUT;SOURCE;SYMBOL" "" ${ARGN})
  if(NOT IS_ABSOLUTE ${E_SOURCE})
    set(E_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/${E_SOURCE})
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${E_SYMBOL}.cpp)
  add_custom_command(OUTPUT ${gen}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_SOURCE} -DOUTPUT=${gen} -DSYMBOL=${E_SYMBOL}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${E_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${E_SOURCE}"
    VERBATIM)
  set(${E_OUT} ${gen} PARENT_SCOPE)
endfunction()
