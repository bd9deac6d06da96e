# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... [-DLAUNCHER=...] -P check_packaged_build.cmake
#
# Configures SOURCE_DIR as a packaging build in WORK_DIR (nothing is compiled) and checks that
#  - every compile command of the program's sources carries the packaged marker and none the
#    development or test switches;
#  - every program source that names a test seam, itself or through a header of the program,
#    names none once the packaging build's compile command has preprocessed it.
cmake_minimum_required(VERSION 3.25)

# Every environment name of a test seam begins with this.
set(SEAM_NAME_PATTERN "ZELVAR_TEST_[A-Z_]+")

set(launcher_args)
if(LAUNCHER)
  list(APPEND launcher_args "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}" "-DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}")
endif()
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DZELVAR_PACKAGED_BUILD=ON -DZELVAR_BUILD_TESTS=OFF -DZELVAR_BUILD_BENCH=OFF ${launcher_args}
  RESULT_VARIABLE configured OUTPUT_VARIABLE configure_log ERROR_VARIABLE configure_log)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the packaging build does not configure:\n${configure_log}")
endif()

# Headers of the program that name a seam, as the sources include them ("area/name.h").
file(GLOB_RECURSE headers RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.h")
set(seam_headers)
foreach(header IN LISTS headers)
  file(STRINGS "${SOURCE_DIR}/src/${header}" named REGEX "${SEAM_NAME_PATTERN}")
  if(named)
    list(APPEND seam_headers "${header}")
  endif()
endforeach()

file(READ "${WORK_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(checked 0)
set(preprocessed 0)
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(NOT file MATCHES "^${SOURCE_DIR}/src/")
    continue()
  endif()
  string(JSON command GET "${commands}" ${i} command)
  string(JSON directory GET "${commands}" ${i} directory)
  math(EXPR checked "${checked} + 1")
  if(NOT command MATCHES "-DZELVAR_PACKAGED_BUILD=1")
    message(SEND_ERROR "compiled without the packaged marker: ${file}")
  endif()
  foreach(switch ZELVAR_TEST_SEAMS ZELVAR_DEV_SOURCE_ROOT)
    if(command MATCHES "-D${switch}")
      message(SEND_ERROR "compiled with ${switch}: ${file}")
    endif()
  endforeach()

  file(READ "${file}" text)
  set(names_a_seam FALSE)
  if(text MATCHES "${SEAM_NAME_PATTERN}")
    set(names_a_seam TRUE)
  endif()
  foreach(header IN LISTS seam_headers)
    string(FIND "${text}" "#include \"${header}\"" at)
    if(at GREATER -1)
      set(names_a_seam TRUE)
    endif()
  endforeach()
  if(NOT names_a_seam)
    continue()
  endif()
  # The compile command as the packaging build runs it, stopped after the preprocessor.
  separate_arguments(arguments UNIX_COMMAND "${command}")
  list(FIND arguments "-o" output_at)
  math(EXPR object_at "${output_at} + 1")
  list(REMOVE_AT arguments ${object_at})
  list(REMOVE_AT arguments ${output_at})
  list(FIND arguments "-c" compile_at)
  list(REMOVE_AT arguments ${compile_at})
  execute_process(COMMAND ${arguments} -E WORKING_DIRECTORY "${directory}"
                  RESULT_VARIABLE ran OUTPUT_VARIABLE expanded ERROR_VARIABLE errors)
  if(NOT ran EQUAL 0)
    message(SEND_ERROR "cannot preprocess ${file}:\n${errors}")
  elseif(expanded MATCHES "${SEAM_NAME_PATTERN}")
    message(SEND_ERROR "the packaging build compiles the test seam ${CMAKE_MATCH_0} into ${file}")
  endif()
  math(EXPR preprocessed "${preprocessed} + 1")
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no compile command of the program's sources in ${WORK_DIR}")
endif()
# The seams live in the update layer and the start-up guard: a search that finds none of
# their sources cannot see them.
if(preprocessed EQUAL 0)
  message(FATAL_ERROR "no program source names a test seam: the check has nothing to look at")
endif()
message(STATUS "${checked} compile commands checked, ${preprocessed} sources with test seams preprocessed")
