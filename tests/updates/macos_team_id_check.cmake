# Runs the configure check of the macOS team id in script mode:
#   cmake -DAPPLE_BUILD=.. -DPACKAGED=.. -DTEAM_ID=.. -P macos_team_id_check.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/macos_team_id.cmake)
zelvar_check_macos_team_id("${APPLE_BUILD}" "${PACKAGED}" "${TEAM_ID}")
message(STATUS "team id check passed")
