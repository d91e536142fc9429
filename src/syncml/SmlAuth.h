// Credentials of a SyncML header (syncml:auth-basic and syncml:auth-md5) checked against a
// device's stored account, and the nonces the server hands out for MD5 logins.
#pragma once

#include <string>

#include "syncml/SmlMessage.h"

namespace halyard::syncml {

enum class AuthType { Basic, Md5 };

inline const char* AuthTypeName(AuthType t) {
    return t == AuthType::Md5 ? "syncml:auth-md5" : "syncml:auth-basic";
}

// The digest a client sends with syncml:auth-md5 (SyncML 1.1 and later):
// b64(md5(b64(md5("user:password")) + ":" + nonce)).
std::string Md5Digest(const std::string& user, const std::string& password,
                      const std::string& nonce);

// True when `cred` proves `user` and `password`: for basic, b64("user:password"); for MD5 the
// digest over `nonce`. An empty password never matches (an account without one cannot log
// in), and the comparison takes the same time wherever the texts differ.
bool CheckCredentials(const SmlCred& cred, AuthType accepted, const std::string& user,
                      const std::string& password, const std::string& nonce);

// A fresh nonce: 16 random characters from the base64 alphabet, read from the kernel's random
// source.
std::string NewNonce();

std::string Base64Encode(const std::string& bytes);
// False for text that is not base64.
bool Base64Decode(const std::string& text, std::string* bytes);

}  // namespace halyard::syncml
