#pragma once
// The folders the Vulkan loader looks for driver and layer manifests under (each with
// vulkan/icd.d, vulkan/implicit_layer.d and vulkan/explicit_layer.d), from the environment it
// reads them from.
#include <filesystem>
#include <vector>

namespace kr::vk {

// In the loader's order: $XDG_CONFIG_HOME (else $HOME/.config), each of $XDG_CONFIG_DIRS (else
// /etc/xdg), /etc, $XDG_DATA_HOME (else $HOME/.local/share), each of $XDG_DATA_DIRS (else
// /usr/local/share:/usr/share). A variable that is unset or empty takes its default, and the
// per-user folders are left out without HOME; the colon-separated lists leave out their empty
// entries. Any argument may be null.
std::vector<std::filesystem::path> manifest_bases(const char* home, const char* config_home, const char* config_dirs,
                                                  const char* data_home, const char* data_dirs);

}  // namespace kr::vk
