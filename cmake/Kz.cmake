# Shared build rules: the agent directory, warnings, sanitizers, dependencies,
# and one-line helpers for libraries, modules, programs, tests and benchmarks.

set(KZ_AGENT_DIR ${CMAKE_BINARY_DIR}/agent)
set(KZ_AGENT_LIB_DIR ${KZ_AGENT_DIR}/lib)
file(MAKE_DIRECTORY ${KZ_AGENT_LIB_DIR})

add_compile_options(-Wall -Wextra)
if(KZ_WERROR)
  add_compile_options(-Werror)
endif()
# Objects do not depend on the folder the tree was cloned into.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
add_compile_definitions(_GNU_SOURCE)

# Hardened as Debian builds its daemons: stack protector, format-string checks, fortified
# libc calls where the optimiser can see buffer sizes, position-independent programs (the
# top file asks for PIE) and a read-only relocation table bound at start. The sanitizer
# builds leave out only the fortified calls, which they check in their own way.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
if(NOT KZ_SANITIZE)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro,-z,now)

# lld links the test programs two to three times faster than the default linker, which
# counts on a small CI machine: about 150 programs and modules per build, several builds.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KZ_HAVE_LLD)
if(KZ_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(KZ_SANITIZE)
  add_compile_options(-fsanitize=${KZ_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${KZ_SANITIZE})
endif()

# Fuzzing: every object carries libFuzzer's coverage instrumentation, so one build serves
# every fuzz target and each gets feedback from all the code it reaches.
if(KZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KZ_FUZZ needs clang: CC=clang CXX=clang++ (scripts/fuzz does this)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Relative run paths everywhere, so the agent directory can be moved as a whole.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_SKIP_BUILD_RPATH OFF)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(EXPAT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gthread-2.0)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.2)
pkg_check_modules(WXSQLITE REQUIRED IMPORTED_TARGET wxsqlite3-3.2)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(UPNP REQUIRED IMPORTED_TARGET libupnp)
pkg_check_modules(LIBBSD REQUIRED IMPORTED_TARGET libbsd)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
if(KZ_BENCH)
  find_package(benchmark REQUIRED)
endif()

# wxBase only: no GUI library is linked anywhere.
if(NOT TARGET kz::wxbase)
  execute_process(COMMAND wx-config --cxxflags base OUTPUT_VARIABLE wx_cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND wx-config --libs base OUTPUT_VARIABLE wx_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(wx_cflags UNIX_COMMAND "${wx_cflags}")
  # wx-config names its headers with -I; as system headers their own findings (compiler
  # warnings, the static analyser's) stay out of ours.
  set(wx_includes "")
  set(wx_options "")
  foreach(flag IN LISTS wx_cflags)
    if(flag MATCHES "^-I(.+)")
      list(APPEND wx_includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND wx_options "${flag}")
    endif()
  endforeach()
  separate_arguments(wx_libs UNIX_COMMAND "${wx_libs}")
  add_library(kz_wxbase INTERFACE)
  target_include_directories(kz_wxbase SYSTEM INTERFACE ${wx_includes})
  target_compile_options(kz_wxbase INTERFACE ${wx_options})
  target_link_options(kz_wxbase INTERFACE ${wx_libs})
  target_link_libraries(kz_wxbase INTERFACE ${wx_libs})
  add_library(kz::wxbase ALIAS kz_wxbase)
endif()

function(_kz_agent_rpath target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "\$ORIGIN;\$ORIGIN/lib"
    INSTALL_RPATH "\$ORIGIN;\$ORIGIN/lib")
endfunction()

# kz_library(name [STATIC]): a shared library in agent/lib (or a static one for linking in).
function(kz_library name)
  cmake_parse_arguments(A "STATIC" "" "" ${ARGN})
  if(A_STATIC)
    add_library(${name} STATIC ${A_UNPARSED_ARGUMENTS})
  else()
    add_library(${name} SHARED ${A_UNPARSED_ARGUMENTS})
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${KZ_AGENT_LIB_DIR})
    _kz_agent_rpath(${name})
  endif()
endfunction()

# kz_module(name sources...): a daemon module, loaded by file name, not linked.
function(kz_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${KZ_AGENT_LIB_DIR})
  _kz_agent_rpath(${name})
endfunction()

# kz_program(name sources...): a program at the top of the agent directory.
function(kz_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KZ_AGENT_DIR})
  _kz_agent_rpath(${name})
endfunction()

# kz_tool(name sources...): a test-only program, beside the tests.
function(kz_tool name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
endfunction()

# KZ_TEST_PROGRAMS=ON (the sanitizer builds): each test program is one CTest test, all its
# cases in one process. An instrumented process costs a tenth of a second or more to start
# and end (the leak check at exit scans every data range of every library), over a thousand
# times in a suite run case by case. A program run whole also runs each case after the others,
# so state one case leaves behind for the next shows up there; the plain build keeps a process
# per case, where each case starts clean.
option(KZ_TEST_PROGRAMS "Run each test program as one CTest test" OFF)
# A whole program's limit: its cases' own limits are for one case, and a hung case shows here.
set(KZ_TEST_PROGRAM_TIMEOUT 900)

# kz_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s]): one GoogleTest executable;
# every test case becomes a CTest test, run in its own process (or one test for the program
# with KZ_TEST_PROGRAMS).
function(kz_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS ${A_LABELS})
    set_target_properties(${name} PROPERTIES KZ_TEST_LABELS "${A_LABELS}")
  endif()
  if(KZ_TEST_PROGRAMS)
    # The same cases as the discovered tests run, disabled ones included.
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 --gtest_also_run_disabled_tests)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${KZ_TEST_PROGRAM_TIMEOUT} LABELS "${A_LABELS}")
    return()
  endif()
  # Parameterised cases are named by index or by their name generator, not by a byte
  # dump of their parameter.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()

# kz_fuzz(name SOURCES ... LIBS ...): a libFuzzer target in build-fuzz/fuzz, defined only
# with -DKZ_FUZZ=ON. scripts/fuzz builds them all (target fuzzers) in one build and runs
# each one listed in its table. The target is made once every folder is read, since its
# libraries may come from folders read after it, and not at all when one of them is not
# part of the build (a KZ_ONLY build).
add_custom_target(fuzzers)
function(kz_fuzz name)
  if(NOT KZ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  set(sources "")
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    list(APPEND sources ${src})
  endforeach()
  # A deferred call reads its arguments when it runs: bind them now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _kz_fuzz_target [[${name}]] [[${sources}]] [[${A_LIBS}]])")
endfunction()
function(_kz_fuzz_target name sources libs)
  foreach(lib IN LISTS libs)
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${libs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
endfunction()

# kz_bench(name sources... LIBS ...): a Google Benchmark program under build/bench.
function(kz_bench name)
  if(NOT KZ_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY KZ_BENCHES ${name})
endfunction()

# Every target defined below a folder.
function(_kz_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subs)
    _kz_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# tsan-tests, the ThreadSanitizer pass's target: the test programs holding "tsan"-labelled
# tests, and what tests may start: the agent directory's programs, libraries and modules
# and build/tools. Made once every folder is read, so new tests, programs, modules and
# tools are picked up without an edit. A test that needs anything else built (a probe
# module in build/tests, say) names it with add_dependencies, as any partial build needs.
function(_kz_tsan_target)
  _kz_targets_below(${CMAKE_SOURCE_DIR} all)
  set(runnable_dirs ${KZ_AGENT_DIR} ${KZ_AGENT_LIB_DIR} ${CMAKE_BINARY_DIR}/tools)
  set(tsan "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(dir ${t} RUNTIME_OUTPUT_DIRECTORY)
    elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      get_target_property(dir ${t} LIBRARY_OUTPUT_DIRECTORY)
    else()
      continue()
    endif()
    get_target_property(labels ${t} KZ_TEST_LABELS)
    if(dir IN_LIST runnable_dirs OR "tsan" IN_LIST labels)
      list(APPEND tsan ${t})
    endif()
  endforeach()
  add_custom_target(tsan-tests)
  if(tsan)
    add_dependencies(tsan-tests ${tsan})
  endif()
  _kz_check_folder_free("${all}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _kz_tsan_target)

# Objects must not depend on the folder the tree was cloned into, or a clone elsewhere
# misses ccache: a compile definition holding an absolute source or build path is refused
# (an error with KZ_WERROR, as in CI). Name such files relative to the top or the build
# instead: KzSourcePath("tests/..."), or a definition of
# "$<PATH:RELATIVE_PATH,$<TARGET_FILE:probe>,${CMAKE_BINARY_DIR}>" read with KzBuildPath.
function(_kz_check_folder_free targets)
  set(bad "")
  foreach(t IN LISTS targets)
    foreach(prop COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(defs ${t} ${prop})
      if(NOT defs)
        continue()
      endif()
      string(REGEX REPLACE "\\$<PATH:RELATIVE_PATH,\\$<TARGET_FILE:[^>]*>,[^>]*>" "" defs "${defs}")
      string(FIND "${defs}" "${CMAKE_SOURCE_DIR}/" in_source)
      string(FIND "${defs}" "${CMAKE_BINARY_DIR}/" in_build)
      string(FIND "${defs}" "$<TARGET_FILE" target_file)
      if(in_source GREATER -1 OR in_build GREATER -1 OR target_file GREATER -1)
        list(APPEND bad ${t})
      endif()
    endforeach()
  endforeach()
  if(bad)
    if(KZ_WERROR)
      set(kind SEND_ERROR)
    else()
      set(kind WARNING)
    endif()
    list(REMOVE_DUPLICATES bad)
    message(${kind} "Compile definitions with the clone's folder in them (every clone elsewhere "
      "misses ccache for these objects): ${bad}. Use KzSourcePath(\"tests/...\") or "
      "\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:x>,\${CMAKE_BINARY_DIR}>\" with KzBuildPath (cmake/Kz.cmake).")
  endif()
endfunction()
