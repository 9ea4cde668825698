/*
 * Turns a server's -ERR text into the authorization error text callers see, matching known
 * prefixes after ASCII lower-casing.
 */
#include "natslayer/errors.h"

namespace natslayer {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A–Z change; other bytes, non-ASCII included, pass through as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AuthErrorText(std::string_view serverText) {
  const std::string lower = Lower(serverText);
  // A text shorter than the prefix compares unequal rather than throwing, so "auth" matches
  // nothing.
  auto startsWith = [&lower](std::string_view p) { return lower.compare(0, p.size(), p) == 0; };
  if (startsWith("authorization violation")) return "nats: authorization violation";
  if (startsWith("user authentication expired")) return "nats: authentication expired";
  if (startsWith("user authentication revoked")) return "nats: authentication revoked";
  if (startsWith("account authentication expired")) return "nats: account authentication expired";
  // Empty means the error is not an authorization failure.
  return std::string();
}

}  // namespace natslayer
