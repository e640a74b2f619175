/*
 * Reads the newest code in the thread's OpenSSL error queue, then empties the queue so that a
 * later failure doesn't report a stale reason.
 */
#include "common/openssl_error.h"

#include <openssl/err.h>

namespace vyx {

std::string takeOpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return {};
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

Error openSslError(std::string step) {
  std::string reason = takeOpenSslReason();
  if (!reason.empty()) step.append(": ").append(reason);
  return makeError(std::move(step));
}

}  // namespace vyx
