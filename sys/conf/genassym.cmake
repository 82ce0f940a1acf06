# Turns the "@ASSYM NAME VALUE" lines of genassym.cc's assembly (IN) into
# assym.h (OUT).
file(STRINGS ${IN} lines REGEX "@ASSYM ")
set(out "// Generated from sys/i386/i386/genassym.cc: do not edit.\n#pragma once\n")
foreach(l IN LISTS lines)
  string(REGEX REPLACE "^.*@ASSYM ([A-Za-z0-9_]+) (-?[0-9]+).*$" "#define \\1 \\2" d "${l}")
  string(APPEND out "${d}\n")
endforeach()
file(WRITE ${OUT} "${out}")
