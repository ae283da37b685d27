/*
 * Reads the icon's SVG out of the program's linked-in resources and copies it to disk for readers
 * that need a real file. Writing goes through the lookup, which registers the resources itself, so
 * neither needs an earlier set-up call. A failure at either stage comes back as nullopt.
 */
#include "desktop/src/program/program_icon.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

extern "C" {
#include "desktop/src/program/program_resources.h"
}
#include "desktop/src/program/server_settings.h"

namespace sc::program {

void register_program_resources() {
  // A function-local static is initialised once, even when threads race to get here.
  static const bool registered = [] {
    sc_program_resources_register_resource();
    return true;
  }();
  (void)registered;
}

std::optional<std::string> program_icon_svg() {
  register_program_resources();
  const std::string path(kIconResource);
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied before the unref, because the bytes belong to the GBytes; empty data may come as null
  // with size 0.
  std::string svg(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return svg;
}

std::optional<std::string> write_icon_folder() {
  auto svg = program_icon_svg();
  if (!svg) return std::nullopt;
  const char* base = g_get_user_runtime_dir();
  if (base == nullptr || *base == '\0') return std::nullopt;
  const std::string application(kApplicationId);
  gchar* folder = g_build_filename(base, application.c_str(), "icons", nullptr);
  // Stays nullopt on failure, so every path below still reaches the frees.
  std::optional<std::string> written;
  // An existing folder also gives 0; mode 0700 applies only to folders created here.
  if (g_mkdir_with_parents(folder, 0700) == 0) {
    const std::string name = std::string(kIconName) + ".svg";
    gchar* file = g_build_filename(folder, name.c_str(), nullptr);
    // Written beside and renamed over: a host never reads half an icon.
    if (g_file_set_contents_full(file, svg->data(), static_cast<gssize>(svg->size()),
                                 G_FILE_SET_CONTENTS_CONSISTENT, 0644, nullptr)) {
      written = folder;
    }
    g_free(file);
  }
  g_free(folder);
  return written;
}

}  // namespace sc::program
