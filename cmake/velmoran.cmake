# Helpers shared by every subsystem folder.

# One static library per subsystem folder. The engine and the language are
# built without exceptions: failures are return values and log lines.
function(velmoran_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  # The language libraries call each other (the VM runs built-ins, built-ins
  # make containers, the compiler fills the VM): repeat them on link lines
  # often enough for every reference between them to resolve.
  set_target_properties(${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
endfunction()

# One GoogleTest executable per test file, each test case its own CTest
# entry so that ctest -j spreads them over the cores. PREFIX goes before the
# entries' names, for a test file built into more than one executable.
function(velmoran_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;ENVIRONMENT;PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_options.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${CMAKE_BINARY_DIR}/tests)
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  set(env)
  if(T_ENVIRONMENT)
    set(env ENVIRONMENT ${T_ENVIRONMENT})
  endif()
  # In the sanitizer build, LeakSanitizer's scan at the exit of a process
  # that ran Mesa's OpenGL on an X server now and then faults inside its own
  # thread tracer after every test has passed ("Tracer caught signal 11").
  # Those executables run without that exit scan; the engine's own block
  # report, which every fixture checks, still catches the engine's leaks.
  if(VELMORAN_SANITIZE AND NOT T_ENVIRONMENT)
    foreach(src ${T_SOURCES})
      file(STRINGS ${src} gl_lines REGEX "support/(xvfb|wm_xvfb|gl_vm)\\.h")
      if(gl_lines)
        set(env ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
      endif()
    endforeach()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}"
                       PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 ${lock} ${env})
endfunction()

# Benchmarks link Google Benchmark and land in build/bench/.
function(velmoran_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A subsystem folder's library from every source file below it. A folder
# whose sources are not written yet gives an empty interface library, so
# that the targets linking it need no change when its first file arrives.
function(velmoran_folder_library name dir)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(sources)
    velmoran_library(${name} ${sources})
    target_link_libraries(${name} PUBLIC ${F_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${F_LIBS})
  endif()
endfunction()

# One test executable per *_test.cpp in a tests folder, named PREFIX_NAME.
# The tests that start a JACK server (a file name with "jack") take the lock
# "jack": JACK's shared registry holds few servers, and servers started
# together by the tests would fill it.
function(velmoran_folder_tests dir prefix)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(lock)
    if(name MATCHES "jack")
      set(lock RESOURCE_LOCK jack)
    endif()
    velmoran_test(${prefix}_${name} SOURCES ${src} LIBS ${F_LIBS} LABELS ${prefix} ${lock})
  endforeach()
endfunction()
