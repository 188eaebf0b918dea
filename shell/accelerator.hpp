#pragma once
// Accelerators as the settings write them ("CmdOrCtrl+Alt+R", "CmdOrCtrl+Alt+Shift+H", "F9")
// turned into the key names of GTK ("<Control><Alt>r").
#include <string>
#include <string_view>

#include "app/support/result.hpp"

namespace qv::shell {

// The GTK accelerator; an error for an unknown modifier or key, or an accelerator without a key.
Result<std::string> gtk_accelerator_for(std::string_view accelerator);

}  // namespace qv::shell
