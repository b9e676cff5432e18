# Makes Quillhold-windows-x64.zip (run by the package-windows target):
#   cmake -DROOT_JSON=... -DDIR=... -DMAIN=main.exe -DTUF=quillhold-tuf.exe -DNOTES=LIESMICH.txt
#         -DEXAMPLE=config.json [-DRESTIC=restic.exe] -DZIP=... -P package_windows.cmake
# EXAMPLE goes in as Beispiel/config.json (an example configuration, not active there);
# RESTIC, when given, as quillhold_windows_64.exe.
if(NOT ROOT_JSON OR NOT EXISTS "${ROOT_JSON}")
  message(FATAL_ERROR "package-windows: the trusted root \"${ROOT_JSON}\" does not exist; "
                      "set QUILLHOLD_TRUSTED_ROOT to the update repository's root.json")
endif()
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
file(COPY "${MAIN}" "${TUF}" "${NOTES}" DESTINATION "${DIR}")
if(NOT EXAMPLE OR NOT EXISTS "${EXAMPLE}")
  message(FATAL_ERROR "package-windows: the example configuration \"${EXAMPLE}\" does not exist")
endif()
file(MAKE_DIRECTORY "${DIR}/Beispiel")
configure_file("${EXAMPLE}" "${DIR}/Beispiel/config.json" COPYONLY)
if(RESTIC)
  configure_file("${RESTIC}" "${DIR}/quillhold_windows_64.exe" COPYONLY)
endif()
configure_file("${ROOT_JSON}" "${DIR}/root.json" COPYONLY)
get_filename_component(parent "${DIR}" DIRECTORY)
get_filename_component(name "${DIR}" NAME)
file(REMOVE "${ZIP}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${ZIP}" --format=zip "${name}"
  WORKING_DIRECTORY "${parent}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "package-windows: cannot make ${ZIP}")
endif()
message(STATUS "made ${ZIP}")
