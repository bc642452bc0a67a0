/*
 * Defines the mutexes; their sequence here is not the nesting order, which locks.h sets.
 */
#include "core/locks.h"

namespace zv {

std::mutex stateMu;
std::mutex sessionsMu;
std::mutex failsMu;
std::mutex journalMu;
std::mutex jobsMu;
std::mutex pkgMu;
std::mutex webMu;
std::mutex ipCacheMu;
std::mutex ownerCacheMu;
std::mutex statsMu;
std::mutex certbotMu;
std::mutex cronMu;

}  // namespace zv
