# Builds the web application: cmake -DNODE=<node> -DSOURCE=<webui> -DOUT=<dist> -P this file.
if(NOT EXISTS ${SOURCE}/node_modules/vite/bin/vite.js)
  message(FATAL_ERROR "webui/node_modules is missing or incomplete: run scripts/setup.sh "
                      "(or `npm ci` in webui/) before building")
endif()
execute_process(
  COMMAND ${NODE} node_modules/vite/bin/vite.js build --outDir ${OUT} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${SOURCE}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the web application failed (${rc})")
endif()
