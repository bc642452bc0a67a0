// The file manager's streaming routes, registered by registerFiles.
#pragma once

namespace zv {

void registerFileRoutes();  // "/api/files/download" and "/api/files/upload"

}  // namespace zv
