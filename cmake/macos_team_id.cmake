# zelvar_check_macos_team_id(<is_apple> <is_packaged> <team_id>)
# A packaged macOS build checks every update's code signature against the Apple developer
# team id; with none configured it would refuse every signed update, so configuring stops
# here instead. Development builds and other platforms may leave it empty.
function(zelvar_check_macos_team_id is_apple is_packaged team_id)
  if(NOT is_apple OR NOT is_packaged)
    return()
  endif()
  if(team_id STREQUAL "")
    message(FATAL_ERROR "ZELVAR_MACOS_TEAM_ID is empty: a packaged macOS build needs the Apple developer "
                        "team id that signs its updates (configure with -DZELVAR_MACOS_TEAM_ID=<team id>).")
  endif()
  if(NOT team_id MATCHES "^[A-Za-z0-9]+$")
    message(FATAL_ERROR "ZELVAR_MACOS_TEAM_ID \"${team_id}\" is not an Apple developer team id "
                        "(letters and digits only).")
  endif()
endfunction()
