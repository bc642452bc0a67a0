// DKIM keys of the mail domains.
#pragma once
#include <string>

#include "core/error.h"

namespace zv {

// The domain's DKIM key, made when missing; the Base64 SubjectPublicKeyInfo.
Result<std::string> createDKIM(const std::string& domain);

}  // namespace zv
