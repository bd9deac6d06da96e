# zelvar_area(NAME <area> [DEPS <targets...>] [NO_WIDGETS])
# One static library per source area, built from every .cpp in src/<area>/.
# Areas marked NO_WIDGETS must not link Qt Widgets; that is checked at configure time.
function(zelvar_area)
  cmake_parse_arguments(A "NO_WIDGETS" "NAME" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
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

# zelvar_tests(<area> [DEPS <targets...>])
# One GoogleTest executable per area from every *_test.cpp in tests/<area>/.
function(zelvar_tests AREA)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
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
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
    DISCOVERY_TIMEOUT 60)
endfunction()
