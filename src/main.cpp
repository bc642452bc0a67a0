#include <cstdio>
#include "core/embedded.h"
int main() { auto f = zv::embeddedFile("web/vendor/xterm.js"); std::printf("%zu\n", f ? f->size() : 0); }
