# Turns the page document into a C++ source holding its bytes unchanged.
# Run as: cmake -DIN=<index.html> -DOUT=<generated .cc> -P page_embed.cmake
file(READ "${IN}" hex HEX)
# 32 bytes per line keeps the generated file readable by compilers and diffs.
string(REPEAT "[0-9a-f]" 64 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "char(0x\\1)," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${IN}; edit that file instead.\n"
  "#include \"page.h\"\n\n"
  "namespace corvane {\n\n"
  "namespace {\n"
  "// A trailing NUL keeps the array non-empty for an empty page; it is not\n"
  "// part of the page.\n"
  "constexpr char INDEX_HTML_BYTES[] = {\n${bytes}char(0)};\n"
  "}  // namespace\n\n"
  "constinit const std::string_view INDEX_HTML{INDEX_HTML_BYTES, sizeof INDEX_HTML_BYTES - 1};\n\n"
  "}  // namespace corvane\n")
file(RENAME "${OUT}.tmp" "${OUT}")
