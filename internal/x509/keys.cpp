// Which certificate keys TLS clients take: policy only, shared by both
// builds.
#include <array>
#include <string>
#include <string_view>

#include "x509.h"

namespace zun::x509 {

namespace {

constexpr std::string_view kClientsTake = "they take RSA, or EC on P-256, P-384 or P-521";

// The curves every client offers as key-exchange groups and signs with,
// by OpenSSL's names and the standard ones.
struct Curve {
  std::string_view name;
  std::string_view standard;
};
constexpr std::array<Curve, 3> kClientCurves = {
    {{"prime256v1", "P-256"}, {"secp384r1", "P-384"}, {"secp521r1", "P-521"}}};

}  // namespace

std::string KeyRefusal(const PublicKey& key) {
  if (key.algorithm == "EC") {
    for (const auto& c : kClientCurves) {
      if (key.curve == c.name || key.curve == c.standard) return "";
    }
    if (key.curve.empty()) {
      return "the certificate's key is on a curve given by its parameters, not by name, which TLS clients do not "
             "accept (" + std::string(kClientsTake) + ")";
    }
    return "the certificate's key is on the curve " + key.curve + ", which TLS clients do not accept (" +
           std::string(kClientsTake) + ")";
  }
  // Signature algorithms of TLS 1.2 and 1.3 clients; EdDSA is taken by
  // OpenSSL's clients, so a handshake that fails there fails for another
  // reason.
  for (std::string_view taken : {"RSA", "RSA-PSS", "ED25519", "ED448"}) {
    if (key.algorithm == taken) return "";
  }
  if (key.algorithm.empty()) return "";
  return "the certificate's key is a " + key.algorithm + " key, which TLS clients do not accept (" +
         std::string(kClientsTake) + ")";
}

}  // namespace zun::x509
