/*
 * Holds the defaults that stand unless start-up code replaces them.
 */
#include "core/globals.h"

namespace zv {

std::string listenAddr = ":3333";
std::string homeDir = "/usr/local/zenivolta";
std::string rootDir = "/";
bool demoMode = false;
bool plainHTTP = false;

}  // namespace zv
