# Writes OUT, a C++ source that holds the program's icon at each of SIZES (a comma list)
# as the PNG file FOLDER/<size>x<size>/apps/NAME.png, for shell/app_icons.h.
string(REPLACE "," ";" sizes "${SIZES}")
set(arrays "")
set(entries "")
foreach(size ${sizes})
  file(READ "${FOLDER}/${size}x${size}/apps/${NAME}.png" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char k${size}[] = {${bytes}};\n")
  string(APPEND entries "    {${size}, k${size}},\n")
endforeach()
file(WRITE "${OUT}.new" "// Made by embed_icons.cmake from the icon files; not edited by hand.
#include \"shell/app_icons.h\"

namespace tamri::shell {
namespace {

${arrays}
constexpr AppIcon kIcons[] = {
${entries}};

}  // namespace

std::span<const AppIcon> app_icons() { return kIcons; }

}  // namespace tamri::shell
")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
