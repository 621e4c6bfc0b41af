# Script mode of torvane_embed_files: writes OUT, a source that defines the
# http::EmbeddedFS accessor NS::NAME() over every file under DIR (or, with
# LIST, over the relative paths that file names, one a line).
#
# The bytes are pulled in by the assembler (.incbin) rather than spelled out
# as array initialisers: the compiler then never parses megabytes of
# numbers, which keeps the build of the vendored browser scripts fast. The
# assembler text names each file's SHA-256, so the source changes, and is
# compiled again, whenever a file's content does (a compiler cache refuses
# to cache a source with .incbin, so no stale object comes back from it).
if(LIST)
  file(STRINGS ${LIST} files)
else()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
endif()
list(SORT files)
string(MAKE_C_IDENTIFIER "torvane_embed_${NS}_${NAME}" sym)
set(asm "")
set(decls "")
set(table "")
set(i 0)
foreach(rel ${files})
  set(path ${DIR}/${rel})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "embedded file missing: ${path}")
  endif()
  file(SIZE ${path} size)
  file(SHA256 ${path} hash)
  string(APPEND asm "    \"# sha256 ${hash} ${rel}\\n.globl ${sym}_${i}\\n.hidden ${sym}_${i}\\n.balign 16\\n${sym}_${i}:\\n.incbin \\\"${path}\\\"\\n.byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const unsigned char ${sym}_${i}[];\n")
  string(APPEND table "  {\"${rel}\", ${sym}_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(body "// Generated from ${DIR}; do not edit.\n#include \"http/embed.h\"\n\n")
if(i GREATER 0)
  string(APPEND body "__asm__(\n    \".pushsection .rodata\\n\"\n${asm}    \".popsection\\n\");\n\n${decls}\n")
else()
  set(table "  {\"\", nullptr, 0},\n")
endif()
string(APPEND body "namespace {\nconst http::EmbeddedFile kFiles[] = {\n${table}};\n}  // namespace\n\n")
if(NS)
  string(APPEND body "namespace ${NS} {\n")
endif()
string(APPEND body "const http::EmbeddedFS& ${NAME}() {\n  static const http::EmbeddedFS fs(kFiles, ${i});\n  return fs;\n}\n")
if(NS)
  string(APPEND body "}  // namespace ${NS}\n")
endif()
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL body)
  file(WRITE ${OUT} "${body}")
endif()
