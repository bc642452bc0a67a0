// The handlers registerAPI installs; each lives in its own file.
#pragma once
#include "api/http.h"

namespace zv {

// POST /api/<action> (dispatcher.cpp), and its fast path on the I/O thread.
void dispatch(HttpRequest& r, HttpResponse& w);
bool dispatchQuick(HttpRequest& r, HttpResponse& w);

// Everything else under "/": the console's files (console.cpp).
void consoleFiles(HttpRequest& r, HttpResponse& w);

}  // namespace zv
