/*
 * Checks a client's login against the stored account and makes the nonces that MD5 logins are
 * computed over. CheckCredentials builds the expected text from the account, either
 * "user:password" or the MD5 digest, and compares it with what the client sent. The functions keep
 * no state, so the caller has to remember which nonce it gave to which device.
 */
#include "syncml/SmlAuth.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace halyard::syncml {

namespace {

std::string Md5Raw(const std::string& bytes) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_MD5);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
    guint8 digest[16];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Collects the differences of all bytes with OR instead of stopping at the first. 'a' against 'c'
// gives 0x61 ^ 0x63 = 0x02, and no later equal byte can clear that bit.
bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

bool Base64Decode(const std::string& text, std::string* bytes) {
    // g_base64_decode skips foreign characters silently, so they are rejected here first. This
    // also excludes NUL bytes, at which c_str() would end early.
    for (char c : text) {
        if (!(g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n' ||
              c == ' ' || c == '\t')) {
            return false;
        }
    }
    gsize length = 0;
    guchar* raw = g_base64_decode(text.c_str(), &length);
    bytes->assign(reinterpret_cast<const char*>(raw), length);
    g_free(raw);
    return true;
}

std::string Md5Digest(const std::string& user, const std::string& password,
                      const std::string& nonce) {
    // The 16 raw digest bytes become 24 base64 characters before the nonce is appended and hashed
    // again.
    const std::string inner = Base64Encode(Md5Raw(user + ":" + password));
    return Base64Encode(Md5Raw(inner + ":" + nonce));
}

bool CheckCredentials(const SmlCred& cred, AuthType accepted, const std::string& user,
                      const std::string& password, const std::string& nonce) {
    if (password.empty()) {
        return false;
    }
    // A credential without a type counts as basic, so it fails where MD5 is demanded.
    const std::string type = cred.type.empty() ? "syncml:auth-basic" : cred.type;
    if (type != AuthTypeName(accepted)) {
        return false;
    }
    if (accepted == AuthType::Basic) {
        std::string decoded;
        if (!Base64Decode(cred.data, &decoded)) {
            return false;
        }
        // Compared as a whole, without splitting at the colon, so a colon in the password does no
        // harm.
        return SameText(decoded, user + ":" + password);
    }
    return SameText(cred.data, Md5Digest(user, password, nonce));
}

std::string NewNonce() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned char random[16];
    size_t have = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `have` until all 16 are there.
    while (have < sizeof random) {
        const ssize_t n = getrandom(random + have, sizeof random - have, 0);
        if (n > 0) {
            have += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Without the system call (an old kernel): GLib's generator, seeded from
            // /dev/urandom.
            for (; have < sizeof random; ++have) {
                // The upper bound is exclusive, giving 0 to 255. Filling the rest here also ends
                // the outer loop.
                random[have] = static_cast<unsigned char>(g_random_int_range(0, 256));
            }
        }
    }
    std::string nonce;
    for (unsigned char r : random) {
        // 256 is a multiple of 64, so each character is equally likely: four byte values lead to
        // each. The byte 65 gives 65 % 64 = 1, which is 'B'.
        nonce += kAlphabet[r % 64];
    }
    return nonce;
}

}  // namespace halyard::syncml
