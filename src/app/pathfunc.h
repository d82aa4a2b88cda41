#pragma once
// Folder functions used at start-up to place the settings file and the data store.

#include <string>

namespace pathfunc {

// The per-user folder that holds the settings file (APPDATA on Windows, HOME/Library/Preferences
// on macOS, HOME/.local/share elsewhere). An unset variable gives the empty path and a trace.
std::string get_userdata_path();

// The absolute folder of the running executable.
std::string get_modulepath();

// The current working folder of the process.
std::string get_working_folder();

// folder + the system's separator + name; the bare name when folder is empty.
std::string join_path(const std::string& folder, const std::string& name);

} // namespace pathfunc
