#pragma once
// Certificate verification problems of an upstream TLS handshake, reported as the x509 texts an
// operator knows ("x509: certificate signed by unknown authority"). No I/O.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace vyx {

// What the texts need from the upstream's own certificate.
struct CertificateFacts {
  std::optional<std::time_t> notBefore;
  std::optional<std::time_t> notAfter;
  bool hasSanExtension = false;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool commonNameMatchesHost = false;  // by OpenSSL's host check of the subject's common name
};

struct VerifyProblem {
  int code = 0;   // X509_V_ERR_*
  int depth = 0;  // 0 is the upstream's own certificate
};

// Everything verification found for one handshake.
struct VerifyRecord {
  std::string host;  // the name (or IP address) the certificate must be valid for
  std::vector<VerifyProblem> problems;
  CertificateFacts leaf;
  std::time_t now = 0;
};

struct ChosenProblem {
  int code = 0;
  std::string text;  // "x509: ..."
};

// Picks the problem to report, in this order: the certificate's own validity period, the host
// name, an unknown authority, anything else.
ChosenProblem chooseVerifyProblem(const VerifyRecord& record);

// "2024-03-05T14:07:09Z" (UTC) or with the local offset ("2024-03-05T15:07:09+01:00").
std::string formatRfc3339(std::time_t when, bool localTime);

}  // namespace vyx
