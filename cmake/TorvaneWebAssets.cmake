# The console's static file tree, staged in the build directory and compiled
# into the binary, so a node serves its pages with no internet access.
#
# torvane_web_static(<target> NAME <function> [NAMESPACE <ns>])
# stages, under ${CMAKE_CURRENT_BINARY_DIR}/static,
#   - every file of src/web/static as it is;
#   - css/app.css, built by the Tailwind CLI from src/web/styles/app.css;
#     the CLI finds the classes in use by scanning src/web (templates,
#     scripts and the C++ that computes class names);
#   - vendor/..., the browser libraries copied from node_modules (the list
#     below), which package.json and package-lock.json pin;
# and embeds that tree as `const http::EmbeddedFS& <ns>::<function>()`.
#
# node_modules comes from scripts/setup.sh (`npm ci`); configure stops with a
# message naming it when the packages are missing, and the build stops when
# package-lock.json is newer than the installed packages.

set(TORVANE_WEB_VENDOR_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/web_vendor.cmake)

# node_modules path, then the path inside the staged tree.
set(TORVANE_WEB_VENDOR_FILES
  htmx.org/dist/htmx.min.js                  vendor/htmx.min.js
  leaflet/dist/leaflet.js                    vendor/leaflet/leaflet.js
  leaflet/dist/leaflet.css                   vendor/leaflet/leaflet.css
  leaflet/dist/images/layers.png             vendor/leaflet/images/layers.png
  leaflet/dist/images/layers-2x.png          vendor/leaflet/images/layers-2x.png
  leaflet/dist/images/marker-icon.png        vendor/leaflet/images/marker-icon.png
  leaflet/dist/images/marker-icon-2x.png     vendor/leaflet/images/marker-icon-2x.png
  leaflet/dist/images/marker-shadow.png      vendor/leaflet/images/marker-shadow.png
  swagger-ui-dist/swagger-ui-bundle.js       vendor/swagger-ui/swagger-ui-bundle.js
  swagger-ui-dist/swagger-ui.css             vendor/swagger-ui/swagger-ui.css)

set(TORVANE_TAILWIND_CLI node_modules/@tailwindcss/cli/dist/index.mjs)

function(torvane_web_require_node_modules)
  set(root ${CMAKE_SOURCE_DIR})
  set(fix "run `bash scripts/setup.sh` in ${root} (it installs nodejs and npm and runs `npm ci`)")
  find_program(TORVANE_NODE node)
  if(NOT TORVANE_NODE)
    message(FATAL_ERROR "node is missing, which builds the console's style sheet: ${fix}")
  endif()
  if(NOT EXISTS ${root}/node_modules/.package-lock.json)
    message(FATAL_ERROR "The console's browser packages are not installed (no node_modules): ${fix}")
  endif()
  set(missing)
  set(files ${TORVANE_WEB_VENDOR_FILES})
  while(files)
    list(POP_FRONT files from to)
    if(NOT EXISTS ${root}/node_modules/${from})
      list(APPEND missing ${from})
    endif()
  endwhile()
  if(NOT EXISTS ${root}/${TORVANE_TAILWIND_CLI})
    list(APPEND missing ${TORVANE_TAILWIND_CLI})
  endif()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "The console's browser packages are not installed (missing: ${missing}): ${fix}")
  endif()
endfunction()

function(torvane_web_static target)
  cmake_parse_arguments(ARG "" "NAME;NAMESPACE" "" ${ARGN})
  torvane_web_require_node_modules()
  set(root ${CMAKE_SOURCE_DIR})
  set(web ${root}/src/web)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/static)
  set(lock ${root}/package-lock.json)
  set(staged)

  # The tree's own files; the style sheet is always the generated one.
  file(GLOB_RECURSE own CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${web}/static ${web}/static/*)
  list(REMOVE_ITEM own css/app.css)
  foreach(rel ${own})
    add_custom_command(OUTPUT ${stage}/${rel}
      COMMAND ${CMAKE_COMMAND} -E copy ${web}/static/${rel} ${stage}/${rel}
      DEPENDS ${web}/static/${rel}
      VERBATIM)
    list(APPEND staged ${rel})
  endforeach()

  # The browser libraries, copied in one step that first checks that
  # node_modules matches the lock file.
  set(outputs)
  set(files ${TORVANE_WEB_VENDOR_FILES})
  set(inputs)
  while(files)
    list(POP_FRONT files from to)
    list(APPEND inputs ${root}/node_modules/${from})
    list(APPEND outputs ${stage}/${to})
    list(APPEND staged ${to})
  endwhile()
  string(REPLACE ";" "|" pairs "${TORVANE_WEB_VENDOR_FILES}")
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DSTAGE=${stage} "-DPAIRS=${pairs}" -P ${TORVANE_WEB_VENDOR_SCRIPT}
    DEPENDS ${inputs} ${lock} ${TORVANE_WEB_VENDOR_SCRIPT}
    COMMENT "Staging the console's browser libraries"
    VERBATIM)

  # The style sheet: rebuilt when a template, a script, the C++ of the
  # console, the input style sheet or the lock file changes.
  file(GLOB_RECURSE scanned CONFIGURE_DEPENDS LIST_DIRECTORIES false
    ${web}/templates/* ${web}/static/js/* ${web}/styles/* ${web}/*.cpp ${web}/*.h)
  add_custom_command(OUTPUT ${stage}/css/app.css
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${TORVANE_WEB_VENDOR_SCRIPT}
    COMMAND ${TORVANE_NODE} ${root}/${TORVANE_TAILWIND_CLI} --cwd ${web}
            -i ${web}/styles/app.css -o ${stage}/css/app.css --minify
    DEPENDS ${scanned} ${lock} ${root}/${TORVANE_TAILWIND_CLI}
    WORKING_DIRECTORY ${web}
    COMMENT "Building the console's style sheet with Tailwind"
    VERBATIM)
  list(APPEND staged css/app.css)

  torvane_embed_files(${target} NAME ${ARG_NAME} NAMESPACE ${ARG_NAMESPACE} DIR ${stage} FILES ${staged})
endfunction()
