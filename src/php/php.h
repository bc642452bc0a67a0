// PHP as other folders use it: the installed versions, the default one and installing one
// (php/runtime.h), and the php.* actions.
#pragma once
#include "php/runtime.h"

namespace zv {

// php.list, php.install, php.remove, php.default, php.restart, php.ini, php.ini.save, php.ext
void registerPHP();

}  // namespace zv
