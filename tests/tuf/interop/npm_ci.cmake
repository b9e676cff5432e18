# Copies the interop node project to DEST and installs its locked packages there.
# Called by the ctest fixture tuf_interop_npm_ci with -DSOURCE -DDEST -DNPM.
file(MAKE_DIRECTORY ${DEST})
file(GLOB files ${SOURCE}/package.json ${SOURCE}/package-lock.json ${SOURCE}/*.js)
file(COPY ${files} DESTINATION ${DEST})
execute_process(COMMAND ${NPM} ci --no-audit --no-fund
  WORKING_DIRECTORY ${DEST} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DEST}: ${result}")
endif()
