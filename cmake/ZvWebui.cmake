# The web application in webui/ (Vite + Preact). The normal build turns its sources into the
# page's three files whenever a source changes, and CTest runs its unit tests (Vitest). Its
# node_modules come from scripts/setup.sh (npm ci); nothing built is committed.
#
# What this provides to the rest of the build:
#   ZV_WEBUI_DIST   folder of the built page (index.html, assets/index-<hash>.js and .css);
#                   empty when the page is not built (no Node.js, no webui/node_modules, or
#                   -DZV_WEBUI=OFF); the program then embeds its small stand-in page
#   ZV_WEBUI_STAMP  file touched after every successful build of the page; a step that
#                   embeds the page lists it, and the target below, in its DEPENDS
#   zv_webui        target that builds the page (part of ALL)

option(ZV_WEBUI "Build the web application in webui/" ON)
set(ZV_WEBUI_DIST "")
set(ZV_WEBUI_STAMP "")
set(ZV_WEBUI_SOURCE ${CMAKE_SOURCE_DIR}/webui)

if(ZV_WEBUI)
  find_program(ZV_NODE NAMES node nodejs)
  if(NOT ZV_NODE)
    message(WARNING "Node.js not found: the web application is not built and the program "
                    "serves a small stand-in page (scripts/setup.sh installs Node.js)")
  elseif(NOT EXISTS ${ZV_WEBUI_SOURCE}/node_modules/vite/bin/vite.js)
    message(WARNING "webui/node_modules is missing: the web application is not built and the "
                    "program serves a small stand-in page (scripts/setup.sh runs npm ci there)")
  else()
    set(ZV_WEBUI_DIST ${CMAKE_BINARY_DIR}/webui/dist)
    set(ZV_WEBUI_STAMP ${CMAKE_BINARY_DIR}/webui/dist.stamp)
    file(GLOB_RECURSE zv_webui_sources CONFIGURE_DEPENDS ${ZV_WEBUI_SOURCE}/src/*)
    add_custom_command(
      OUTPUT ${ZV_WEBUI_STAMP}
      COMMAND ${CMAKE_COMMAND} -DNODE=${ZV_NODE} -DSOURCE=${ZV_WEBUI_SOURCE} -DOUT=${ZV_WEBUI_DIST}
              -P ${CMAKE_SOURCE_DIR}/cmake/ZvWebuiBuild.cmake
      COMMAND ${CMAKE_COMMAND} -E touch ${ZV_WEBUI_STAMP}
      DEPENDS ${zv_webui_sources} ${ZV_WEBUI_SOURCE}/index.html ${ZV_WEBUI_SOURCE}/vite.config.js
              ${ZV_WEBUI_SOURCE}/package-lock.json ${CMAKE_SOURCE_DIR}/cmake/ZvWebuiBuild.cmake
      COMMENT "Building the web application"
      VERBATIM)
    add_custom_target(zv_webui ALL DEPENDS ${ZV_WEBUI_STAMP})

    add_test(NAME webui_unit COMMAND ${ZV_NODE} node_modules/vitest/vitest.mjs run
             WORKING_DIRECTORY ${ZV_WEBUI_SOURCE})
    set_tests_properties(webui_unit PROPERTIES LABELS "unit;webui" TIMEOUT 300)
    # The built page's shape and its size budget (script and style under 250 KiB gzipped).
    add_test(NAME webui_dist COMMAND ${ZV_NODE} tools/check-dist.mjs ${ZV_WEBUI_DIST} 250
             WORKING_DIRECTORY ${ZV_WEBUI_SOURCE})
    set_tests_properties(webui_dist PROPERTIES LABELS "unit;webui" TIMEOUT 60)
  endif()
endif()
