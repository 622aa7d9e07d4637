# Read by CTest before the tests of this build are listed: with TAMRI_TEST_TIME_SCALE set
# (a number of at least 1, as tests/support/time_scale.h reads it) every test's TIMEOUT is
# multiplied by it, so that CTest's own limit grows with the deadlines inside the tests.
set(_tamri_scale "$ENV{TAMRI_TEST_TIME_SCALE}")
if(_tamri_scale MATCHES "^([0-9]+)(\\.([0-9]*))?$")
  # In tenths: CMake counts in whole numbers.
  string(SUBSTRING "${CMAKE_MATCH_3}0" 0 1 _tamri_tenth)
  math(EXPR _tamri_scale_tenths "${CMAKE_MATCH_1} * 10 + ${_tamri_tenth}")
  if(_tamri_scale_tenths GREATER 10)
    # Each call keeps its arguments as written (a list value stays one argument).
    function(set_tests_properties)
      set(code "_set_tests_properties(")
      set(scale_next FALSE)
      math(EXPR last "${ARGC} - 1")
      foreach(i RANGE ${last})
        set(arg "${ARGV${i}}")
        if(scale_next)
          math(EXPR arg "(${arg} * ${_tamri_scale_tenths} + 9) / 10")
          set(scale_next FALSE)
        elseif(arg STREQUAL "TIMEOUT")
          set(scale_next TRUE)
        endif()
        string(APPEND code " [==[${arg}]==]")
      endforeach()
      cmake_language(EVAL CODE "${code})")
    endfunction()
  endif()
endif()
