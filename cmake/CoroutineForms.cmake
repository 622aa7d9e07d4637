# The program is built and tested with one compiler, clang: every suite and window test
# runs against a clang build, so a build of any other compiler would ship what no test
# has run. g++ 12, Debian 12's default compiler, also miscompiles coroutine forms that
# the code writes throughout (cmake/coroutine_forms.cpp holds the forms the code writes):
# its build of this program crashed where every test build passed.
#
# Included before project(): with no compiler chosen (no CMAKE_CXX_COMPILER, no CC or CXX
# in the environment), clang is chosen. After project(), tamri_check_compiler() stops
# the configuring with a compiler other than clang, and with one that does not build and
# run cmake/coroutine_forms.cpp correctly at this build's optimisation.

if(NOT PROJECT_NAME)
  if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
    set(CMAKE_CXX_COMPILER clang++)
  endif()
  if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
    set(CMAKE_C_COMPILER clang)
  endif()
  return()
endif()

function(tamri_check_compiler)
  set(what_to_use "Configure a new build folder with clang: cmake -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ... (or leave the compiler unset: clang is then chosen). Debian 12 has it as the package clang (scripts/install-deps.sh installs it).")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "tamri-app is built and tested with clang only; this build folder uses "
                        "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}) for C++ and "
                        "${CMAKE_C_COMPILER_ID} (${CMAKE_C_COMPILER}) for C. ${what_to_use}")
  endif()
  # Built at this build's optimisation, without the project's other options (a sanitizer
  # would only slow it down: each form checks itself).
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  set(probe ${PROJECT_SOURCE_DIR}/cmake/coroutine_forms.cpp)
  file(SHA256 ${probe} probe_digest)
  file(SHA256 ${PROJECT_SOURCE_DIR}/libs/core/expected.h try_digest)
  set(key "${CMAKE_CXX_COMPILER};${CMAKE_CXX_COMPILER_VERSION};${flags};${probe_digest};${try_digest}")
  if(TAMRI_COROUTINE_FORMS_CHECKED STREQUAL key)
    return()
  endif()
  # The check uses the code's own coroutine TRY (libs/core/expected.h, over tl::expected).
  find_package(tl-expected REQUIRED)
  set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
  try_run(run_result compile_result
          SOURCES ${probe}
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/libs"
          CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
          LINK_LIBRARIES tl::expected
          COMPILE_OUTPUT_VARIABLE compile_output
          RUN_OUTPUT_VARIABLE run_output)
  if(NOT compile_result)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_VERSION}) does not compile the coroutine forms "
                        "this program writes (cmake/coroutine_forms.cpp):\n${compile_output}\n${what_to_use}")
  endif()
  if(NOT run_result EQUAL 0)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_VERSION}) builds coroutine forms that this "
                        "program writes wrongly (cmake/coroutine_forms.cpp, flags '${flags}'):\n${run_output}\n${what_to_use}")
  endif()
  message(STATUS "Coroutine forms: ${CMAKE_CXX_COMPILER} builds and runs each correctly")
  set(TAMRI_COROUTINE_FORMS_CHECKED "${key}" CACHE INTERNAL "The compiler and flags cmake/coroutine_forms.cpp ran correctly with")
endfunction()
