// Process-wide values set once at start, before any request is served, and read everywhere.
#pragma once
#include <string>

namespace zv {

// From the project version in CMakeLists.txt (generated version.cpp).
extern const char* const kVersion;

extern std::string listenAddr;  // ":3333"
extern std::string homeDir;     // "/usr/local/zenivolta", or under the demo root
extern std::string rootDir;     // "/" or the demo root
extern bool demoMode;
extern bool plainHTTP;

}  // namespace zv
