// The web terminal's route, registered by registerSystem.
#pragma once

namespace zv {

void registerShell();  // "/api/shell"

}  // namespace zv
