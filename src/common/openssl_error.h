#pragma once
// An OpenSSL call that failed, as an error value.
#include <openssl/err.h>

#include <string>

#include "common/error.h"

namespace vyx {

// The step that failed, with OpenSSL's reason when it left one; OpenSSL's error queue is emptied.
inline Error openSslError(std::string step) {
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    step += ": ";
    step += reason;
  }
  ERR_clear_error();
  return makeError(std::move(step));
}

}  // namespace vyx
