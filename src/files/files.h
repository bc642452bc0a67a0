// The file manager: its actions and the download and upload routes.
#pragma once

namespace zv {

void registerFiles();  // the files.* actions and the download and upload routes

}  // namespace zv
