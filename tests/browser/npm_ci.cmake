# Installs playwright-core for the browser tests into ON_NPM_DIR with `npm ci`, unless the
# installed tree already comes from the same package-lock.json.
set(lock ${ON_SOURCE_DIR}/package-lock.json)
set(stamp ${ON_NPM_DIR}/installed-package-lock.json)
if(EXISTS ${stamp} AND EXISTS ${ON_NPM_DIR}/node_modules/playwright-core/package.json)
  file(READ ${lock} wanted)
  file(READ ${stamp} installed)
  if(wanted STREQUAL installed)
    message(STATUS "playwright-core is up to date in ${ON_NPM_DIR}")
    return()
  endif()
endif()

file(MAKE_DIRECTORY ${ON_NPM_DIR})
file(REMOVE ${stamp})
file(COPY ${ON_SOURCE_DIR}/package.json ${lock} DESTINATION ${ON_NPM_DIR})
execute_process(
  COMMAND ${ON_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${ON_NPM_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci of the browser tests' packages failed (${rc}); the npm registry or a filled npm cache is needed")
endif()
file(COPY_FILE ${lock} ${stamp})
message(STATUS "installed playwright-core into ${ON_NPM_DIR}")
