/*
 * Turns what verification recorded for one handshake into a single error code and its x509 text.
 * The choice is made in passes over the recorded problems, one pass per rank, so a problem's rank
 * outweighs its place in the list. The validity and host name texts are then built from the leaf's
 * facts, the wanted host and the recorded time. No state is kept between calls, and the record is
 * only read.
 */
#include "forwarding/upstream_tls_errors.h"

#include <openssl/x509_vfy.h>

#include <cstdio>

namespace vyx {

namespace {

bool isIpLiteral(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  if (host.empty()) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string hostnameText(const VerifyRecord& record) {
  const CertificateFacts& leaf = record.leaf;
  const std::string& host = record.host;
  // Tested first because none of the texts below mention the common name.
  if (!leaf.hasSanExtension && leaf.commonNameMatchesHost)
    return "x509: certificate relies on legacy Common Name field, use SANs instead";
  std::string valid;
  if (isIpLiteral(host)) {
    if (leaf.ipAddresses.empty())
      return "x509: cannot validate certificate for " + host +
             " because it doesn't contain any IP SANs";
    valid = join(leaf.ipAddresses);
  } else {
    valid = join(leaf.dnsNames);
  }
  if (valid.empty())
    return "x509: certificate is not valid for any names, but wanted to match " + host;
  return "x509: certificate is valid for " + valid + ", not " + host;
}

std::string validityText(const VerifyRecord& record) {
  const CertificateFacts& leaf = record.leaf;
  // The current time is printed with the local offset, the certificate's own bounds in UTC.
  std::string now = formatRfc3339(record.now, true);
  std::string detail;
  if (leaf.notBefore && record.now < *leaf.notBefore)
    detail = "current time " + now + " is before " + formatRfc3339(*leaf.notBefore, false);
  else if (leaf.notAfter)
    detail = "current time " + now + " is after " + formatRfc3339(*leaf.notAfter, false);
  return "x509: certificate has expired or is not yet valid: " + detail;
}

bool isAuthorityProblem(int code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string formatRfc3339(std::time_t when, bool localTime) {
  std::tm tm{};
  long offset = 0;
#ifdef _WIN32
  if (localTime) {
    localtime_s(&tm, &when);
    // _mkgmtime may normalize its argument, so it gets a copy. It reads the local fields as if
    // they were UTC, which makes the difference the offset: 15:07 local at 14:07 UTC gives 3600.
    std::tm copy = tm;
    offset = static_cast<long>(_mkgmtime(&copy) - when);
  } else {
    gmtime_s(&tm, &when);
  }
#else
  if (localTime) {
    localtime_r(&when, &tm);
    offset = tm.tm_gmtoff;
  } else {
    gmtime_r(&when, &tm);
  }
#endif
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buffer;
  if (offset == 0) return out + "Z";
  char zone[32];
  // The sign is dropped before dividing and written separately: -12600 seconds become 210 minutes,
  // then "-03:30".
  long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + zone;
}

ChosenProblem chooseVerifyProblem(const VerifyRecord& record) {
  // Only depth 0 counts here. An expired issuer falls through to the third pass and is reported as
  // an unknown authority.
  for (const auto& problem : record.problems)
    if (problem.depth == 0 && (problem.code == X509_V_ERR_CERT_HAS_EXPIRED ||
                               problem.code == X509_V_ERR_CERT_NOT_YET_VALID))
      return {problem.code, validityText(record)};
  for (const auto& problem : record.problems)
    if (problem.code == X509_V_ERR_HOSTNAME_MISMATCH ||
        problem.code == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return {problem.code, hostnameText(record)};
  for (const auto& problem : record.problems)
    if (isAuthorityProblem(problem.code) || problem.code == X509_V_ERR_CERT_HAS_EXPIRED ||
        problem.code == X509_V_ERR_CERT_NOT_YET_VALID)
      return {problem.code, "x509: certificate signed by unknown authority"};
  // Must precede front(), which needs at least one problem.
  if (record.problems.empty()) return {X509_V_ERR_UNSPECIFIED, "x509: verification failed"};
  int code = record.problems.front().code;
  return {code, std::string("x509: ") + X509_verify_cert_error_string(code)};
}

}  // namespace vyx
