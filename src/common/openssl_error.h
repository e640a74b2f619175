#pragma once
// OpenSSL's account of a failure, as text and as an error value.
#include <string>

#include "common/error.h"

namespace vyx {

// The reason OpenSSL queued for the failure that just happened (its most recent error), "" when
// it queued none. The queue is emptied.
std::string takeOpenSslReason();

// The step that failed, followed by ": " and OpenSSL's reason when it gave one.
Error openSslError(std::string step);

}  // namespace vyx
