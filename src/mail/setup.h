// The mail server's setup job.
#pragma once
#include <string>

#include "core/error.h"

namespace zv {

struct Job;

// The setup job's body; `job` may be null.
Status setupMail(const std::string& hostname, const std::string& certificate, Job* job);

}  // namespace zv
