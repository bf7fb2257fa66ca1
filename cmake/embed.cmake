# Turns IN into a C++ source that holds its bytes as castrel::NAME(). With
# PAGE set, also the hash sources ('sha256-…') of its inline <script> and
# <style> elements, for the page's Content-Security-Policy.
cmake_minimum_required(VERSION 3.25)
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")

set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# The base64 form of the bytes written in hex digits.
function(base64_of_hex digits out)
  string(LENGTH "${digits}" len)
  set(result "")
  set(at 0)
  while(at LESS len)
    math(EXPR left "${len} - ${at}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${digits}" ${at} ${left} group)
    # A short last group is filled with zero bits and padded with "=".
    math(EXPR fill "6 - ${left}")
    string(REPEAT "0" ${fill} zeros)
    math(EXPR value "0x${group}${zeros}")
    math(EXPR chars "${left} * 2 / 3 + 1")
    if(left EQUAL 6)
      set(chars 4)
    endif()
    foreach(shift 18 12 6 0)
      if(chars GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 c)
        string(APPEND result "${c}")
        math(EXPR chars "${chars} - 1")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# " 'sha256-…'" for the text of every <tag …>…</tag> element in the page.
function(inline_hashes page tag out)
  set(rest "${page}")
  set(found "")
  while(TRUE)
    string(FIND "${rest}" "<${tag}" open)
    if(open EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" ${open} -1 rest)
    string(FIND "${rest}" ">" gt)
    math(EXPR from "${gt} + 1")
    string(SUBSTRING "${rest}" ${from} -1 rest)
    string(FIND "${rest}" "</${tag}>" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "${IN}: a <${tag}> element without its end tag")
    endif()
    string(SUBSTRING "${rest}" 0 ${close} text)
    string(SHA256 digest "${text}")
    base64_of_hex("${digest}" b64)
    string(APPEND found " 'sha256-${b64}'")
    string(SUBSTRING "${rest}" ${close} -1 rest)
  endwhile()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(PAGE)
  file(READ ${IN} page)
  inline_hashes("${page}" script script_hashes)
  inline_hashes("${page}" style style_hashes)
  string(CONCAT extra
    "std::string_view controlPageScriptHashes() { return \"${script_hashes}\"; }\n"
    "std::string_view controlPageStyleHashes() { return \"${style_hashes}\"; }\n")
else()
  set(extra "")
endif()

file(WRITE ${OUT}.new
  "#include <string_view>\n"
  "namespace castrel {\n"
  "static const unsigned char ${NAME}_bytes[] = {\n${bytes}0};\n"
  "std::string_view ${NAME}() {\n"
  "    return {reinterpret_cast<const char*>(${NAME}_bytes), ${n}};\n"
  "}\n"
  "${extra}"
  "}  // namespace castrel\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
