// System paths go through P(): under the demo root in demo mode. The panel's own files under
// homeDir do not (homeDir already lies inside the demo root there).
#pragma once
#include <sys/types.h>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zv {

std::string P(std::string_view path);
// Lexical clean like a path library's Clean: "a//b/../c/" -> "a/c".
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
// A system call's failure as text: "open /etc/x: permission denied".
Error sysErr(std::string_view op, const std::string& path, int err);

// Atomic replacement of P(path): parents made 0755, "<path>.zenivolta-tmp" written with
// exactly `mode` (a stale temporary is removed first) and flushed to disk, then renamed over
// the path and the directory flushed: after success the new bytes survive a crash or a power
// loss, and at no moment is the path missing or partly written.
Status writeFile(const std::string& path, std::string_view bytes, mode_t mode);
// Same, without P(): for the panel's own files under homeDir. `tmpSuffix` names the temporary
// file (the state file is written through "state.json.tmp").
Status writeFileRaw(const std::string& realPath, std::string_view bytes, mode_t mode,
                    std::string_view tmpSuffix = ".zenivolta-tmp");
std::string readFile(const std::string& path);  // "" when unreadable
// Same, without P(): for the panel's own files under homeDir.
std::string readFileRaw(const std::string& realPath);
bool fileExists(const std::string& path);  // follows links; dangling -> false
// A failed system call's error, reading like "open /etc/x: permission denied".
Error sysErr(std::string_view op, const std::string& path, int err);
// Small helpers over P() used by several subsystems.
Status mkdirAll(const std::string& path, mode_t mode);  // like mkdir -p
Status removeFile(const std::string& path);             // missing is not an error
Status removeAll(const std::string& path);              // rm -r; missing is not an error
// Up to the last n bytes of P(path); "" when unreadable.
std::string readTail(const std::string& path, size_t n);
// Lower-case hex SHA-256 of P(path), read in pieces (archives are large).
Result<std::string> sha256File(const std::string& path);
// The same for a path outside the root prefix (the panel's own home), taken as it is.
Result<std::string> sha256RealFile(const std::string& real);
// A new file with a unique name "<prefix>XXXXXX" in the real directory `dir`, created with mode
// 0600 before anything is written into it (credentials files for one command).
Result<std::string> writeTempFile(const std::string& dir, std::string_view prefix,
                                  std::string_view content);

}  // namespace zv
