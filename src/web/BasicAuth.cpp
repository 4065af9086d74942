/*
 * Checks a user name and password against crypt(3) hashes read from a file. load has to succeed
 * first, since it fills users_ and makes the key that cacheKey uses. check then looks for a
 * remembered match and goes on to verify, which does the slow hashing, when there is none or its
 * time is over. A match found that way is remembered with the time it ends; a failure is not, so
 * each wrong password costs a full hash.
 */
#include "BasicAuth.h"

#include <crypt.h>
#include <glib.h>

#include <fstream>
#include <memory>

#include "GlibHandles.h"

namespace {

// In microseconds, the unit of g_get_monotonic_time: 5 * 60 * 1,000,000 = 300,000,000.
constexpr int64_t kRememberMicros = 5 * 60 * G_USEC_PER_SEC;
// Bounds the memory that remembered matches take; check empties the whole map when it is reached.
constexpr size_t kRememberMax = 1024;

// A yescrypt hash (of mkpasswd's default cost): an unknown user is hashed against it,
// so that the time taken does not tell which users exist.
constexpr const char* kDummyHash =
    "$y$j9T$Qu5sezMBZz2pqiWjz0yME.$mqxHcH4eUXTKG5EkbXEt1O6DbRgPaAATRLcMkVc20Y6";

// Searching backwards from position 0 can match at the start only, so the rest of the text is not
// scanned.
bool hasPrefix(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The setting is a whole stored hash: crypt reads the method, cost and salt from its front, so the
// right password gives the same string back. The work area is large, hence on the heap rather than
// the stack. An empty result means that the hashing failed.
std::string cryptHash(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // crypt_rn gives NULL on failure, never a "*0" string to compare.
  return out != nullptr ? std::string(out) : std::string();
}

}  // namespace

// The method is checked by prefix before libxcrypt is asked, because the library still knows
// methods that are refused here, such as SHA-crypt. Its own check then finds settings that are
// malformed or too cheap behind an accepted prefix.
std::string refusedHashReason(const std::string& hash) {
  bool accepted = hasPrefix(hash, "$y$") || hasPrefix(hash, "$gy$") || hasPrefix(hash, "$7$") ||
                  hasPrefix(hash, "$2b$") || hasPrefix(hash, "$2y$");
  if (!accepted) {
    return "not a yescrypt, scrypt or bcrypt hash (DES, MD5, NTHASH and SHA-crypt are refused; "
           "make one with: mkpasswd -m yescrypt)";
  }
  int check = crypt_checksalt(hash.c_str());
  if (check == CRYPT_SALT_OK) return "";
  if (check == CRYPT_SALT_TOO_CHEAP) return "its cost is too low";
  return "not a hash that crypt(3) can check";
}

// Differences are gathered with OR and the loop has no early exit, so the time does not show where
// the first one lies. Unequal lengths set differ to 1 at the start and nothing clears it: "ab" and
// "abc" agree in the two bytes compared and still give false.
bool equalInConstantTime(const std::string& a, const std::string& b) {
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

bool BasicAuth::load(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the auth file " + path;
    return false;
  }
  std::string line;
  // Counted from 1 and advanced for skipped lines too, so the number in an error is the one an
  // editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    std::string where = path + " line " + std::to_string(number);
    // Both an empty user name and a line without a colon are malformed. Only the first colon
    // separates, so a user name cannot hold one.
    if (colon == 0 || colon == std::string::npos) {
      error = where + ": expected USER:HASH";
      return false;
    }
    std::string hash = line.substr(colon + 1);
    std::string reason = refusedHashReason(hash);
    if (!reason.empty()) {
      error = where + ": the hash is refused: " + reason;
      return false;
    }
    // A user named twice keeps the hash of the later line.
    users_[line.substr(0, colon)] = hash;
  }
  if (users_.empty()) {
    error = path + " names no user";
    return false;
  }
  unsigned char key[32];
  for (unsigned char& byte : key) byte = static_cast<unsigned char>(g_random_int_range(0, 256));
  hmacKey_.assign(reinterpret_cast<const char*>(key), sizeof key);
  return true;
}

// The zero byte keeps the two parts apart: without it, user "ab" with password "c" and user "a"
// with password "bc" would share one key. The digest is hexadecimal text, so neither the name nor
// the password is kept in the map.
std::string BasicAuth::cacheKey(const std::string& user, const std::string& password) const {
  std::string message = user + '\0' + password;
  GText digest(g_compute_hmac_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(hmacKey_.data()), hmacKey_.size(),
      reinterpret_cast<const guchar*>(message.data()), message.size()));
  return digest.get();
}

// The hashing runs whether or not the user exists, and the lookup is tested again at the end, so
// that a password matching kDummyHash lets nobody in. An empty computed hash is a failure of crypt
// and is refused before the comparison.
bool BasicAuth::verify(const std::string& user, const std::string& password) const {
  auto found = users_.find(user);
  const std::string& stored = found != users_.end() ? found->second : std::string(kDummyHash);
  std::string computed = cryptHash(password, stored);
  bool same = !computed.empty() && equalInConstantTime(computed, stored);
  return same && found != users_.end();
}

bool BasicAuth::check(const std::string& user, const std::string& password) {
  int64_t now = g_get_monotonic_time();
  std::string key = cacheKey(user, password);
  auto remembered = remembered_.find(key);
  // An entry past its time is not erased here; it is overwritten by the next match or goes when
  // the map is emptied. A hit does not extend the time, so the password is hashed again after five
  // minutes even in steady use.
  if (remembered != remembered_.end() && remembered->second > now) return true;
  if (!verify(user, password)) return false;
  // Emptying the map costs the users in it one more hashing each and needs no order of age to be
  // kept.
  if (remembered_.size() >= kRememberMax) remembered_.clear();
  remembered_[key] = now + kRememberMicros;
  return true;
}
