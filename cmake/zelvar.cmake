# zelvar_area(NAME <area> [DEPS <targets...>] [NO_WIDGETS] [GLOB <pattern>] [EXCLUDE <regex>])
# One static library per source area, built from every .cpp in src/<area>/ (or those
# matching GLOB, less those matching EXCLUDE).
# Areas marked NO_WIDGETS must not link Qt Widgets; that is checked at configure time.
function(zelvar_area)
  cmake_parse_arguments(A "NO_WIDGETS" "NAME;EXCLUDE;GLOB" "DEPS" ${ARGN})
  if(NOT A_GLOB)
    set(A_GLOB "*")
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/${A_GLOB}.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/${A_GLOB}.h")
  if(A_EXCLUDE)
    list(FILTER _sources EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  if(NOT _sources)
    # An area whose code has not landed yet still provides its target, so that the
    # areas above it can name it.
    set(_stub "${CMAKE_CURRENT_BINARY_DIR}/zelvar_${A_NAME}_empty.cpp")
    file(WRITE "${_stub}" "// no sources yet\n")
    set(_sources "${_stub}")
  endif()
  add_library(zelvar_${A_NAME} STATIC ${_sources})
  target_include_directories(zelvar_${A_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(zelvar_${A_NAME} PUBLIC ${A_DEPS})
  if(A_NO_WIDGETS)
    foreach(_dep IN LISTS A_DEPS)
      if(_dep STREQUAL "Qt6::Widgets")
        message(FATAL_ERROR "zelvar_${A_NAME} must not link Qt Widgets")
      endif()
    endforeach()
    set_property(TARGET zelvar_${A_NAME} PROPERTY ZELVAR_NO_WIDGETS TRUE)
  endif()
endfunction()

# zelvar_tests(<area> [PLATFORM <Qt platform>] [DEPS <targets...>])
# One GoogleTest executable per area from every *_test.cpp in tests/<area>/. The tests run
# under QT_QPA_PLATFORM=<PLATFORM>, "offscreen" unless given (with its options, such as the
# screens of a configfile).
function(zelvar_tests AREA)
  cmake_parse_arguments(A "" "PLATFORM" "DEPS" ${ARGN})
  if(NOT A_PLATFORM)
    set(A_PLATFORM offscreen)
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  if(NOT _sources)
    return()
  endif()
  add_executable(${AREA}_tests ${_sources})
  target_link_libraries(${AREA}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gmock zelvar_testsupport)
  target_compile_definitions(${AREA}_tests PRIVATE
    ZELVAR_GOLDEN_DIR="${PROJECT_SOURCE_DIR}/tests/data/golden"
    ZELVAR_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${AREA}_tests
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=${A_PLATFORM}"
    DISCOVERY_TIMEOUT 60)
endfunction()
