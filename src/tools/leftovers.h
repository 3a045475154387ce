#pragma once
// Clearing what killed installations and uninstallations leave behind.
//
// Thread safety: callable from any thread, also while installations run: whatever is still in use
// is locked by the process using it and left alone.

namespace jorv::tools {

// Removes this user's leftovers of killed runs: installations' working folders in the temporary
// directory, copies' temporaries in the plug-in folder, abandoned removals, and staging folders
// and set-aside copies in the CEP extensions folder and the plug-in folder. Failures are ignored.
// Called at the program's start and before every installation and uninstallation.
void recover_tool_leftovers();

}  // namespace jorv::tools
