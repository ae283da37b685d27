#pragma once
// The program's own icon, drawn for it and carried in its resources (never a
// theme's stock icon): the window's icon through GTK's application resource
// path, and the tray's through a copy in a folder of the program's own,
// because a StatusNotifier host reads the icon by name from a folder.
#include <optional>
#include <string>
#include <string_view>

namespace sc::program {

// The icon's name: the application identifier, as desktop entries expect.
inline constexpr std::string_view kIconName = "com.mirvandel.SorelindCloud";
// Where the icon lies in the program's resources.
inline constexpr std::string_view kIconResource =
    "/com/mirvandel/SorelindCloud/icons/scalable/apps/com.mirvandel.SorelindCloud.svg";

// Makes the program's resources known to GLib (once; any later call does
// nothing). Before the application starts up, so that GTK finds the icon.
void register_program_resources();

// The icon's SVG text from the resources; nullopt when they do not hold it.
[[nodiscard]] std::optional<std::string> program_icon_svg();

// Writes the icon as "<kIconName>.svg" into the program's icon folder under
// the user's runtime folder (the cache folder without one), replacing the
// file whole, and gives that folder; nullopt when it cannot be written.
[[nodiscard]] std::optional<std::string> write_icon_folder();

}  // namespace sc::program
