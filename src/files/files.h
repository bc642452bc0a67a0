// The file manager: its actions and the download and upload routes.
#pragma once

namespace zv {

void registerFiles();       // the files.* actions, then registerFileRoutes
void registerFileRoutes();  // "/api/files/download" and "/api/files/upload"

}  // namespace zv
