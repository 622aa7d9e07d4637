// The application id and icon that the program's windows carry.
#include "shell/window_identity.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "shell/app_config.h"
#include "shell/app_icons.h"

namespace tamri::shell {

void set_program_identity() {
  // The instance name of WM_CLASS, and the app id on Wayland: GTK takes them from the
  // program's name (by default the file's name).
  g_set_prgname(std::string(kIdentifier).c_str());
  // The name the desktop shows for the program where it names it (accessibility too).
  g_set_application_name(std::string(kProductName).c_str());
}

void set_window_class() {
  // The class of WM_CLASS; GTK's own is the program's name with a capital.
  gdk_set_program_class(std::string(kIdentifier).c_str());
}

expected<void, std::string> set_window_icon(GtkWindow* window) {
  GList* pictures = nullptr;
  std::string failed;
  for (const AppIcon& icon : app_icons()) {
    GInputStream* stream = g_memory_input_stream_new_from_data(icon.png.data(), static_cast<gssize>(icon.png.size()),
                                                               nullptr);
    GError* error = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
    g_object_unref(stream);
    if (!picture) {
      if (failed.empty())
        failed = fmt::format("the {0}x{0} icon: {1}", icon.size, error ? error->message : "not a picture");
      if (error) g_error_free(error);
      continue;
    }
    pictures = g_list_append(pictures, picture);
  }
  // The window manager picks the size it shows from the list.
  if (pictures) {
    gtk_window_set_default_icon_list(pictures);
    if (window) gtk_window_set_icon_list(window, pictures);
  }
  g_list_free_full(pictures, g_object_unref);
  if (!failed.empty()) return unexpected(std::move(failed));
  return {};
}

}  // namespace tamri::shell
