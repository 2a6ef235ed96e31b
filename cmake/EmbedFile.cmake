# Script mode: turns IN into a C++ byte array named SYMBOL, written to OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace korvex::embedded {\nnamespace { constexpr char data[] = {${bytes} '\\0'}; }\nstd::string_view ${SYMBOL}() { return std::string_view(data, ${size}); }\n}\n")
