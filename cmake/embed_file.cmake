# Script mode of tovra_embed: writes OUTDIR/SYMBOL.{h,cpp} holding INPUT's bytes.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# Break the initializer into lines of 16 bytes so the file stays readable.
string(REGEX REPLACE "(('[^']+',){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTDIR}/${SYMBOL}.h
"// Generated from ${INPUT}; do not edit.
#pragma once
#include <string_view>
namespace tovra::embedded {
extern const std::string_view ${SYMBOL};
}
")
file(WRITE ${OUTDIR}/${SYMBOL}.cpp
"// Generated from ${INPUT}; do not edit.
#include \"embedded/${SYMBOL}.h\"
namespace tovra::embedded {
namespace {
constexpr char bytes[${size} + 1] = {
  ${bytes}'\\0'};
}
const std::string_view ${SYMBOL}(bytes, ${size});
}
")
