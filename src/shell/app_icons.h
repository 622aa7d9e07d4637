// The program's icon, drawn from its logo at every size the desktop asks for, as PNG
// files carried inside the program (made by embed_icons.cmake from packaging/icons).
#pragma once

#include <span>

namespace tamri::shell {

struct AppIcon {
  int size;  // width and height in pixels
  std::span<const unsigned char> png;
};

// Smallest first.
std::span<const AppIcon> app_icons();

}  // namespace tamri::shell
