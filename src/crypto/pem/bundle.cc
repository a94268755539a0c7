/*
 * Turns the content of a certificate file into a list of certificates. ReadCertificateBundle reads
 * the bytes and hands them to ParseCertificateBundle, which first decides between PEM and DER and
 * then takes one path: a single DER certificate, or a loop over PEM blocks. A failure at any point
 * drops the certificates gathered so far, so the caller gets the full list or an error.
 */
#include <fmt/format.h>

#include "base/file.h"
#include "base/quote.h"
#include "crypto/pem/certificate.h"
#include "crypto/pem/pem.h"

namespace trel::crypto::pem {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN ";

bool LooksLikePem(std::string_view data, PemDetection detection) {
  // substr clamps to the length of the data, so content shorter than the marker compares unequal
  // instead of reading past the end.
  if (detection == PemDetection::kPrefix)
    return data.substr(0, kBeginMarker.size()) == kBeginMarker;
  return data.find(kBeginMarker) != std::string_view::npos;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  auto data = base::ReadFile(path, base::kPemFileLimit);
  if (data.ok()) return std::move(data).value();
  // The OS error repeats the operation and the path; keep only its reason.
  const base::Error& err = data.error();
  // An error without a cause of its own is wrapped as it is, so the message still ends with a
  // reason.
  const base::Error& cause = err.cause() != nullptr ? *err.cause() : err;
  return base::Error::Wrap("error reading " + base::Clip(path), cause);
}

base::Result<std::vector<Certificate>> ParseCertificateBundle(std::string_view data,
                                                              const std::string& path,
                                                              PemDetection detection) {
  std::vector<Certificate> certs;
  if (!LooksLikePem(data, detection)) {
    auto cert = ParseDerCertificate(data);
    if (!cert.ok()) return base::Error::Wrap("error parsing " + base::Clip(path), cert.error());
    certs.push_back(std::move(cert).value());
    return certs;
  }

  std::string_view rest = data;
  while (!rest.empty()) {
    std::optional<PemBlock> block = DecodePem(rest, &rest);
    if (!block) break;
    if (block->type != "CERTIFICATE") {
      return base::Error(fmt::format("error decoding PEM: file '{}' is not a certificate bundle",
                                     base::Clip(path)));
    }
    auto cert = ParseDerCertificate(block->bytes);
    if (!cert.ok()) return base::Error::Wrap("error parsing " + base::Clip(path), cert.error());
    certs.push_back(std::move(cert).value());
  }
  // Bytes left here are ones in which DecodePem found no further block; they fail the whole
  // bundle, even after certificates that parsed.
  if (!rest.empty()) {
    return base::Error(
        fmt::format("error decoding PEM: file '{}' contains unexpected data", base::Clip(path)));
  }
  return certs;
}

base::Result<std::vector<Certificate>> ReadCertificateBundle(const std::string& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return data.error();
  return ParseCertificateBundle(*data, path, PemDetection::kContains);
}

}  // namespace trel::crypto::pem
