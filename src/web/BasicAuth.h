// HTTP basic authentication against an --auth-file of "user:hash" lines,
// the hashes as mkpasswd(1) makes them (crypt(3) through libxcrypt). Only
// memory-hard or deliberately slow methods are taken: yescrypt ($y$),
// gost-yescrypt ($gy$), scrypt ($7$) and bcrypt ($2b$, $2y$); DES, MD5,
// NTHASH and SHA-crypt hashes are refused when the file is read, since a
// stolen file of them is cheap to search. The computed hash is compared in
// constant time, and an unknown user costs the same hashing as a known one.
#ifndef BRENLO_WEB_BASIC_AUTH_H
#define BRENLO_WEB_BASIC_AUTH_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class BasicAuth {
 public:
  // Reads `path`; false, with `error` naming the file and line, when it
  // cannot be read, a line is malformed or a hash is of a refused method.
  bool load(const std::string& path, std::string& error);
  size_t users() const { return users_.size(); }

  // Whether `user` and `password` match a line of the file. A match is
  // remembered for a few minutes (as a keyed hash, never the password), so
  // that a browser's many requests cost one crypt(3) call, not one each.
  bool check(const std::string& user, const std::string& password);

 private:
  bool verify(const std::string& user, const std::string& password) const;
  std::string cacheKey(const std::string& user, const std::string& password) const;

  std::map<std::string, std::string> users_;
  std::string hmacKey_;
  std::map<std::string, int64_t> remembered_;  // keyed hash to the monotonic time it ends
};

// Why `hash` is refused, or "" when its method is accepted.
std::string refusedHashReason(const std::string& hash);

// Whether `a` and `b` are equal, in a time that depends on their lengths only.
bool equalInConstantTime(const std::string& a, const std::string& b);

#endif
