#include "app/linux/style.h"

#include <adwaita.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

// From the generated resource bundle (registered by hand: in a static
// library its constructor would never be linked in).
extern "C" void qm_register_resource(void);

namespace qm::gui {

void loadStyle() {
  static bool registered = false;
  if (!registered) {
    qm_register_resource();
    registered = true;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_resource(css, "/app/quillmere/Quillmere/style.css");
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
  gtk_icon_theme_add_resource_path(theme, "/app/quillmere/Quillmere/icons/hicolor");
  // Run from an unpacked archive, the icons sit beside the program.
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    char* dir = g_path_get_dirname(exe);
    char* icons = g_build_filename(dir, "..", "share", "icons", nullptr);
    if (g_file_test(icons, G_FILE_TEST_IS_DIR)) gtk_icon_theme_add_search_path(theme, icons);
    g_free(icons);
    g_free(dir);
  }

  const char* color = std::getenv("QMP_COLOR");
  std::string c = color ? color : "";
  AdwStyleManager* sm = adw_style_manager_get_default();
  if (c == "dark")
    adw_style_manager_set_color_scheme(sm, ADW_COLOR_SCHEME_FORCE_DARK);
  else if (c == "light")
    adw_style_manager_set_color_scheme(sm, ADW_COLOR_SCHEME_FORCE_LIGHT);
}

}  // namespace qm::gui
