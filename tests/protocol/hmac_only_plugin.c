/* A signature plug-in that lacks Signature_calculateBase64: a signed writer
   that loads it must go out unsigned. */
__attribute__((visibility("default"))) int
Signature_calculateSHA256HMAC(const char* message, const char* key, char* out) {
  (void)message;
  (void)key;
  if (out != 0) {
    out[0] = 'h';
    out[1] = '\0';
  }
  return 0;
}
