/* The signature plug-in (libdizurerividi.so): the two functions a client of
   tavrin loads at run time to sign its requests, and the scheme a server
   checks them with.

   Both functions have C linkage and are looked up by name. Each writes a
   NUL-terminated text into a caller buffer of SIGNATURE_RESULT_SIZE (256)
   bytes; inputs are NUL-terminated texts whose bytes are used as they are
   (no character set conversion, no trimming).

   How a signed request is made (tavrin's ZoProtocolStreamWriter):

     timestamp  = the current UTC time as "%Y-%m-%dT%H:%M:%SZ",
                  for example "2024-05-06T07:08:09Z"
     k1         = Signature_calculateSHA256HMAC(password, timestamp)
                = hex(HMAC-SHA256(key = timestamp, message = password))
     text       = "http://" + host + ":" + port + target
     k2         = Signature_calculateSHA256HMAC(text, k1)
                = hex(HMAC-SHA256(key = the 64 characters of k1, message = text))
     signature  = Signature_calculateBase64(k2)
                = Base64url without padding of the 64 characters of k2
                  (86 characters)

   where hex() is lower-case hexadecimal (64 characters), host and port are
   those of the request's Host header, and target is the request target up
   to, not including, "&signature=": the path, "?" (or "&" when the path
   already holds a "?"), "session_key=" with the session key
   percent-encoded, "&timestamp=" and the timestamp. Percent-encoding keeps
   A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex);
   the timestamp is sent as it is. The request target is then

     <path>?session_key=<key>&timestamp=<timestamp>&signature=<signature>[<more query>]

   Base64url is the alphabet of RFC 4648 section 5 (A-Z a-z 0-9 - _), which
   stands in a query string without escaping; no "=" padding is written.

   A server checks a request by taking its request target, cutting it at
   "&signature=", prefixing "http://" and the Host header's value, computing
   k1 with the password it keeps for the session key and the timestamp of
   the query, then k2 and the signature as above, and comparing the result
   with the signature parameter (up to the next "&" or the end). */
#ifndef DIZURERIVIDI_SIGNATURE_H
#define DIZURERIVIDI_SIGNATURE_H

#if defined(__GNUC__)
#define SIGNATURE_API __attribute__((visibility("default")))
#else
#define SIGNATURE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of every result buffer. */
#define SIGNATURE_RESULT_SIZE 256

/* Longest input of Signature_calculateBase64 whose result fits a result
   buffer: 189 bytes give 252 characters. */
#define SIGNATURE_BASE64_MAX_INPUT 189

/* `out` receives the lower-case hexadecimal of HMAC-SHA256 with the bytes of
   `key` (up to its NUL) as the key and the bytes of `message` (up to its NUL)
   as the message: 64 characters, then a NUL. `out` may be the same buffer as
   `key` or `message`. Returns 0, or -1 when an argument is null (`out`, when
   not null, then holds an empty text) or the digest failed. */
SIGNATURE_API int Signature_calculateSHA256HMAC(const char* message, const char* key, char* out);

/* `out` receives the bytes of `in` (up to its NUL) in Base64url without
   padding, then a NUL. Returns 0, or -1 when an argument is null or `in` is
   longer than SIGNATURE_BASE64_MAX_INPUT bytes (`out`, when not null, then
   holds an empty text). `out` must not overlap `in`. */
SIGNATURE_API int Signature_calculateBase64(const char* in, char* out);

#ifdef __cplusplus
}
#endif

#endif
