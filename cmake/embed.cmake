# Turns IN into a C++ source that holds its bytes: castrel::controlPage().
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.new
  "#include <string_view>\n"
  "namespace castrel {\n"
  "static const unsigned char page_bytes[] = {\n${bytes}0};\n"
  "std::string_view controlPage() {\n"
  "    return {reinterpret_cast<const char*>(page_bytes), ${n}};\n"
  "}\n"
  "}  // namespace castrel\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
