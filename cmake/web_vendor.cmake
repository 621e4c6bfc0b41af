# Script mode of torvane_web_static. Fails when package-lock.json is newer
# than the packages that `npm ci` installed; with STAGE and PAIRS (node_modules
# path|staged path|...), then copies the browser libraries into the staged tree.
set(installed ${ROOT}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed})
  message(FATAL_ERROR "node_modules was not installed by npm: run `bash scripts/setup.sh` in ${ROOT}")
endif()
if(${ROOT}/package-lock.json IS_NEWER_THAN ${installed})
  message(FATAL_ERROR "package-lock.json is newer than node_modules: run `bash scripts/setup.sh` in ${ROOT}")
endif()
if(PAIRS)
  string(REPLACE "|" ";" pairs "${PAIRS}")
  while(pairs)
    list(POP_FRONT pairs from to)
    get_filename_component(dir ${STAGE}/${to} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(COPY_FILE ${ROOT}/node_modules/${from} ${STAGE}/${to})
  endwhile()
endif()
