# cmake -DIN=<file> -DOUT=<cpp> -P EmbedText.cmake: writes a C++ source that defines
# halyard::bus::kHalyardLibXml as the exact text of IN.
file(READ ${IN} content)
string(FIND "${content}" ")HALYARDLIB\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from HALYARDLib.xml by cmake/EmbedText.cmake. Do not edit.\nnamespace halyard::bus {\nextern const char kHalyardLibXml[];\nconst char kHalyardLibXml[] = R\"HALYARDLIB(${content})HALYARDLIB\";\n}  // namespace halyard::bus\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
