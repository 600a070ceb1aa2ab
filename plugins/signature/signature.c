/*
 * Computes an HMAC-SHA256 of a text message under a text key and writes it as lowercase hex, and
 * encodes a NUL-terminated string with the URL-safe Base64 alphabet without '=' padding. Both
 * functions return 0 on success and -1 on failure. Whenever out is non-null, a failure leaves it
 * as an empty string. Both read their text inputs only up to the first NUL.
 */
#include "dizurerividi/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

int Signature_calculateSHA256HMAC(const char* message, const char* key, char* out) {
  static const char digits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (out == NULL) {
    return -1;
  }
  if (message == NULL || key == NULL) {
    out[0] = '\0';
    return -1;
  }
  /* The digest is taken before out is written: out may be key or message. */
  if (HMAC(EVP_sha256(), key, (int)strlen(key), (const unsigned char*)message, strlen(message),
           digest, &length) == NULL ||
      length * 2 >= SIGNATURE_RESULT_SIZE) {
    out[0] = '\0';
    return -1;
  }
  /* Each digest byte becomes two hex characters, high nibble first, so 0xA5 gives "a5". SHA-256's
     32 bytes give 64 characters plus the NUL, which the size check above keeps within
     SIGNATURE_RESULT_SIZE. */
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  out[2 * length] = '\0';
  return 0;
}

int Signature_calculateBase64(const char* in, char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (out == NULL) {
    return -1;
  }
  if (in == NULL) {
    out[0] = '\0';
    return -1;
  }
  /* strnlen stops after MAX+1 bytes, so an overlong input is rejected without scanning it to the
     end. */
  const size_t length = strnlen(in, SIGNATURE_BASE64_MAX_INPUT + 1);
  if (length > SIGNATURE_BASE64_MAX_INPUT) {
    out[0] = '\0';
    return -1;
  }
  const unsigned char* bytes = (const unsigned char*)in;
  size_t at = 0;
  size_t i = 0;
  /* Each full 3-byte group yields four 6-bit indexes. A 1- or 2-byte tail yields 2 or 3 characters
     with no padding. For example, 4 input bytes give 4+2=6 characters plus the NUL. */
  for (; i + 3 <= length; i += 3) {
    const unsigned long group =
        ((unsigned long)bytes[i] << 16) | ((unsigned long)bytes[i + 1] << 8) | bytes[i + 2];
    out[at++] = alphabet[(group >> 18) & 0x3f];
    out[at++] = alphabet[(group >> 12) & 0x3f];
    out[at++] = alphabet[(group >> 6) & 0x3f];
    out[at++] = alphabet[group & 0x3f];
  }
  if (length - i == 1) {
    const unsigned long group = (unsigned long)bytes[i] << 16;
    out[at++] = alphabet[(group >> 18) & 0x3f];
    out[at++] = alphabet[(group >> 12) & 0x3f];
  } else if (length - i == 2) {
    const unsigned long group =
        ((unsigned long)bytes[i] << 16) | ((unsigned long)bytes[i + 1] << 8);
    out[at++] = alphabet[(group >> 18) & 0x3f];
    out[at++] = alphabet[(group >> 12) & 0x3f];
    out[at++] = alphabet[(group >> 6) & 0x3f];
  }
  out[at] = '\0';
  return 0;
}
